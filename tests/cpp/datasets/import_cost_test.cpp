// What an import costs, whatever the shape of the file: its peak memory stays
// within 64 times the file plus 16 MB, and grows by no more than 64 bytes for
// each byte the file grows, so that the 16 MB allowance hides no excess at
// small sizes; its time grows in proportion to the file. Each row is a hostile
// shape, imported at two sizes. Memory is counted, not sampled, and time is the
// processor time of the importing thread, so that a busy machine changes
// neither.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "support/allocation_probe.hpp"
#include "dataset_values.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/resources/resource_reply.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/datasets/jobresultheader.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"
#include "support/thread_cpu_clock.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace import_cost_test {

namespace json = boost::json;
using namespace DatasetTest;

namespace {

using Outcome = std::expected<std::shared_ptr<const DataSet>, ErrorObject>;
using Import = std::function<Outcome(const std::string& file)>;

// Runs the framed import of a standalone file and hands on the importer's error unchanged, so that
// a refusal row can read its code and first parameter.
Outcome importXml(const std::string& file)
{
    // A new importer object is built for each call, including each of the repeated calls that
    // secondsPerImport makes.
    auto imported = OXml::OXmlImporter().importFromMemory(file);
    if (!imported) {
        return std::unexpected(std::move(imported.error()));
    }
    // dynamic_pointer_cast gives null when the imported object is not a DataSet;
    // StaysInProportionToTheFile asserts the pointer is not null before any check runs.
    return std::dynamic_pointer_cast<const DataSet>(imported->object);
}

// Takes the deserialize path instead of importFromMemory; only the plain-element row uses it,
// whose file is a bare <dataset> element with no outer <dataset> and no <ostrel-fileinfo>.
Outcome importPlainXml(const std::string& file)
{
    auto imported = OXml::OXmlImporter().deserialize(file);
    if (!imported) {
        return std::unexpected(std::move(imported.error()));
    }
    return std::dynamic_pointer_cast<const DataSet>(*imported);
}

// The importer's value is returned as it is, with no cast.
Outcome importMev(const std::string& file)
{
    auto imported = MevImporter().importFromMemory(file);
    if (!imported) {
        return std::unexpected(std::move(imported.error()));
    }
    return *imported;
}

// What the session does with a job result: take the resource list from its
// reply, keep the result and let the rest go, read the result's header, and
// decode the payload (here empty) with it once the header's JSON is gone.
Outcome importJobResult(const std::string& reply)
{
    // Declared outside the inner block: at that block's closing brace the parsed reply and the
    // rest of the list are destroyed, and only this one resource lives on into the header read.
    Resource result;
    {
        boost::system::error_code error;
        // A parse error becomes a default ErrorObject, so the parser's own message does not reach
        // the test.
        json::value parsed = parseIncomingJson(reply, error);
        if (error) {
            return std::unexpected(ErrorObject{});
        }
        // The object is moved into the reader; TakesEachHeaderFromTheReply shows that the
        // resource's header then uses the reply's own storage and is not a copy.
        auto results = readResourceListReply(std::move(parsed.as_object()));
        // A list that parsed but holds no resource also fails; the ternary below returns a default
        // ErrorObject in that case and the reader's error otherwise.
        if (!results || results->empty()) {
            return std::unexpected(results ? ErrorObject{} : results.error());
        }
        // Moved, so the header JSON is not copied out of the list before the list is destroyed.
        result = std::move(results->front());
    }
    // The header's JSON is still held while it is read; the reset on the next line drops it before
    // the dataset is built and before a failure returns, so it never lives alongside the dataset.
    auto header = readJobResultHeader(result);
    result.header.reset();
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    // Every job-result row writes measurement_type EIS; std::get throws std::bad_variant_access
    // for any other alternative.
    auto& eis = std::get<EisResultHeader>(header->data);
    // An empty payload and the header's row count, which these replies set to 0; the columns are
    // moved out of the header, not copied.
    return std::make_shared<EisDataset>(std::span<const std::byte>(), std::move(eis.columns), eis.numberOfRows,
                                        header->jobInfo, 12);
}

// The content of each path <column-class>: two coefficients, 0 and then 1.
const std::string identityPolynomial =
    "<polynomial><coefficient>0</coefficient><coefficient>1</coefficient></polynomial>";

// The three meta columns, in the same order as the header line of metaTable's data table.
const std::string metaColumns =
    R"(<column urn="" name="frequency"/><column urn="" name="periods"/><column urn="" name="time"/>)";

// A standalone single-dataset file of the format version around the AC <dataset> element's content.
std::string acFile(int version, std::string_view configuration, std::string_view tables, std::size_t rows,
                   std::string_view datasetAttributes = "")
{
    // The outer <dataset> holds the file info and the inner AC <dataset>; the section's length
    // attribute is `rows`, which has to match the rows of the table passed in.
    return "<dataset><ostrel-fileinfo><type>dataset</type><file-version>" + std::to_string(version) +
           "</file-version></ostrel-fileinfo><dataset type=\"AC\"" + std::string(datasetAttributes) +
           "><configuration>" + std::string(configuration) + "</configuration><data-structure>" + metaColumns +
           "</data-structure><sections><section type=\"AC\" job-type-short=\"EIS\" job-type=\"EIS\" length=\"" +
           std::to_string(rows) + "\" time-start=\"0\"><job-info/></section></sections>" + std::string(tables) +
           "</dataset></dataset>";
}

// The data table of `rows` rows. metaTable(2), for example, puts a line feed, the header line
// "frequency;periods;time", two ";;" lines, and then "1;1;0\n" twice inside the CDATA.
std::string metaTable(std::size_t rows)
{
    return "<csv type=\"data\"><![CDATA[\nfrequency;periods;time\n;;\n;;\n" + repeated("1;1;0\n", rows) +
           "]]></csv>";
}

// What a standalone AC file of one row holds besides what it needs, each part
// where its name says.
struct AcParts {
    // Text placed before the outer <dataset>, where processing instructions and a document type
    // go.
    std::string prolog = {};
    std::string fileInfo = {};
    std::string datasetAttributes = {};
    // Text inside <configuration>, where column classes go.
    std::string configuration = {};
    // After the meta columns.
    std::string structure = {};
    // Of the one <section>, and further <section>s after it.
    std::string jobInfo = {};
    // Text after the one <section> and before </sections>.
    std::string sections = {};
    // The data table of the one row unless given.
    std::optional<std::string> tables = {};
};

// Always format version 4 with a section of length 1, which matches metaTable(1). An unset
// `tables` gives that one-row table; an empty string gives a file with no table at all, as the row
// of AC columns without a table needs.
std::string acFileOf(const AcParts& parts)
{
    return parts.prolog + "<dataset><ostrel-fileinfo><type>dataset</type><file-version>4</file-version>" +
           parts.fileInfo + "</ostrel-fileinfo><dataset type=\"AC\"" + parts.datasetAttributes +
           "><configuration>" + parts.configuration + "</configuration><data-structure>" + metaColumns +
           parts.structure +
           "</data-structure><sections><section type=\"AC\" job-type-short=\"EIS\" job-type=\"EIS\" "
           "length=\"1\" time-start=\"0\"><job-info>" +
           parts.jobInfo + "</job-info></section>" + parts.sections + "</sections>" +
           parts.tables.value_or(metaTable(1)) + "</dataset></dataset>";
}

// A standalone DC file whose <data-structure> holds the given content and which has no table.
std::string dcFileWithoutTable(std::string_view structure)
{
    // The section's length is 0 and there is no <csv>; the row that uses this expects the refusal
    // "DC <dataset> is missing its <csv> element".
    return "<dataset><ostrel-fileinfo><type>dataset</type><file-version>4</file-version></ostrel-fileinfo>"
           "<dataset type=\"DC\"><data-structure>" +
           std::string(structure) +
           "</data-structure><sections><section type=\"DC\" job-type-short=\"x\" job-type=\"x\" length=\"0\" "
           "time-start=\"0\"><job-info/></section></sections></dataset></dataset>";
}

// elementOf("x", "y") gives "<x>y</x>"; the name is used as given, even when it is thousands of
// characters long.
std::string elementOf(std::string_view name, std::string_view content)
{
    return "<" + std::string(name) + ">" + std::string(content) + "</" + std::string(name) + ">";
}

// The file whose job id (an element text) or job type (an attribute value) is the text.
std::string withJobId(std::string_view text)
{
    // The text goes into <job-id> inside the one section's <job-info>; the checks read it back as
    // the dataset's job_id.
    return acFileOf({.jobInfo = elementOf("job-id", text)});
}

std::string withJobType(std::string_view text)
{
    // The text is placed unescaped as a job-type attribute on the inner <dataset>, so it must hold
    // no double quote; xml_long_attribute_value reads it back as the header's measurement_type.
    return acFileOf({.datasetAttributes = " job-type=\"" + std::string(text) + "\""});
}

// Format version 2: `paths` synchronous paths of wave size 0 over 500 rows per path.
std::string zeroWaveSizePaths(std::size_t paths)
{
    // Rows and paths both grow with `paths`, so the row-by-path pairs grow with its square. At 50
    // paths that is 25,000 rows × 50 = 1.25 million pairs; at 200 paths it is 100,000 × 200 = 20
    // million, sixteen times as many from a file about four times as large.
    const std::size_t rows = 500 * paths;
    std::string configuration;
    std::string waveTables;
    for (std::size_t k = 0; k < paths; ++k) {
        configuration += "<column-class type=\"path\" urn=\"U" + std::to_string(k) + "\" name=\"p" +
                         std::to_string(k) + "\" wave-size=\"0\">" + identityPolynomial + "</column-class>";
        // Each path's wave table holds the same two short lines whatever the row count, so the
        // file grows mostly through the data table's rows.
        waveTables += "<csv type=\"wave\" urn=\"U" + std::to_string(k) + "\"><![CDATA[\nh\nh\n]]></csv>";
    }
    return acFile(2, configuration, metaTable(rows) + waveTables, rows);
}

// One element with `count` distinct attributes.
std::string attributes(std::size_t count)
{
    // attributes(3) gives ` a0="" a1="" a2=""`; each attribute brings its own leading blank, and
    // no two share a name.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "=\"\"";
    }
    return text;
}

std::string manyAttributes(std::size_t count)
{
    return acFile(4, "", metaTable(1), 1, attributes(count));
}

std::string manyAttributesInAPlainElement(std::size_t count)
{
    // No file info, no sections and no table: nothing but the element's own attributes grows with
    // `count`.
    return "<dataset type=\"DC\"" + attributes(count) + "/>";
}

// The end tag of the inner <dataset> with `count` attributes.
std::string attributesOfAnEndTag(std::size_t count)
{
    // The first "</dataset>" is the inner one, because the inner element closes before the outer
    // one does.
    std::string file = acFile(4, "", metaTable(1), 1);
    const std::size_t inner = file.find("</dataset>");
    return file.replace(inner, std::string_view("</dataset>").size(), "</dataset" + attributes(count) + ">");
}

// An end tag whose quoted text opens a comment, and after it an element of
// `count` attributes that the comment would hide from a check that skipped
// end tags to their first '>'.
std::string quotedMarkupInAnEndTag(std::size_t count)
{
    return acFile(4, "<x></x v=\"><!--\"><y" + attributes(count) + "/><!-- -->", metaTable(1), 1);
}

// `count` elements of 64 attributes each, as many as an element may have.
std::string elementsOf64Attributes(std::size_t count)
{
    // type and urn together with the 62 generated attributes make the 64.
    return acFile(4, repeated("<column-class type=\"unknown\" urn=\"\"" + attributes(62) + "/>", count),
                  metaTable(1), 1);
}

json::object columnObject(std::initializer_list<std::string_view> dimensions)
{
    // The dimension names and their units are kept the same length: one empty unit for each name.
    json::array names;
    json::array units;
    for (const std::string_view dimension : dimensions) {
        names.emplace_back(dimension);
        units.emplace_back("");
    }
    // columnObject({}) gives two empty arrays, the form every path and impedance object starts
    // from.
    return {{"dimensions", std::move(names)}, {"units", std::move(units)}};
}

// An impedance data header with three meta columns whose `group` holds the given entries.
std::string dataHeader(std::string_view group, std::string_view entries)
{
    // Each of the four groups starts as an empty array; dataHeader later fills exactly one of them
    // as text.
    json::object header{{"measurement_type", "EIS"},
                        {"measurement_type_short", "EIS"},
                        {"meta", columnObject({"frequency", "periods", "time"})},
                        {"impedances", json::array()},
                        {"paths", json::array()},
                        {"async_paths", json::array()},
                        {"potentiostats", json::array()}};
    // The entries are spliced into the serialized text rather than built as JSON values, so a row
    // can put in any text, including entries that are not objects.
    const std::string text = json::serialize(header);
    // The leading quote keeps "paths" from matching inside `"async_paths":[]`, where the text
    // before paths is an underscore and not a quote.
    const std::string emptyGroup = "\"" + std::string(group) + "\":[]";
    // Every caller names a group that the header holds, so `at` is always found.
    const std::size_t at = text.find(emptyGroup);
    return text.substr(0, at) + "\"" + std::string(group) + "\":[" + std::string(entries) + "]" +
           text.substr(at + emptyGroup.size());
}

// `count` empty entries "{}" in the group.
std::string emptyEntries(std::string_view group, std::size_t count)
{
    // emptyEntries(group, 3) yields "{},{},{}": the trailing comma is dropped on the next line.
    // Because of that pop_back, `count` must be at least one.
    std::string entries = repeated("{},", count);
    entries.pop_back();
    return dataHeader(group, entries);
}

std::string mevFile(const std::string& dataHeader, std::string_view jobInfoMembers = "")
{
    // The job info members come before job_id, so each must end in a comma, and job_id "job-1" is
    // always the last member; the file ends in a NUL byte that counts in its size.
    return R"({"workstation_info":{"protocol_version":12},"sub_type":"DATASET_AC","header":{"job_info":{)" +
           std::string(jobInfoMembers) + R"("job_id":"job-1"},"job_data_header":)" + dataHeader +
           R"(,"number_of_rows":0}})" + '\0';
}

std::string resourceListReply(const std::string& dataHeader, std::string_view jobInfoMembers = "")
{
    // A successful reply listing a single JOB_RESULT resource whose header has the same job info
    // and data header that mevFile writes.
    return R"({"status":"SUCCESS","resources":[{"type":"JOB_RESULT","sub_type":"DATASET_AC","resource_id":"r-1",)"
           R"("job_id":"job-1","header":{"job_info":{)" +
           std::string(jobInfoMembers) + R"("job_id":"job-1"},"job_data_header":)" + dataHeader + "}}]}";
}

// Members of a job info that its reader does not know or reads once: `count`
// of them, each ending in a comma.
std::string unknownMembers(std::size_t count)
{
    // unknownMembers(2) gives "k0":0,"k1":0, with a comma after each, ready to stand before
    // job_id.
    std::string members;
    for (std::size_t i = 0; i < count; ++i) {
        members += "\"k" + std::to_string(i) + "\":0,";
    }
    return members;
}

std::string duplicateMembers(std::size_t count)
{
    // `count` copies of job_id "job-0" ahead of the final "job-1"; keepsJob1 expects the last
    // value to win.
    return repeated(R"("job_id":"job-0",)", count);
}

std::string arrayOfNumbers(std::size_t count)
{
    // count + 1 zeros: arrayOfNumbers(2) gives "samples":[0,0,0],; the closing 0 avoids a trailing
    // comma inside the array.
    return R"("samples":[)" + repeated("0,", count) + "0],";
}

// `count` arrays nested 24 deep: with the levels around them, within the 32
// that a reply or a snapshot may nest.
std::string nestedArrays(std::size_t count)
{
    // Each element takes 49 bytes, so the file grows linearly with `count`.
    return R"("nested":[)" + repeated(std::string(24, '[') + std::string(24, ']') + ",", count) + "0],";
}

// `paths` synchronous paths, all named `pathName`, with the uris U0, U1, ...;
// `impedances` impedances of distinct denominators D0, D1, ... whose numerators
// go round the paths' uris.
struct Shape {
    // Must be at least one: numerator() takes the index modulo this count.
    std::size_t paths;
    // The name given to every path.
    std::string pathName;
    std::size_t impedances;

    std::string pathUri(std::size_t k) const { return "U" + std::to_string(k); }
    // Impedance i goes to path i mod paths: with 2 paths, impedances 0, 1 and 2 get U0, U1 and U0;
    // with one path all of them get U0.
    std::string numerator(std::size_t i) const { return pathUri(i % paths); }
    std::string denominator(std::size_t i) const { return "D" + std::to_string(i); }
};

std::string shapeHeader(const Shape& shape)
{
    // One object per path, with empty dimensions and units plus its name and uri.
    json::array paths;
    for (std::size_t k = 0; k < shape.paths; ++k) {
        json::object path = columnObject({});
        path["name"] = shape.pathName;
        path["uri"] = shape.pathUri(k);
        paths.push_back(std::move(path));
    }
    json::array impedances;
    for (std::size_t i = 0; i < shape.impedances; ++i) {
        json::object impedance = columnObject({});
        // Each impedance names its path by uri as the numerator, and its own denominator.
        impedance["paths"] = {{"numerator", shape.numerator(i)}, {"denominator", shape.denominator(i)}};
        impedances.push_back(std::move(impedance));
    }
    return json::serialize(json::object{{"measurement_type", "EIS"},
                                         {"measurement_type_short", "EIS"},
                                         {"meta", columnObject({"frequency", "periods", "time"})},
                                         {"impedances", std::move(impedances)},
                                         {"paths", std::move(paths)},
                                         {"async_paths", json::array()},
                                         {"potentiostats", json::array()}});
}

std::string shapeXmlFile(const Shape& shape)
{
    std::string configuration;
    std::string waveTables;
    for (std::size_t k = 0; k < shape.paths; ++k) {
        // The same Shape in XML: the path's uri becomes its urn, and its name the column-class
        // name.
        configuration += "<column-class type=\"path\" urn=\"" + shape.pathUri(k) + "\" name=\"" + shape.pathName +
                         "\">" + identityPolynomial + "</column-class>";
        // Each path gets an empty wave table, since the data table has one row.
        waveTables += "<csv type=\"wave\" urn=\"" + shape.pathUri(k) + "\"><![CDATA[\n]]></csv>";
    }
    for (std::size_t i = 0; i < shape.impedances; ++i) {
        // The impedance's urn joins numerator and denominator with a slash, such as "U0/D7".
        configuration += "<column-class type=\"impedance\" urn=\"" + shape.numerator(i) + "/" +
                         shape.denominator(i) + "\" numerator=\"" + shape.numerator(i) + "\" denominator=\"" +
                         shape.denominator(i) + "\"/>";
    }
    return acFile(4, configuration, metaTable(1) + waveTables, 1);
}

// A long path name under n impedances, and n paths sharing one name with n impedances.
Shape longPathName(std::size_t n)
{
    // The name is 50n bytes long and n impedances refer to its one path. A copy of the name for
    // each impedance would need 50n·n bytes: 12.5 MB at n = 500 and 200 MB at n = 2000, for files
    // of a few hundred kilobytes.
    return Shape{1, std::string(50 * n, 'p'), n};
}

Shape pathsSharingOneName(std::size_t n)
{
    // One impedance per path, since i mod n is i; the check expects all n of them under the one
    // name "voltage".
    return Shape{n, "voltage", n};
}

const EisDataset& eisOf(const DataSet& dataset)
{
    // The reference form of dynamic_cast throws std::bad_cast when the dataset is not an
    // EisDataset, which fails the test.
    return dynamic_cast<const EisDataset&>(dataset);
}

// What the dataset of size n holds.
using Check = std::function<void(const DataSet& dataset, std::size_t n)>;

void everyRowsWaveIsEmpty(const DataSet& dataset, std::size_t n)
{
    const EisDataset& eis = eisOf(dataset);
    // 500 rows per path, as zeroWaveSizePaths writes them.
    ASSERT_EQ(eis.getRowCount(), 500 * n);
    ASSERT_EQ(eis.getHeader().paths.size(), n);
    EXPECT_EQ(eis.getWaveSizes().size(), 500 * n);
    // Only the first and last rows are checked, so the check itself stays linear for every path.
    for (const std::uint64_t row : {std::uint64_t{0}, 500 * n - 1}) {
        for (std::size_t path = 0; path < n; ++path) {
            EXPECT_TRUE(eis.getWaveForRow(path, row).empty());
        }
    }
}

template <class Entries>
Check holdsEntries(Entries LiveDataHeaderEis::*group)
{
    // Any member of the header that has size() will do; the row passes the group it filled, for
    // example &LiveDataHeaderEis::paths.
    return [group](const DataSet& dataset, std::size_t n) { EXPECT_EQ((eisOf(dataset).getHeader().*group).size(), n); };
}

Check impedancesOnOnePath(Shape (*shapeOf)(std::size_t))
{
    return [shapeOf](const DataSet& dataset, std::size_t n) {
        const Shape shape = shapeOf(n);
        const EisDataset& eis = eisOf(dataset);
        EXPECT_EQ(eis.getImpedancesData().size(), shape.impedances);
        // The path is looked up by name, so every impedance of the shape has to be found under
        // that one name.
        const auto& path = eis.getPathData(shape.pathName);
        // The lookup's answer for an unknown name is the INVALID_PATH object, recognized here by
        // its address; an ASSERT inside a lambda returns only from the lambda.
        ASSERT_NE(&path, &EisDataset::INVALID_PATH);
        EXPECT_EQ(path.getImpedancesData().size(), shape.impedances);
    };
}

// The job id the dataset's job info holds, of the file of size n.
Check jobIdIs(std::string (*expected)(std::size_t n))
{
    return [expected](const DataSet& dataset, std::size_t n) {
        // `expected` builds the job id from the same n the file was made from.
        EXPECT_EQ(dataset.getJobInfo().job_id, expected(n));
    };
}

Check jobInfoHolds(std::size_t (*count)(const JobInfo& info))
{
    // `count` picks which collection of the job info must hold n entries.
    return [count](const DataSet& dataset, std::size_t n) { EXPECT_EQ(count(dataset.getJobInfo()), n); };
}

// For rows whose extra members must leave the job id written last, "job-1", as it is.
const Check keepsJob1 = jobIdIs([](std::size_t) { return std::string("job-1"); });

using Clock = ThreadCpuClock;

// The seconds one import of the file takes: one measurement repeats the import
// for at least 20 ms.
double secondsPerImport(const Import& import, const std::string& file)
{
    using namespace std::chrono_literals;
    // The loop always imports at least once. With 3 ms per import it stops after 7 imports and 21
    // ms, and returns 3 ms.
    std::size_t imports = 0;
    Clock::duration spent{};
    while (spent < 20ms) {
        const auto start = Clock::now();
        // The outcome is destroyed only after the clock has been read, so freeing the dataset is
        // not counted in `spent`.
        const Outcome outcome = import(file);
        spent += Clock::now() - start;
        ++imports;
    }
    return std::chrono::duration<double>(spent).count() / static_cast<double>(imports);
}

} // namespace

struct ImportCostCase {
    // The row's name as the test reports it.
    const char* name;
    // The file of size n.
    std::function<std::string(std::size_t n)> file;
    // Called for the memory measurement and for the timing alike.
    Import import;
    // The smaller size; the larger one is four times as large.
    std::size_t n;
    // Empty for a file that imports; else the refusal's first parameter starts with it.
    std::string refusal;
    // An empty function skips the content check; refusal rows never call it.
    Check check;
};

class ImportCost : public testing::TestWithParam<ImportCostCase> {};

// Peak memory within 64 times the file plus 16 MB at both sizes, and at most
// 64 times the file's growth from one to the other; four times the file takes
// at most ten times as long to import (work per pair of elements takes sixteen
// times as long). The least of three alternating measurements of each size
// keeps the caches of a busy machine out of the ratio.
TEST_P(ImportCost, StaysInProportionToTheFile)
{
    // The same row runs at n and at 4n, and both runs must pass every check.
    const auto& c = GetParam();
    // Both files are built before anything is measured, so building them counts toward neither
    // memory nor time.
    const std::string files[2]{c.file(c.n), c.file(4 * c.n)};
    std::size_t peaks[2]{};
    for (std::size_t size = 0; size < 2; ++size) {
        const std::string& file = files[size];
        const std::size_t n = size == 0 ? c.n : 4 * c.n;
        // 16u << 20 is 16,777,216 bytes. A 100,000-byte file gets a bound of 6,400,000 +
        // 16,777,216 = 23,177,216 bytes.
        const std::size_t bound = 64 * file.size() + (16u << 20);
        std::size_t peak = 0;
        // A placeholder so the outcome can be assigned inside the try and checked after it.
        Outcome outcome = std::unexpected(ErrorObject{});
        try {
            // Four times the bound, so that a runaway allocation fails here and not on the machine.
            const AllocationProbe probe(4 * bound);
            outcome = c.import(file);
            // Read while the probe is still alive, before its scope ends.
            peak = probe.peakBytes();
        } catch (const std::bad_alloc&) {
            FAIL() << "the import of a " << file.size() << " byte file asked for more than " << 4 * bound
                   << " bytes";
        }
        // Checked after the catch, so the measured peak and the probe's hard limit are judged
        // apart.
        ASSERT_LE(peak, bound) << "file of " << file.size() << " bytes";
        peaks[size] = peak;
        if (c.refusal.empty()) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().getMessageFormatted();
            // A successful import still fails here when importXml's cast found no DataSet.
            ASSERT_NE(*outcome, nullptr);
            if (c.check) {
                c.check(**outcome, n);
            }
        } else {
            ASSERT_FALSE(outcome.has_value());
            // A refusal must carry this code; the start of its text tells apart what each row
            // refuses.
            EXPECT_EQ(outcome.error().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
            EXPECT_TRUE(firstTextParameter(outcome.error()).starts_with(c.refusal))
                << firstTextParameter(outcome.error());
        }
    }
    // The larger file is always the longer one, so this unsigned difference cannot wrap.
    const std::size_t growth = files[1].size() - files[0].size();
    EXPECT_LE(peaks[1], peaks[0] + 64 * growth)
        << "peak " << peaks[0] << " bytes for " << files[0].size() << ", " << peaks[1] << " bytes for "
        << files[1].size() << ": " << static_cast<double>(peaks[1] - std::min(peaks[0], peaks[1])) / growth
        << " bytes per byte the file grew";
    double smallSeconds = std::numeric_limits<double>::infinity();
    double largeSeconds = std::numeric_limits<double>::infinity();
    // Small and large alternate across three rounds, and each keeps its fastest, so one slow
    // stretch cannot land on one size alone.
    for (int round = 0; round < 3; ++round) {
        smallSeconds = std::min(smallSeconds, secondsPerImport(c.import, files[0]));
        largeSeconds = std::min(largeSeconds, secondsPerImport(c.import, files[1]));
    }
    const double sizeRatio = static_cast<double>(files[1].size()) / static_cast<double>(files[0].size());
    // With a size ratio near 4 the limit is about 10: linear work gives about 4 and quadratic work
    // about 16.
    EXPECT_LE(largeSeconds / smallSeconds, 2.5 * sizeRatio)
        << files[0].size() << " bytes: " << smallSeconds << " s, " << files[1].size() << " bytes: " << largeSeconds
        << " s";
}

// The session reads a job's result header from a list reply it needs no
// longer: each listed resource takes its header from the reply, so that no
// header is held twice while it is read.
TEST(ResourceListReply, TakesEachHeaderFromTheReply)
{
    // 100,000 empty path objects, all in the one header.
    json::value parsed = json::parse(resourceListReply(emptyEntries("paths", 100'000)));
    // The address of the first element in the paths array's storage before the reader takes the
    // reply.
    const json::value* const firstPath =
        parsed.at_pointer("/resources/0/header/job_data_header/paths").as_array().data();
    std::size_t allocated = 0;
    std::expected<std::vector<Resource>, ErrorObject> listed;
    {
        // A probe without a limit, used only to count what the reader allocates.
        const AllocationProbe probe;
        listed = readResourceListReply(std::move(parsed.as_object()));
        allocated = probe.bytes();
    }
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_NE(listed->front().header, nullptr);
    // The same address after reading shows the array was moved into the resource and not rebuilt.
    EXPECT_EQ(listed->front().header->at_pointer("/job_data_header/paths").as_array().data(), firstPath);
    // The list and its one resource's texts; the header's 1.6 MB are not copied.
    EXPECT_LT(allocated, 1024u);
}

// Each row gives its smaller n; the test also runs 4n. A non-empty refusal text means the file
// must be refused at both sizes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportCost,
    testing::Values(
        ImportCostCase{"xml_version_2_paths_of_wave_size_0", zeroWaveSizePaths, importXml, 50, "",
                       everyRowsWaveIsEmpty},
        ImportCostCase{"xml_attributes_of_one_element", manyAttributes, importXml, 12'000,
                       "<dataset> on line 1 has more than", {}},
        ImportCostCase{"xml_attributes_of_one_plain_element", manyAttributesInAPlainElement, importPlainXml,
                       12'000, "<dataset> on line 1 has more than", {}},
        ImportCostCase{"xml_attributes_of_an_end_tag", attributesOfAnEndTag, importXml, 5000,
                       "</dataset> on line 6 holds more than its name", {}},
        ImportCostCase{"xml_quoted_markup_in_an_end_tag", quotedMarkupInAnEndTag, importXml, 5000,
                       "</x> on line 1 holds more than its name", {}},
        ImportCostCase{"xml_elements_of_64_attributes", elementsOf64Attributes, importXml, 500, "", {}},
        ImportCostCase{"mev_empty_paths", [](std::size_t n) { return mevFile(emptyEntries("paths", n)); },
                       importMev, 25'000, "", holdsEntries(&LiveDataHeaderEis::paths)},
        ImportCostCase{"mev_empty_async_paths",
                       [](std::size_t n) { return mevFile(emptyEntries("async_paths", n)); }, importMev, 25'000,
                       "", holdsEntries(&LiveDataHeaderEis::async_paths)},
        ImportCostCase{"mev_empty_impedances",
                       [](std::size_t n) { return mevFile(emptyEntries("impedances", n)); }, importMev, 25'000,
                       "", holdsEntries(&LiveDataHeaderEis::impedances)},
        ImportCostCase{"mev_empty_potentiostats",
                       [](std::size_t n) { return mevFile(emptyEntries("potentiostats", n)); }, importMev,
                       25'000, "", holdsEntries(&LiveDataHeaderEis::potentiostats)},
        // Entries of another kind than an object are refused; the smallest of them takes two bytes.
        ImportCostCase{"mev_numbers_as_paths",
                       [](std::size_t n) {
                           // n zeros joined by commas, so paths[0] is already a number and the
                           // refusal names it.
                           std::string entries = repeated("0,", n);
                           entries.pop_back();
                           return mevFile(dataHeader("paths", entries));
                       },
                       importMev, 25'000, "the column description 'paths[0]' is not an object", {}},
        ImportCostCase{"job_result_empty_paths",
                       [](std::size_t n) { return resourceListReply(emptyEntries("paths", n)); }, importJobResult,
                       25'000, "", holdsEntries(&LiveDataHeaderEis::paths)},
        ImportCostCase{"job_result_empty_async_paths",
                       [](std::size_t n) { return resourceListReply(emptyEntries("async_paths", n)); },
                       importJobResult, 25'000, "", holdsEntries(&LiveDataHeaderEis::async_paths)},
        ImportCostCase{"job_result_empty_impedances",
                       [](std::size_t n) { return resourceListReply(emptyEntries("impedances", n)); },
                       importJobResult, 25'000, "", holdsEntries(&LiveDataHeaderEis::impedances)},
        ImportCostCase{"job_result_empty_potentiostats",
                       [](std::size_t n) { return resourceListReply(emptyEntries("potentiostats", n)); },
                       importJobResult, 25'000, "", holdsEntries(&LiveDataHeaderEis::potentiostats)},
        ImportCostCase{"xml_long_path_name_times_many_impedances",
                       [](std::size_t n) { return shapeXmlFile(longPathName(n)); }, importXml, 500, "",
                       impedancesOnOnePath(longPathName)},
        ImportCostCase{"mev_long_path_name_times_many_impedances",
                       [](std::size_t n) { return mevFile(shapeHeader(longPathName(n))); }, importMev, 500, "",
                       impedancesOnOnePath(longPathName)},
        ImportCostCase{"job_result_long_path_name_times_many_impedances",
                       [](std::size_t n) { return resourceListReply(shapeHeader(longPathName(n))); },
                       importJobResult, 500, "", impedancesOnOnePath(longPathName)},
        ImportCostCase{"xml_paths_sharing_one_name",
                       [](std::size_t n) { return shapeXmlFile(pathsSharingOneName(n)); }, importXml, 500, "",
                       impedancesOnOnePath(pathsSharingOneName)},
        ImportCostCase{"mev_paths_sharing_one_name",
                       [](std::size_t n) { return mevFile(shapeHeader(pathsSharingOneName(n))); }, importMev, 500,
                       "", impedancesOnOnePath(pathsSharingOneName)},
        ImportCostCase{"job_result_paths_sharing_one_name",
                       [](std::size_t n) { return resourceListReply(shapeHeader(pathsSharingOneName(n))); },
                       importJobResult, 500, "", impedancesOnOnePath(pathsSharingOneName)},
        // The parser's own forward searches, each with the text that makes it read the most.
        ImportCostCase{"xml_unterminated_character_references_in_a_text",
                       [](std::size_t n) { return withJobId(repeated("&#", n)); },
                       importXml, 20'000, "the character reference on line 1 is not well formed", {}},
        ImportCostCase{"xml_unterminated_character_references_in_an_attribute_value",
                       [](std::size_t n) { return withJobType(repeated("&#x", n)); },
                       importXml, 20'000, "the character reference on line 1 is not well formed", {}},
        ImportCostCase{"xml_character_references",
                       [](std::size_t n) { return withJobId(repeated("&#65;&#x42;", n)); },
                       importXml, 50'000, "", jobIdIs([](std::size_t n) { return repeated("AB", n); })},
        ImportCostCase{"xml_character_reference_of_many_digits",
                       [](std::size_t n) { return withJobId("&#" + std::string(n, '0') + "65;"); },
                       importXml, 400'000, "", jobIdIs([](std::size_t) { return std::string("A"); })},
        ImportCostCase{"xml_ampersands_outside_references",
                       [](std::size_t n) { return withJobId(repeated("R&D&&amp", n)); },
                       importXml, 50'000, "", jobIdIs([](std::size_t n) { return repeated("R&D&&amp", n); })},
        ImportCostCase{"xml_text_of_line_ends",
                       [](std::size_t n) { return withJobId(repeated("a\r\n\n\r\r", n)); },
                       importXml, 100'000, "", jobIdIs([](std::size_t n) { return repeated("a\n\n\n", n); })},
        ImportCostCase{"xml_comment_of_dashes",
                       [](std::size_t n) { return acFileOf({.configuration = "<!--" + std::string(n, '-') + "-->"}); },
                       importXml, 400'000, "", {}},
        ImportCostCase{"xml_cdata_of_brackets",
                       [](std::size_t n) {
                           // The CDATA holds n brackets and then its own "]]>", so n + 2 brackets
                           // come before the '>' that ends it.
                           return acFileOf(
                               {.configuration = elementOf("x", "<![CDATA[" + std::string(n, ']') + "]]>")});
                       },
                       importXml, 400'000, "", {}},
        ImportCostCase{"xml_processing_instruction_of_question_marks",
                       [](std::size_t n) { return acFileOf({.prolog = "<?x" + std::string(n, '?') + "?>"}); },
                       importXml, 400'000, "", {}},
        ImportCostCase{"xml_declarations_before_the_root",
                       [](std::size_t n) { return acFileOf({.prolog = repeated("<?x?>", n)}); }, importXml, 50'000,
                       "", {}},
        ImportCostCase{"xml_long_document_type",
                       [](std::size_t n) { return acFileOf({.prolog = "<!DOCTYPE d [" + repeated("<!", n) + "]>"}); },
                       importXml, 200'000, "", {}},
        ImportCostCase{"xml_comment_and_unknown_nodes",
                       [](std::size_t n) {
                           // An empty comment followed by "<!>" in the configuration, and "<!>"
                           // alone in the job info, n times each.
                           return acFileOf(
                               {.configuration = repeated("<!----><!>", n), .jobInfo = repeated("<!>", n)});
                       },
                       importXml, 50'000, "", {}},
        ImportCostCase{"xml_long_attribute_value",
                       [](std::size_t n) { return withJobType(repeated("a>", n)); },
                       importXml, 200'000, "",
                       [](const DataSet& dataset, std::size_t n) {
                           // Each "a>" adds two characters, so a '>' inside a quoted value must
                           // not end the tag: 2n characters in all.
                           EXPECT_EQ(eisOf(dataset).getHeader().measurement_type.size(), 2 * n);
                       }},
        ImportCostCase{"xml_white_space_in_tags_and_between_elements",
                       [](std::size_t n) {
                           // n blanks wherever a tag allows white space, between elements, and
                           // around a line feed, a tab and a carriage return.
                           const std::string blanks(n, ' ');
                           return acFileOf({.configuration = "<column-class" + blanks + "type" + blanks + "=" +
                                                             blanks + "\"unknown\"" + blanks + "/>" + blanks +
                                                             "\n\t\r" + blanks});
                       },
                       importXml, 100'000, "", {}},
        ImportCostCase{"xml_long_names",
                       [](std::size_t n) { return acFileOf({.configuration = elementOf(std::string(n, 'n'), "")}); },
                       importXml, 200'000, "", {}},
        ImportCostCase{"xml_attribute_names_sharing_a_long_prefix",
                       [](std::size_t n) {
                           std::string attributes;
                           for (std::size_t i = 0; i < 64; ++i) {
                               // The names differ only in the index after n 'p's: at n = 2 they
                               // run from pp0 to pp63.
                               attributes += " " + std::string(n, 'p') + std::to_string(i) + "=\"\"";
                           }
                           // 64 attributes, as many as an element may have, so only the names'
                           // length grows with n.
                           return acFileOf({.configuration = "<x" + attributes + "/>"});
                       },
                       importXml, 5000, "", {}},
        ImportCostCase{"xml_elements_at_the_greatest_depth",
                       [](std::size_t n) {
                           // 90 nested <d> elements, then n empty <e/> siblings under the
                           // innermost one, then the 90 end tags.
                           return acFileOf({.configuration = repeated("<d>", 90) + repeated("<e/>", n) +
                                                             repeated("</d>", 90)});
                       },
                       importXml, 50'000, "", {}},
        // What the importer makes of what it reads.
        ImportCostCase{"xml_wave_table_of_blank_lines",
                       [](std::size_t n) {
                           // One path, U0, whose wave table has n blank lines and then a line
                           // holding 1.
                           return acFileOf({.configuration = "<column-class type=\"path\" urn=\"U0\" name=\"p\">" +
                                                             identityPolynomial + "</column-class>",
                                            .tables = metaTable(1) + "<csv type=\"wave\" urn=\"U0\"><![CDATA[\n" +
                                                      std::string(n, '\n') + "1\n]]></csv>"});
                       },
                       importXml, 1 << 20, "",
                       [](const DataSet& dataset, std::size_t n) {
                           const auto& waves = eisOf(dataset).getPathData("p").getWaves();
                           // Each blank line counts as a wave of its own, so there are n + 1 waves
                           // and the last of them holds the 1.
                           ASSERT_EQ(waves.size(), n + 1);
                           EXPECT_EQ(waves.back(), std::vector<double>{1.0});
                       }},
        ImportCostCase{"xml_ignored_elements",
                       [](std::size_t n) {
                           // The same n empty <i/> elements in every part that AcParts offers, and
                           // on both sides of the table.
                           const std::string ignored = repeated("<i/>", n);
                           // None of these parts has a check, so the ignored elements only have to
                           // cost time and memory in proportion.
                           return acFileOf({.fileInfo = ignored,
                                            .configuration = ignored,
                                            .structure = ignored,
                                            .jobInfo = ignored,
                                            .sections = ignored,
                                            .tables = ignored + metaTable(1) + ignored});
                       },
                       importXml, 10'000, "", {}},
        ImportCostCase{"xml_data_table_in_many_cdata_sections",
                       [](std::size_t n) {
                           // The header lines of the data table in a CDATA section of their own.
                           const std::string header = "<![CDATA[\nfrequency;periods;time\n;;\n;;\n]]>";
                           // n empty sections sit between the header and the one row; the import
                           // has to join all n + 2 sections into one table.
                           return acFileOf({.tables = "<csv type=\"data\">" + header + repeated("<![CDATA[]]>", n) +
                                                      "<![CDATA[1;1;0\n]]></csv>"});
                       },
                       importXml, 50'000, "", {}},
        ImportCostCase{"xml_ac_columns_without_a_table",
                       [](std::size_t n) { return acFileOf({.structure = repeated("<column/>", n), .tables = ""}); },
                       importXml, 50'000, "AC <dataset> has no <csv type=\"data\"> element", {}},
        ImportCostCase{"xml_dc_columns_without_a_table",
                       [](std::size_t n) { return dcFileWithoutTable(repeated("<column/>", n)); }, importXml, 50'000,
                       "DC <dataset> is missing its <csv> element", {}},
        ImportCostCase{"xml_stop_conditions",
                       [](std::size_t n) {
                           // n stop conditions, all alike; jobInfoHolds expects every one of them
                           // to be kept.
                           return acFileOf({.jobInfo = elementOf("stop-conditions",
                                                               repeated("<stop-condition><type>min</type><parameters/>"
                                                                        "</stop-condition>",
                                                                        n))});
                       },
                       importXml, 5000, "",
                       jobInfoHolds([](const JobInfo& info) { return info.stop_conditions.size(); })},
        ImportCostCase{"xml_job_meta_entries",
                       [](std::size_t n) {
                           std::string entries;
                           for (std::size_t i = 0; i < n; ++i) {
                               // Names e0 to e(n-1), each with an empty value.
                               entries += "<entry name=\"e" + std::to_string(i) + "\" value=\"\"/>";
                           }
                           // Every entry is written twice, yet the check expects n, so a repeated
                           // name adds no second entry.
                           return acFileOf({.jobInfo = elementOf("meta", entries + entries)});
                       },
                       importXml, 20'000, "", jobInfoHolds([](const JobInfo& info) { return info.job_meta.size(); })},
        ImportCostCase{"xml_message_parameters",
                       [](std::size_t n) {
                           // n string parameters, each holding the text p.
                           const std::string parameters = elementOf(
                               "message-parameters", repeated(R"(<parameter type="string">p</parameter>)", n));
                           // The parameters belong to a last error with code NONE, inside the
                           // section's job info.
                           return acFileOf({.jobInfo = elementOf("last-error", "<code>NONE</code>" + parameters)});
                       },
                       importXml, 20'000, "",
                       jobInfoHolds([](const JobInfo& info) { return info.error.message_parameters.size(); })},
        ImportCostCase{"xml_sections",
                       [](std::size_t n) {
                           // n extra sections of length 0 after the one that acFileOf always
                           // writes.
                           return acFileOf({.sections = repeated(R"(<section type="AC" job-type-short="" )"
                                                                 R"(job-type="" length="0" time-start="0">)"
                                                                 "<job-info/></section>",
                                                                 n)});
                       },
                       importXml, 5000, "",
                       [](const DataSet& dataset, std::size_t n) {
                           // The n extra sections and the first one: n + 1 included datasets.
                           EXPECT_EQ(dataset.getIncludedDatasets().size(), n + 1);
                       }},
        ImportCostCase{"mev_unknown_members",
                       [](std::size_t n) { return mevFile(dataHeader("paths", ""), unknownMembers(n)); }, importMev,
                       25'000, "", keepsJob1},
        ImportCostCase{"mev_duplicate_members",
                       [](std::size_t n) { return mevFile(dataHeader("paths", ""), duplicateMembers(n)); },
                       importMev, 25'000, "", keepsJob1},
        ImportCostCase{"mev_array_of_numbers",
                       [](std::size_t n) { return mevFile(dataHeader("paths", ""), arrayOfNumbers(n)); }, importMev,
                       100'000, "", keepsJob1},
        ImportCostCase{"mev_nested_arrays",
                       [](std::size_t n) { return mevFile(dataHeader("paths", ""), nestedArrays(n)); }, importMev,
                       5000, "", keepsJob1},
        ImportCostCase{"job_result_unknown_members",
                       [](std::size_t n) {
                           // The same unknown members as the mev row, read here from a list reply.
                           return resourceListReply(dataHeader("paths", ""), unknownMembers(n));
                       },
                       importJobResult, 25'000, "", keepsJob1},
        ImportCostCase{"job_result_duplicate_members",
                       [](std::size_t n) {
                           // "job-0" n times before "job-1"; as in the mev row, the last value has
                           // to be the one kept.
                           return resourceListReply(dataHeader("paths", ""), duplicateMembers(n));
                       },
                       importJobResult, 25'000, "", keepsJob1},
        ImportCostCase{"job_result_array_of_numbers",
                       [](std::size_t n) { return resourceListReply(dataHeader("paths", ""), arrayOfNumbers(n)); },
                       importJobResult, 100'000, "", keepsJob1},
        ImportCostCase{"job_result_nested_arrays",
                       [](std::size_t n) { return resourceListReply(dataHeader("paths", ""), nestedArrays(n)); },
                       importJobResult, 5000, "", keepsJob1}),
    CaseName());

} // namespace import_cost_test
