// The DC techniques: per technique a parameter class with one property per
// record member and a job class whose constructor takes the members in order,
// then meta_data and stop_conditions. Each register function is one line over
// the described-record template; the texts of the family stand together below.

#include "described_binding.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "register.hpp"

namespace {

namespace Docstrings {

// Shared closing parameter lines, joined in by adjacent string-literal concatenation; all eleven
// texts below insert them as the last entries of their parameter list, right before the blank line
// that opens the WebSocket example. Like every fragment here, it starts each line with four spaces
// and ends with a newline, so the raw strings on either side stay in the same column.
#define OSTREL_DC_META_AND_STOP_PARAMS                                                \
    "    :param meta_data: dict[str, str] with user-defined key-value pairs\n"        \
    "    :param stop_conditions: list of stop condition objects from :ref:`python_stopconditions`\n"

// Optional current range line; in this file it always follows OSTREL_DC_AUTORANGE_PARAM, in the
// cv, fast cycling, poga, ramp and steady stairs texts, because its wording depends on autoranging
// being disabled.
#define OSTREL_DC_CURRENT_RANGE_PARAM                                                                          \
    "    :param current_range: optional selection of the current range that matches the object as the maximum " \
    "absolute current if autoranging is disabled\n"

// Fixed current range line for the techniques without autorange: dpv, npv, swv, wave and wave
// file. It documents the same current_range name as the optional form and differs only in wording.
#define OSTREL_DC_FIXED_CURRENT_RANGE_PARAM                                                                   \
    "    :param current_range: selection of the current range that matches the object as the maximum absolute " \
    "current\n"

// objectWords must be a string literal, because it is joined to the surrounding literals at
// compile time. The cv and fast cycling texts pass "object current"; poga, ramp and steady stairs
// pass "object". The 50 Hz limit exists only as documentation text; nothing in this file compares
// output_data_rate against it.
#define OSTREL_DC_AUTORANGE_PARAM(objectWords)                                                                    \
    "    :param autorange:\n"                                                                                       \
    "        * enables automatic range switching\n"                                                                 \
    "        * only supported for output_data_rate up to 50 Hz.\n"                                                  \
    "        * for maximum measurement accuracy, autoranging should be switched off and current_range should be " \
    "selected to match the " objectWords "\n"

// Step time lines shared by the dpv and npv texts; both follow it with pulse_time, which its
// second bullet compares step_time against.
#define OSTREL_DC_STEP_TIME_PARAM                         \
    "    :param step_time:\n"                              \
    "        * duration of each step of the staircase\n" \
    "        * should be at least twice as long as pulse duration\n"

// Cyclic voltammetry text for CvJob. A raw string keeps \frac and the JSON quotes without
// escaping. Each raw piece that comes before a macro ends with a newline, and each raw piece that
// comes after one begins with its own four-space indent, so the parameters form a single
// reStructuredText field list. The example's num_cycles 2.5 means two full cycles plus a half one,
// as its bullets describe.
constexpr const char* cv = R"(
    Cyclic Voltammetry job

    This cyclic voltammetry job can be carried out potentiostatically or galvanostatically.
    The description of the parameters is for the potentiostatic standard case.
    If the potentiostat was previously switched on galvanostatically,
    then the CV is also executed galvanostatically and the potential parameters become currents and the current parameters become voltages.
    For example, `start_value` becomes a current and `upper_turn_boundary` is a voltage.

    :param start_value: starting potential
    :param first_vertex: first reversing potential
    :param second_vertex: second reversing potential
    :param end_value: ending potential
    :param scan_rate: magnitude of the CV scaning slew rate :math:`\frac{∆E}{∆t}`
    :param output_data_rate: rate at which data is output
    :param num_cycles:
        * number of full CV cycles (scan from 1st potential to 2nd potential and back to the 1st potential)
        * half cycles can be performed with .5
)" OSTREL_DC_AUTORANGE_PARAM("object current") OSTREL_DC_CURRENT_RANGE_PARAM R"(    :param turn_limit_check: whether to perform turn limit checks
    :param upper_turn_boundary: upper reversal current limit at which the scan is reversed
    :param lower_turn_boundary: lower reversal current limit at which the scan is reversed
    :param step_height:
        * height of the steps
        * 0 uses the smallest step size
    :param ir_drop:
        * ohmic value for iR drop compensation
        * at 0 disabled
)" OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "cv",
              "parameters": {
                "start_value": 0.0,
                "first_vertex": 1.0,
                "second_vertex": -1.0,
                "end_value": 0.0,
                "scan_rate": 0.1,
                "output_data_rate": 25.0,
                "num_cycles": 2.5,
                "autorange": true,
                "current_range": 0.01,
                "turn_limit_check": false,
                "upper_turn_boundary": 0.01,
                "lower_turn_boundary": -0.01,
                "step_height": 0.0,
                "ir_drop": 0.0
              }
            },
            "request_id": "cv-job-uuid-example"
          }
)";

// Differential pulse text for DpvJob. Its parameter list runs start, step, pulse and end values,
// then the step time fragment, pulse_time, invert_pulse and output_data_rate, and closes with the
// fixed range and the shared lines. In the example, step_time 0.5 is five times pulse_time 0.1,
// which meets the at-least-twice bullet.
constexpr const char* dpv = R"(
    Differential Pulse Voltammetry job

    :param start_value: starting DC value
    :param step_value: value of each step for the staircase function
    :param pulse_value: absolute value of each pulse added to the staircase potential
    :param end_value: maximum DC value of the last step and pulse
)" OSTREL_DC_STEP_TIME_PARAM R"(    :param pulse_time: duration of each pulse
    :param invert_pulse: invert pulse direction
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_FIXED_CURRENT_RANGE_PARAM OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "dpv",
              "parameters": {
                "start_value": 0.0,
                "step_value": 0.01,
                "pulse_value": 0.05,
                "end_value": 1.5,
                "step_time": 0.5,
                "pulse_time": 0.1,
                "invert_pulse": false,
                "output_data_rate": 200.0,
                "current_range": 0.1
              }
            },
            "request_id": "dpv-job-uuid-example"
          }
)";

constexpr const char* npv = R"(
    Normal Pulse Voltammetry job

    The waveform rests on base_value and a pulse opens every step. The first pulse is start_value
    itself and each following one is one step_value closer to end_value, which the last pulse
    reaches; after each pulse the waveform drops back to base_value.

    :param base_value: DC value between the pulses
    :param start_value: DC value of the first pulse
    :param step_value: value of each step for the rising pulse function
    :param end_value: DC value of the last pulse
)" OSTREL_DC_STEP_TIME_PARAM R"(    :param pulse_time: duration of each pulse
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_FIXED_CURRENT_RANGE_PARAM OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "npv",
              "parameters": {
                "base_value": 0.0,
                "start_value": 0.0,
                "step_value": 0.1,
                "end_value": 1.5,
                "step_time": 1.0,
                "pulse_time": 0.1,
                "output_data_rate": 200.0,
                "current_range": 0.1
              }
            },
            "request_id": "npv-job-uuid-example"
          }
)";

// Square wave text for SwvJob. It has no step_time; the period alone sets the timing. With the
// example's period of 0.4, each pulse half lasts 0.2, as the period bullets state.
constexpr const char* swv = R"(
    Square Wave Voltammetry job

    :param start_value: starting DC value
    :param step_value: value of each step for the staircase function
    :param amplitude: rectangle amplitude of the differential pulse added to the staircase potential
    :param end_value: maximum DC potential of the last step and pulse
    :param period:
        * duration of each differential pulse period
        * each pulse is half of the period time
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_FIXED_CURRENT_RANGE_PARAM OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "swv",
              "parameters": {
                "start_value": 0.0,
                "step_value": 0.01,
                "amplitude": 0.05,
                "end_value": 1.5,
                "period": 0.4,
                "output_data_rate": 200.0,
                "current_range": 0.1
              }
            },
            "request_id": "swv-job-uuid-example"
          }
)";

// Fast cycling text for FastCyclingJob. With num_cycles 10.0, the example runs first_step and then
// second_step ten times, twenty steps in all. Each step is held for at most step_time 1.0 and is
// cut short once a turn boundary, 0.5 or 1.5, is crossed, because turn_limit_check is true. After
// the last step, end_value 0.0 is applied.
constexpr const char* fastCycling = R"(
    Fast Cycling job

    Polarization is a good fit for slow cycling processes. For charging processes that take place
    in the order of seconds, however, the dead time between separate jobs
    becomes significant compared to the process itself.
    This job therefore runs the complete charge and discharge cycling inside a single job.
    The cell is driven back and forth with steps (jumps),
    for example between two voltage limits,
    so there is no dead time between the charging and discharging steps.

    The cycling can be carried out either potentiostatically or galvanostatically.
    The description of the parameters is for the potentiostatic standard case.
    If the potentiostat was previously switched on galvanostatically, then the cycling runs galvanostatically.
    For example, `first_step` becomes a current and `upper_turn_boundary` is a voltage.

    The measurement starts by jumping to `first_step` and holds it until `step_time` is reached or,
    if `turn_limit_check` is enabled, until a turn boundary is crossed. Then it jumps to `second_step`, and so on.
    A full cycle consists of `first_step` and `second_step`, so `num_cycles` 0.5 performs only `first_step`.
    After the last step the output is set to `end_value`,
    which holds the cell at a fixed DC value — depending on the mode either a voltage or a current.

    :param first_step: 1st applied bias value
    :param second_step: 2nd applied bias value
    :param end_value: protective value which is driven to after the last step
    :param step_time: maximum hold duration of a step
    :param output_data_rate: rate at which data is output
    :param num_cycles:
        * number of full cycles (jump to first_step and then to second_step)
        * half cycles can be performed with .5
)" OSTREL_DC_AUTORANGE_PARAM("object current") OSTREL_DC_CURRENT_RANGE_PARAM R"(    :param turn_limit_check:
        * whether to perform an early step change at the turn boundaries
        * if disabled, every step runs the full step_time
    :param upper_turn_boundary: upper reversal current limit at which the step is changed
    :param lower_turn_boundary: lower reversal current limit at which the step is changed
)" OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "fast_cycling",
              "parameters": {
                "first_step": 0.001,
                "second_step": -0.001,
                "end_value": 0.0,
                "step_time": 1.0,
                "output_data_rate": 1000.0,
                "num_cycles": 10.0,
                "autorange": false,
                "current_range": 0.001,
                "turn_limit_check": true,
                "upper_turn_boundary": 1.5,
                "lower_turn_boundary": 0.5
              }
            },
            "request_id": "fast-cycling-job-uuid-example"
          }
)";

// Open circuit text for OcvJob. It is the only text here with neither an autorange nor a current
// range fragment; its parameters are just duration and output_data_rate, followed by the shared
// lines.
constexpr const char* ocv = R"(
    Open Circuit Voltage job

    Also referred to as Open Circuit Potential.

    :param duration: maximum runtime
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "ocv",
              "parameters": {
                "duration": 10.0,
                "output_data_rate": 10.0
              }
            },
            "request_id": "ocv-job-uuid-example"
          }
)";

// Polarization text for PogaJob. Because it passes "object" to the autorange fragment, that
// fragment's last bullet ends with "to match the object".
constexpr const char* poga = R"(
    Poga Potentiostatic Galvanostatic Polarization job

    Can be potentiostatic or galvanostatic.
    Also referred to as Chronopotentiometry, Chronoamperometry, Chronocoulometry.

    :param bias: start value
    :param duration: maximum runtime
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_AUTORANGE_PARAM("object") OSTREL_DC_CURRENT_RANGE_PARAM OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "poga",
              "parameters": {
                "bias": 1.0,
                "duration": 5.0,
                "output_data_rate": 25.0,
                "autorange": true,
                "current_range": 0.1
              }
            },
            "request_id": "poga-job-uuid-example"
          }
)";

constexpr const char* ramp = R"(
    Ramp job

    Can be potentiostatic or galvanostatic.

    Also referred to as:

    * Linear Sweep Voltammetry (LSV)
    * Linear Sweep Galvanostatic
    * Staircase Voltammetry/Galvanostatic
    * Current Voltage Characteristic/Curves

    :param start_value: start value of the ramp
    :param end_value: end value of the ramp
    :param scan_rate: scan rate from start_value to end_value
    :param step_height:
        * height of the steps
        * 0 uses the smallest step size
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_AUTORANGE_PARAM("object") OSTREL_DC_CURRENT_RANGE_PARAM OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "ramp",
              "parameters": {
                "start_value": 0.0,
                "end_value": 1.0,
                "scan_rate": 0.1,
                "step_height": 0.0,
                "output_data_rate": 10.0,
                "autorange": true,
                "current_range": 0.1
              }
            },
            "request_id": "ramp-job-uuid-example"
          }
)";

// Steady stairs text for SteadyStairsJob. In the example, steps of 0.01 from 0.0 to 1.0 give a
// hundred steps. Each lasts at most step_time 2.0, and after hold_time 1.0 the change per second
// is checked against stability_tolerance 0.01.
constexpr const char* steadyStairs = R"(
    Steady Stairs Current Voltage Characteristic/Curves job

    Can be potentiostatic or galvanostatic.

    This primitive can be used to output slower steps, whereby each step has a termination criterion based on a change tolerance.
    For example, voltage steps can be terminated if the current change falls below a certain value.

    Also referred to as:

    * Current Voltage Characteristic/Curves
    * Steady State Staircase Voltammetry/Galvanostatic
    * IE

    :param start_value: start value of the ramp
    :param end_value: end value of the ramp
    :param step_time: maximum duration of a step
    :param step_height: height of the steps
    :param hold_time: time after that the stability tolerance is checked
    :param stability_tolerance: absolute tolerance value for a change in dimension per second below which the job stops
    :param output_data_rate: rate at which data is output
)" OSTREL_DC_AUTORANGE_PARAM("object") OSTREL_DC_CURRENT_RANGE_PARAM OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "steady_stairs",
              "parameters": {
                "start_value": 0.0,
                "end_value": 1.0,
                "step_time": 2.0,
                "step_height": 0.01,
                "hold_time": 1.0,
                "stability_tolerance": 0.01,
                "output_data_rate": 10.0,
                "autorange": true,
                "current_range": 0.1
              }
            },
            "request_id": "steady-stairs-job-uuid-example"
          }
)";

// Description lines shared by the wave and wave file texts. In both texts they follow the title
// and its blank line, and the raw piece placed after them starts with a newline, which leaves a
// blank line before the next block.
#define OSTREL_DC_WAVE_DESCRIPTION                                                                      \
    "    Can be potentiostatic or galvanostatic.\n"                                                     \
    "    The wave job can be used to output arbitrary values of current or voltage which are faster.\n" \
    "    Current and voltage cannot be mixed. For slow processes, ramp and poga should be used instead of wave.\n"

// Rate lines shared by both wave texts. In the wave example, output_data_rate 1000.0 against
// value_rate 100.0 gives ten output data points per driven value.
#define OSTREL_DC_WAVE_RATE_PARAMS                                                                           \
    "    :param output_data_rate: rate at which data is output which was measured (internal oversampled)\n" \
    "    :param value_rate: rate at which current or voltage values are output\n"

// Wave text for WaveJob. The raw piece holding only a newline, placed between the two macros, adds
// the blank line that separates the description from the parameter field list. Its example has
// nine values with repetitions 1, so the pattern is output once, nine values in a row.
constexpr const char* wave = R"(
    Wave job

)" OSTREL_DC_WAVE_DESCRIPTION R"(
)" OSTREL_DC_WAVE_RATE_PARAMS R"(    :param repetitions: number of times the values are output consecutively (1 = pattern output once)
)" OSTREL_DC_FIXED_CURRENT_RANGE_PARAM R"(    :param values: current or voltage values list which are output with value_rate frequency
    :param bias: constant offset which is added to every entry of values, defaults to 0.0
)" OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "wave",
              "parameters": {
                "output_data_rate": 1000.0,
                "value_rate": 100.0,
                "repetitions": 1,
                "current_range": 0.01,
                "values": [0.0, 0.5, 1.0, 0.5, 0.0, -0.5, -1.0, -0.5, 0.0],
                "bias": 0.0
              }
            },
            "request_id": "wave-job-uuid-example"
          }
)";

// Wave file text for WaveFileJob. It shares the description and rate lines with the wave text and
// adds one paragraph between them. resource_id stands where the wave text has values, naming an
// uploaded file instead of listing the values inline; bias again documents a default of 0.0.
constexpr const char* waveFile = R"(
    WaveFile job

)" OSTREL_DC_WAVE_DESCRIPTION R"(
    This job variant uses a previously uploaded file with current or voltage values, which can be used for large waveforms.

)" OSTREL_DC_WAVE_RATE_PARAMS R"(    :param repetitions: number of times the values in the file are output consecutively (1 = file output once)
)" OSTREL_DC_FIXED_CURRENT_RANGE_PARAM R"(    :param resource_id: resource id of (previously uploaded) file with current or voltage values which are output with value_rate frequency
    :param bias: constant offset which is added to every value of the file, defaults to 0.0
)" OSTREL_DC_META_AND_STOP_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "wave_file",
              "parameters": {
                "output_data_rate": 1000.0,
                "value_rate": 1000.0,
                "repetitions": 1,
                "current_range": 0.001,
                "resource_id": "triangular-wave-resource-uuid",
                "bias": 0.0
              }
            },
            "request_id": "wave-file-job-uuid-example"
          }
)";

} // namespace Docstrings

using DescribedBinding::defineDcJob;

// The wave records' last member, bias, is the one DC argument with a default.
constexpr std::size_t waveArgumentsWithoutDefault = 5;

} // namespace

// Registers the CV parameter class and job class with one defineDcJob call over the CvJob record,
// under the Python names passed here.
void init_cv_job_wrap(pybind11::module_& meas)
{
    defineDcJob<CvJob>(meas, "CvParametersPy", "CvJob", Docstrings::cv);
}

// Same single call for FastCyclingJob, whose text carries the autorange and optional current range
// fragments.
void init_fast_cycling_job_wrap(pybind11::module_& meas)
{
    defineDcJob<FastCyclingJob>(meas, "FastCyclingParametersPy", "FastCyclingJob", Docstrings::fastCycling);
}

// Same single call for OcvJob, the technique with no current range parameter.
void init_ocv_job_wrap(pybind11::module_& meas)
{
    defineDcJob<OcvJob>(meas, "OcvParametersPy", "OcvJob", Docstrings::ocv);
}

// Same single call for PogaJob.
void init_poga_job_wrap(pybind11::module_& meas)
{
    defineDcJob<PogaJob>(meas, "PogaParametersPy", "PogaJob", Docstrings::poga);
}

// Same single call for RampJob.
void init_ramp_job_wrap(pybind11::module_& meas)
{
    defineDcJob<RampJob>(meas, "RampParametersPy", "RampJob", Docstrings::ramp);
}

// Same single call for SteadyStairsJob.
void init_steady_stairs_job_wrap(pybind11::module_& meas)
{
    defineDcJob<SteadyStairsJob>(meas, "SteadyStairsParametersPy", "SteadyStairsJob", Docstrings::steadyStairs);
}

// Same single call for DpvJob, documented with the fixed current range line.
void init_dpv_job_wrap(pybind11::module_& meas)
{
    defineDcJob<DpvJob>(meas, "DpvParametersPy", "DpvJob", Docstrings::dpv);
}

// Same single call for NpvJob.
void init_npv_job_wrap(pybind11::module_& meas)
{
    defineDcJob<NpvJob>(meas, "NpvParametersPy", "NpvJob", Docstrings::npv);
}

// Same single call for SwvJob.
void init_swv_job_wrap(pybind11::module_& meas)
{
    defineDcJob<SwvJob>(meas, "SwvParametersPy", "SwvJob", Docstrings::swv);
}

// Both parameter classes come before the two job classes.
void init_wave_job_wrap(pybind11::module_& meas)
{
    using namespace DescribedBinding;
    // The job classes below receive each parameter class only through its Python name string, so
    // these two names have to match the strings passed to defineDcJobClass.
    defineParameterClass<WaveJob>(meas, "WaveParametersPy");
    // The wave file parameters come from their own record, WaveFileJob, where resource_id stands
    // in place of the values member of WaveJob.
    defineParameterClass<WaveFileJob>(meas, "WaveFileParametersPy");
    // The wave jobs are split into separate calls because defineDcJobClass takes the no-default
    // count as a template argument. Here it is 5, covering output_data_rate, value_rate,
    // repetitions, current_range and values in the docstring's listing, which leaves bias, the
    // sixth member, with its default of 0.0.
    defineDcJobClass<WaveJob, waveArgumentsWithoutDefault>(meas, "WaveJob", "WaveParametersPy", Docstrings::wave);
    // One constant serves both records, so it stays correct only while each record has exactly
    // five members before bias; for wave file those are output_data_rate, value_rate, repetitions,
    // current_range and resource_id.
    defineDcJobClass<WaveFileJob, waveArgumentsWithoutDefault>(meas, "WaveFileJob", "WaveFileParametersPy",
                                                               Docstrings::waveFile);
}
