/*
 * Exports impedance and DC datasets of many shapes through every way the exporter offers, and
 * checks that each shape either reads back unchanged or is refused with words that name the clash.
 * Each case's factory builds a fresh dataset. Most do it by altering one part of a full impedance
 * header, after which the tracks are built to fit the altered header; the others give a dataset
 * included sections of chosen row counts. The test runs the plain, standalone, saving and
 * in-measurement exports on the same dataset. It then takes one of two branches, depending on
 * whether the case lists refusal words.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datasets/dataset_values.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"

// A dataset of a given shape and the words a refusal of it must hold; no words
// for a shape that writes and reads back the same.
struct DatasetShapeCase {
    const char* name;
    // Called once per test run, so no dataset is shared between cases.
    std::function<std::shared_ptr<DataSet>()> make;
    // Each word must occur in the text of every one of the four refusals; an empty list means all
    // four exports must succeed and the saved file must read back.
    std::vector<std::string> refusalNames;
};

namespace {

using Track = EisDataset::Track;

// The voltage and current URIs sit under the potentiostat URI below; cases copy these texts into
// other entries to make two of them share a URI.
const char* const voltage = "MAIN:1:POT:U";
const char* const current = "MAIN:1:POT:I";
const char* const potentiostatUri = "MAIN:1:POT";

std::vector<ColumnHeader> metaColumns()
{
    // Three meta columns, the count the reading rules need; two_meta_columns drops the last one to
    // fall short.
    return {{"frequency", "Hz", ""}, {"periods", "", ""}, {"time", "s", ""}};
}

// An impedance dataset of two rows over the header, every track filled and
// one wave per row on every synchronous path.
std::shared_ptr<DataSet> eisDataset(LiveDataHeaderEis header)
{
    // Two rows: each track below holds two values, and each synchronous path gets two waves.
    const std::size_t rows = 2;
    // Shared by every call of tracksOf through the reference capture, so values keep rising across
    // all tables: the first column gets {1, 2}, the second {11, 12}, and no two columns are equal.
    double next = 1.0;
    const auto tracksOf = [&](const std::vector<ColumnHeader>& columns) {
        EisDataset::TrackList tracks;
        for (std::size_t c = 0; c < columns.size(); ++c, next += 10) {
            tracks.push_back(Track{next, next + 1});
        }
        return tracks;
    };
    const auto tablesOf = [&](const auto& entries) {
        EisDataset::TrackTable table;
        for (const auto& entry : entries) {
            table.push_back(tracksOf(entry.columns));
        }
        return table;
    };
    // Separate statements fix the order in which the tables draw on next: impedances first, meta
    // columns last.
    EisDataset::TrackTable impedances = tablesOf(header.impedances);
    EisDataset::TrackTable paths = tablesOf(header.paths);
    EisDataset::TrackTable asyncPaths = tablesOf(header.async_paths);
    EisDataset::TrackTable potentiostats = tablesOf(header.potentiostats);
    EisDataset::TrackList meta = tracksOf(header.columns);
    // One wave list per synchronous path, each holding one wave per row, all with the same value.
    EisDataset::WaveTable waves(header.paths.size(), EisDataset::WaveList(rows, Track{0.5, 0.25}));
    // The tables are built from the header before it is moved, so their sizes follow any change
    // already made to the header.
    return std::make_shared<EisDataset>(std::move(header), std::move(impedances), std::move(paths), std::move(waves),
                                        std::move(asyncPaths), std::move(potentiostats), std::move(meta),
                                        DatasetTest::jobNamed("eis-1"));
}

// Meta columns; an impedance of voltage over current; synchronous paths
// voltage (gain, filter) and current (gain); an asynchronous path (gain) and a
// potentiostat (dc, shunt). `change` alters it before the dataset is made.
std::shared_ptr<DataSet> eisDatasetWith(const std::function<void(LiveDataHeaderEis&)>& change)
{
    // Every entry has its own URI, and the impedance's class text is unlike every path's, so the
    // clash in a case comes from that case's change.
    LiveDataHeaderEis header(
        "Impedance Spectroscopy", "EIS", metaColumns(),
        {ImpedanceDataHeader(voltage, current, {{"|impedance|", "Ohm", ""}, {"phase", "rad", ""}}, "")},
        {PathDataHeader(voltage, "voltage", {{"gain", "", voltage}, {"filter", "", voltage}}, {}),
         PathDataHeader(current, "current", {{"gain", "", current}}, {})},
        {PathDataHeader("KIR:1:KIR_U", "kir_voltage", {{"gain", "", "KIR:1:KIR_U"}}, {})},
        {PotentiostatDataHeader(potentiostatUri, {{"dc", "V", potentiostatUri}, {"shunt", "", potentiostatUri}}, {})});
    // Applied before any track exists, so cleared columns or entries also drop their tracks.
    change(header);
    return eisDataset(std::move(header));
}

ImpedanceDataHeader impedance(const char* numerator, const char* denominator)
{
    // Same two columns as the impedance in the base header, so a case that replaces the impedances
    // changes only their numerators and denominators.
    return ImpedanceDataHeader(numerator, denominator, {{"|impedance|", "Ohm", ""}, {"phase", "rad", ""}}, "");
}

// The dataset with its included-dataset list set to summaries of the given row counts.
std::shared_ptr<DataSet> withSections(std::shared_ptr<DataSet> dataset, const std::vector<std::uint64_t>& rows)
{
    std::vector<DatasetInfo> sections;
    for (const std::uint64_t count : rows) {
        // Each summary copies the dataset's own info and overrides only the row count. For
        // example, {1, 5} on the two-row DC dataset adds up to 6, and the refusal must name both
        // figures.
        DatasetInfo info = dataset->getInfo();
        info.num_rows = count;
        sections.push_back(info);
    }
    dataset->getIncludedDatasets() = std::move(sections);
    return dataset;
}

std::shared_ptr<DataSet> dcDataset()
{
    // Two columns, t and E, with two values each, giving the 2 rows that the section cases are
    // measured against.
    return std::make_shared<DcDataset>(LiveDataHeader("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}),
                                       DatasetTest::jobNamed("dc-1"),
                                       std::vector<DcDataset::Track>{{0, 1}, {0.5, -0.5}});
}

const DatasetShapeCase shapes[] = {
    {"async_path_and_potentiostat_of_one_uri",
     [] {
         // The asynchronous path takes the potentiostat's URI, which puts the two in one class.
         return eisDatasetWith([](LiveDataHeaderEis& h) { h.async_paths[0].uri = potentiostatUri; });
     },
     {"\"MAIN:1:POT\"", "asynchronous path", "potentiostat"}},
    {"two_synchronous_paths_of_one_uri",
     [] { return eisDatasetWith([](LiveDataHeaderEis& h) { h.paths[1].uri = voltage; }); },
     {"\"MAIN:1:POT:U\"", "synchronous path"}},
    {"impedances_whose_class_texts_coincide",
     [] {
         // "a/b" over "c" and "a" over "b/c" both give the class text "a/b/c" that the refusal
         // must quote, so different numerators and denominators can still clash.
         return eisDatasetWith(
             [](LiveDataHeaderEis& h) { h.impedances = {impedance("a/b", "c"), impedance("a", "b/c")}; });
     },
     {"\"a/b/c\"", "impedance"}},
    {"path_and_impedance_of_one_class_text",
     [] {
         // A path with the URI "a/b" shares its class text with the impedance of a over b.
         return eisDatasetWith([](LiveDataHeaderEis& h) {
             h.paths[0].uri = "a/b";
             h.impedances = {impedance("a", "b")};
         });
     },
     {"\"a/b\"", "synchronous path", "impedance"}},
    {"path_in_the_class_of_the_meta_columns",
     [] { return eisDatasetWith([](LiveDataHeaderEis& h) { h.paths[1].uri.clear(); }); },
     {"\"\"", "synchronous path", "meta columns"}},
    {"polynomial_of_one_coefficient",
     [] { return eisDatasetWith([](LiveDataHeaderEis& h) { h.potentiostats[0].polynomial.coefficients = {1.0}; }); },
     {"\"MAIN:1:POT\"", "potentiostat", "polynomial", "1 coefficient"}},
    {"polynomial_without_coefficients",
     [] { return eisDatasetWith([](LiveDataHeaderEis& h) { h.async_paths[0].polynomial.coefficients.clear(); }); },
     {"\"KIR:1:KIR_U\"", "asynchronous path", "polynomial", "0 coefficients"}},
    {"default_impedance_dataset", [] { return std::make_shared<EisDataset>(); }, {"0 meta columns", "3"}},
    {"two_meta_columns",
     [] {
         // Two meta columns fall short of three, and the refusal must name both the count found
         // and 3.
         return eisDatasetWith([](LiveDataHeaderEis& h) {
             h.columns.pop_back();
             h.paths.clear();
         });
     },
     {"2 meta columns", "3"}},
    {"dc_dataset_without_columns",
     [] {
         // No columns at all, so there is no DC column, and the job info is empty.
         return std::make_shared<DcDataset>(LiveDataHeader("Cyclic Voltammetry", "CV", {}), JobInfo(),
                                            std::vector<DcDataset::Track>{});
     },
     {"DC dataset", "no columns"}},
    {"dc_sections_of_more_rows_than_the_dataset",
     [] { return withSections(dcDataset(), {1, 5}); },
     {"add up to 6", "has 2 rows"}},
    {"impedance_sections_of_fewer_rows_than_the_dataset",
     [] { return withSections(eisDatasetWith([](LiveDataHeaderEis&) {}), {1, 0}); },
     {"add up to 1", "has 2 rows"}},
    {"one_included_dataset",
     [] { return withSections(dcDataset(), {2}); },
     {"one included dataset"}},
    // Shapes that keep their entries apart when read back, and so are written.
    {"sections_adding_up_to_the_rows",
     [] { return withSections(eisDatasetWith([](LiveDataHeaderEis&) {}), {1, 1}); },
     {}},
    {"later_class_of_one_text_without_columns",
     [] {
         // The potentiostat reuses the asynchronous path's URI, but without columns it adds
         // nothing to that class.
         return eisDatasetWith([](LiveDataHeaderEis& h) {
             h.potentiostats[0].uri = "KIR:1:KIR_U";
             h.potentiostats[0].columns.clear();
         });
     },
     {}},
    {"path_without_columns_in_the_class_of_the_meta_columns",
     [] {
         // An empty URI puts the path in the meta columns' class; it is accepted only because it
         // has no columns, unlike path_in_the_class_of_the_meta_columns.
         return eisDatasetWith([](LiveDataHeaderEis& h) {
             h.async_paths[0].uri.clear();
             h.async_paths[0].columns.clear();
         });
     },
     {}},
    {"impedance_dataset_without_entries",
     [] {
         // All four entry lists are emptied, leaving only the meta columns.
         return eisDatasetWith([](LiveDataHeaderEis& h) {
             h.impedances.clear();
             h.paths.clear();
             h.async_paths.clear();
             h.potentiostats.clear();
         });
     },
     {}},
};

} // namespace

class XmlExportOfDatasetShapes : public testing::TestWithParam<DatasetShapeCase> {};

// The reading rules group columns by their class text and need three meta
// columns and a DC column: a dataset that they would read back otherwise is
// refused by every way of exporting, naming the clash, and no file is left;
// any other shape reads back as it was written.
TEST_P(XmlExportOfDatasetShapes, ReadsBackTheSameOrIsRefused)
{
    const DatasetShapeCase& c = GetParam();
    const std::shared_ptr<DataSet> dataset = c.make();
    const OXml::OXmlExporter exporter;
    const TemporaryDirectory directory;
    const auto path = directory.path / "shape.xml";
    // In the accepted branch this is the text that the re-export of the read-back object must
    // equal.
    const auto plain = exporter.serialize(*dataset);
    const auto standalone = exporter.serializeAsFileStandalone(*dataset, "");
    // A default ErrorObject means the save succeeded, as the accepted branch checks.
    const ErrorObject saved = exporter.saveAsFileStandalone(*dataset, path, "");
    OXml::Measurement measurement;
    // The same dataset inside a measurement, a fourth way out that must accept or refuse it just
    // as the others do.
    measurement.datasets.push_back(dataset);
    const auto inMeasurement = exporter.serialize(measurement);
    if (c.refusalNames.empty()) {
        ASSERT_TRUE(standalone.has_value()) << standalone.error().getMessageFormatted();
        ASSERT_TRUE(inMeasurement.has_value()) << inMeasurement.error().getMessageFormatted();
        ASSERT_EQ(saved, ErrorObject{}) << saved.getMessageFormatted();
        const auto imported = OXml::OXmlImporter().importFromFile(path);
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        // Whole expected values are compared, so an error from either export also fails here.
        EXPECT_EQ(exporter.serialize(*imported->object), plain) << "every text and value came back";
        return;
    }
    // The text is streamed only when the check fails, which is exactly when plain holds one.
    ASSERT_FALSE(plain.has_value()) << *plain;
    ASSERT_FALSE(standalone.has_value());
    ASSERT_FALSE(inMeasurement.has_value());
    for (const ErrorObject& error : {plain.error(), standalone.error(), saved, inMeasurement.error()}) {
        EXPECT_EQ(error.code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID) << error.getMessageFormatted();
        // Refusal words are looked for in the text that firstTextParameter takes from the error.
        const std::string message = firstTextParameter(error);
        for (const std::string& name : c.refusalNames) {
            EXPECT_NE(message.find(name), std::string::npos) << name << " not in: " << message;
        }
    }
    // A refused save must leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportOfDatasetShapes, testing::ValuesIn(shapes), CaseName());
