/*
 * Checks which header changes keep an impedance header equal to the sample one. Each case edits a
 * copy and compares it with a fresh sample in both orders. Type texts, meta columns, path names,
 * polynomials and impedance names and columns are left out of the comparison. Denominators, the
 * impedance count, path uris, column units and urns, asynchronous path columns and the sync/async
 * split take part.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/named_case.hpp"

#include "eis_fixture.hpp"

using DatasetTest::sampleHeader;

struct HeaderChangeCase {
    const char* name;
    // Edits the header in place; the test applies it to a copy of the sample header.
    std::function<void(LiveDataHeaderEis&)> change;
    bool equal;
};

class HeaderEquality : public testing::TestWithParam<HeaderChangeCase> {};

TEST_P(HeaderEquality, ComparesWhatDecidesWhetherDataCanBeJoined)
{
    LiveDataHeaderEis changed = sampleHeader();
    GetParam().change(changed);
    EXPECT_EQ(changed == sampleHeader(), GetParam().equal);
    // Both orders are checked, so a comparison that only walks one side's entries fails.
    EXPECT_EQ(sampleHeader() == changed, GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderEquality,
    testing::Values(
        HeaderChangeCase{"unchanged", [](LiveDataHeaderEis&) {}, true},
        HeaderChangeCase{"type_texts", [](LiveDataHeaderEis& h) { h.measurement_type = h.measurement_type_short = "x"; },
                         true},
        HeaderChangeCase{"meta_columns", [](LiveDataHeaderEis& h) { h.columns.pop_back(); }, true},
        HeaderChangeCase{"path_name", [](LiveDataHeaderEis& h) { h.paths[0].name = "u"; }, true},
        HeaderChangeCase{"polynomial", [](LiveDataHeaderEis& h) { h.potentiostats[0].polynomial.coefficients = {2}; },
                         true},
        HeaderChangeCase{"impedance_name_and_columns",
                         [](LiveDataHeaderEis& h) {
                             // Name and columns change together and the headers still compare
                             // equal, so neither is compared.
                             h.impedances[0].impedance_name = "Z";
                             h.impedances[0].columns.clear();
                         },
                         true},
        HeaderChangeCase{"impedance_denominator", [](LiveDataHeaderEis& h) { h.impedances[0].denominator = "x"; },
                         false},
        HeaderChangeCase{"impedance_added", [](LiveDataHeaderEis& h) { h.impedances.push_back(h.impedances[0]); },
                         false},
        HeaderChangeCase{"path_uri", [](LiveDataHeaderEis& h) { h.paths[1].uri = "x"; }, false},
        HeaderChangeCase{"path_column_unit", [](LiveDataHeaderEis& h) { h.paths[0].columns[1].unit = "%"; }, false},
        HeaderChangeCase{"async_path_column_removed", [](LiveDataHeaderEis& h) { h.async_paths[0].columns.clear(); },
                         false},
        HeaderChangeCase{"async_path_moved_to_paths",
                         [](LiveDataHeaderEis& h) {
                             // The same path only moves from the asynchronous list to the
                             // synchronous one, and that alone makes the headers differ.
                             h.paths.push_back(h.async_paths[0]);
                             h.async_paths.clear();
                         },
                         false},
        HeaderChangeCase{"potentiostat_column_urn", [](LiveDataHeaderEis& h) { h.potentiostats[0].columns[0].urn = ""; },
                         false}),
    CaseName());
