// What the helper objects of an impedance dataset cost: an import's peak memory
// in proportion to the file, and the rebuild's time in proportion to the header,
// whatever the header's shape.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "allocation_probe.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/datasets/jobresultheader.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"

namespace json = boost::json;
using namespace DatasetTest;

namespace {

// `paths` synchronous paths, all named `pathName`, with the uris U0, U1, ...;
// `impedances` impedances of distinct denominators D0, D1, ... whose numerators
// go round the paths' uris.
struct Shape {
    std::size_t paths;
    std::string pathName;
    std::size_t impedances;

    std::string pathUri(std::size_t k) const { return "U" + std::to_string(k); }
    std::string numerator(std::size_t i) const { return pathUri(i % paths); }
    std::string denominator(std::size_t i) const { return "D" + std::to_string(i); }
};

json::object columnObject(std::initializer_list<std::string_view> dimensions)
{
    json::array names;
    json::array units;
    for (const std::string_view dimension : dimensions) {
        names.emplace_back(dimension);
        units.emplace_back("");
    }
    return {{"dimensions", std::move(names)}, {"units", std::move(units)}};
}

json::object dataHeader(const Shape& shape)
{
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
        impedance["paths"] = {{"numerator", shape.numerator(i)}, {"denominator", shape.denominator(i)}};
        impedances.push_back(std::move(impedance));
    }
    return {{"measurement_type", "EIS"},
            {"measurement_type_short", "EIS"},
            {"meta", columnObject({"frequency", "periods", "time"})},
            {"impedances", std::move(impedances)},
            {"paths", std::move(paths)},
            {"async_paths", json::array()},
            {"potentiostats", json::array()}};
}

std::string mevFile(const Shape& shape)
{
    const json::object metadata{{"workstation_info", {{"protocol_version", 12}}},
                                {"sub_type", "DATASET_AC"},
                                {"header", {{"job_data_header", dataHeader(shape)}, {"number_of_rows", 0}}}};
    return json::serialize(metadata) + '\0';
}

std::string resultHeader(const Shape& shape)
{
    return json::serialize(json::object{{"job_info", {{"job_id", "job-1"}}}, {"job_data_header", dataHeader(shape)}});
}

std::string xmlFile(const Shape& shape)
{
    std::string configuration;
    std::string waveTables;
    for (std::size_t k = 0; k < shape.paths; ++k) {
        configuration += "<column-class type=\"path\" urn=\"" + shape.pathUri(k) + "\" name=\"" + shape.pathName +
                         "\"><polynomial><coefficient>0</coefficient><coefficient>1</coefficient></polynomial>"
                         "</column-class>";
        waveTables += "<csv type=\"wave\" urn=\"" + shape.pathUri(k) + "\"><![CDATA[\n]]></csv>";
    }
    for (std::size_t i = 0; i < shape.impedances; ++i) {
        configuration += "<column-class type=\"impedance\" urn=\"" + shape.numerator(i) + "/" +
                         shape.denominator(i) + "\" numerator=\"" + shape.numerator(i) + "\" denominator=\"" +
                         shape.denominator(i) + "\"/>";
    }
    return "<dataset><ostrel-fileinfo><type>dataset</type><file-version>4</file-version></ostrel-fileinfo>"
           "<dataset type=\"AC\"><configuration>" +
           configuration +
           "</configuration><data-structure><column urn=\"\" name=\"frequency\"/><column urn=\"\" name=\"periods\"/>"
           "<column urn=\"\" name=\"time\"/></data-structure><sections><section type=\"AC\" job-type-short=\"EIS\" "
           "job-type=\"EIS\" length=\"1\" time-start=\"0\"><job-info/></section></sections>"
           "<csv type=\"data\"><![CDATA[\nfrequency;periods;time\n;;\n;;\n1;1;0\n]]></csv>" +
           waveTables + "</dataset></dataset>";
}

// An import of one file: the dataset it gives, or nothing after a reported failure.
using Import = std::function<std::shared_ptr<const DataSet>(const std::string& file)>;

std::shared_ptr<const DataSet> importXml(const std::string& file)
{
    auto imported = OXml::OXmlImporter().importFromMemory(file);
    if (!imported) {
        ADD_FAILURE() << imported.error().getMessageFormatted();
        return nullptr;
    }
    return std::dynamic_pointer_cast<const DataSet>(imported->object);
}

std::shared_ptr<const DataSet> importMev(const std::string& file)
{
    auto imported = MevImporter().importFromMemory(file);
    if (!imported) {
        ADD_FAILURE() << imported.error().getMessageFormatted();
        return nullptr;
    }
    return *imported;
}

// What the session does with a job result: read the header from the resource
// list's JSON, then decode the payload (here empty) with it.
std::shared_ptr<const DataSet> importJobResult(const std::string& file)
{
    ResourceInfo result;
    result.sub_type = ResourceSubTypeEnum::DATASET_AC;
    result.header = std::make_shared<const json::value>(json::parse(file));
    const auto header = readJobResultHeader(result);
    if (!header) {
        ADD_FAILURE() << header.error().getMessageFormatted();
        return nullptr;
    }
    const auto& eis = std::get<EisResultHeader>(header->data);
    return std::make_shared<EisDataset>(std::span<const std::byte>(), eis.columns, eis.numberOfRows,
                                        header->jobInfo, 12);
}

const Shape longPathName{1, std::string(100'000, 'p'), 2000};
const Shape pathsSharingOneName{2000, "voltage", 2000};

} // namespace

struct ImportCostCase {
    const char* name;
    std::string file;
    Import import;
    Shape shape;
};

class ImpedanceImportCost : public testing::TestWithParam<ImportCostCase> {};

TEST_P(ImpedanceImportCost, StaysWithinASmallMultipleOfTheFile)
{
    const auto& c = GetParam();
    const std::size_t bound = 64 * c.file.size() + (16u << 20);
    std::size_t peak = 0;
    std::shared_ptr<const DataSet> imported;
    try {
        // Four times the bound, so that a runaway allocation fails here and not on the machine.
        const AllocationProbe probe(4 * bound);
        imported = c.import(c.file);
        peak = probe.peakBytes();
    } catch (const std::bad_alloc&) {
        FAIL() << "the import of a " << c.file.size() << " byte file asked for more than " << 4 * bound << " bytes";
    }
    EXPECT_LE(peak, bound) << "file of " << c.file.size() << " bytes";
    const auto* eis = dynamic_cast<const EisDataset*>(imported.get());
    ASSERT_NE(eis, nullptr);
    EXPECT_EQ(eis->getImpedancesData().size(), c.shape.impedances);
    const auto& path = eis->getPathData(c.shape.pathName);
    ASSERT_NE(&path, &EisDataset::INVALID_PATH);
    EXPECT_EQ(path.getImpedancesData().size(), c.shape.impedances);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceImportCost,
    testing::Values(ImportCostCase{"xml_long_path_name_times_many_impedances", xmlFile(longPathName), importXml,
                                   longPathName},
                    ImportCostCase{"mev_long_path_name_times_many_impedances", mevFile(longPathName), importMev,
                                   longPathName},
                    ImportCostCase{"job_result_long_path_name_times_many_impedances", resultHeader(longPathName),
                                   importJobResult, longPathName},
                    ImportCostCase{"xml_paths_sharing_one_name", xmlFile(pathsSharingOneName), importXml,
                                   pathsSharingOneName},
                    ImportCostCase{"mev_paths_sharing_one_name", mevFile(pathsSharingOneName), importMev,
                                   pathsSharingOneName},
                    ImportCostCase{"job_result_paths_sharing_one_name", resultHeader(pathsSharingOneName),
                                   importJobResult, pathsSharingOneName}),
    CaseName());

namespace {

using Clock = std::chrono::steady_clock;

LiveDataHeaderEis headerOf(const Shape& shape)
{
    LiveDataHeaderEis header("EIS", "EIS", {{"frequency", "Hz", ""}, {"periods", "", ""}, {"time", "s", ""}}, {}, {},
                             {}, {});
    for (std::size_t k = 0; k < shape.paths; ++k) {
        header.paths.emplace_back(shape.pathUri(k), shape.pathName, std::vector<ColumnHeader>(), UserPolynomial());
    }
    for (std::size_t i = 0; i < shape.impedances; ++i) {
        header.impedances.emplace_back(shape.numerator(i), shape.denominator(i), std::vector<ColumnHeader>(), "");
    }
    return header;
}

// The seconds one construction over the header takes, with the rebuild of the
// helper objects in it: one measurement repeats the construction for at least 20 ms.
double secondsPerBuild(const LiveDataHeaderEis& header)
{
    using namespace std::chrono_literals;
    std::size_t builds = 0;
    Clock::duration spent{};
    while (spent < 20ms) {
        LiveDataHeaderEis copy = header;
        const auto start = Clock::now();
        const EisDataset dataset(std::move(copy), {}, {}, {}, {}, {}, {}, JobInfo());
        spent += Clock::now() - start;
        ++builds;
    }
    return std::chrono::duration<double>(spent).count() / static_cast<double>(builds);
}

} // namespace

struct RebuildTimeCase {
    const char* name;
    // The header of size n.
    std::function<LiveDataHeaderEis(std::size_t n)> header;
    std::size_t n;
};

class RebuildTime : public testing::TestWithParam<RebuildTimeCase> {};

// Four times the header takes at most about four times as long to rebuild: a
// rebuild that does work per pair of entries, or copies a shared text per entry,
// takes sixteen times as long. The bound leaves room for the caches of a larger
// working set, and the least of several alternating measurements of each size
// keeps a busy machine out of the ratio.
TEST_P(RebuildTime, GrowsInProportionToTheHeader)
{
    const auto& c = GetParam();
    const LiveDataHeaderEis small = c.header(c.n);
    const LiveDataHeaderEis large = c.header(4 * c.n);
    double smallSeconds = std::numeric_limits<double>::infinity();
    double largeSeconds = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 5; ++round) {
        smallSeconds = std::min(smallSeconds, secondsPerBuild(small));
        largeSeconds = std::min(largeSeconds, secondsPerBuild(large));
    }
    EXPECT_LE(largeSeconds / smallSeconds, 10.0)
        << "n = " << c.n << ": " << smallSeconds << " s, 4n: " << largeSeconds << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildTime,
    testing::Values(
        RebuildTimeCase{"sync_paths_sharing_one_name",
                        [](std::size_t n) { return headerOf(Shape{n, "voltage", n}); }, 2000},
        RebuildTimeCase{"impedances_on_one_long_path_name",
                        [](std::size_t n) { return headerOf(Shape{1, std::string(40 * n, 'p'), n}); }, 500},
        // The asynchronous paths' uri is the synchronous path's, so they all take its long name.
        RebuildTimeCase{"async_paths_on_one_long_path_name",
                        [](std::size_t n) {
                            LiveDataHeaderEis header = headerOf(Shape{1, std::string(40 * n, 'p'), 0});
                            header.async_paths.assign(n, PathDataHeader("U0", "async", {}, UserPolynomial()));
                            return header;
                        },
                        500},
        RebuildTimeCase{"one_impedance_with_many_columns",
                        [](std::size_t n) {
                            LiveDataHeaderEis header = headerOf(Shape{1, "voltage", 1});
                            for (std::size_t j = 0; j < n; ++j) {
                                header.impedances[0].columns.emplace_back("c" + std::to_string(j), "", "U0/D0");
                            }
                            return header;
                        },
                        1000}),
    CaseName());
