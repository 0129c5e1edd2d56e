// What an append costs beside the import of the same files: pairing the
// columns of two headers costs about what reading them costs, from 10 columns
// to 64,000 (at most four times, where a search through the other header for
// each column takes ten times at 1,000 columns), so that an append of wide
// results takes the time of their import, not its square.
// Time is the processor time of the calling thread, the least of alternating
// measurements, so that a busy machine changes neither side.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "payload_builder.hpp"
#include "support/error_object_print.hpp"
#include "support/thread_cpu_clock.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace append_cost_test {

namespace json = boost::json;
using namespace DatasetTest;
using Clock = ThreadCpuClock;

enum class Kind { DC, EIS };

// Distinct columns, one column listed n times, or n asynchronous paths of one
// uri that each hold a column of their own (impedance results only): each
// entry pairs with the one partner whose columns pair with its own.
enum class Columns { distinct, oneRepeated, entriesOfOneUri };

// A snapshot of one result of `n` columns c0, c1, ... (or ..., c1, c0), or n
// times the column c, over two rows, whose values start at `first`: the
// columns of a DC result or the meta columns of an impedance result.
std::string snapshot(Kind kind, Columns columnsOf, std::size_t n, double first, bool reversed)
{
    json::array dimensions;
    json::array units;
    json::array entries;
    PayloadBuilder payload;
    if (columnsOf == Columns::entriesOfOneUri) {
        dimensions.emplace_back("frequency");
        units.emplace_back("Hz");
        payload.add({first, first + 0.5});
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = reversed ? n - 1 - i : i;
        const std::string dimension = columnsOf == Columns::oneRepeated ? std::string("c") : "c" + std::to_string(k);
        const char* unit = columnsOf == Columns::distinct && k % 2 != 0 ? "A" : "V";
        if (columnsOf == Columns::entriesOfOneUri) {
            entries.push_back({{"uri", "KIR:1:KIR_U"}, {"name", "kir"}, {"dimensions", {dimension}}, {"units", {unit}}});
        } else {
            dimensions.emplace_back(dimension);
            units.emplace_back(unit);
        }
        payload.add({first + static_cast<double>(k), first + static_cast<double>(k) + 0.5});
    }
    const json::object columns{{"dimensions", dimensions}, {"units", units}};
    json::object dataHeader{{"measurement_type", "Wide"}, {"measurement_type_short", "W"}};
    json::object header;
    if (kind == Kind::DC) {
        dataHeader["columns"] = columns;
    } else {
        dataHeader["meta"] = columns;
        for (const char* group : {"impedances", "paths", "async_paths", "potentiostats"}) {
            dataHeader[group] = json::array();
        }
        dataHeader["async_paths"] = std::move(entries);
        header["number_of_rows"] = 2;
    }
    header["job_data_header"] = std::move(dataHeader);
    const json::object metadata{{"workstation_info", {{"protocol_version", 12}}},
                                {"sub_type", kind == Kind::DC ? "DATASET_DC" : "DATASET_AC"},
                                {"header", std::move(header)}};
    const auto bytes = payload.view();
    return json::serialize(metadata) + '\0' + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const std::vector<double>& column(const DcDataset& dataset, std::size_t k)
{
    return dataset.getTracks().at(k);
}

const std::vector<double>& column(const EisDataset& dataset, std::size_t k)
{
    return dataset.getHeader().async_paths.empty() ? dataset.getMetaColumn(k) : dataset.getAsyncPathTrack(k, 0);
}

std::shared_ptr<DataSet> imported(const std::string& file)
{
    auto dataset = MevImporter().importFromMemory(file);
    EXPECT_TRUE(dataset.has_value()) << dataset.error().getMessageFormatted();
    return dataset ? *dataset : nullptr;
}

// The seconds one run of `step` takes: one measurement repeats it for at least
// 20 ms, `prepare` running untimed before each.
double secondsPerRun(const std::function<void()>& prepare, const std::function<void()>& step)
{
    using namespace std::chrono_literals;
    std::size_t runs = 0;
    Clock::duration spent{};
    while (spent < 20ms) {
        prepare();
        const auto start = Clock::now();
        step();
        spent += Clock::now() - start;
        ++runs;
    }
    return std::chrono::duration<double>(spent).count() / static_cast<double>(runs);
}

template <class Dataset>
void appendsWithinTheImportsTime(Kind kind, Columns columnsOf, std::size_t n)
{
    const std::string receiverFile = snapshot(kind, columnsOf, n, 0.0, false);
    const std::string appendedFile = snapshot(kind, columnsOf, n, 100.0, true);
    const auto receiver = std::dynamic_pointer_cast<Dataset>(imported(receiverFile));
    const auto appended = std::dynamic_pointer_cast<Dataset>(imported(appendedFile));
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(appended, nullptr);
    ASSERT_EQ(appended->getRowCount(), 2u);

    std::unique_ptr<Dataset> joined;
    bool appendedAll = true;
    double importSeconds = std::numeric_limits<double>::infinity();
    double appendSeconds = std::numeric_limits<double>::infinity();
    // Three rounds while they take less than a second; the widest results, whose one round takes seconds of
    // processor time, are measured once, well above what a busy machine adds to a thread's own time.
    double measured = 0.0;
    for (int round = 0; round < 3 && measured < 1.0; ++round) {
        const double importing = secondsPerRun([] {}, [&] { (void)imported(appendedFile); });
        const double appending = secondsPerRun([&] { joined = std::make_unique<Dataset>(*receiver); },
                                               [&] { appendedAll &= joined->append(*appended, 0.0); });
        importSeconds = std::min(importSeconds, importing);
        appendSeconds = std::min(appendSeconds, appending);
        measured += importing + appending;
    }
    EXPECT_TRUE(appendedAll);
    EXPECT_EQ(joined->getRowCount(), 4u);
    // The last column's partner: c(n-1) first in the reversed file, or the last of as many same columns.
    const double partner = columnsOf == Columns::oneRepeated ? 100.0 : n + 99.0;
    EXPECT_EQ(column(*joined, n - 1), (std::vector<double>{n - 1.0, n - 0.5, partner, partner + 0.5}));
    EXPECT_LE(appendSeconds / importSeconds, 4.0)
        << n << " columns: import " << importSeconds << " s, append " << appendSeconds << " s";
}

} // namespace append_cost_test

struct AppendCostCase {
    const char* name;
    append_cost_test::Columns columnsOf;
    std::size_t columns;
};

class AppendCost : public testing::TestWithParam<AppendCostCase> {};

// The appended result lists the receiver's columns in the reverse order: each
// column finds its partner wherever it stands, and, where all are the same,
// takes the first one not taken (the one at its own place).
TEST_P(AppendCost, DcAppendTakesAboutTheImportsTime)
{
    append_cost_test::appendsWithinTheImportsTime<DcDataset>(append_cost_test::Kind::DC, GetParam().columnsOf,
                                                            GetParam().columns);
}

TEST_P(AppendCost, ImpedanceAppendTakesAboutTheImportsTime)
{
    append_cost_test::appendsWithinTheImportsTime<EisDataset>(append_cost_test::Kind::EIS, GetParam().columnsOf,
                                                             GetParam().columns);
}

using enum append_cost_test::Columns;

INSTANTIATE_TEST_SUITE_P(Cases, AppendCost,
                         testing::Values(AppendCostCase{"columns_10", distinct, 10},
                                         AppendCostCase{"columns_1000", distinct, 1000},
                                         AppendCostCase{"columns_16000", distinct, 16000},
                                         AppendCostCase{"columns_64000", distinct, 64000},
                                         AppendCostCase{"one_column_16000_times", oneRepeated, 16000},
                                         AppendCostCase{"one_column_64000_times", oneRepeated, 64000}),
                         CaseName());

class ImpedanceAppendCost : public testing::TestWithParam<AppendCostCase> {};

// Entries of one identity whose columns tell them apart, the partner listing
// them in reverse: each finds the partner its columns pair with at once, not
// after trying every one before it.
TEST_P(ImpedanceAppendCost, TakesAboutTheImportsTime)
{
    append_cost_test::appendsWithinTheImportsTime<EisDataset>(append_cost_test::Kind::EIS, GetParam().columnsOf,
                                                             GetParam().columns);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImpedanceAppendCost,
                         testing::Values(AppendCostCase{"entries_of_one_uri_1000", entriesOfOneUri, 1000},
                                         AppendCostCase{"entries_of_one_uri_16000", entriesOfOneUri, 16000},
                                         AppendCostCase{"entries_of_one_uri_64000", entriesOfOneUri, 64000}),
                         CaseName());
