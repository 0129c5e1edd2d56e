/*
 * Tests the XML form of DcDataset. The writer produces a <dataset> element with type attributes, a
 * <data-structure> of <column> entries, a <sections> summary and a <csv> element holding a
 * semicolon-separated table in CDATA. readDcDatasetElement turns such an element back into a
 * dataset or records one error. Round trips compare tracks bit for bit, and they are repeated
 * under a decimal-comma locale when one can be activated. Reader cases check the exact error text
 * and any stderr diagnostic for malformed tables. Other tests check CsvTextWriter's splitting of a
 * large table into CDATA pieces, and that huge declared row counts are refused without large
 * allocations.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "support/allocation_probe.hpp"
#include "dataset_values.hpp"
#include "dataset_xml.hpp"
#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/csvtable.hpp"
#include "ostrel_link_json/mev/xml/dcdataset_xml.hpp"
#include "support/comma_locale.hpp"

using namespace DatasetTest;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

using Tracks = std::vector<DcDataset::Track>;

// Reads with readElement's default format version, 4. readElement also checks that a null dataset
// comes exactly with a RESOURCE_CONTENT_INVALID error.
ReadResult readDc(const std::string& text)
{
    return readElement(readDcDatasetElement, text);
}

// The concatenated table text of the first <csv> of a written dataset.
std::string tableOf(const std::string& written)
{
    XMLDocument document;
    // CsvElementText joins every text piece of the <csv>, so a table written in several CDATA
    // sections comes back whole.
    return std::string(CsvElementText(*parseRoot(document, written)->FirstChildElement("csv")).view());
}

// NaN equals NaN, and zeros of different sign differ, so that "reads back exactly" means bit for bit.
void expectSameValues(const Tracks& read, const Tracks& expected)
{
    // An ASSERT here returns only from this helper. The test goes on, with the failure already
    // recorded.
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t c = 0; c < read.size(); ++c) {
        ASSERT_EQ(read[c].size(), expected[c].size()) << "column " << c;
        for (std::size_t r = 0; r < read[c].size(); ++r) {
            // bit_cast makes -0.0 differ from 0.0, and makes NaNs match only when their bits
            // agree.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(read[c][r]), std::bit_cast<std::uint64_t>(expected[c][r]))
                << "column " << c << " row " << r << ": " << read[c][r] << " vs " << expected[c][r];
        }
    }
}

// The dataset read, or an empty one after a failure of the test.
std::shared_ptr<const DcDataset> asDc(const ReadResult& read)
{
    // The cast gives null when the reader returned nothing or a dataset of another type.
    auto dc = std::dynamic_pointer_cast<const DcDataset>(read.dataset);
    EXPECT_NE(dc, nullptr) << read.error;
    return dc != nullptr ? dc : std::make_shared<const DcDataset>();
}

// Checks header texts, columns, exact values, job id and each section's job id and row count. The
// section counts are compared before they are indexed.
void expectRoundTrip(const DcDataset& dataset)
{
    const ReadResult read = readDc(writtenText(dataset));
    const auto dc = asDc(read);
    EXPECT_EQ(dc->getHeader().measurement_type, dataset.getHeader().measurement_type);
    EXPECT_EQ(dc->getHeader().measurement_type_short, dataset.getHeader().measurement_type_short);
    EXPECT_EQ(dc->getHeader().columns, dataset.getHeader().columns);
    expectSameValues(dc->getTracks(), dataset.getTracks());
    EXPECT_EQ(dc->getJobInfo().job_id, dataset.getJobInfo().job_id);
    ASSERT_EQ(dc->getIncludedDatasets().size(), dataset.getIncludedDatasets().size());
    for (std::size_t i = 0; i < dc->getIncludedDatasets().size(); ++i) {
        EXPECT_EQ(dc->getIncludedDatasets()[i].jobInfo.job_id, dataset.getIncludedDatasets()[i].jobInfo.job_id);
        EXPECT_EQ(dc->getIncludedDatasets()[i].num_rows, dataset.getIncludedDatasets()[i].num_rows);
    }
}

} // namespace

TEST(DcDatasetXml, WritesTheElementAndTheTable)
{
    const DcDataset dataset(LiveDataHeader("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}),
                            jobNamed("job-1"), {{0, 1}, {0.1, 0.2}});
    const std::string written = writtenText(dataset);
    XMLDocument document;
    const XMLElement* element = parseRoot(document, written);
    std::string tag = compactText(*element);
    EXPECT_EQ(tag.substr(0, tag.find('>') + 1),
              R"(<dataset type="DC" job-type-short="CV" job-type="Cyclic Voltammetry">)");
    EXPECT_EQ(compactText(*element->FirstChildElement("data-structure")),
              R"(<data-structure><column name="t" type="double" unit="s" urn=""/>)"
              R"(<column name="E" type="double" unit="V" urn=""/></data-structure>)");
    EXPECT_NE(element->FirstChildElement("sections"), nullptr);
    const XMLElement* csv = element->FirstChildElement("csv");
    ASSERT_NE(csv, nullptr);
    EXPECT_STREQ(csv->Attribute("type"), "data");
    ASSERT_NE(csv->FirstChild(), nullptr);
    // The table is handed over as CDATA, not as escaped text.
    EXPECT_TRUE(csv->FirstChild()->ToText()->CData());
    EXPECT_EQ(tableOf(written), "\nt;E\ns;V\n;\n0;0.10000000000000001\n1;0.20000000000000001\n");
}

struct RoundTripCase {
    const char* name;
    DcDataset dataset;
};

class DcDatasetXmlRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// The second pass runs only when the comma locale could be set. It requires writing and reading to
// keep '.' as the decimal point whatever the process locale is.
TEST_P(DcDatasetXmlRoundTrip, ReadsBackWhatItWrote)
{
    expectRoundTrip(GetParam().dataset);
    const CommaNumericLocale commaLocale;
    if (commaLocale.active()) {
        expectRoundTrip(GetParam().dataset);
    }
}

namespace {

// second's time 0 is shifted to first's last time 1 plus 2.0, giving 3. Its section still records
// its own single row.
DcDataset appended()
{
    const LiveDataHeader header("Open Circuit", "OCV", {{"t", "s", ""}, {"U", "V", "MAIN:1:POT"}});
    DcDataset joined(header, jobNamed("first"), {{0, 1}, {0.5, 0.25}});
    joined.append(DcDataset(header, jobNamed("second"), {{0}, {0.125}}), 2.0);
    return joined;
}

} // namespace

// The cases cover ';' inside names, units, urns and type texts, empty texts, zero rows, and
// doubles at the extremes, including denorm_min, infinities and NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcDatasetXmlRoundTrip,
    testing::Values(
        RoundTripCase{"separators_in_names_units_and_urns",
                      DcDataset(LiveDataHeader("a;b", "c;d", {{"t;1", "s;x", "u;rn"}, {"E", "V;", ";"}}),
                                jobNamed("j"), {{1, 2}, {3, 4}})},
        RoundTripCase{"one_column_with_empty_urn",
                      DcDataset(LiveDataHeader("Ramp", "RA", {{"t", "s", ""}}), jobNamed("j"), {{0.5, 1.5}})},
        RoundTripCase{"one_column_all_texts_empty",
                      DcDataset(LiveDataHeader("", "", {{"", "", ""}}), jobNamed("j"), {{1, 2, 3}})},
        RoundTripCase{"no_rows", DcDataset(LiveDataHeader("Ramp", "RA", {{"t", "s", ""}, {"E", "V", ""}}),
                                           jobNamed("j"), {{}, {}})},
        RoundTripCase{"every_finite_double_exactly",
                      DcDataset(LiveDataHeader("x", "x", {{"t", "s", ""}, {"v", "", ""}}), jobNamed("j"),
                                {{0.1, 1.0 / 3.0, -0.0, 1e-300, std::numeric_limits<double>::denorm_min()},
                                 {std::numeric_limits<double>::max(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity(), NaN, 123456789.0123456789}})},
        RoundTripCase{"appended_keeps_its_sections", appended()}),
    CaseName());

// Writing is refused outright: no element is produced and an error is recorded instead.
TEST(DcDatasetXml, DatasetWithoutColumnsIsRefused)
{
    // Its file could not be read back: the reader needs a <column>.
    XMLDocument document;
    OXml::XmlWriteContext context{document};
    DcDataset().serialize(context);
    EXPECT_EQ(context.element, nullptr);
    ASSERT_TRUE(context.error);
    EXPECT_EQ(context.error->code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
    EXPECT_EQ(std::get<std::string>(context.error->message_parameters.at(0)),
              "the DC dataset has no columns, and a file needs at least one to be read back");
}

// The row count, 2, comes from the t track. The E value missing for row 1 is written as "nan".
TEST(DcDatasetXml, TrackShorterThanTheRowsWritesNaN)
{
    // Beyond the dataset's invariant: the writer must not read past a track.
    const DcDataset dataset(LiveDataHeader("x", "x", {{"t", "s", ""}, {"E", "V", ""}}), jobNamed("j"), {{0, 1}, {7}});
    EXPECT_EQ(tableOf(writtenText(dataset)), "\nt;E\ns;V\n;\n0;7\n1;nan\n");
}

namespace {

// A table of 7 rows written with a split estimate of 100, handed over in three pieces.
void expectTableInThreePieces(XMLDocument& document)
{
    XMLElement* csv = document.NewElement("csv");
    document.InsertEndChild(csv);
    // Per the comment above, 100 is the split estimate. The header lines and 7 rows below are then
    // written through the writer.
    CsvTextWriter writer(*csv, 14, 100);
    writer.appendHeaderLine({"t", "E"});
    writer.appendHeaderLine({"s", "V"});
    writer.appendHeaderLine({"", ""});
    for (int row = 0; row < 7; ++row) {
        writer.appendValue(row);
        writer.appendValue(row * 0.5);
        writer.endLine(2);
    }
    writer.finish();
    // Each node under <csv> must be a CDATA text node. Their count is the number of pieces the
    // table was split into.
    int pieces = 0;
    for (const tinyxml2::XMLNode* node = csv->FirstChild(); node != nullptr; node = node->NextSibling()) {
        EXPECT_TRUE(node->ToText() != nullptr && node->ToText()->CData());
        ++pieces;
    }
    // 40 per row: a piece ends every third row once the header lines are counted in.
    EXPECT_EQ(pieces, 3);
    // Joined, the pieces must give the same table as a single write.
    EXPECT_EQ(std::string(CsvElementText(*csv).view()),
              "\nt;E\ns;V\n;\n0;0\n1;0.5\n2;1\n3;1.5\n4;2\n5;2.5\n6;3\n");
}

} // namespace

// Into a document that keeps the tables, which its nodes refer to in place, as into any other.
TEST(DcDatasetXml, LargeTablesAreHandedOverInSeveralCDataPieces)
{
    XMLDocument copying;
    TableKeepingDocument keeping;
    // SCOPED_TRACE labels any failure with the kind of document it came from.
    for (XMLDocument* document : {&copying, static_cast<XMLDocument*>(&keeping)}) {
        SCOPED_TRACE(document == &copying ? "copying" : "keeping");
        expectTableInThreePieces(*document);
    }
}

namespace {

// The two sections' lengths, 2 and 1, declare 3 rows in total, which is the row count in the
// tableMismatch message.
const std::string sectionsOfFiveRows =
    R"(<sections><section type="DC" job-type-short="CV" job-type="Cyclic" length="2" time-start="0">)"
    R"(<job-info><job-id>first</job-id></job-info></section>)"
    R"(<section type="DC" job-type-short="CV" job-type="Cyclic" length="1" time-start="0">)"
    R"(<job-info><job-id>second</job-id></job-info></section></sections>)";

// Two declared columns t and E over the sections' 3 rows, with the table given as is.
std::string dcElement(const std::string& csvContent, const std::string& columns =
                                                         R"(<column name="t" unit="s"/><column name="E" unit="V"/>)")
{
    return R"(<dataset type="DC" job-type-short="CV" job-type="Cyclic"><data-structure>)" + columns +
           "</data-structure>" + sectionsOfFiveRows + R"(<csv type="data">)" + csvContent + "</csv></dataset>";
}

std::string cdata(const std::string& text)
{
    return "<![CDATA[" + text + "]]>";
}

// Three header lines followed by exactly the 3 rows the sections declare.
const std::string table = "\nt;E\ns;V\n;\n0;0.5\n1;1.5\n2;2.5\n";

} // namespace

// columnSizeMismatch marks the cases in which the reader must also print "column size mismatch" to
// stderr.
struct TableCase {
    const char* name;
    std::string element;
    Tracks expected;
    std::string error = {};
    bool columnSizeMismatch = false;
};

class DcDatasetXmlReading : public testing::TestWithParam<TableCase> {};

TEST_P(DcDatasetXmlReading, ReadsTheTableOrRecordsWhyNot)
{
    const auto& c = GetParam();
    // stderr is captured around the read alone, so the comparison sees only the reader's output.
    testing::internal::CaptureStderr();
    const ReadResult read = readDc(c.element);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(diagnostics, c.columnSizeMismatch ? "column size mismatch\n" : "");
    EXPECT_EQ(read.error, c.error);
    if (c.error.empty()) {
        expectSameValues(asDc(read)->getTracks(), c.expected);
    }
}

namespace {

const Tracks threeRows{{0, 1, 2}, {0.5, 1.5, 2.5}};
const std::string tableMismatch = "the DC data table does not match the declared 2 columns x 3 rows";

} // namespace

// Blank lines are skipped before and between header lines but break the table among data rows.
// Lines with a single field fill the second column with zeros. Header lines with extra fields, or
// with unequal field counts, cause a mismatch plus the stderr diagnostic; a surplus field in a
// data row causes only the mismatch. Lines after the declared rows are ignored. Blanks and tabs
// around values are trimmed. A decimal comma, trailing letters, an empty field or a '+' sign is
// refused. "nan", "inf", "-inf" and "-0" are read.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcDatasetXmlReading,
    testing::Values(
        TableCase{"one_cdata_section", dcElement(cdata(table)), threeRows},
        TableCase{"split_cdata_sections",
                  dcElement(cdata("\nt;E\ns;V\n;\n0;0.") + cdata("5\n1;1.5\n") + "<!-- c -->" + cdata("2;2.5\n")),
                  threeRows},
        TableCase{"plain_text", dcElement(table), threeRows},
        TableCase{"cr_lf_line_ends", dcElement(cdata("\r\nt;E\r\ns;V\r\n;\r\n0;0.5\r\n1;1.5\r\n2;2.5\r\n")), threeRows},
        TableCase{"blank_lines_between_header_lines",
                  dcElement(cdata("\n\n\nt;E\n\ns;V\r\n\r\n;\n0;0.5\n1;1.5\n2;2.5\n")), threeRows},
        TableCase{"blank_line_among_data", dcElement(cdata("\nt;E\ns;V\n;\n0;0.5\n\n1;1.5\n2;2.5\n")), {},
                  tableMismatch},
        TableCase{"fewer_fields_read_zero", dcElement(cdata("\nt\ns\n\n0\n1\n2\n")), {{0, 1, 2}, {0, 0, 0}}},
        TableCase{"more_fields_than_columns", dcElement(cdata("\nt;E;I\ns;V;A\n;;\n0;0.5;1\n1;1.5;1\n2;2.5;1\n")),
                  {}, tableMismatch, true},
        TableCase{"header_field_counts_differ", dcElement(cdata("\nt;E\ns\n;\n0;0.5\n1;1.5\n2;2.5\n")), {},
                  tableMismatch, true},
        TableCase{"row_with_a_surplus_field", dcElement(cdata("\nt;E\ns;V\n;\n0;0.5;9\n1;1.5\n2;2.5\n")), {},
                  tableMismatch},
        TableCase{"surplus_lines_ignored", dcElement(cdata(table + "3;3.5\nnot a row\n")), threeRows},
        TableCase{"last_line_end_missing", dcElement(cdata("\nt;E\ns;V\n;\n0;0.5\n1;1.5\n2;2.5")), threeRows},
        TableCase{"fewer_lines_than_rows", dcElement(cdata("\nt;E\ns;V\n;\n0;0.5\n1;1.5\n")), {}, tableMismatch},
        TableCase{"blanks_around_values", dcElement(cdata("\nt;E\ns;V\n;\n 0 ;\t0.5\n1;1.5 \n2 ;2.5\n")),
                  threeRows},
        TableCase{"decimal_comma", dcElement(cdata("\nt;E\ns;V\n;\n0;0,5\n1;1.5\n2;2.5\n")), {}, tableMismatch},
        TableCase{"trailing_letters", dcElement(cdata("\nt;E\ns;V\n;\n0;0.5x\n1;1.5\n2;2.5\n")), {}, tableMismatch},
        TableCase{"empty_field", dcElement(cdata("\nt;E\ns;V\n;\n0;\n1;1.5\n2;2.5\n")), {}, tableMismatch},
        TableCase{"plus_sign", dcElement(cdata("\nt;E\ns;V\n;\n+0;0.5\n1;1.5\n2;2.5\n")), {}, tableMismatch},
        TableCase{"nan_and_infinities", dcElement(cdata("\nt;E\ns;V\n;\nnan;inf\n1;-inf\n2;-0\n")),
                  {{NaN, 1, 2},
                   {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), -0.0}}},
        TableCase{"header_lines_missing", dcElement(cdata("\nt;E\ns;V\n")), {}, tableMismatch},
        TableCase{"no_csv_text", dcElement(""), {}, "the <csv> element of the DC dataset is empty"},
        TableCase{"no_data_structure",
                  replaced(replaced(dcElement(table), "<data-structure>", "<structure>"), "</data-structure>",
                           "</structure>"),
                  {},
                  "DC <dataset> is missing its <data-structure> element"},
        TableCase{"no_column", dcElement(table, "<field/>"), {},
                  "DC <dataset> declares no <column> in its <data-structure>"},
        TableCase{"no_sections", replaced(dcElement(table), sectionsOfFiveRows, ""), {},
                  "DC <dataset> is missing its <sections> element"},
        TableCase{"bad_section", replaced(dcElement(table), "length=\"2\"", "length=\"two\""), {},
                  "<section> attribute 'length' is not a number: 'two'"},
        TableCase{"no_csv", replaced(dcElement(table), "<csv type=\"data\">" + table + "</csv>", ""), {},
                  "DC <dataset> is missing its <csv> element"}),
    CaseName());

// The first section's job id becomes the dataset's job info, and every section becomes an included
// dataset.
TEST(DcDatasetXml, ReadsTheElementsTextsAndSections)
{
    const ReadResult read = readDc(dcElement(cdata(table)));
    const auto dc = asDc(read);
    EXPECT_EQ(dc->getHeader().measurement_type, "Cyclic");
    EXPECT_EQ(dc->getHeader().columns, (std::vector<ColumnHeader>{{"t", "s", ""}, {"E", "V", ""}}));
    EXPECT_EQ(dc->getJobInfo().job_id, "first");
    ASSERT_EQ(dc->getIncludedDatasets().size(), 2u);
    EXPECT_EQ(dc->getIncludedDatasets()[1].jobInfo.job_id, "second");

    // Without "job-type" the long text is empty; the first <csv> is the table, whatever its type.
    const ReadResult other =
        readDc(replaced(replaced(dcElement(cdata(table)), " job-type=\"Cyclic\">", ">"), "type=\"data\"",
                        "type=\"x\""));
    // The attribute removed above is job-type, so the long text is empty. The short text still
    // comes from job-type-short.
    EXPECT_EQ(asDc(other)->getHeader().measurement_type, "");
    EXPECT_EQ(asDc(other)->getHeader().measurement_type_short, "CV");
}

// An empty <sections/> declares 0 rows, so the table's 3 rows are surplus and ignored. A track is
// still made for each of the 2 columns, and the job info is a default one with status
// FAILED_TO_CREATE.
TEST(DcDatasetXml, WithoutSectionsGetsADefaultJobInfoAndNoRows)
{
    const ReadResult read = readDc(replaced(dcElement(cdata(table)), sectionsOfFiveRows, "<sections/>"));
    const auto dc = asDc(read);
    EXPECT_EQ(dc->getRowCount(), 0u);
    EXPECT_EQ(dc->getTracks().size(), 2u);
    EXPECT_EQ(dc->getJobInfo().status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
    EXPECT_TRUE(dc->getIncludedDatasets().empty());
}

TEST(DcDatasetXml, RowCountTheTableCannotHoldIsRefusedBeforeAllocating)
{
    // 10^18 plus 2^64 - 1 exceeds uint64. The message reports 18446744073709551615, the uint64
    // maximum, and not a wrapped sum.
    const std::string element =
        replaced(replaced(dcElement(cdata(table)), "length=\"2\"", "length=\"1000000000000000000\""), "length=\"1\"",
                 "length=\"18446744073709551615\"");
    std::size_t allocated = 0;
    ReadResult read;
    {
        // bytes() is read inside this block, so the allocations made by the expectations below are
        // not counted.
        const AllocationProbe probe;
        read = readDc(element);
        allocated = probe.bytes();
    }
    EXPECT_EQ(read.error, "the DC data table does not match the declared 2 columns x 18446744073709551615 rows");
    // Staying below 1 MiB shows that the declared row count was refused before storage for it was
    // reserved.
    EXPECT_LT(allocated, 1u << 20);

    // 10^15 plus the second section's 1 row gives the 1000000000000001 rows named in the message.
    const ReadResult large = readDc(replaced(dcElement(cdata(table)), "length=\"2\"", "length=\"1000000000000000\""));
    EXPECT_EQ(large.error, "the DC data table does not match the declared 2 columns x 1000000000000001 rows");
}
