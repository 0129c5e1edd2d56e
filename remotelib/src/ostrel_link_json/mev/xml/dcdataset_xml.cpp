/*
 * Writes a DcDataset as a <dataset type="DC"> element and reads one back. The writer lists one
 * <column> per header column in <data-structure>, then <sections>, then a single <csv
 * type="data">. That table's three header lines (dimensions, units, urns) come before one line per
 * row. The reader takes the columns in the same order, sums the section lengths for the row count
 * and parses the table against that count; serialize and readDcDatasetElement must agree on this
 * layout for a file to read back.
 */
#include "dcdataset_xml.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "csvtable.hpp"
#include "datasetsections_xml.hpp"
#include "ostrel_link_json/mev/datasets/datasettracks.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"

using tinyxml2::XMLElement;

void DcDataset::serialize(OXml::XmlWriteContext& context) const
{
    // The reader needs a <column>: a file of a dataset without columns could not be read back.
    if (header.columns.empty()) {
        context.recordError("the DC dataset has no columns, and a file needs at least one to be read back");
        return;
    }
    XMLElement& element =
        createDatasetElement(context, "DC", header.measurement_type_short, header.measurement_type);
    XMLElement& structure = *element.InsertNewChildElement("data-structure");
    // The header line fields are views into header.columns, which stays alive until the table
    // writing below is finished.
    std::vector<std::string_view> dimensions;
    std::vector<std::string_view> units;
    std::vector<std::string_view> urns;
    for (const ColumnHeader& column : header.columns) {
        XMLElement& columnElement = *structure.InsertNewChildElement("column");
        OXml::setTextAttribute(columnElement, "name", column.dimension);
        columnElement.SetAttribute("type", "double");
        OXml::setTextAttribute(columnElement, "unit", column.unit);
        OXml::setTextAttribute(columnElement, "urn", column.urn);
        dimensions.push_back(column.dimension);
        units.push_back(column.unit);
        urns.push_back(column.urn);
    }
    appendSectionsElement(context, *this, element);

    XMLElement& csv = *element.InsertNewChildElement("csv");
    csv.SetAttribute("type", "data");
    // For a dataset with included datasets, this count must equal their sum, or
    // appendSectionsElement records an error, because the reader takes its row count from the
    // sections alone.
    const std::uint64_t rows = getRowCount();
    // The writer is told rows × columns values so that it can reserve its text once.
    CsvTextWriter table(csv, rows * header.columns.size());
    table.appendHeaderLine(dimensions);
    table.appendHeaderLine(units);
    table.appendHeaderLine(urns);
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < header.columns.size(); ++c) {
            // A data column shorter than the row count, or a header column with no data column at
            // all, gets MISSING_VALUE. This way every line has exactly one value per header
            // column, as the reader expects.
            const bool held = c < data.size() && r < data[c].size();
            table.appendValue(held ? data[c][r] : MISSING_VALUE);
        }
        table.endLine(header.columns.size());
    }
    // finish adds the text not yet handed over as the last CDATA node; without it, the last rows
    // would be lost.
    table.finish();
    // createDatasetElement made the element unattached, so it is handed back to the caller through
    // context.element.
    context.element = &element;
}

std::shared_ptr<DataSet> readDcDatasetElement(const XMLElement& element, OXml::XmlReadContext& context)
{
    const auto fail = [&](std::string_view message) {
        context.recordError(message);
        return std::shared_ptr<DataSet>();
    };
    const XMLElement* structure = element.FirstChildElement("data-structure");
    if (structure == nullptr) {
        return fail("DC <dataset> is missing its <data-structure> element");
    }
    std::vector<ColumnHeader> columns;
    for (const XMLElement* column = structure->FirstChildElement("column"); column != nullptr;
         column = column->NextSiblingElement("column")) {
        // A missing name, unit or urn attribute becomes an empty text rather than a failure.
        columns.emplace_back(textAttributeOrEmpty(*column, "name"), textAttributeOrEmpty(*column, "unit"),
                             textAttributeOrEmpty(*column, "urn"));
    }
    if (columns.empty()) {
        return fail("DC <dataset> declares no <column> in its <data-structure>");
    }
    const XMLElement* sectionsElement = element.FirstChildElement("sections");
    if (sectionsElement == nullptr) {
        return fail("DC <dataset> is missing its <sections> element");
    }
    std::vector<DatasetInfo> sections = readSectionsElement(*sectionsElement, context);
    // readSectionsElement returns empty both for no sections and for a failure, so the context's
    // error decides; its message is already recorded.
    if (context.error) {
        return nullptr;
    }
    // With no <section> at all, rows is 0 and the table may hold only its header lines.
    const std::uint64_t rows = totalRows(sections);

    const XMLElement* csv = element.FirstChildElement("csv");
    if (csv == nullptr) {
        return fail("DC <dataset> is missing its <csv> element");
    }
    // The text may join several CDATA pieces that CsvTextWriter split the table into.
    const CsvElementText text(*csv);
    // An empty <csv> lacks even the three header lines, so it is refused before parsing.
    if (text.view().empty()) {
        return fail("the <csv> element of the DC dataset is empty");
    }
    auto table = parseCsvDataTable(text.view(), columns.size(), rows);
    if (!table) {
        return fail(fmt::format("the DC data table does not match the declared {} columns x {} rows", columns.size(),
                                rows));
    }
    // The first section's job info stands for the whole dataset; with no sections, a default
    // JobInfo is used.
    auto dataset = std::make_shared<DcDataset>(
        LiveDataHeader(textAttributeOrEmpty(element, "job-type"), textAttributeOrEmpty(element, "job-type-short"),
                       std::move(columns)),
        sections.empty() ? JobInfo() : sections.front().jobInfo, std::move(table->columns));
    // One section is how the writer spells a dataset without included datasets, so only two or
    // more become the included list.
    if (sections.size() >= 2) {
        dataset->getIncludedDatasets() = std::move(sections);
    }
    return dataset;
}
