/*
 * Writes and reads the <sections> part of a <dataset> element, which the DC and AC readers and
 * writers share, along with small attribute helpers. On writing, appendSectionsElement emits one
 * <section> per included dataset, or a single one from the dataset's own info when there are none.
 * Each section carries its attributes and a <job-info> child. On reading, readSectionsElement
 * collects sections in document order and stops at the first unusable one, so callers test the
 * context's error to tell a failure from an empty list. totalRows then sums the section lengths,
 * which the readers use as the data table's row count.
 */
#include "datasetsections_xml.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "ostrel_link_json/jobs/common/jobinfo_xml.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

using tinyxml2::XMLElement;

namespace {

const char* datasetTypeText(DatasetType type)
{
    // Only two kinds exist, so every value other than AC is written as "DC".
    return type == DatasetType::AC ? "AC" : "DC";
}

void appendSectionElement(const DatasetInfo& info, XMLElement& sections)
{
    XMLElement& section = *sections.InsertNewChildElement("section");
    section.SetAttribute("type", datasetTypeText(info.type));
    OXml::setTextAttribute(section, "job-type-short", info.job_type_short);
    OXml::setTextAttribute(section, "job-type", info.job_type);
    // "length" is the section's row count as a decimal text. Summed over all sections, it gives
    // the reader its row count.
    section.SetAttribute("length", OXml::decimalText(info.num_rows).c_str());
    section.SetAttribute("time-start", OXml::significant17NumberText(info.first_time_value).c_str());
    appendJobInfoElement(info.jobInfo, section);
}

// Decimal digits from the start of the text; what follows them is ignored.
bool readLength(std::string_view text, std::uint64_t& value)
{
    // from_chars reads unsigned digits only. "12abc" gives 12, while an empty text, a sign or a
    // leading blank fails, and so does a value beyond 64 bits (result_out_of_range).
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
}

// Reads one <section>; false after recording why it is unusable.
bool readSectionElement(const XMLElement& section, OXml::XmlReadContext& context, DatasetInfo& info)
{
    const char* type = section.Attribute("type");
    if (type == nullptr) {
        context.recordError("<section> is missing its required 'type' attribute");
        return false;
    }
    // Any type text other than "AC", the empty one included, reads as DC.
    info.type = std::string_view(type) == "AC" ? DatasetType::AC : DatasetType::DC;

    // All four attributes are looked up before returning, so that every missing one is recorded,
    // not just the first.
    constexpr std::array<const char*, 4> required{"job-type-short", "job-type", "length", "time-start"};
    std::array<const char*, 4> values{};
    bool complete = true;
    for (std::size_t i = 0; i < required.size(); ++i) {
        values[i] = section.Attribute(required[i]);
        if (values[i] == nullptr) {
            context.recordError(fmt::format("<section> is missing its required '{}' attribute", required[i]));
            complete = false;
        }
    }
    if (!complete) {
        return false;
    }
    // Indices 2 and 3 follow the order of `required`.
    const char* length = values[2];
    const char* timeStart = values[3];
    if (!readLength(length, info.num_rows)) {
        context.recordError(fmt::format("<section> attribute 'length' is not a number: '{}'", length));
        return false;
    }
    // A result of 0 is taken as no number at the start of the text; text after a number is not
    // checked.
    if (OXml::readGeneralNumberPrefix(timeStart, info.first_time_value) == 0) {
        context.recordError(fmt::format("<section> attribute 'time-start' is not a number: '{}'", timeStart));
        return false;
    }
    const XMLElement* jobInfo = section.FirstChildElement("job-info");
    if (jobInfo == nullptr) {
        context.recordError("<section> is missing its <job-info> element");
        return false;
    }
    // These two are read as object texts through textAttributeOrEmpty rather than taken raw from
    // `values`.
    info.job_type_short = textAttributeOrEmpty(section, "job-type-short");
    info.job_type = textAttributeOrEmpty(section, "job-type");
    info.jobInfo = jobInfoFromXml(*jobInfo);
    nameLeftOut("XML", info.jobInfo);
    return true;
}

} // namespace

const char* attributeOrEmpty(const XMLElement& element, const char* name)
{
    const char* value = element.Attribute(name);
    // Returning "" rather than null lets callers compare or view the result without a check.
    return value != nullptr ? value : "";
}

std::string textAttributeOrEmpty(const XMLElement& element, const char* name)
{
    return OXml::textAttributeOf(element, name).value_or("");
}

XMLElement& createDatasetElement(OXml::XmlWriteContext& context, const char* type, const std::string& jobTypeShort,
                                 const std::string& jobType)
{
    XMLElement& element = *context.document.NewElement("dataset");
    element.SetAttribute("type", type);
    OXml::setTextAttribute(element, "job-type-short", jobTypeShort);
    OXml::setTextAttribute(element, "job-type", jobType);
    return element;
}

void appendSectionsElement(OXml::XmlWriteContext& context, const DataSet& dataset, XMLElement& datasetElement)
{
    XMLElement& sections = *datasetElement.InsertNewChildElement("sections");
    const auto& included = dataset.getIncludedDatasets();
    // The reader takes as many rows as the sections add up to, and a list of
    // one section for none: such lists would not read back.
    if (included.size() == 1) {
        // A single section is exactly what the writer emits for a dataset with no included
        // datasets, so a list of one would read back as none. The problem is recorded, and writing
        // still goes on.
        context.recordError("the dataset lists one included dataset, which a file cannot tell from none");
    } else if (!included.empty() && totalRows(included) != dataset.getRowCount()) {
        context.recordError(fmt::format("the rows of the included datasets add up to {} where the dataset has {} rows",
                                        totalRows(included), dataset.getRowCount()));
    }
    // With nothing included, the dataset's own info stands as the only section, and its length
    // becomes the reader's row count.
    if (included.empty()) {
        appendSectionElement(dataset.getInfo(), sections);
        return;
    }
    for (const DatasetInfo& info : included) {
        appendSectionElement(info, sections);
    }
}

std::vector<DatasetInfo> readSectionsElement(const XMLElement& sections, OXml::XmlReadContext& context)
{
    std::vector<DatasetInfo> infos;
    for (const XMLElement* section = sections.FirstChildElement("section"); section != nullptr;
         section = section->NextSiblingElement("section")) {
        DatasetInfo info;
        if (!readSectionElement(*section, context, info)) {
            // One bad section drops every section read before it; its error is already in the
            // context. An empty result alone cannot tell this case from no sections at all.
            return {};
        }
        infos.push_back(std::move(info));
    }
    return infos;
}

std::uint64_t totalRows(const std::vector<DatasetInfo>& sections)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t rows = 0;
    for (const DatasetInfo& section : sections) {
        // Example: with rows at max − 5 and a section of 10 rows, 10 > 5 gives max rather than a
        // small wrapped count.
        rows = section.num_rows > most - rows ? most : rows + section.num_rows;
    }
    return rows;
}
