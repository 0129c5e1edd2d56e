/*
 * Tests the writer and reader of AC (EIS) dataset XML. Datasets built in memory are written to
 * text, read back through readAc, and compared with the originals: their headers, their tracks bit
 * for bit, their waves, job info and sections. Hand-built elements are derived from acElement by
 * plain text replacement. They exercise each column-class group, the legacy layouts of format
 * versions 1 to 3, and malformed input. Two parameterized suites list the single error text each
 * broken element records and the waves each wave-table text yields. tablesOf flattens a dataset
 * into one ordered track list, so read and written datasets compare position by position.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <bit>
#include <string>
#include <tuple>
#include <vector>

#include <tinyxml2.h>

#include "dataset_values.hpp"
#include "dataset_xml.hpp"
#include "eis_fixture.hpp"
#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/mev/xml/csvtable.hpp"
#include "ostrel_link_json/mev/xml/eisdataset_xml.hpp"
#include "support/comma_locale.hpp"

using namespace DatasetTest;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Runs readElement with the AC element reader; the result carries either a dataset or an error
// text. Version 4 is the current layout, and the legacy tests pass 1, 2 or 3 explicitly.
ReadResult readAc(const std::string& text, std::uint64_t formatVersion = 4)
{
    return readElement(readAcDatasetElement, text, formatVersion);
}

// The dataset read, or an empty one after a failure of the test.
std::shared_ptr<const EisDataset> asEis(const ReadResult& read)
{
    // The cast yields null both when reading failed and when the dataset read is another kind; in
    // either case the expectation prints read.error.
    auto eis = std::dynamic_pointer_cast<const EisDataset>(read.dataset);
    EXPECT_NE(eis, nullptr) << read.error;
    // An empty dataset instead of null lets callers dereference the result after a failed
    // expectation, so the rest of the test still runs and reports its own mismatches.
    return eis != nullptr ? eis : std::make_shared<const EisDataset>();
}

// Every table of a dataset, in the data-table order, and the waves of each synchronous path.
struct EisTables {
    // Meta columns first, then each sync path's columns, impedances, async paths and
    // potentiostats, which is the column order of the written data table.
    Tracks tracks;
    std::vector<EisDataset::WaveList> waves;
};

EisTables tablesOf(const EisDataset& d)
{
    const LiveDataHeaderEis& h = d.getHeader();
    EisTables tables;
    for (std::size_t c = 0; c < h.columns.size(); ++c) {
        tables.tracks.push_back(d.getMetaColumn(c));
    }
    for (std::size_t k = 0; k < h.paths.size(); ++k) {
        for (std::size_t c = 0; c < h.paths[k].columns.size(); ++c) {
            tables.tracks.push_back(d.getPathTrack(k, c));
        }
        // Waves are fetched by the path's name, so two paths sharing a name would both yield the
        // first one's waves.
        tables.waves.push_back(d.getPathData(h.paths[k].name).getWaves());
    }
    for (std::size_t i = 0; i < h.impedances.size(); ++i) {
        for (std::size_t c = 0; c < h.impedances[i].columns.size(); ++c) {
            tables.tracks.push_back(d.getImpedanceTrack(i, c));
        }
    }
    for (std::size_t k = 0; k < h.async_paths.size(); ++k) {
        for (std::size_t c = 0; c < h.async_paths[k].columns.size(); ++c) {
            tables.tracks.push_back(d.getAsyncPathTrack(k, c));
        }
    }
    for (std::size_t k = 0; k < h.potentiostats.size(); ++k) {
        for (std::size_t c = 0; c < h.potentiostats[k].columns.size(); ++c) {
            tables.tracks.push_back(d.getPotentiostatTrack(k, c));
        }
    }
    return tables;
}

std::vector<std::uint64_t> bitsOf(const Track& track)
{
    std::vector<std::uint64_t> bits;
    for (const double value : track) {
        // Comparing bit patterns instead of doubles lets a NaN written and read back count as
        // equal, which == never does, and tells 0 from -0.
        bits.push_back(std::bit_cast<std::uint64_t>(value));
    }
    return bits;
}

void expectSameTables(const EisTables& read, const EisTables& expected)
{
    // Stops before indexing expected.tracks past its end when the counts differ.
    ASSERT_EQ(read.tracks.size(), expected.tracks.size());
    for (std::size_t i = 0; i < read.tracks.size(); ++i) {
        EXPECT_EQ(bitsOf(read.tracks[i]), bitsOf(expected.tracks[i])) << "track " << i;
    }
    EXPECT_EQ(read.waves, expected.waves);
}

// Everything the header holds, names and polynomials included.
void expectSameHeader(const LiveDataHeaderEis& read, const LiveDataHeaderEis& expected)
{
    EXPECT_EQ(read.measurement_type, expected.measurement_type);
    EXPECT_EQ(read.measurement_type_short, expected.measurement_type_short);
    EXPECT_EQ(read.columns, expected.columns);
    ASSERT_EQ(read.impedances.size(), expected.impedances.size());
    for (std::size_t i = 0; i < read.impedances.size(); ++i) {
        EXPECT_EQ(read.impedances[i].numerator, expected.impedances[i].numerator);
        EXPECT_EQ(read.impedances[i].denominator, expected.impedances[i].denominator);
        EXPECT_EQ(read.impedances[i].impedance_name, expected.impedances[i].impedance_name);
        EXPECT_EQ(read.impedances[i].columns, expected.impedances[i].columns);
    }
    const auto samePaths = [](const std::vector<PathDataHeader>& a, const std::vector<PathDataHeader>& b) {
        // ASSERT inside the lambda returns only from the lambda, so a size mismatch in the sync
        // paths still lets the async paths be compared.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
            // Joining uri and name into one string reports both in a single failure message.
            EXPECT_EQ(a[k].uri + "|" + a[k].name, b[k].uri + "|" + b[k].name);
            EXPECT_EQ(a[k].columns, b[k].columns);
            EXPECT_EQ(a[k].polynomial, b[k].polynomial);
        }
    };
    samePaths(read.paths, expected.paths);
    samePaths(read.async_paths, expected.async_paths);
    ASSERT_EQ(read.potentiostats.size(), expected.potentiostats.size());
    for (std::size_t k = 0; k < read.potentiostats.size(); ++k) {
        EXPECT_EQ(read.potentiostats[k].uri, expected.potentiostats[k].uri);
        EXPECT_EQ(read.potentiostats[k].columns, expected.potentiostats[k].columns);
        EXPECT_EQ(read.potentiostats[k].polynomial, expected.potentiostats[k].polynomial);
    }
}

// The header as it reads back: every column's urn becomes its class.
LiveDataHeaderEis withClassUrns(LiveDataHeaderEis header)
{
    const auto setUrn = [](std::vector<ColumnHeader>& columns, const std::string& urn) {
        for (ColumnHeader& column : columns) {
            column.urn = urn;
        }
    };
    // Meta columns belong to no class, so their urn reads back empty.
    setUrn(header.columns, "");
    for (auto& impedance : header.impedances) {
        // An impedance's class urn is its numerator, a slash and its denominator, e.g.
        // "MAIN:1:POT:U/MAIN:1:POT:I".
        setUrn(impedance.columns, impedance.numerator + "/" + impedance.denominator);
    }
    for (auto* paths : {&header.paths, &header.async_paths}) {
        for (auto& path : *paths) {
            setUrn(path.columns, path.uri);
        }
    }
    for (auto& potentiostat : header.potentiostats) {
        setUrn(potentiostat.columns, potentiostat.uri);
    }
    return header;
}

// The texts of the <csv> elements of a written dataset, in document order.
std::vector<std::string> csvTexts(const std::string& written)
{
    // The document owns the parsed elements, so it must outlive the loop that walks them.
    XMLDocument document;
    std::vector<std::string> texts;
    for (const XMLElement* csv = parseRoot(document, written)->FirstChildElement("csv"); csv != nullptr;
         csv = csv->NextSiblingElement("csv")) {
        // Only direct children of the root named csv are visited; the data table comes before the
        // wave tables in written output.
        texts.emplace_back(CsvElementText(*csv).view());
    }
    return texts;
}

// Four rows; the voltage path's waves include an empty first and an empty middle wave.
SampleRows sampleRows()
{
    // Row 3 has the voltage wave {-4}, which ReadsBackWhatItWrote fetches by row.
    return SampleRows{{1000, 100, 10, 1},
                      {0, 0.5, 1.25, 3},
                      {0, 1, 2, 3},
                      {0, 3, 0, 1},
                      {{}, {0.1, 0.2, 0.3}, {}, {-4}},
                      {{5}, {6, 6.5}, {7}, {}}};
}

} // namespace

TEST(EisDatasetXml, WritesTheColumnsWithTheirClasses)
{
    // One sync path of two columns, no waves and a single row; the empty polynomial given to the
    // path is written as coefficients 0 and 1.
    const char* uri = "MAIN:1:POT";
    const EisDataset dataset(
        LiveDataHeaderEis("Impedance", "EIS", {{"frequency", "Hz", ""}, {"periods", "", ""}, {"time", "s", ""}}, {},
                          {PathDataHeader(uri, "voltage", {{"gain", "", uri}, {"filter", "Hz;V", uri}}, {})}, {},
                          {}),
        {}, {{{4}, {5}}}, {{}}, {}, {}, {{1000}, {2}, {0}}, jobNamed("j"));
    const std::string written = writtenText(dataset);
    const auto texts = csvTexts(written);
    ASSERT_EQ(texts.size(), 2u);
    // Line one of the table holds the names, line two the units, line three each column's class
    // urn (empty for meta columns), then the rows. The unit "Hz;V" is written "Hz,V" because ';'
    // separates the fields.
    EXPECT_EQ(texts[0], "\nfrequency;periods;time;gain;filter\nHz;;s;;Hz,V\n;;;MAIN:1:POT;MAIN:1:POT\n1000;2;0;4;5\n");
    // The one wave table holds only a line end, since the path was given no waves.
    EXPECT_EQ(texts[1], "\n");

    XMLDocument document;
    const XMLElement* element = parseRoot(document, written);
    std::string tag = compactText(*element);
    // Cutting at the first '>' isolates the opening tag with its attributes in written order.
    EXPECT_EQ(tag.substr(0, tag.find('>') + 1), R"(<dataset type="AC" job-type-short="EIS" job-type="Impedance">)");
    EXPECT_EQ(compactText(*element->FirstChildElement("configuration")),
              R"(<configuration><column-class type="path" urn="MAIN:1:POT" name="voltage"><polynomial>)"
              R"(<coefficient>0</coefficient><coefficient>1</coefficient></polynomial></column-class>)"
              R"(</configuration>)");
    const XMLElement* filter = element->FirstChildElement("data-structure")->LastChildElement("column");
    // The unit attribute keeps "Hz;V" as it is; only the table's unit line needs the comma form.
    EXPECT_EQ(compactText(*filter), R"(<column urn="MAIN:1:POT" name="filter" type="double" unit="Hz;V"/>)");
    // Each wave table names its sync path by uri.
    EXPECT_STREQ(element->LastChildElement("csv")->Attribute("urn"), uri);
}

TEST(EisDatasetXml, ReadsBackWhatItWrote)
{
    const EisDataset dataset = sampleDataset(sampleRows(), 0.125, sampleHeader(), jobNamed("eis-1"));
    ASSERT_TRUE(dataset.hasValidShape());
    // The same round trip runs under the default locale and, where it can be set, a comma decimal
    // locale, so numbers must not follow the process locale.
    const auto check = [&] {
        const ReadResult read = readAc(writtenText(dataset));
        const auto eis = asEis(read);
        expectSameHeader(eis->getHeader(), dataset.getHeader());
        expectSameTables(tablesOf(*eis), tablesOf(dataset));
        EXPECT_EQ(eis->getJobInfo().job_id, "eis-1");
        EXPECT_TRUE(eis->getIncludedDatasets().empty());
        // Row 3 of path index 0 is the last voltage wave of sampleRows.
        EXPECT_EQ(eis->getWaveForRow(std::size_t{0}, 3), (Track{-4}));
    };
    check();
    const CommaNumericLocale commaLocale;
    // The second pass runs only when active() reports the comma locale in effect.
    if (commaLocale.active()) {
        check();
    }
}

// A column's own urn beside its class, where it is another text: no attribute
// for the columns whose urn is their class (the paths' and the meta columns'
// here), an empty one for the impedance's.
TEST(EisDatasetXml, WritesAColumnsOwnUrnWhereItIsNotItsClass)
{
    const std::string written = writtenText(sampleDataset(sampleRows(), 0, sampleHeader()));
    XMLDocument document;
    std::vector<std::string> ownUrns;
    for (const XMLElement* column = parseRoot(document, written)->FirstChildElement("data-structure")
                                        ->FirstChildElement("column");
         column != nullptr; column = column->NextSiblingElement("column")) {
        const char* own = column->Attribute("column-urn");
        // "-" marks a missing attribute and a present one is quoted, so an empty attribute shows
        // as two quote marks.
        ownUrns.emplace_back(own == nullptr ? "-" : std::string("\"") + own + "\"");
    }
    // Eleven columns in data-table order; the seventh and eighth entries are the impedance's two
    // columns.
    EXPECT_EQ(ownUrns, (std::vector<std::string>{"-", "-", "-", "-", "-", "-", "-", "\"\"", "\"\"", "-", "-"}));
}

// Column urns of every kind read back as they were: another than the class in
// each group, a text XML has no form for, and an empty one beside a class.
TEST(EisDatasetXml, ReadsBackTheColumnsOwnUrnsOfEveryKind)
{
    LiveDataHeaderEis header = sampleHeader();
    // Each group gets a urn other than its class, a meta column included.
    header.columns[1].urn = "clock";
    header.paths[0].columns[0].urn = "354531:POT:U";
    header.paths[0].columns[1].urn = "";
    // A vertical tab has no form in XML 1.0 text.
    header.impedances[0].columns[1].urn = "phase\vangle";
    header.async_paths[0].columns[0].urn = "MAIN:1:POT";
    header.potentiostats[0].columns[0].urn = "";
    const EisDataset dataset = sampleDataset(sampleRows(), 0.5, header, jobNamed("eis-2"));
    const auto eis = asEis(readAc(writtenText(dataset)));
    expectSameHeader(eis->getHeader(), header);
    expectSameTables(tablesOf(*eis), tablesOf(dataset));
    // Writing the dataset read back gives identical text, so the own urns survive a second round
    // trip.
    EXPECT_EQ(writtenText(*eis), writtenText(dataset));
}

// A file of an earlier writer, which kept no column's own urn, reads the class
// texts in its place, and joins the dataset it was written from either way.
TEST(EisDatasetXml, AFileWithoutOwnUrnsJoinsTheDatasetItWasWrittenFrom)
{
    const EisDataset dataset = sampleDataset(sampleRows(), 0.125, sampleHeader(), jobNamed("eis-1"));
    // The sample's output holds this attribute twice (both impedance columns), hence two
    // replacements; the next assertion checks none is left.
    const std::string ownUrn = R"( column-urn="")";
    const std::string earlier = replaced(replaced(writtenText(dataset), ownUrn, ""), ownUrn, "");
    ASSERT_EQ(earlier.find("column-urn"), std::string::npos);
    const auto read = asEis(readAc(earlier));
    // withClassUrns predicts what reading gives when no own urn was stored.
    expectSameHeader(read->getHeader(), withClassUrns(dataset.getHeader()));

    EisDataset readFirst = *read;
    // Appending may report problems on stderr, as "column size mismatch" does in the failure
    // suite; capturing lets the test require silence.
    testing::internal::CaptureStderr();
    // Joining must work in both orders even though the urns of the two datasets differ.
    ASSERT_TRUE(readFirst.append(dataset, 0));
    EisDataset fetchedFirst = dataset;
    ASSERT_TRUE(fetchedFirst.append(*read, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Past the meta columns (whose times and wave ids are shifted) every
    // track holds the appended rows as they were.
    const std::size_t metaColumns = dataset.getHeader().columns.size();
    const EisTables own = tablesOf(dataset);
    for (const EisDataset* joined : {&readFirst, &fetchedFirst}) {
        const EisTables tables = tablesOf(*joined);
        ASSERT_EQ(tables.tracks.size(), own.tracks.size());
        // Meta columns start the list, so skipping metaColumns entries skips exactly them.
        for (std::size_t i = metaColumns; i < tables.tracks.size(); ++i) {
            // The expected track is the original's values followed by a copy of themselves.
            Track twice = own.tracks[i];
            twice.insert(twice.end(), own.tracks[i].begin(), own.tracks[i].end());
            EXPECT_EQ(bitsOf(tables.tracks[i]), bitsOf(twice)) << "track " << i;
        }
    }
}

TEST(EisDatasetXml, AppendedDatasetKeepsItsSections)
{
    EisDataset joined = sampleDataset(sampleRows(), 0, sampleHeader(), jobNamed("first"));
    // The second dataset is appended with an offset of 1.0.
    ASSERT_TRUE(joined.append(sampleDataset(sampleRows(), 1000, sampleHeader(), jobNamed("second")), 1.0));
    const auto eis = asEis(readAc(writtenText(joined)));
    expectSameTables(tablesOf(*eis), tablesOf(joined));
    // One section per dataset joined, in append order.
    ASSERT_EQ(eis->getIncludedDatasets().size(), 2u);
    EXPECT_EQ(eis->getIncludedDatasets()[1].jobInfo.job_id, "second");
    // A section's row count is that dataset's own rows, 4 from sampleRows, not the joined total.
    EXPECT_EQ(eis->getIncludedDatasets()[1].num_rows, 4u);
}

TEST(EisDatasetXml, TrackShorterThanTheRowsWritesNaN)
{
    // Beyond the valid shape: the writer must not read past a track.
    const EisDataset dataset(
        LiveDataHeaderEis("Impedance", "EIS", {{"frequency", "", ""}, {"periods", "", ""}, {"time", "", ""}}, {},
                          {PathDataHeader("P", "p", {{"gain", "", "P"}, {"thd", "", "P"}}, {})}, {}, {}),
        {}, {{{4, 5}}}, {}, {}, {}, {{1, 2}, {1, 2}, {0, 1}}, {});
    // All units are empty, so the unit line is four separators.
    EXPECT_EQ(csvTexts(writtenText(dataset)),
              (std::vector<std::string>{"\nfrequency;periods;time;gain;thd\n;;;;\n;;;P;P\n1;1;0;4;nan\n2;2;1;5;nan\n",
                                        "\n"}));
}

TEST(EisDatasetXml, WaveTablesAreMatchedByPosition)
{
    const EisDataset dataset = sampleDataset(sampleRows(), 0);
    std::string written = writtenText(dataset);
    // The three replacements swap the urn attributes of the two wave tables through a temporary
    // "swap" text. Reading still matches the original, so wave tables go to sync paths by
    // position, not by urn.
    written = replaced(written, R"(type="wave" urn="MAIN:1:POT:U")", R"(type="wave" urn="swap")");
    written = replaced(written, R"(type="wave" urn="MAIN:1:POT:I")", R"(type="wave" urn="MAIN:1:POT:U")");
    written = replaced(written, R"(type="wave" urn="swap")", R"(type="wave" urn="MAIN:1:POT:I")");
    expectSameTables(tablesOf(*asEis(readAc(written))), tablesOf(dataset));
}

namespace {

// Meta columns frequency, periods, time; path voltage (gain); impedance Z (|impedance|); asynchronous path kir
// (gain); potentiostat (dc); two rows, and two voltage waves, the second one empty.
const std::string acDataTable = "\nfrequency;periods;time;gain;|impedance|;gain;dc\nHz;;s;;Ohm;;V\n"
                                ";;;MAIN:1:POT:U;MAIN:1:POT:U/MAIN:1:POT:I;KIR:1:KIR_U;MAIN:1:POT\n"
                                "1000;2;0;10;50;20;0.25\n100;3;0.5;11;51;21;0.5\n";
// The line after the CDATA start holds wave 0, {1,2,3}; the empty line after it is wave 1, an
// empty wave.
const std::string acWaveTable = R"(<csv type="wave" urn="MAIN:1:POT:U"><![CDATA[)"
                                "\n1;2;3\n\n]]></csv>";

// The "unknown" column-class with urn "X" is not a known type; expectSampleElementRead passing on
// this element shows it is skipped rather than failing the read.
const std::string acElement =
    R"(<dataset type="AC" job-type-short="EIS" job-type="Impedance"><configuration>)"
    R"(<column-class type="path" urn="MAIN:1:POT:U" name="voltage"><polynomial>)"
    R"(<coefficient>0</coefficient><coefficient>1</coefficient></polynomial></column-class>)"
    R"(<column-class type="impedance" urn="MAIN:1:POT:U/MAIN:1:POT:I" numerator="MAIN:1:POT:U")"
    R"( denominator="MAIN:1:POT:I" impedance_name="Z"/>)"
    R"(<column-class type="async-path" urn="KIR:1:KIR_U" name="kir"><polynomial>)"
    R"(<coefficient>0</coefficient><coefficient>2</coefficient></polynomial></column-class>)"
    R"(<column-class type="potentiostat" urn="MAIN:1:POT"><polynomial>)"
    R"(<coefficient>0.5</coefficient><coefficient>1</coefficient></polynomial></column-class>)"
    R"(<column-class type="unknown" urn="X"/>)"
    R"(</configuration><data-structure>)"
    R"(<column urn="" name="frequency" type="double" unit="Hz"/><column urn="" name="periods" type="double" unit=""/>)"
    R"(<column urn="" name="time" type="double" unit="s"/>)"
    R"(<column urn="MAIN:1:POT:U" name="gain" type="double" unit=""/>)"
    R"(<column urn="MAIN:1:POT:U/MAIN:1:POT:I" name="|impedance|" type="double" unit="Ohm"/>)"
    R"(<column urn="KIR:1:KIR_U" name="gain" type="double" unit=""/>)"
    R"(<column urn="MAIN:1:POT" name="dc" type="double" unit="V"/>)"
    R"(</data-structure><sections><section type="AC" job-type-short="EIS" job-type="Impedance" length="2")"
    R"( time-start="0"><job-info><job-id>ac</job-id></job-info></section></sections>)"
    R"(<csv type="data"><![CDATA[)" + acDataTable + "]]></csv>" + acWaveTable + "</dataset>";

void expectSampleElementRead(const EisDataset& eis)
{
    EXPECT_EQ(eis.getRowCount(), 2u);
    // Times come from the time meta column.
    EXPECT_EQ(eis.getTimes(), (Track{0, 0.5}));
    EXPECT_EQ(eis.getPathData("voltage").getTrack("gain"), (Track{10, 11}));
    EXPECT_EQ(eis.getPathData("voltage").getWaves(), (EisDataset::WaveList{{1, 2, 3}, {}}));
    EXPECT_EQ(eis.getImpedanceDataByName("Z").getTrack("|impedance|"), (Track{50, 51}));
    // The async path kir is found by name through getPathData as well.
    EXPECT_EQ(eis.getPathData("kir").getTrack("gain"), (Track{20, 21}));
    EXPECT_EQ(eis.getPotentiostatData("MAIN:1:POT").getDcTrack(), (Track{0.25, 0.5}));
    // The potentiostat's polynomial reads as written, {0.5, 1}.
    EXPECT_EQ(eis.getHeader().potentiostats.at(0).polynomial, (UserPolynomial{{0.5, 1}}));
    EXPECT_EQ(eis.getHeader().async_paths.at(0).polynomial, (UserPolynomial{{0, 2}}));
    EXPECT_EQ(eis.getJobInfo().job_id, "ac");
}

// The element of format version 3: potentiostat coefficients in <potentiostatic_polynomial>.
std::string version3Element()
{
    // The closing tags are matched together with the following unknown column-class, so only the
    // potentiostat's polynomial is renamed; the path and async path also end with
    // </polynomial></column-class>.
    return replaced(replaced(acElement, "<column-class type=\"potentiostat\" urn=\"MAIN:1:POT\"><polynomial>",
                             "<column-class type=\"potentiostat\" urn=\"MAIN:1:POT\"><potentiostatic_polynomial>"),
                    "</polynomial></column-class><column-class type=\"unknown\"",
                    "</potentiostatic_polynomial></column-class><column-class type=\"unknown\"");
}

// Format version 2: the path declares 4 samples per wave; one wave per row, after two header lines.
std::string version2Element()
{
    // Version 2 takes the samples per wave from the wave-size attribute, here 4.
    std::string element = replaced(version3Element(), R"(name="voltage")", R"(name="voltage" wave-size="4")");
    // The wave table becomes two header lines, one with carriage returns and a blank line, then
    // two rows of 4 samples: one wave per data row.
    return replaced(element, "<![CDATA[\n1;2;3\n\n]]>", "<![CDATA[\nheader one\r\n\r\nheader two\n1;2;3;4\n5;6;7;8]]>");
}

} // namespace

TEST(EisDatasetXml, ReadsEveryGroupOfAnElement)
{
    expectSampleElementRead(*asEis(readAc(acElement)));
    // Without names, the impedance is named after its paths.
    const auto unnamed = asEis(readAc(replaced(acElement, R"( impedance_name="Z")", "")));
    // The default name is the numerator and denominator with ':' turned into '.', e.g.
    // "MAIN:1:POT:U" becomes "MAIN.1.POT.U".
    EXPECT_EQ(unnamed->getImpedanceData().getImpedanceName(), "MAIN.1.POT.U/MAIN.1.POT.I");
}

// Writers before the base64 form put a character that XML has no form for
// into the column's attribute and the table's header line as it is; the
// header line now holds a blank there, and either reads.
TEST(EisDatasetXml, ReadsAColumnTextThatXmlCannotHoldInEitherForm)
{
    // Older form: the raw vertical tab stands in the name attribute and in the table's header
    // line.
    const std::string older = replaced(replaced(acElement, R"(urn="MAIN:1:POT:U" name="gain")",
                                                "urn=\"MAIN:1:POT:U\" name=\"ga\vin\""),
                                       "time;gain;", "time;ga\vin;");
    // Marked form: the name attribute is base64 with name-encoding="base64", and the header line
    // has a blank in place of the tab.
    const std::string marked = replaced(replaced(acElement, R"(urn="MAIN:1:POT:U" name="gain")",
                                                 R"(urn="MAIN:1:POT:U" name="Z2ELaW4=" name-encoding="base64")"),
                                        "time;gain;", "time;ga in;");
    for (const std::string& element : {older, marked}) {
        const ReadResult read = readAc(element);
        ASSERT_NE(read.dataset, nullptr) << read.error;
        // Both forms must give the track the same name, the one with the vertical tab, holding the
        // gain values {10, 11}.
        EXPECT_EQ(asEis(read)->getPathData("voltage").getTrack("ga\vin"), (Track{10, 11}));
    }
}

TEST(EisDatasetXml, ReadsVersion3PotentiostatPolynomials)
{
    expectSampleElementRead(*asEis(readAc(version3Element(), 3)));
    // Version 3 looks only for <potentiostatic_polynomial>, so the version 4 element fails on its
    // potentiostat.
    EXPECT_EQ(readAc(acElement, 3).error,
              "<column-class type=\"potentiostat\" urn=\"MAIN:1:POT\"> has no valid <potentiostatic_polynomial>");
}

TEST(EisDatasetXml, ReadsVersion2LegacyWaveTables)
{
    // Versions 1 and 2 share the legacy layout.
    for (const std::uint64_t version : {1u, 2u}) {
        const auto eis = asEis(readAc(version2Element(), version));
        // Legacy tables give each row its own wave, so the ids are the row numbers 0 and 1.
        EXPECT_EQ(eis->getWaveIds(), (Track{0, 1})) << version;
        EXPECT_EQ(eis->getWaveSizes(), (Track{4, 4}));
        EXPECT_EQ(eis->getWaveForRow("voltage", 1), (Track{5, 6, 7, 8}));
        // The meta header grows from the three declared columns to five.
        EXPECT_EQ(eis->getMetaDataHeader().size(), 5u);
    }
    // Without "wave-size" a wave has 256 samples; a negative size counts as 0.
    EXPECT_EQ(readAc(replaced(version2Element(), R"( wave-size="4")", ""), 2).error,
              "the legacy wave table of sync path 0 does not match 2 rows of 256 samples");
    const auto none = asEis(readAc(replaced(version2Element(), R"(wave-size="4")", R"(wave-size="-3")"), 2));
    // A size of -3 is taken as 0, so every wave is empty.
    EXPECT_EQ(none->getWaveSizes(), (Track{0, 0}));
}

namespace {

// Format version 2, two rows: synchronous paths u and k of wave size 0 around i of 2 samples per wave.
std::string zeroWaveSizeElement()
{
    std::string configuration;
    std::string waveTables;
    // u and k have size 0 and no sample lines; i has two rows of 2 samples.
    for (const auto& [name, size, samples] : {std::tuple{"u", "0", ""}, {"i", "2", "1;2\n3;4\n"}, {"k", "0", ""}}) {
        configuration += std::string(R"(<column-class type="path" urn=")") + name + R"(" name=")" + name +
                         R"(" wave-size=")" + size + R"("><polynomial><coefficient>0</coefficient>)"
                         R"(<coefficient>1</coefficient></polynomial></column-class>)";
        // Each wave table starts with two header lines "h" before its samples.
        waveTables += std::string(R"(<csv type="wave" urn=")") + name + R"("><![CDATA[)" + "\nh\nh\n" + samples +
                      "]]></csv>";
    }
    // Only the three meta columns are declared, with two rows (frequency 10 and 20).
    return R"(<dataset type="AC"><configuration>)" + configuration +
           R"(</configuration><data-structure><column urn="" name="frequency"/><column urn="" name="periods"/>)"
           R"(<column urn="" name="time"/></data-structure><sections><section type="AC" job-type-short="EIS")"
           R"( job-type="EIS" length="2" time-start="0"><job-info/></section></sections><csv type="data"><![CDATA[)"
           "\nfrequency;periods;time\n;;\n;;\n10;1;0\n20;1;1\n]]></csv>" +
           waveTables + "</dataset>";
}

} // namespace

// A wave size of 0 reads nothing: every row's wave of such a path is empty,
// the wave columns come from the first path, and waves appended later keep the
// ids the rows give them on every path.
TEST(EisDatasetXml, Version2PathsOfWaveSize0ReadNothing)
{
    const auto eis = asEis(readAc(zeroWaveSizeElement(), 2));
    EXPECT_EQ(eis->getWaveIds(), (Track{0, 1}));
    EXPECT_EQ(eis->getWaveSizes(), (Track{0, 0}));
    for (const std::uint64_t row : {0u, 1u}) {
        EXPECT_EQ(eis->getWaveForRow("u", row), Track{});
        EXPECT_EQ(eis->getWaveForRow("k", row), Track{});
    }
    // Row 1 of i is its second sample line.
    EXPECT_EQ(eis->getWaveForRow("i", 1), (Track{3, 4}));

    // One row with one wave for each of the three paths; its five meta values fit the five-column
    // meta header of the dataset read.
    const EisDataset later(eis->getHeader(), {}, {{}, {}, {}}, {{{7}}, {{8}}, {{9}}}, {}, {},
                           {{30}, {1}, {0}, {0}, {1}}, JobInfo());
    EisDataset joined(*eis);
    ASSERT_TRUE(joined.append(later, 0.0));
    // The appended row's wave id continues past the existing ids 0 and 1 as 2.
    EXPECT_EQ(joined.getWaveIds(), (Track{0, 1, 2}));
    EXPECT_EQ(joined.getWaveForRow("u", 2), (Track{7}));
    EXPECT_EQ(joined.getWaveForRow("i", 2), (Track{8}));
    EXPECT_EQ(joined.getWaveForRow("k", 2), (Track{9}));
    // The earlier rows of a size-0 path stay empty after the join.
    EXPECT_EQ(joined.getWaveForRow("k", 1), Track{});
}

// One broken element with the exact error text it must record.
struct ErrorCase {
    const char* name;
    std::string element;
    std::string error;
    // Format version to read with; only the legacy wave case uses 2.
    std::uint64_t version = 4;
    // Set when reading must also print "column size mismatch" on stderr; otherwise stderr must
    // stay empty.
    bool columnSizeMismatch = false;
};

class EisDatasetXmlFailure : public testing::TestWithParam<ErrorCase> {};

TEST_P(EisDatasetXmlFailure, RecordsOneMessage)
{
    const auto& c = GetParam();
    testing::internal::CaptureStderr();
    const ReadResult read = readAc(c.element, c.version);
    // Only unit_line_one_field_short is expected to print.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.columnSizeMismatch ? "column size mismatch\n" : "");
    EXPECT_EQ(read.dataset, nullptr);
    EXPECT_EQ(read.error, c.error);
}

namespace {

// Replaces the two data rows of acElement, keeping its three header lines.
std::string withDataTable(const std::string& table)
{
    return replaced(acElement, "1000;2;0;10;50;20;0.25\n100;3;0.5;11;51;21;0.5\n", table);
}

std::string withWaveTable(const std::string& table)
{
    // The CDATA markers are part of the replaced text, so a case can drop the wave table's content
    // altogether.
    return replaced(acElement, "<![CDATA[\n1;2;3\n\n]]>", table);
}

} // namespace

// Each case breaks one thing; e.g. rows_beyond_the_table declares 3 rows where the table has 2.
// too_few_meta_columns gives "periods" a class urn, so only 2 meta columns are declared beside 7
// parsed. The column-order cases show that declared columns are matched to header names by
// position from 0: one extra declared column shifts "frequency" to #1, where the table has
// "periods".
INSTANTIATE_TEST_SUITE_P(
    Cases, EisDatasetXmlFailure,
    testing::Values(
        ErrorCase{"no_configuration", replaced(replaced(acElement, "<configuration>", "<config>"), "</configuration>",
                                               "</config>"),
                  "AC <dataset> is missing its <configuration> or <data-structure> element"},
        ErrorCase{"no_data_structure",
                  replaced(replaced(acElement, "<data-structure>", "<columns>"), "</data-structure>", "</columns>"),
                  "AC <dataset> is missing its <configuration> or <data-structure> element"},
        ErrorCase{"path_polynomial_with_one_coefficient",
                  replaced(acElement, "<coefficient>0</coefficient><coefficient>1</coefficient>",
                           "<coefficient>0</coefficient>"),
                  "<column-class type=\"path\" urn=\"MAIN:1:POT:U\"> has no valid <polynomial>"},
        ErrorCase{"async_path_coefficient_not_a_number", replaced(acElement, "<coefficient>2</coefficient>",
                                                                  "<coefficient>two</coefficient>"),
                  "<column-class type=\"async_path\" urn=\"KIR:1:KIR_U\"> has no valid <polynomial>"},
        ErrorCase{"potentiostat_polynomial_of_version_3_in_version_4", version3Element(),
                  "<column-class type=\"potentiostat\" urn=\"MAIN:1:POT\"> has no valid <polynomial>"},
        ErrorCase{"impedance_without_numerator", replaced(acElement, R"( numerator="MAIN:1:POT:U")", ""),
                  "<column-class type=\"impedance\" urn=\"MAIN:1:POT:U/MAIN:1:POT:I\"> is missing its 'numerator' "
                  "or 'denominator' attribute"},
        ErrorCase{"no_sections", replaced(replaced(acElement, "<sections>", "<parts>"), "</sections>", "</parts>"),
                  "AC <dataset> is missing its <sections> element"},
        ErrorCase{"bad_section", replaced(acElement, R"(length="2")", R"(length="")"),
                  "<section> attribute 'length' is not a number: ''"},
        ErrorCase{"no_data_table", replaced(acElement, R"(type="data")", R"(type="table")"),
                  "AC <dataset> has no <csv type=\"data\"> element"},
        ErrorCase{"rows_beyond_the_table", replaced(acElement, R"(length="2")", R"(length="3")"),
                  "the AC data table does not match the declared 7 columns x 3 rows"},
        ErrorCase{"unit_line_one_field_short", replaced(acElement, "Hz;;s;;Ohm;;V", "Hz;;s;;Ohm;V"),
                  "the AC data table does not match the declared 7 columns x 2 rows", 4, true},
        ErrorCase{"blank_line_among_data", withDataTable("1000;2;0;10;50;20;0.25\n\n100;3;0.5;11;51;21;0.5\n"),
                  "the AC data table does not match the declared 7 columns x 2 rows"},
        ErrorCase{"too_few_meta_columns",
                  replaced(acElement, R"(<column urn="" name="periods")", R"(<column urn="META" name="periods")"),
                  "AC <dataset> does not contain the expected meta data columns (frequency, periods, time): found 2 "
                  "declared and 7 parsed"},
        ErrorCase{"empty_data_table", replaced(acElement, "<![CDATA[" + acDataTable + "]]>", ""),
                  "AC <dataset> does not contain the expected meta data columns (frequency, periods, time): found 3 "
                  "declared and 0 parsed"},
        ErrorCase{"wave_table_missing", replaced(acElement, acWaveTable, ""),
                  "AC <dataset> declares 1 sync paths but carries 0 wave tables"},
        ErrorCase{"wave_value_not_a_number", withWaveTable("<![CDATA[\n1;x\n]]>"),
                  "the wave table of sync path 0 is malformed for file format version 4"},
        ErrorCase{"unclaimed_column_the_table_lacks",
                  replaced(acElement, R"(<column urn="" name="frequency")",
                           R"(<column urn="X" name="extra" type="double" unit=""/><column urn="" name="frequency")"),
                  "the AC data table's column #1 is \"periods\" where <data-structure> declares \"frequency\""},
        ErrorCase{"columns_in_another_order_than_the_table",
                  replaced(acElement, "time;gain;|impedance|", "time;|impedance|;gain"),
                  "the AC data table's column #3 is \"|impedance|\" where <data-structure> declares \"gain\""},
        ErrorCase{"claimed_column_beyond_the_table",
                  replaced(replaced(replaced(withDataTable("1000;2;0;10;50;20\n100;3;0.5;11;51;21\n"), ";gain;dc\n",
                                             ";gain\n"),
                                    "Hz;;s;;Ohm;;V\n", "Hz;;s;;Ohm;\n"),
                           ";KIR:1:KIR_U;MAIN:1:POT\n", ";KIR:1:KIR_U\n"),
                  "the AC data table has no column #6 for the \"dc\" that <data-structure> declares"},
        ErrorCase{"legacy_wave_short_of_samples",
                  replaced(version2Element(), "5;6;7;8", "5;6;7"),
                  "the legacy wave table of sync path 0 does not match 2 rows of 4 samples", 2}),
    CaseName());

TEST(EisDatasetXml, ReadsTheLastOfTwoDataTables)
{
    // The first data table holds no table at all; reading succeeds, so only the last one is used.
    const std::string element =
        replaced(acElement, "<csv type=\"data\">", "<csv type=\"data\">not a table</csv><csv type=\"data\">");
    expectSampleElementRead(*asEis(readAc(element)));
}

TEST(EisDatasetXml, ColumnsNoClassClaimsAreDroppedNotShifted)
{
    // A column of class "X" between the meta columns and the path's: no <column-class> takes it.
    std::string element = replaced(acElement, R"(<column urn="MAIN:1:POT:U" name="gain")",
                                   R"(<column urn="X" name="extra" type="double" unit=""/>)"
                                   R"(<column urn="MAIN:1:POT:U" name="gain")");
    // The class-less column "X" is added to the declaration and to every line of the table, so the
    // table stays consistent.
    element = replaced(element, ";;;MAIN:1:POT:U;", ";;;X;MAIN:1:POT:U;");
    element = replaced(element, "frequency;periods;time;gain", "frequency;periods;time;extra;gain");
    element = replaced(element, "Hz;;s;;Ohm", "Hz;;s;;;Ohm");
    // Its values -1 and -2 must not show up in the path's gain track.
    element = replaced(element, "1000;2;0;10", "1000;2;0;-1;10");
    element = replaced(element, "100;3;0.5;11", "100;3;0.5;-2;11");
    expectSampleElementRead(*asEis(readAc(element)));
}

TEST(EisDatasetXml, ColumnsBelongToTheFirstClassOfTheirUrn)
{
    // A second impedance and a second potentiostat of the same classes find their columns taken.
    const std::string element =
        replaced(acElement, R"(<column-class type="unknown" urn="X"/>)",
                 R"(<column-class type="impedance" urn="MAIN:1:POT:U/MAIN:1:POT:I" numerator="MAIN:1:POT:U")"
                 R"( denominator="MAIN:1:POT:I" impedance_name="Z2"/>)"
                 R"(<column-class type="potentiostat" urn="MAIN:1:POT"><polynomial>)"
                 R"(<coefficient>0</coefficient><coefficient>1</coefficient></polynomial></column-class>)");
    const auto eis = asEis(readAc(element));
    expectSampleElementRead(*eis);
    const LiveDataHeaderEis& header = eis->getHeader();
    ASSERT_EQ(header.impedances.size(), 2u);
    EXPECT_EQ(header.impedances[0].columns.size(), 1u);
    EXPECT_TRUE(header.impedances[1].columns.empty());
    ASSERT_EQ(header.potentiostats.size(), 2u);
    EXPECT_EQ(header.potentiostats[0].columns.size(), 1u);
    EXPECT_TRUE(header.potentiostats[1].columns.empty());
    // Classes left without columns still leave the dataset in a valid shape.
    EXPECT_TRUE(eis->hasValidShape());
}

TEST(EisDatasetXml, WaveTablesKeepEmptyWavesAndToleratesCarriageReturns)
{
    // The first line after the CDATA start is an empty wave; "1;;2" reads as {1, 2}, the empty
    // field dropped; carriage returns are ignored.
    const auto eis = asEis(readAc(withWaveTable("<![CDATA[\r\n\r\n1;;2\r\n]]>")));
    EXPECT_EQ(eis->getPathData("voltage").getWaves(), (EisDataset::WaveList{{}, {1, 2}}));
    EXPECT_EQ(eis->getWaveIds(), (Track{0, 1}));
    // With no CDATA at all the path has no waves, not one empty wave.
    const auto none = asEis(readAc(withWaveTable("")));
    EXPECT_TRUE(none->getPathData("voltage").getWaves().empty());
}

namespace {

// The sample element with a "wave_id" column holding the two rows' ids.
std::string withWaveIds(std::string_view first, std::string_view second)
{
    // wave_id is added as a fourth meta column with an empty urn, shifting the unit and urn lines
    // by one field.
    std::string element = replaced(acElement, R"(<column urn="" name="time" type="double" unit="s"/>)",
                                   R"(<column urn="" name="time" type="double" unit="s"/>)"
                                   R"(<column urn="" name="wave_id" type="double" unit=""/>)");
    element = replaced(element, "frequency;periods;time;gain", "frequency;periods;time;wave_id;gain");
    element = replaced(element, "Hz;;s;;Ohm", "Hz;;s;;;Ohm");
    element = replaced(element, ";;;MAIN:1:POT:U;", ";;;;MAIN:1:POT:U;");
    element = replaced(element, "1000;2;0;10", "1000;2;0;" + std::string(first) + ";10");
    return replaced(element, "100;3;0.5;11", "100;3;0.5;" + std::string(second) + ";11");
}

} // namespace

struct WaveTableCase {
    const char* name;
    std::string element;
    std::string table;
    // The waves the voltage path must hold after reading table.
    EisDataset::WaveList waves;
};

class EisDatasetXmlWaveTable : public testing::TestWithParam<WaveTableCase> {};

// One wave per line, empty ones included, as far as the rows refer to them (by
// their wave ids, or one wave per row without them); blank lines after that and
// after the last wave with samples are line ends only. Waves are stored by id,
// so a table may hold more waves than rows.
TEST_P(EisDatasetXmlWaveTable, HoldsOneWavePerLine)
{
    const auto& c = GetParam();
    // The table replaces the sample wave content; the CDATA markers are added back around it.
    const ReadResult read = readAc(replaced(c.element, "<![CDATA[\n1;2;3\n\n]]>", "<![CDATA[" + c.table + "]]>"));
    EXPECT_EQ(asEis(read)->getPathData("voltage").getWaves(), c.waves);
}

// For example, more_waves_than_rows reads "\n1\n\n3\n" as three waves {1}, {}, {3} although there
// are only two rows. In ids_beyond_the_rows, id 3 keeps waves up to index 3, and later blank lines
// are line ends only.
INSTANTIATE_TEST_SUITE_P(
    Cases, EisDatasetXmlWaveTable,
    testing::Values(
        WaveTableCase{"trailing_blank_line", acElement, "\n1;2;3\n4\n\n", {{1, 2, 3}, {4}}},
        WaveTableCase{"trailing_blank_lines_with_carriage_returns", acElement, "\r\n1;2;3\r\n4\r\n\r\n\r\n",
                      {{1, 2, 3}, {4}}},
        WaveTableCase{"no_line_end_after_the_last_wave", acElement, "\n1;2;3\n4", {{1, 2, 3}, {4}}},
        WaveTableCase{"empty_wave_a_row_refers_to", acElement, "\n1;2;3\n\n\n\n", {{1, 2, 3}, {}}},
        WaveTableCase{"more_waves_than_rows", acElement, "\n1\n\n3\n", {{1}, {}, {3}}},
        WaveTableCase{"empty_waves_between_keep_their_place", acElement, "\n\n1\n\n3\n\n", {{}, {1}, {}, {3}}},
        WaveTableCase{"ids_beyond_the_rows", withWaveIds("0", "3"), "\n1\n\n\n\n\n\n", {{1}, {}, {}, {}}},
        WaveTableCase{"negative_and_nan_ids_refer_to_none", withWaveIds("-1", "nan"), "\n\n\n", {}},
        WaveTableCase{"id_beyond_the_table", withWaveIds("0", "1e300"), "\n1\n\n\n", {{1}, {}, {}}}),
    CaseName());
