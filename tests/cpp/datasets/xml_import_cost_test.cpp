#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <new>
#include <string>

#include "support/allocation_probe.hpp"
#include "dataset_values.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace xml_import_cost_test {

using namespace DatasetTest;

namespace {

// A standalone single-dataset file around the <dataset> element's content.
std::string datasetFile(std::string_view type, std::string_view content, std::size_t rows)
{
    return std::string("<dataset><ostrel-fileinfo><type>dataset</type><file-version>4</file-version>"
                       "</ostrel-fileinfo><dataset type=\"") +
           std::string(type) + "\">" + std::string(content) + "<sections><section type=\"" + std::string(type) +
           "\" job-type-short=\"x\" job-type=\"x\" length=\"" + std::to_string(rows) +
           "\" time-start=\"0\"><job-info/></section></sections></dataset></dataset>";
}

std::string cdataTable(std::string_view headerLines, std::string_view row, std::size_t rows)
{
    return "<csv type=\"data\"><![CDATA[\n" + std::string(headerLines) + repeated(row, rows) + "]]></csv>";
}

// `columns` declared DC columns over a table of one field.
std::string dcColumnsTheTableLacks(std::size_t columns, std::size_t rows)
{
    return datasetFile("DC",
                       "<data-structure>" + repeated(R"(<column name="t"/>)", columns) + "</data-structure>" +
                           cdataTable("t\ns\n\n", "0\n", rows),
                       rows);
}

const std::string metaColumns =
    R"(<column urn="" name="frequency"/><column urn="" name="periods"/><column urn="" name="time"/>)";

// `classes` <column-class> elements that all name the two columns of urn "Z".
std::string acClassesSharingColumns(std::string_view columnClass, std::size_t classes, std::size_t rows)
{
    return datasetFile("AC",
                       "<configuration>" + repeated(columnClass, classes) + "</configuration><data-structure>" +
                           metaColumns + R"(<column urn="Z" name="m"/><column urn="Z" name="p"/></data-structure>)" +
                           cdataTable("frequency;periods;time;m;p\n;;;;\n;;;Z;Z\n", "0;0;0;0;0\n", rows),
                       rows);
}

// The meta columns and `columns` more that no class claims, over a table of the meta columns alone.
std::string acColumnsTheTableLacks(std::size_t columns, std::size_t rows)
{
    return datasetFile("AC",
                       "<configuration/><data-structure>" + metaColumns +
                           repeated(R"(<column urn="X" name="x"/>)", columns) + "</data-structure>" +
                           cdataTable("frequency;periods;time\n;;\n;;\n", "0;0;0\n", rows),
                       rows);
}

} // namespace

struct CostCase {
    const char* name;
    std::string file;
    // Empty when the file imports.
    std::string error;
    // What reading may hold at once, per byte of the file.
    std::size_t bytesPerFileByte;
};

class XmlImportCost : public testing::TestWithParam<CostCase> {};

// A small file makes the importer hold no more than a small multiple of its
// own size, whatever sizes it declares.
TEST_P(XmlImportCost, IsBoundedByWhatTheFileHolds)
{
    const auto& c = GetParam();
    const std::size_t bound = c.bytesPerFileByte * c.file.size();
    std::size_t peak = 0;
    std::expected<OXml::ImportedFile, ErrorObject> imported = std::unexpected(ErrorObject{});
    const OXml::OXmlImporter importer;
    try {
        // Four times the bound, so that a runaway allocation fails here and not on the machine.
        const AllocationProbe probe(4 * bound);
        imported = importer.importFromMemory(c.file);
        peak = probe.peakBytes();
    } catch (const std::bad_alloc&) {
        FAIL() << "the import of a " << c.file.size() << " byte file asked for more than " << 4 * bound << " bytes";
    }
    EXPECT_LE(peak, bound) << "file of " << c.file.size() << " bytes";
    if (c.error.empty()) {
        EXPECT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    } else {
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
        EXPECT_EQ(firstTextParameter(imported.error()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlImportCost,
    testing::Values(
        CostCase{"dc_declared_columns_the_table_lacks", dcColumnsTheTableLacks(3000, 100'000),
                 "the DC data table does not match the declared 3000 columns x 100000 rows", 8},
        // One value per character of the rows, the column the rows lack filled with zeros.
        CostCase{"dc_columns_the_table_backs", dcColumnsTheTableLacks(2, 100'000), "", 12},
        CostCase{"ac_declared_columns_the_table_lacks", acColumnsTheTableLacks(3000, 50'000),
                 "the AC data table does not match the declared 3003 columns x 50000 rows", 8},
        CostCase{"ac_impedance_classes_sharing_columns",
                 acClassesSharingColumns(R"(<column-class type="impedance" urn="Z" numerator="a" denominator="b"/>)",
                                         5000, 20'000),
                 "", 12},
        CostCase{"ac_potentiostat_classes_sharing_columns",
                 acClassesSharingColumns(R"(<column-class type="potentiostat" urn="Z"><polynomial>)"
                                         R"(<coefficient>0</coefficient><coefficient>1</coefficient>)"
                                         R"(</polynomial></column-class>)",
                                         5000, 20'000),
                 "", 12},
        CostCase{"ac_path_classes_sharing_columns",
                 acClassesSharingColumns(R"(<column-class type="async-path" urn="Z" name="z"><polynomial>)"
                                         R"(<coefficient>0</coefficient><coefficient>1</coefficient>)"
                                         R"(</polynomial></column-class>)",
                                         5000, 20'000),
                 "", 12}),
    CaseName());

} // namespace xml_import_cost_test
