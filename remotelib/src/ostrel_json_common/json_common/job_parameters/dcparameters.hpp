/*
 * Plain parameter records of the DC techniques, each with a described member list that the
 * described-record conversion uses to write and read its JSON object. Writing emits every listed
 * member in list order. Reading matches members by key name, needs every listed member and ignores
 * unknown keys, so a missing key fails the whole record. The defaults below therefore matter only
 * for records built in code. The defaulted equality compares every member, doubles exactly.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "jsonrecord.hpp"

// Parameter records of the DC techniques. Member names are the JSON keys of a
// job's "parameters"; the described member list gives the key order, which for
// some records differs from the declaration order. Values are in the operating
// mode of the potentiostat (galvanostatic: potentials become currents and back).

struct CvParameters {
    double start_value = 0;
    double first_vertex = 0;
    double second_vertex = 0;
    double end_value = 0;
    double scan_rate = 0;
    double output_data_rate = 0;
    // This is a double, not an integer count, so the JSON library reads both integer and
    // fractional numbers into it.
    double num_cycles = 0;
    bool autorange = false;
    double current_range = 0;
    bool turn_limit_check = false;
    double upper_turn_boundary = 0;
    double lower_turn_boundary = 0;
    double step_height = 0;
    // ir_drop is the one CV member that AcCvParameters lacks; AcCvParameters has ac_amplitude and
    // ac_frequency at the end of its list instead.
    double ir_drop = 0;

    bool operator==(const CvParameters&) const = default;
};
// Here the key order equals the declaration order; the writer follows this list, not the struct
// layout.
BOOST_DESCRIBE_STRUCT(CvParameters, (),
                      (start_value, first_vertex, second_vertex, end_value, scan_rate, output_data_rate, num_cycles,
                       autorange, current_range, turn_limit_check, upper_turn_boundary, lower_turn_boundary,
                       step_height, ir_drop))
OSTREL_DECLARE_RECORD_JSON(CvParameters)

// Only ever received, inside the job information of "ac_cv" jobs.
struct AcCvParameters {
    // Reading needs all fifteen listed members in the job information: the CV members except
    // ir_drop, plus the two AC members.
    double start_value = 0;
    double first_vertex = 0;
    double second_vertex = 0;
    double end_value = 0;
    double scan_rate = 0;
    double output_data_rate = 0;
    double num_cycles = 0;
    bool autorange = false;
    double current_range = 0;
    bool turn_limit_check = false;
    double upper_turn_boundary = 0;
    double lower_turn_boundary = 0;
    double step_height = 0;
    double ac_amplitude = 0;
    double ac_frequency = 0;

    bool operator==(const AcCvParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(AcCvParameters, (),
                      (start_value, first_vertex, second_vertex, end_value, scan_rate, output_data_rate, num_cycles,
                       autorange, current_range, turn_limit_check, upper_turn_boundary, lower_turn_boundary,
                       step_height, ac_amplitude, ac_frequency))
OSTREL_DECLARE_RECORD_JSON(AcCvParameters)

struct DpvParameters {
    double start_value = 0;
    double step_value = 0;
    double pulse_value = 0;
    double end_value = 0;
    double step_time = 0;
    double pulse_time = 0;
    bool invert_pulse = false;
    double output_data_rate = 0;
    double current_range = 0;

    bool operator==(const DpvParameters&) const = default;
};
// Written keys start with output_data_rate and current_range, and invert_pulse comes before
// end_value, unlike the declaration. Because reading looks members up by name, the order of
// incoming keys does not matter.
BOOST_DESCRIBE_STRUCT(DpvParameters, (),
                      (output_data_rate, current_range, start_value, step_value, pulse_value, invert_pulse, end_value,
                       step_time, pulse_time))
OSTREL_DECLARE_RECORD_JSON(DpvParameters)

struct FastCyclingParameters {
    double first_step = 0;
    double second_step = 0;
    double end_value = 0;
    double step_time = 0;
    double output_data_rate = 0;
    double num_cycles = 0;
    bool autorange = false;
    double current_range = 0;
    bool turn_limit_check = false;
    double upper_turn_boundary = 0;
    double lower_turn_boundary = 0;

    bool operator==(const FastCyclingParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(FastCyclingParameters, (),
                      (first_step, second_step, end_value, step_time, output_data_rate, num_cycles, autorange,
                       current_range, turn_limit_check, upper_turn_boundary, lower_turn_boundary))
OSTREL_DECLARE_RECORD_JSON(FastCyclingParameters)

struct NpvParameters {
    double base_value = 0;
    double start_value = 0;
    double step_value = 0;
    double end_value = 0;
    double step_time = 0;
    double pulse_time = 0;
    double output_data_rate = 0;
    double current_range = 0;

    bool operator==(const NpvParameters&) const = default;
};
// As in DPV, output_data_rate and current_range lead the written object; the remaining members
// keep their declaration order.
BOOST_DESCRIBE_STRUCT(NpvParameters, (),
                      (output_data_rate, current_range, base_value, start_value, step_value, end_value, step_time,
                       pulse_time))
OSTREL_DECLARE_RECORD_JSON(NpvParameters)

struct OcvParameters {
    double duration = 0;
    double output_data_rate = 0;

    bool operator==(const OcvParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(OcvParameters, (), (duration, output_data_rate))
OSTREL_DECLARE_RECORD_JSON(OcvParameters)

struct PogaParameters {
    double bias = 0;
    double duration = 0;
    double output_data_rate = 0;
    bool autorange = false;
    double current_range = 0;

    bool operator==(const PogaParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(PogaParameters, (), (bias, duration, output_data_rate, autorange, current_range))
OSTREL_DECLARE_RECORD_JSON(PogaParameters)

struct RampParameters {
    double start_value = 0;
    double end_value = 0;
    double scan_rate = 0;
    double step_height = 0;
    double output_data_rate = 0;
    bool autorange = false;
    double current_range = 0;

    bool operator==(const RampParameters&) const = default;
};
// output_data_rate and current_range lead the written object, and autorange, declared between
// them, moves to the end of the list.
BOOST_DESCRIBE_STRUCT(RampParameters, (),
                      (output_data_rate, current_range, start_value, end_value, scan_rate, step_height, autorange))
OSTREL_DECLARE_RECORD_JSON(RampParameters)

struct SteadyStairsParameters {
    double start_value = 0;
    double end_value = 0;
    double step_time = 0;
    double step_height = 0;
    double hold_time = 0;
    double stability_tolerance = 0;
    double output_data_rate = 0;
    bool autorange = false;
    double current_range = 0;

    bool operator==(const SteadyStairsParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(SteadyStairsParameters, (),
                      (start_value, end_value, step_time, step_height, hold_time, stability_tolerance,
                       output_data_rate, autorange, current_range))
OSTREL_DECLARE_RECORD_JSON(SteadyStairsParameters)

struct SwvParameters {
    double start_value = 0;
    double step_value = 0;
    double amplitude = 0;
    double end_value = 0;
    double period = 0;
    double output_data_rate = 0;
    double current_range = 0;

    bool operator==(const SwvParameters&) const = default;
};
// The same leading pair as DPV and NPV; period, declared before output_data_rate, is written last.
BOOST_DESCRIBE_STRUCT(SwvParameters, (),
                      (output_data_rate, current_range, start_value, step_value, amplitude, end_value, period))
OSTREL_DECLARE_RECORD_JSON(SwvParameters)

struct WaveParameters {
    double output_data_rate = 0;
    double value_rate = 0;
    // Defaults to 1, unlike the zero defaults of the other numbers in this file except the same
    // member of WaveFileParameters; a record that is read always takes its value from JSON.
    std::uint64_t repetitions = 1;
    double current_range = 0;
    // A list of any length reads, the empty one included, but every entry must be a JSON number.
    std::vector<double> values;
    double bias = 0;

    bool operator==(const WaveParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(WaveParameters, (), (output_data_rate, value_rate, repetitions, current_range, values, bias))
OSTREL_DECLARE_RECORD_JSON(WaveParameters)

struct WaveFileParameters {
    double output_data_rate = 0;
    double value_rate = 0;
    std::uint64_t repetitions = 1;
    double current_range = 0;
    // It sits where WaveParameters has values, so both wave records write their keys in the same
    // positions.
    std::string resource_id;
    double bias = 0;

    bool operator==(const WaveFileParameters&) const = default;
};
BOOST_DESCRIBE_STRUCT(WaveFileParameters, (),
                      (output_data_rate, value_rate, repetitions, current_range, resource_id, bias))
OSTREL_DECLARE_RECORD_JSON(WaveFileParameters)
