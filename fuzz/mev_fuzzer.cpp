// ".mev" snapshot files: the JSON description of a job-result resource, one
// 0x00 byte, then the payload. Both importers, the strict and the one that
// ignores a protocol version mismatch, read every input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"

namespace {

void render(const ErrorObject& error)
{
    try {
        (void)error.getMessageFormatted();
    } catch (const fmt::format_error&) {
    }
}

void import(const MevImporter& importer, std::string_view bytes)
{
    const auto imported = importer.importFromMemory(bytes);
    if (!imported) {
        render(imported.error());
    } else if (*imported) {
        const auto info = (*imported)->getInfo();
        render(info.jobInfo.error);
    }
}

} // namespace

OSTREL_FUZZ_TARGET(mev)(const std::uint8_t* data, std::size_t size)
{
    static Fuzz::SilencedStreams silenced;
    static const MevImporter strict;
    static const MevImporter lenient(true);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    import(strict, bytes);
    import(lenient, bytes);
    return 0;
}
