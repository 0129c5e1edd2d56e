/*
 * Checks library datasets against the JSON description of the measurement that the test
 * workstation encoded, using GoogleTest expectations. The DC check compares header fields, column
 * headers and every track. The impedance check covers the row count, meta columns, impedance,
 * path, async path and potentiostat tracks, then the voltage and current waves and each row's
 * wave. JSON arrays become vectors of double through Boost.JSON's value_to, so they compare
 * directly with dataset tracks. ASSERTs end a check early wherever later steps would index beyond
 * what was confirmed.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"

// Checks of a dataset against the measurement the test workstation encoded
// (its "measurement" replies: results.py).
namespace SimulatedMeasurement {

namespace json = boost::json;

using Track = std::vector<double>;

inline Track trackOf(const json::value& values)
{
    // value_to throws when any element is not a number.
    return json::value_to<Track>(values);
}

inline const json::array& arrayAt(const json::value& value, std::size_t index)
{
    // at throws when the index is out of range, and as_array throws when the value is not an
    // array.
    return value.as_array().at(index).as_array();
}

inline void expectColumns(const std::vector<ColumnHeader>& columns, const json::value& expected)
{
    const auto& dimensions = expected.at("dimensions").as_array();
    // The ASSERT returns before the loop can index `dimensions` out of range.
    ASSERT_EQ(columns.size(), dimensions.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Units and URNs are read at the same index, so a shorter array throws.
        EXPECT_EQ(columns[i], ColumnHeader(json::value_to<std::string>(dimensions[i]),
                                           json::value_to<std::string>(expected.at("units").at(i)),
                                           json::value_to<std::string>(expected.at("urns").at(i))));
    }
}

inline void expectDcMeasurement(const DataSet& result, const json::object& measurement)
{
    const auto* dataset = dynamic_cast<const DcDataset*>(&result);
    // The cast yields null for any other dataset type; the ASSERT then leaves the function.
    ASSERT_NE(dataset, nullptr) << "not a DC dataset";
    const auto& header = measurement.at("header");
    EXPECT_EQ(dataset->getHeader().measurement_type, header.at("measurement_type").as_string());
    EXPECT_EQ(dataset->getHeader().measurement_type_short, header.at("measurement_type_short").as_string());
    expectColumns(dataset->getHeader().columns, header.at("columns"));
    EXPECT_EQ(dataset->getTracks(), json::value_to<std::vector<Track>>(measurement.at("columns")));
}

inline void expectEisMeasurement(const DataSet& result, const json::object& measurement, bool olderLayout)
{
    const auto* dataset = dynamic_cast<const EisDataset*>(&result);
    ASSERT_NE(dataset, nullptr) << "not an impedance dataset";
    // to_number throws unless "rows" holds a number that fits in uint64 without loss.
    const auto rows = measurement.at("rows").to_number<std::uint64_t>();
    ASSERT_EQ(dataset->getRowCount(), rows);
    ASSERT_TRUE(dataset->hasValidShape());

    const auto& meta = measurement.at("meta").as_array();
    for (std::size_t i = 0; i < meta.size(); ++i) {
        EXPECT_EQ(dataset->getMetaColumn(i), trackOf(meta[i])) << "meta column " << i;
    }
    // Data of the older layout get their wave columns from the dataset: one wave per row.
    ASSERT_EQ(dataset->getMetaDataHeader().size(), 5u);
    // Meta columns 3 and 4 hold the wave id and wave size.
    EXPECT_EQ(dataset->getMetaDataHeader()[3].dimension, "wave_id");
    EXPECT_EQ(dataset->getMetaDataHeader()[4].dimension, "wave_size");
    // Older data has only 3 meta columns, and the dataset numbers waves by row, so row 2 gets wave
    // id 2.
    if (olderLayout) {
        EXPECT_EQ(meta.size(), 3u);
        for (std::uint64_t row = 0; row < rows; ++row) {
            EXPECT_EQ(dataset->getWaveIds()[row], static_cast<double>(row));
        }
    }

    // Only the first impedance set is compared.
    const auto& impedance = arrayAt(measurement.at("impedances"), 0);
    for (std::size_t k = 0; k < impedance.size(); ++k) {
        EXPECT_EQ(dataset->getImpedanceTrack(0, k), trackOf(impedance[k])) << "impedance column " << k;
    }
    for (std::size_t p = 0; p < 2; ++p) {
        const auto& path = arrayAt(measurement.at("paths"), p);
        for (std::size_t k = 0; k < path.size(); ++k) {
            EXPECT_EQ(dataset->getPathTrack(p, k), trackOf(path[k])) << "path " << p << " column " << k;
        }
    }
    // Only the first column of the first async path is compared.
    EXPECT_EQ(dataset->getAsyncPathTrack(0, 0), trackOf(arrayAt(measurement.at("async_paths"), 0)[0]));
    const auto& potentiostat = arrayAt(measurement.at("potentiostats"), 0);
    for (std::size_t k = 0; k < potentiostat.size(); ++k) {
        EXPECT_EQ(dataset->getPotentiostatTrack(0, k), trackOf(potentiostat[k])) << "potentiostat column " << k;
    }

    const auto& waves = measurement.at("waves").as_array();
    // Index 0 is voltage and 1 is current, matching the order of "waves" and "paths".
    const char* names[] = {"voltage", "current"};
    for (std::size_t p = 0; p < 2; ++p) {
        const auto expected = json::value_to<std::vector<Track>>(waves[p]);
        EXPECT_EQ(dataset->getPathData(names[p]).getWaves(), expected) << names[p];
        for (std::uint64_t row = 0; row < rows; ++row) {
            const std::int64_t id = dataset->getWaveIdForRow(row);
            // A negative id means the row has no wave and expects an empty track; otherwise id 1,
            // for example, expects the second wave.
            EXPECT_EQ(dataset->getWaveForRow(p, row), id < 0 ? Track{} : expected.at(static_cast<std::size_t>(id)))
                << names[p] << " row " << row;
        }
    }
}

} // namespace SimulatedMeasurement
