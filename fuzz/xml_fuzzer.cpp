// XML dataset files: the bytes as a standalone document (importFromMemory:
// the file-info block, its format version, the measurement or dataset with
// every element reader) and as a plain element text (deserialize).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/thread_cpu_clock.hpp"

namespace {

// The readers take time in proportion to their input: under the sanitizers at
// most about 1 us of processor time per byte (a file of nothing but empty
// elements). An input that takes ten times that and more is a finding, a shape
// whose cost grows faster than its size (as the attributes of one element
// did); the process ends so that libFuzzer keeps the input.
constexpr std::chrono::nanoseconds FIXED_TIME = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds TIME_PER_BYTE = std::chrono::microseconds(10);

void render(const ErrorObject& error)
{
    try {
        (void)error.getMessageFormatted();
    } catch (const fmt::format_error&) {
    }
}

void lookAt(const std::shared_ptr<OXml::XmlSerializable>& object)
{
    if (const auto* dataset = dynamic_cast<const DataSet*>(object.get())) {
        render(dataset->getInfo().jobInfo.error);
    } else if (const auto* measurement = dynamic_cast<const OXml::Measurement*>(object.get())) {
        for (const auto& dataset : measurement->datasets) {
            render(dataset->getInfo().jobInfo.error);
        }
    }
}

template <class T>
void lookAt(const std::expected<T, ErrorObject>& outcome)
{
    if (!outcome) {
        render(outcome.error());
    }
}

} // namespace

OSTREL_FUZZ_TARGET(xml)(const std::uint8_t* data, std::size_t size)
{
    static Fuzz::SilencedStreams silenced;
    static const OXml::OXmlImporter importer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto start = ThreadCpuClock::now();
    const auto imported = importer.importFromMemory(text);
    lookAt(imported);
    if (imported) {
        lookAt(imported->object);
    }
    const auto element = importer.deserialize(text);
    lookAt(element);
    if (element) {
        lookAt(*element);
    }
    const auto spent = ThreadCpuClock::now() - start;
    if (spent > FIXED_TIME + TIME_PER_BYTE * static_cast<std::int64_t>(size)) {
        std::fprintf(stderr, "an input of %zu bytes took %.2f s, far longer than its size warrants\n", size,
                     std::chrono::duration<double>(spent).count());
        std::abort();
    }
    return 0;
}
