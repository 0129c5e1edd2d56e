// XML dataset files: the bytes as a standalone document (importFromMemory:
// the file-info block, its format version, the measurement or dataset with
// every element reader) and as a plain element text (deserialize).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"

namespace {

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
    return 0;
}
