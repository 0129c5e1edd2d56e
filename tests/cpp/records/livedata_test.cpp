/*
 * Checks how live-data headers and rows are read from Boost.JSON. A column list is built from the
 * parallel arrays dimensions, units and optional urns. It is then used inside LiveDataHeader and
 * in the impedance, path and potentiostat headers, which LiveDataHeaderEis gathers into groups.
 * Rows and wave previews are read as lists of doubles and counts. Across these readers, a missing
 * member or a member of the wrong kind gives an empty or default record, while a badly typed
 * element inside an array raises a Boost.JSON error.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include "json_common/jobs/livedataheader.hpp"
#include "support/json_test_helpers.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"

namespace json = boost::json;
using JsonTest::parse;
using JsonTest::raisedReading;

using Columns = std::vector<ColumnHeader>;
using Lists = std::vector<std::vector<double>>;

// Each case pairs an input text with the column list the reader must build from it.
struct ColumnCase {
    const char* name;
    const char* json;
    Columns expected;
};

class ColumnList : public testing::TestWithParam<ColumnCase> {};

// Columns are paired up by index, up to the length of the shortest array. When urns is missing or
// is not an array, every urn is empty. When dimensions or units are missing or are not arrays, the
// whole list is empty.
TEST_P(ColumnList, TakesTheShortestArrayAndIgnoresAMalformedShape)
{
    EXPECT_EQ(json::value_to<Columns>(parse(GetParam().json)), GetParam().expected);
}

// Example: shortest_of_three has 3 dimensions, 2 units and 4 urns, so it gives 2 columns, and urns
// "c" and "d" are never paired.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnList,
    testing::Values(
        ColumnCase{"shortest_of_three", R"({"dimensions":["f","t","z"],"units":["Hz","s"],"urns":["a","b","c","d"]})",
                   {{"f", "Hz", "a"}, {"t", "s", "b"}}},
        ColumnCase{"urns_shortest", R"({"dimensions":["f","t"],"units":["Hz","s"],"urns":["a"]})", {{"f", "Hz", "a"}}},
        ColumnCase{"without_urns", R"({"dimensions":["f","t"],"units":["Hz","s","V"]})",
                   {{"f", "Hz", ""}, {"t", "s", ""}}},
        ColumnCase{"urns_not_array", R"({"dimensions":["f"],"units":["Hz"],"urns":"a"})", {{"f", "Hz", ""}}},
        ColumnCase{"units_missing", R"({"dimensions":["f"]})", {}},
        ColumnCase{"units_object", R"({"dimensions":["f"],"units":{"0":"Hz"}})", {}},
        ColumnCase{"not_object", R"([["f"],["Hz"]])", {}}),
    CaseName());

// A null C string gives an empty std::string rather than undefined behaviour.
TEST(ColumnHeader, CStringFormReadsANullPointerAsEmpty)
{
    EXPECT_EQ(ColumnHeader(nullptr, "V", nullptr), ColumnHeader(std::string(), "V", std::string()));
}

TEST(ColumnList, RaisesForAnEntryThatIsNotAString)
{
    // An entry that is not a string raises not_string, even when it is inside the optional urns
    // array.
    EXPECT_EQ(raisedReading<Columns>(R"({"dimensions":["f",1],"units":["Hz","s"]})"), json::error::not_string);
    EXPECT_EQ(raisedReading<Columns>(R"({"dimensions":["f"],"units":["Hz"],"urns":[null]})"),
              json::error::not_string);
    // Entries beyond the shortest array are never looked at.
    EXPECT_FALSE(raisedReading<Columns>(R"({"dimensions":["f",1],"units":["Hz"]})"));
}

// LiveDataHeader reads two strings and the column object "columns" into its three members.
TEST(LiveDataHeader, ReadsTheTwoTextsAndTheColumnObject)
{
    const auto header = json::value_to<LiveDataHeader>(parse(R"({"measurement_type":"Cyclic Voltammetry",
        "measurement_type_short":"CV","columns":{"dimensions":["time","voltage"],"units":["s","V"]}})"));
    EXPECT_EQ(header.measurement_type, "Cyclic Voltammetry");
    EXPECT_EQ(header.measurement_type_short, "CV");
    EXPECT_EQ(header.columns, (Columns{{"time", "s", ""}, {"voltage", "V", ""}}));

    // Each input breaks one piece: columns given as an array, a missing short name, a numeric
    // type, or a top-level array. Any one of these empties all three members, not just the faulty
    // one.
    for (const auto* text : {R"({"measurement_type":"CV","measurement_type_short":"CV","columns":[]})",
                             R"({"measurement_type":"CV","columns":{"dimensions":[],"units":[]}})",
                             R"({"measurement_type":1,"measurement_type_short":"CV","columns":{}})", "[]"}) {
        const auto empty = json::value_to<LiveDataHeader>(parse(text));
        EXPECT_TRUE(empty.measurement_type.empty() && empty.measurement_type_short.empty() && empty.columns.empty())
            << text;
    }
}

// Without an explicit name, each ':' in both paths becomes '.' and the two paths are joined with
// '/'. For example, "A:1" and "" give "A.1/". A non-empty third argument is returned unchanged,
// and the ImpedanceDataHeader constructor builds its name the same way.
TEST(ImpedanceName, JoinsThePathsUnlessANameIsGiven)
{
    EXPECT_EQ(makeImpedanceName("MAIN:1:POT:U", "KIR:1:KIR_U", ""), "MAIN.1.POT.U/KIR.1.KIR_U");
    EXPECT_EQ(makeImpedanceName("MAIN:1:POT:U", "KIR:1:KIR_U", "Z:1"), "Z:1");
    EXPECT_EQ(makeImpedanceName("", "", ""), "");
    EXPECT_EQ(makeImpedanceName("A:1", "", ""), "A.1/");
    EXPECT_EQ(ImpedanceDataHeader("a:b", "c", {}, "").impedance_name, "a.b/c");
}

struct ImpedanceHeaderCase {
    const char* name;
    const char* json;
    const char* numerator;
    const char* denominator;
    const char* impedanceName;
};

class ImpedanceHeader : public testing::TestWithParam<ImpedanceHeaderCase> {};

// Both paths come from the "paths" object. If either path is missing or is not a string, both
// paths and the name stay empty. A non-string impedance_name is ignored and the name is built from
// the paths.
TEST_P(ImpedanceHeader, NamesTheImpedanceFromItsPaths)
{
    const auto header = json::value_to<ImpedanceDataHeader>(parse(GetParam().json));
    EXPECT_EQ(header.numerator, GetParam().numerator);
    EXPECT_EQ(header.denominator, GetParam().denominator);
    EXPECT_EQ(header.impedance_name, GetParam().impedanceName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceHeader,
    testing::Values(
        ImpedanceHeaderCase{"name_from_paths", R"({"paths":{"numerator":"MAIN:1:POT:U","denominator":"KIR:1:KIR_U"}})",
                            "MAIN:1:POT:U", "KIR:1:KIR_U", "MAIN.1.POT.U/KIR.1.KIR_U"},
        ImpedanceHeaderCase{"explicit_name_kept", R"({"impedance_name":"Z:1","paths":{"numerator":"a:1",
                            "denominator":"b"}})", "a:1", "b", "Z:1"},
        ImpedanceHeaderCase{"neither", R"({"dimensions":["z"],"units":["Ohm"]})", "", "", ""},
        ImpedanceHeaderCase{"denominator_missing", R"({"paths":{"numerator":"a"}})", "", "", ""},
        ImpedanceHeaderCase{"denominator_not_string", R"({"paths":{"numerator":"a","denominator":2}})", "", "", ""},
        ImpedanceHeaderCase{"name_not_string", R"({"impedance_name":5,"paths":{"numerator":"a","denominator":"b"}})",
                            "a", "b", "a/b"},
        ImpedanceHeaderCase{"not_object", R"("Z")", "", "", ""}),
    CaseName());

// When the object has no "name", the name becomes "unnamed", while a non-object input leaves it
// empty. A polynomial given as an empty array or as text gives the default polynomial, but a
// non-number element raises not_number.
TEST(PathHeader, DefaultsNameAndPolynomial)
{
    const auto path = json::value_to<PathDataHeader>(
        parse(R"({"uri":"MAIN:1:POT:U","dimensions":["v"],"units":["V"],"urns":["MAIN:1:POT:U"]})"));
    EXPECT_EQ(path.name, "unnamed");
    EXPECT_EQ(path.uri, "MAIN:1:POT:U");
    EXPECT_EQ(path.columns, (Columns{{"v", "V", "MAIN:1:POT:U"}}));
    EXPECT_EQ(path.polynomial, UserPolynomial{});

    EXPECT_EQ(json::value_to<PathDataHeader>(parse("[]")).name, "");
    EXPECT_EQ(json::value_to<PathDataHeader>(parse(R"({"polynomial":[]})")).polynomial, UserPolynomial{});
    EXPECT_EQ(json::value_to<PathDataHeader>(parse(R"({"polynomial":"1,2"})")).polynomial, UserPolynomial{});
    EXPECT_EQ(json::value_to<PathDataHeader>(parse(R"({"name":"voltage","polynomial":[1,2.5]})")).polynomial,
              (UserPolynomial{{1.0, 2.5}}));
    EXPECT_EQ(raisedReading<PathDataHeader>(R"({"polynomial":[1,"2"]})"), json::error::not_number);
}

// When the "polynomial" key is present, it wins even if its value is null, which gives the default
// polynomial. The older potentiostatic_polynomial key is used only when "polynomial" is absent.
TEST(PotentiostatHeader, PrefersPolynomialOverTheOlderKey)
{
    const auto read = [](const char* text) { return json::value_to<PotentiostatDataHeader>(parse(text)).polynomial; };
    EXPECT_EQ(read(R"({"polynomial":[1,2],"potentiostatic_polynomial":[3,4]})"), (UserPolynomial{{1, 2}}));
    EXPECT_EQ(read(R"({"polynomial":null,"potentiostatic_polynomial":[3,4]})"), UserPolynomial{});
    EXPECT_EQ(read(R"({"potentiostatic_polynomial":[3,4]})"), (UserPolynomial{{3, 4}}));
    EXPECT_EQ(read(R"({"uri":"MAIN:1:POT"})"), UserPolynomial{});
}

namespace {

// The EIS header fixture has one impedance with paths and no name, two paths (only the first has a
// polynomial), an empty async_paths, and one potentiostat that uses the older polynomial key.
const char* const eisHeaderJson = R"({"measurement_type":"Impedance Spectroscopy","measurement_type_short":"EIS",
    "meta":{"dimensions":["frequency","periods"],"units":["Hz",""]},
    "impedances":[{"paths":{"numerator":"MAIN:1:POT:U","denominator":"MAIN:1:POT:I"},
                   "dimensions":["z_real","z_imag"],"units":["Ohm","Ohm"]}],
    "paths":[{"uri":"MAIN:1:POT:U","name":"voltage","dimensions":["v"],"units":["V"],"polynomial":[0,2]},
             {"uri":"MAIN:1:POT:I","name":"current","dimensions":["i"],"units":["A"]}],
    "async_paths":[],
    "potentiostats":[{"uri":"MAIN:1:POT","dimensions":["bias"],"units":["V"],"potentiostatic_polynomial":[1,1]}]})";

} // namespace

// The "meta" group fills the header's own columns. The impedance name is built from its two paths,
// and a path without a polynomial still reads its name and columns.
TEST(LiveDataHeaderEis, ReadsEveryGroupInOrder)
{
    const auto header = json::value_to<LiveDataHeaderEis>(parse(eisHeaderJson));
    EXPECT_EQ(header.measurement_type_short, "EIS");
    EXPECT_EQ(header.columns, (Columns{{"frequency", "Hz", ""}, {"periods", "", ""}}));
    ASSERT_EQ(header.impedances.size(), 1u);
    EXPECT_EQ(header.impedances[0].impedance_name, "MAIN.1.POT.U/MAIN.1.POT.I");
    EXPECT_EQ(header.impedances[0].columns.size(), 2u);
    ASSERT_EQ(header.paths.size(), 2u);
    EXPECT_EQ(header.paths[0].polynomial, (UserPolynomial{{0, 2}}));
    EXPECT_EQ(header.paths[1].name, "current");
    EXPECT_EQ(header.paths[1].columns, (Columns{{"i", "A", ""}}));
    EXPECT_TRUE(header.async_paths.empty());
    ASSERT_EQ(header.potentiostats.size(), 1u);
    EXPECT_EQ(header.potentiostats[0].polynomial, (UserPolynomial{{1, 1}}));
}

// Each of the seven top-level members is required. Removing any one of them, or giving meta as an
// array, empties the whole header rather than just that group.
TEST(LiveDataHeaderEis, AnyMissingMemberGivesTheEmptyHeader)
{
    for (const auto* key : {"measurement_type", "measurement_type_short", "meta", "impedances", "paths",
                            "async_paths", "potentiostats"}) {
        auto jv = parse(eisHeaderJson);
        jv.as_object().erase(key);
        const auto header = json::value_to<LiveDataHeaderEis>(jv);
        EXPECT_TRUE(header.measurement_type.empty() && header.columns.empty() && header.impedances.empty() &&
                    header.paths.empty() && header.potentiostats.empty())
            << key;
    }
    auto wrongKind = parse(eisHeaderJson);
    wrongKind.as_object()["meta"] = json::array();
    EXPECT_TRUE(json::value_to<LiveDataHeaderEis>(wrongKind).paths.empty());
}

// An element error deep inside one path entry is passed up as not_string from reading the whole
// header.
TEST(LiveDataHeaderEis, RaisesAnElementsConversionError)
{
    auto jv = parse(eisHeaderJson);
    jv.at("paths").as_array()[1].as_object()["units"] = parse("[7]");
    EXPECT_EQ(raisedReading<LiveDataHeaderEis>(json::serialize(jv)), json::error::not_string);
}

namespace {

// The row fixture has four lists of lists, one empty list, and a flat meta list. The second wave
// list is empty on purpose.
const char* const rowJson = R"({"impedances":[[1,2.5]],"paths":[[3],[4]],"paths_waves":[[0.1,0.2],[]],
                                "async_paths":[],"potentiostats":[[5]],"meta":[1000,2]})";

} // namespace

// The empty wave list stays in place as an empty inner vector, so the paths_waves indices still
// line up with the paths.
TEST(LiveDataRowEis, ReadsSixListsAndKeepsEmptyWaves)
{
    const auto row = json::value_to<LiveDataRowEis>(parse(rowJson));
    EXPECT_EQ(row.impedances, (Lists{{1.0, 2.5}}));
    EXPECT_EQ(row.paths, (Lists{{3.0}, {4.0}}));
    EXPECT_EQ(row.paths_waves, (Lists{{0.1, 0.2}, {}}));
    EXPECT_TRUE(row.async_paths.empty());
    EXPECT_EQ(row.potentiostats, (Lists{{5.0}}));
    EXPECT_EQ(row.meta, (std::vector<double>{1000.0, 2.0}));
}

// A missing key, an object where a list belongs, or a top-level array gives the empty row. An
// inner element that is not an array, or a meta element given as text, raises not_array or
// not_number.
TEST(LiveDataRowEis, ShapeFailuresGiveTheEmptyRowValueFailuresRaise)
{
    for (const auto* key : {"impedances", "meta"}) {
        auto missing = parse(rowJson);
        missing.as_object().erase(key);
        EXPECT_TRUE(json::value_to<LiveDataRowEis>(missing).paths.empty()) << key;
        auto wrongKind = parse(rowJson);
        wrongKind.as_object()[key] = json::object();
        EXPECT_TRUE(json::value_to<LiveDataRowEis>(wrongKind).paths.empty()) << key;
    }
    EXPECT_TRUE(json::value_to<LiveDataRowEis>(parse("[]")).meta.empty());

    auto innerNotArray = parse(rowJson);
    innerNotArray.as_object()["paths"] = parse("[3]");
    EXPECT_EQ(raisedReading<LiveDataRowEis>(json::serialize(innerNotArray)), json::error::not_array);
    EXPECT_EQ(raisedReading<LiveDataRowEis>(R"({"impedances":[],"paths":[],"paths_waves":[],"async_paths":[],
        "potentiostats":[],"meta":["1"]})"),
              json::error::not_number);
}

struct WavesCase {
    const char* name;
    const char* json;
    // When raised is the default error value, the case expects a successful read with these
    // offset, size and wave-count values.
    boost::json::error raised; // 0: no error
    std::uint64_t offset;
    std::uint64_t fullWaveSize;
    std::size_t waves;
};

class WavePreview : public testing::TestWithParam<WavesCase> {};

TEST_P(WavePreview, ReadsExactCountsOrRaises)
{
    const auto& c = GetParam();
    if (c.raised != json::error{}) {
        EXPECT_EQ(raisedReading<LiveDataWavesEis>(c.json), c.raised);
        return;
    }
    const auto waves = json::value_to<LiveDataWavesEis>(parse(c.json));
    EXPECT_EQ(waves.offset, c.offset);
    EXPECT_EQ(waves.full_wave_size, c.fullWaveSize);
    EXPECT_EQ(waves.paths_waves.size(), c.waves);
}

// Offset 4.0 is read as 4. A text offset or a null full_wave_size reads as 0. Negative, fractional
// and out-of-range numbers such as 1e30 raise not_exact. Without a paths_waves array the whole
// preview is empty, even the offset 4 given in the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavePreview,
    testing::Values(
        WavesCase{"counts", R"({"paths_waves":[[1,2],[3,4]],"offset":4,"full_wave_size":1024})", {}, 4, 1024, 2},
        WavesCase{"whole_double_offset", R"({"paths_waves":[[1]],"offset":4.0})", {}, 4, 0, 1},
        WavesCase{"offset_text", R"({"paths_waves":[[1]],"offset":"4","full_wave_size":null})", {}, 0, 0, 1},
        WavesCase{"negative_offset", R"({"paths_waves":[],"offset":-1})", json::error::not_exact, 0, 0, 0},
        WavesCase{"fractional_offset", R"({"paths_waves":[],"offset":2.5})", json::error::not_exact, 0, 0, 0},
        WavesCase{"size_out_of_range", R"({"paths_waves":[],"full_wave_size":1e30})", json::error::not_exact, 0, 0, 0},
        WavesCase{"wave_sample_text", R"({"paths_waves":[["x"]]})", json::error::not_number, 0, 0, 0},
        WavesCase{"waves_missing", R"({"offset":4,"full_wave_size":8})", {}, 0, 0, 0},
        WavesCase{"waves_not_array", R"({"paths_waves":{},"offset":4})", {}, 0, 0, 0}),
    CaseName());

// Both argument orders fill the same members, and the default preview has zero counts and no
// waves.
TEST(WavePreview, ConstructorsTakeTheirArgumentOrders)
{
    const LiveDataWavesEis none;
    EXPECT_EQ(none.offset, 0u);
    EXPECT_EQ(none.full_wave_size, 0u);
    EXPECT_TRUE(none.paths_waves.empty());
    const LiveDataWavesEis wavesFirst(Lists{{1.0}}, 2, 3);
    const LiveDataWavesEis countsFirst(2, 3, Lists{{1.0}});
    for (const auto* waves : {&wavesFirst, &countsFirst}) {
        EXPECT_EQ(waves->offset, 2u);
        EXPECT_EQ(waves->full_wave_size, 3u);
        EXPECT_EQ(waves->paths_waves, (Lists{{1.0}}));
    }
}
