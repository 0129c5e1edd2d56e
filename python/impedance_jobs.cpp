// The impedance jobs: EIS over a generated spectrum or a frequency table,
// multisine EIS and galvanostatic EIS. Per job a parameter class, the job class
// with its constructors (field-wise, from a record object, from plain dicts) and
// the record classes the constructors take. The texts of the family stand
// together below.

#include "described_binding.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "register.hpp"

namespace {

using DescribedBinding::MemberDoc;

namespace Docstrings {

// Macros like this one are spliced into docstrings by plain literal concatenation. The trailing
// newline makes whatever follows start on a fresh line of the rendered text.
#define OSTREL_EIS_META_PARAM "    :param meta_data: dict[str, str] with user-defined key-value pairs\n"

// The eight-space bullets nest under the ':param drift_correction:' line, in the order FULL,
// DC_ONLY, OFF. The multisine family has its own copy below, whose DC_ONLY line speaks of a
// multisine point instead.
#define OSTREL_EIS_DRIFT_CORRECTION_PARAM                                                                           \
    "    :param drift_correction:\n"                                                                                 \
    "        * FULL corrects a point measured with one period spectrally and everything above it from the period " \
    "means\n"                                                                                                        \
    "        * DC_ONLY drops the spectral estimator, so a point measured with a single period stays uncorrected\n"   \
    "        * OFF subtracts nothing and only reports the estimated drift per path\n"

// This is the property form of the same text: one paragraph without bullets, because a property
// docstring stands alone rather than under a parameter line.
#define OSTREL_EIS_DRIFT_CORRECTION_PROPERTY                                                                      \
    "how much of the drift correction is applied, DriftCorrection.FULL by default. DC_ONLY drops the spectral " \
    "single period estimator, OFF subtracts nothing and only reports the drift."

// The generated spectrum texts share this paragraph through OSTREL_EIS_DENSITY_AND_TIME, and so
// does the frequency point entry, so the rule is worded once. Example: with meas_waves 5 and
// meas_duration 1.0, five periods at 100 Hz take 0.05 s, so recording continues until 1 s. At 1 Hz
// the five periods already take 5 s.
#define OSTREL_EIS_MEASUREMENT_TIME                                                                                   \
    "    In order to make optimum use of the measuring time per frequency point,\n"                                   \
    "    you can specify the minimum number of periods to be measured with `meas_waves` and a time `meas_duration`.\n" \
    "    At least `meas_waves` are always measured, but if `meas_duration` has not been reached after `meas_waves` "  \
    "periods,\n"                                                                                                      \
    "    measurements are continued until this time is reached. Especially in the low frequency range, `meas_waves` " \
    "will always exceed `meas_duration`.\n"

// This nests OSTREL_EIS_MEASUREMENT_TIME, which is defined above it. The blank line before it
// separates the density paragraph from the timing paragraph.
#define OSTREL_EIS_DENSITY_AND_TIME                                                         \
    "    At 66 Hz, the density of the spectrum can be changed. Above 66 Hz,\n"             \
    "    measurements are made with `points_per_decade_upper` steps per decade.\n"        \
    "    Below 66 Hz, the support point density is changed linearly from\n"                \
    "    `points_per_decade_upper` to `points_per_decade_lower` at `max_frequency` down to `min_frequency`.\n\n" \
    OSTREL_EIS_MEASUREMENT_TIME

// This expands OSTREL_EIS_POINT_PARAMS, which is defined only further down. That works because a
// macro body is expanded where the macro is used, and each use sits below both definitions. Using
// this macro above that definition would leave the inner name unexpanded next to string literals,
// and compilation would fail.
#define OSTREL_EIS_SPECTRUM_PARAMS                                                                   \
    "    :param min_frequency: lower frequency limit of the impedance spectrum\n"                     \
    "    :param max_frequency: upper frequency limit of the impedance spectrum\n"                     \
    "    :param start_frequency: starting frequency of the impedance spectrum\n"                      \
    "    :param points_per_decade_upper:\n"                                                            \
    "        * number of frequency steps per decade between 66 Hz and max_frequency\n"                 \
    "        * frequency steps are logarithmic equidistant\n"                                          \
    "    :param points_per_decade_lower:\n"                                                            \
    "        * number of frequency steps per decade at min_frequency\n"                                \
    "        * logarithmic linear density from min_frequency to 66 Hz\n"                               \
    OSTREL_EIS_POINT_PARAMS

// These are the four per-point timing parameters. The generated spectrum parameters and the
// frequency table entry both use them; the entry adds frequency and amplitude in front.
#define OSTREL_EIS_POINT_PARAMS                                              \
    "    :param pre_duration:\n"                                              \
    "        * minimum pre-conditioning time for each frequency step\n"       \
    "        * allow longer pre-conditioning at higher frequencies\n"         \
    "    :param pre_waves:\n"                                                 \
    "        * number of pre-conditioning sine waves before each frequency step\n" \
    "        * more waves for better pre-conditioning\n"                      \
    "    :param meas_duration:\n"                                             \
    "        * minimum recording time for each frequency step\n"              \
    "        * allow more averages at higher frequencies\n"                   \
    "    :param meas_waves:\n"                                                \
    "        * minimum number of sine waves for each frequency step\n"        \
    "        * more averages for higher SNR\n"

// Each EIS and GEIS table doc uses this paragraph, for records and jobs alike. The multisine table
// docs do not.
#define OSTREL_EIS_TABLE_TEXT                                                                                        \
    "    With this EIS, you can determine the frequencies, amplitude and duration of the measurement.\n"                \
    "    This allows the object to be better characterized at relevant points than with an automatically generated " \
    "spectrum,\n"                                                                                                    \
    "    where the support points cannot be precisely defined.\n"

// The indentation is fixed at sixteen spaces so the block sits inside the "parameters" object of
// the EIS and GEIS generate JSON examples. Its numbers keep the stated order min_frequency <
// start_frequency < max_frequency: 100 < 10000 < 1000000.
#define OSTREL_EIS_GENERATE_RANGE_EXAMPLE                \
    "                \"frequency_range\": {\n"          \
    "                  \"type\": \"generate\",\n"       \
    "                  \"min_frequency\": 100.0,\n"     \
    "                  \"max_frequency\": 1000000.0,\n" \
    "                  \"start_frequency\": 10000.0,\n" \
    "                  \"points_per_decade_upper\": 20,\n" \
    "                  \"points_per_decade_lower\": 5,\n"  \
    "                  \"pre_duration\": 0.1,\n"        \
    "                  \"pre_waves\": 1,\n"             \
    "                  \"meas_duration\": 1.0,\n"       \
    "                  \"meas_waves\": 5,\n"            \
    "                  \"amplitude\": 0.01\n"           \
    "                }\n"

// The indent argument must be a string literal, because it is concatenated in front of each line.
// Both uses pass sixteen spaces, which lines the block up with the keys printed before it in the
// enclosing example.
#define OSTREL_EIS_TABLE_RANGE_EXAMPLE(indent)                                                                  \
    indent "\"frequency_range\": {\n"                                                                          \
    indent "  \"type\": \"table\",\n"                                                                          \
    indent "  \"spectrum\": [\n"                                                                               \
    indent "    {\"frequency\": 100.0, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "         \
           "\"meas_duration\": 1.0, \"meas_waves\": 5},\n"                                                     \
    indent "    {\"frequency\": 200.0, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "         \
           "\"meas_duration\": 1.0, \"meas_waves\": 5},\n"                                                     \
    indent "    {\"frequency\": 500.0, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "         \
           "\"meas_duration\": 1.0, \"meas_waves\": 5}\n"                                                      \
    indent "  ]\n"                                                                                             \
    indent "}\n"

// The dict examples of a table job's third constructor; extraKeys are the
// record's keys between "bias" and "spectrum".
#define OSTREL_EIS_TABLE_DICT_EXAMPLES(jobClass, extraKeys)                                                        \
    "    .. code-block:: python\n\n"                                                                               \
    "        job = ostrel_link.meas." jobClass "({\n"                                                             \
    "            \"bias\": 0.0,\n" extraKeys                                                                       \
    "            \"spectrum\": [\n"                                                                                \
    "                {\"frequency\": 10, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "           \
    "\"meas_duration\": 1, \"meas_waves\": 3},\n"                                                                  \
    "                {\"frequency\": 100, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "          \
    "\"meas_duration\": 1, \"meas_waves\": 3},\n"                                                                  \
    "                {\"frequency\": 1000, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "         \
    "\"meas_duration\": 1, \"meas_waves\": 3},\n"                                                                  \
    "            ],\n"                                                                                             \
    "        })\n\n"                                                                                               \
    "    Or a simplified, shorter notation if, for example, only the frequency in the list needs to be adjusted.\n\n" \
    "    .. code-block:: python\n\n"                                                                               \
    "        freqs_to_measure = [10, 100, 1000]\n"                                                                 \
    "        job = ostrel_link.meas." jobClass "({\n"                                                             \
    "            \"bias\": 0.0,\n" extraKeys                                                                       \
    "            \"spectrum\": [\n"                                                                                \
    "                {\"frequency\": f, \"amplitude\": 0.01, \"pre_duration\": 0.1, \"pre_waves\": 1, "            \
    "\"meas_duration\": 1, \"meas_waves\": 3}\n"                                                                   \
    "                for f in freqs_to_measure\n"                                                                  \
    "            ],\n"                                                                                             \
    "        })\n"

// This is written as the extraKeys argument of OSTREL_EIS_TABLE_DICT_EXAMPLES. Twelve spaces of
// indentation and a trailing newline let it slot between the "bias" and "spectrum" lines of both
// GEIS dict examples.
#define OSTREL_GEIS_CURRENT_AMPLITUDE_DICT_KEYS                 \
    "            \"minimum_current_amplitude\": 0.001,\n"        \
    "            \"maximum_current_amplitude\": 1,\n"

// The GEIS generate doc uses this directly. The GEIS table docs use it through
// OSTREL_GEIS_TABLE_RECORD_PARAMS.
#define OSTREL_GEIS_CURRENT_AMPLITUDE_PARAMS                                                                    \
    "    :param minimum_current_amplitude: minimum current amplitude that will be used for the measurement\n" \
    "    :param maximum_current_amplitude: maximum current amplitude that will be used for the measurement\n"

// The leading and trailing newlines make the summary its own paragraph. It heads each EIS table
// doc and the three GEIS table job docs, but not the GEIS table record doc, which has its own
// first line.
#define OSTREL_EIS_TABLE_SUMMARY "\n    Electrochemical Impedance Spectroscopy job with self-specified frequency points.\n\n"

// Like the other docstrings, the raw string opens with a newline, and the pieces are joined by
// literal concatenation. Amplitude follows OSTREL_EIS_SPECTRUM_PARAMS, so it is listed after
// meas_waves. Drift correction and meta_data come next, then the JSON example.
constexpr const char* eisGenerateJob = R"(
    Electrochemical Impedance Spectroscopy job

    The sequence is from `start_frequency` to `max_frequency` back down to `min_frequency`.
    The following applies: `min_frequency` < `start_frequency` < `max_frequency`.

)" OSTREL_EIS_DENSITY_AND_TIME R"(
    :param bias: DC bias for defining the operating point of the object
)" OSTREL_EIS_SPECTRUM_PARAMS R"(    :param amplitude: corresponding AC peak amplitude
)" OSTREL_EIS_DRIFT_CORRECTION_PARAM OSTREL_EIS_META_PARAM R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "eis",
              "parameters": {
                "bias": 0.0,
)" OSTREL_EIS_GENERATE_RANGE_EXAMPLE R"(              }
            },
            "request_id": "0b5e8d52-3f7a-4c1e-9a26-5d8f41c7e913"
          }
)";

// This is the class doc of EisParametersFrequencyTableEntry. It ends with OSTREL_EIS_POINT_PARAMS,
// so frequency and amplitude are listed before the four timing parameters.
constexpr const char* frequencyTableEntry = R"(
    Settings for a frequency point

    Each frequency point can be measured with an individual duration and amplitude in order to measure the object as accurately as possible.

)" OSTREL_EIS_MEASUREMENT_TIME R"(
    :param frequency: corresponding AC frequency
    :param amplitude: corresponding AC peak amplitude
)" OSTREL_EIS_POINT_PARAMS;

// Each pair gives a property name and its docstring and is handed to defineRecordClass. The bullet
// texts repeat those of OSTREL_EIS_POINT_PARAMS at four spaces instead of eight, since here they
// stand alone.
constexpr MemberDoc frequencyTableEntryProperties[] = {
    {"frequency", "corresponding AC frequency"},
    {"amplitude", "corresponding AC peak amplitude"},
    {"pre_duration", "\n    * minimum pre-conditioning time for each frequency step\n"
                     "    * allow longer pre-conditioning at higher frequencies\n"},
    {"pre_waves", "\n    * number of pre-conditioning sine waves before each frequency step\n"
                  "    * more waves for better pre-conditioning\n"},
    {"meas_duration", "\n    * minimum recording time for each frequency step\n"
                      "    * allow more averages at higher frequencies\n"},
    {"meas_waves", "\n    * minimum number of sine waves for each frequency step\n"
                   "    * more averages for higher SNR\n"},
};

// The record doc and the field-wise job doc both use this, so both list bias, spectrum and
// drift_correction in the same words.
#define OSTREL_EIS_TABLE_RECORD_PARAMS                                                   \
    "    :param bias: DC bias for defining the operating point of the object\n"         \
    "    :param spectrum: spectrum measurement settings\n" OSTREL_EIS_DRIFT_CORRECTION_PARAM

// This is the class doc of the EisParametersFrequencyTable record. Unlike the job doc it has no
// JSON example.
constexpr const char* eisFrequencyTable =
    OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT "\n" OSTREL_EIS_TABLE_RECORD_PARAMS;

// There is one entry for each parameter line in eisFrequencyTable, in the same order.
// drift_correction uses the property form of the text.
constexpr MemberDoc eisFrequencyTableProperties[] = {
    {"bias", "DC bias for defining the operating point of the object"},
    {"spectrum", "spectrum measurement settings"},
    {"drift_correction", OSTREL_EIS_DRIFT_CORRECTION_PROPERTY},
};

// This is the doc for the field-wise form of EisFrequencyTableJob, passed to defineAcJobClass. It
// adds a WebSocket JSON example whose frequency_range block sits sixteen spaces deep inside
// "parameters".
constexpr const char* eisFrequencyTableJobFields = OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT
    "\n" OSTREL_EIS_TABLE_RECORD_PARAMS R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "eis_table",
              "parameters": {
                "bias": 0.0,
)" OSTREL_EIS_TABLE_RANGE_EXAMPLE("                ") R"(              }
            },
            "request_id": "7c2a94e1-6b3d-4f08-8e5a-1d9c3b7f2a64"
          }
)";

// This is the doc of the constructor added by defineRecordInit. Its only parameter line is table.
constexpr const char* eisFrequencyTableJobRecord =
    OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT "\n    :param table: spectrum measurement settings\n";

// An empty extraKeys is passed, so both dict examples go straight from "bias" to "spectrum". The
// examples show the job name EisFrequencyTableJob.
constexpr const char* eisFrequencyTableJobDict =
    OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT
    "\n    :param table: a dictionary with values like the following example\n\n" OSTREL_EIS_TABLE_DICT_EXAMPLES(
        "EisFrequencyTableJob", "");

// The entry doc, the table record doc, the field-wise job doc and the record-constructor doc of
// the multisine table use this paragraph. The dict-constructor doc does not.
#define OSTREL_MULTISINE_DISTORTION                                                                               \
    "    In a multisine EIS measurement, harmonics generated by the system's nonlinear behavior can fall on top of " \
    "other excitation frequencies,\n"                                                                              \
    "    corrupting the impedance data at those points with distortion artifacts.\n"

// Where both paragraphs appear, this advice paragraph follows the distortion paragraph after a
// blank line. The generate job docs use neither.
#define OSTREL_MULTISINE_ADVICE                                                                                      \
    "    Measure a normal EIS spectrum or EIS frequency table before the multisine job, so that the VQ3 already knows " \
    "the current range of the object.\n"                                                                              \
    "    Otherwise the range has to be found on the multisine measurement wave itself, which costs a full period of "  \
    "the fundamental frequency per attempt.\n"                                                                        \
    "    The multisine job is meant for the low frequency range, where a single sine sweep takes the longest: "        \
    "measure the high frequencies with a normal\n"                                                                    \
    "    EIS job and merge the two spectra afterwards.\n"

// This matches OSTREL_EIS_DRIFT_CORRECTION_PARAM except for the DC_ONLY bullet, which speaks of a
// multisine point. The multisine table field parameters and the multisine generate field doc use
// it.
#define OSTREL_MULTISINE_DRIFT_CORRECTION_PARAM                                                                     \
    "    :param drift_correction:\n"                                                                                 \
    "        * FULL corrects a point measured with one period spectrally and everything above it from the period " \
    "means\n"                                                                                                        \
    "        * DC_ONLY drops the spectral estimator, so a multisine point measured with one period stays "          \
    "uncorrected\n"                                                                                                  \
    "        * OFF subtracts nothing and only reports the estimated drift per path\n"

// This is the property form of the multisine drift text. Both multisine property lists use it.
#define OSTREL_MULTISINE_DRIFT_CORRECTION_PROPERTY                                                                \
    "how much of the drift correction is applied, DriftCorrection.FULL by default. DC_ONLY drops the spectral " \
    "single period estimator, which is the one that acts on a multisine point measured with a single period, "  \
    "OFF subtracts nothing and only reports the drift."

// The multisine table record doc and its field-wise job doc share these parameters. The list ends
// with the multisine drift text, so drift_correction comes last in both.
#define OSTREL_MULTISINE_TABLE_FIELD_PARAMS                                                                         \
    "    :param bias: DC bias for defining the operating point of the object\n"                                     \
    "    :param pre_duration: minimum pre-conditioning time for each frequency step\n"                              \
    "    :param pre_waves: number of pre-conditioning sine waves before each frequency step\n"                     \
    "    :param meas_duration: minimum recording time for each frequency step\n"                                   \
    "    :param meas_waves: minimum number of sine waves for each frequency step\n"                                 \
    "    :param amplitude: corresponding AC peak amplitude\n"                                                       \
    "    :param fundamental_frequency: fundamental frequency of the multisine signal\n"                            \
    "    :param harmonics: list of harmonics with their weights\n"                                                  \
    "    :param multisine_wave_in_result:\n"                                                                        \
    "        * defaults to **False**\n"                                                                             \
    "        * when False the full multisine wave is left out of the result and the rows carry ``wave_id`` -1\n"   \
    "        * one multisine period is millions of samples at a low fundamental frequency\n"                       \
    "        * the online preview is not affected by this and always runs\n" OSTREL_MULTISINE_DRIFT_CORRECTION_PARAM

// This summary heads the field-wise, record and dict docs of EisMultisineTableJob.
#define OSTREL_MULTISINE_TABLE_SUMMARY "\n    Electrochemical Impedance Spectroscopy multisine table job\n\n"

// This is the class doc of EisMultiSineTableEntry: the summary line, the distortion and advice
// paragraphs, then the two parameters harmonic and weight.
constexpr const char* multiSineTableEntry = "\n    Settings for a harmonic in the multisine table\n\n"
    OSTREL_MULTISINE_DISTORTION "\n" OSTREL_MULTISINE_ADVICE "\n"
    "    :param harmonic: harmonic number\n"
    "    :param weight: weight factor for this harmonic's amplitude\n";

// There are two entries, one for each parameter line of multiSineTableEntry.
constexpr MemberDoc multiSineTableEntryProperties[] = {
    {"harmonic", "harmonic number"},
    {"weight", "weight factor for this harmonic's amplitude"},
};

// This is the class doc of the EisMultiSineTable record. It repeats the two multisine paragraphs
// ahead of the ten field parameters.
constexpr const char* multiSineTable = "\n    Electrochemical Impedance Spectroscopy multisine table parameters\n\n"
    OSTREL_MULTISINE_DISTORTION "\n" OSTREL_MULTISINE_ADVICE "\n" OSTREL_MULTISINE_TABLE_FIELD_PARAMS;

// There are ten entries, one for each parameter of OSTREL_MULTISINE_TABLE_FIELD_PARAMS and in the
// same order.
constexpr MemberDoc multiSineTableProperties[] = {
    {"bias", "DC bias for defining the operating point of the object"},
    {"pre_duration", "minimum pre-conditioning time for each frequency step"},
    {"pre_waves", "number of pre-conditioning sine waves before each frequency step"},
    {"meas_duration", "minimum recording time for each frequency step"},
    {"meas_waves", "minimum number of sine waves for each frequency step"},
    {"amplitude", "corresponding AC peak amplitude"},
    {"fundamental_frequency", "fundamental frequency of the multisine signal"},
    {"harmonics", "list of harmonics with their weights"},
    {"multisine_wave_in_result",
     "whether the full multisine wave is part of the result, False by default. One multisine period is fftn samples "
     "- millions at a low fundamental - so it is off unless asked for, and the rows then carry wave_id -1. The online "
     "preview is unaffected and always runs."},
    {"drift_correction", OSTREL_MULTISINE_DRIFT_CORRECTION_PROPERTY},
};

// Seventeen property docs for EisMultisineParametersGeneratePy. It is the only parameter class in
// this file that gets such a list at registration.
constexpr MemberDoc multisineGenerateProperties[] = {
    {"bias", "DC bias for defining the operating point of the object"},
    {"min_frequency", "lower frequency limit of the impedance spectrum"},
    {"max_frequency", "upper frequency limit of the impedance spectrum"},
    {"start_frequency", "starting frequency of the impedance spectrum"},
    {"points_per_decade_upper", "number of single sine frequency steps per decade between 66 Hz and max_frequency"},
    {"points_per_decade_lower", "number of single sine frequency steps per decade at min_frequency"},
    {"pre_duration", "minimum pre-conditioning time for each single sine frequency step"},
    {"pre_waves", "number of pre-conditioning sine waves before each single sine frequency step"},
    {"amplitude", "corresponding AC peak amplitude, for the multisine the peak of the summed wave"},
    {"meas_duration", "minimum recording time for each single sine frequency step"},
    {"meas_waves", "minimum number of sine waves for each single sine frequency step"},
    {"multisine_pre_waves", "number of pre-conditioning multisine periods, 0 turns the pre-conditioning off"},
    {"multisine_meas_waves", "number of recorded multisine periods"},
    {"multisine_decades", "number of decades covered by the multisine, counted up from min_frequency, 0 disables it"},
    {"multisine_starting_harmonic", "lowest excited bin of the multisine, 1, 2 or 3"},
    {"multisine_wave_in_result", "whether the full multisine wave is part of the result, False by default"},
    {"drift_correction", OSTREL_MULTISINE_DRIFT_CORRECTION_PROPERTY},
};

// This is the field-wise doc of EisMultisineTableJob. It lists the summary, a short description,
// the distortion and advice paragraphs, the field parameters and meta_data, then a JSON example
// whose frequency_range has type "table".
constexpr const char* multisineTableJobFields = OSTREL_MULTISINE_TABLE_SUMMARY
    "    Measures impedance using a multisine signal composed of a fundamental frequency\n"
    "    and a set of harmonics with individual weights.\n\n" OSTREL_MULTISINE_DISTORTION
    "\n" OSTREL_MULTISINE_ADVICE "\n" OSTREL_MULTISINE_TABLE_FIELD_PARAMS OSTREL_EIS_META_PARAM R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "eis_multisine_table",
              "parameters": {
                "bias": 0.0,
                "frequency_range": {
                  "type": "table",
                  "fundamental_frequency": 1,
                  "pre_duration": 0.1,
                  "pre_waves": 1,
                  "meas_duration": 1.0,
                  "meas_waves": 2,
                  "amplitude": 0.1,
                  "harmonics": [
                    {"harmonic": 3, "weight": 1.0},
                    {"harmonic": 5, "weight": 1.0},
                    {"harmonic": 7, "weight": 1.0},
                    {"harmonic": 11, "weight": 1.0},
                    {"harmonic": 13, "weight": 1.0},
                    {"harmonic": 17, "weight": 1.0},
                    {"harmonic": 19, "weight": 1.0},
                    {"harmonic": 23, "weight": 1.0}
                  ]
                }
              }
            },
            "request_id": "e3a71f06-2c9b-4d5e-8f41-6b0d27c9a5e8"
          }
)";

// This is the doc of the record constructor. It has the same two paragraphs as the field-wise doc,
// and table is its only parameter.
constexpr const char* multisineTableJobRecord = OSTREL_MULTISINE_TABLE_SUMMARY OSTREL_MULTISINE_DISTORTION
    "\n" OSTREL_MULTISINE_ADVICE "\n    :param table: multisine table measurement settings\n";

// This is the dict-constructor doc. It carries the advice paragraph but not the distortion
// paragraph, and its example sets multisine_wave_in_result to False explicitly.
constexpr const char* multisineTableJobDict = OSTREL_MULTISINE_TABLE_SUMMARY OSTREL_MULTISINE_ADVICE R"(
    :param table: a dictionary with values like the following example

    .. code-block:: python

        job = ostrel_link.meas.EisMultisineTableJob({
            "bias": 0.0,
            "pre_duration": 0.1,
            "pre_waves": 1,
            "meas_duration": 1.0,
            "meas_waves": 1,
            "amplitude": 0.1,
            "fundamental_frequency": 1.0,
            "harmonics": [
                {"harmonic": 3, "weight": 1.0},
                {"harmonic": 5, "weight": 1.0},
            ],
            "multisine_wave_in_result": False,
        })
)";

// This summary heads both docs of EisMultisineGenerateJob.
#define OSTREL_MULTISINE_GENERATE_SUMMARY "\n    Intelligent multisine Electrochemical Impedance Spectroscopy job\n\n"

// The factor of 11 in the text follows from its own formulas. The sweep costs (1 + 3) * 2.7 /
// min_frequency = 10.8 / min_frequency, and the multisine (0 + 1) * 1 / min_frequency, a ratio of
// about 10.8. The JSON example stays under the stated limit: 0.01 * 10**3 = 10 Hz, far below 15
// kHz.
constexpr const char* multisineGenerateJobFields = OSTREL_MULTISINE_GENERATE_SUMMARY R"(    The job measures a normal single sine spectrum from `start_frequency` up to `max_frequency` and back down,
    except that the lowest `multisine_decades` decades above `min_frequency` are measured by one multisine point
    instead of being swept point by point.
    Sweeping those decades costs about (pre_waves + meas_waves) * C / min_frequency, with C about 2.7 at 5 points per decade,
    the multisine (multisine_pre_waves + multisine_meas_waves) * multisine_starting_harmonic / min_frequency.
    With 1 pre wave, 3 measurement waves and 5 points per decade against 0 pre waves and 1 measurement wave
    that is a factor of 11, and the multisine delivers more frequency points than the sweep.
    The signal to noise ratio per point is lower, which is the trade this job makes for the low frequency range.

    The harmonic set and its crest optimized phases are precomputed and stored in the device.
    The job does not choose them.

    multisine_decades = 0 switches the multisine off and leaves a plain single sine spectrum.

    Setting start_frequency = max_frequency = min_frequency * 10**multisine_decades leaves nothing for single sine
    and requests a pure multisine measurement.

    The hard limit is min_frequency * 10**multisine_decades <= about 15 kHz. Above it the job is rejected with an error
    naming the largest number of decades that would have fitted; it is never silently capped.

    :param bias: DC bias for defining the operating point of the object
    :param min_frequency: lower frequency limit of the impedance spectrum, and the lowest multisine bin
    :param max_frequency: upper frequency limit of the impedance spectrum
    :param start_frequency: starting frequency of the impedance spectrum
    :param points_per_decade_upper:
        * number of frequency steps per decade between 66 Hz and max_frequency
        * single sine part only, the multisine is fixed at 8 bins per decade
    :param points_per_decade_lower:
        * number of frequency steps per decade at min_frequency
        * single sine part only
    :param pre_duration: minimum pre-conditioning time for each single sine frequency step
    :param pre_waves: number of pre-conditioning sine waves before each single sine frequency step
    :param amplitude:
        * corresponding AC peak amplitude
        * for the multisine this is the peak of the summed wave, not of one tone
    :param meas_duration: minimum recording time for each single sine frequency step
    :param meas_waves: minimum number of sine waves for each single sine frequency step
    :param multisine_pre_waves:
        * number of pre-conditioning multisine periods
        * one period is the whole multisine, so a pre wave doubles the measurement time
        * 0 turns the pre-conditioning off and is the fast case this job is for
    :param multisine_meas_waves: number of recorded multisine periods, trades time against SNR
    :param multisine_decades:
        * number of decades covered by the multisine, counted up from min_frequency
        * 0 disables the multisine and leaves a plain single sine spectrum
        * at most 5
    :param multisine_starting_harmonic:
        * lowest excited bin of the multisine, 1, 2 or 3
        * the fundamental becomes min_frequency / multisine_starting_harmonic, so this is also the number of fundamental periods one measurement takes
        * 1 is the fastest and excites the fundamental itself
        * 2 doubles every bin, so every distortion product stays on an even bin and the odd bins carry drift and noise alone
        * 3 is the classical set starting at bin 3 and leaves bin 1 and bin 2 free
    :param multisine_wave_in_result:
        * defaults to **False**
        * when False the full multisine wave is left out of the result and its rows carry ``wave_id`` -1
        * one multisine period is millions of samples at a low fundamental frequency
        * the single sine points keep their waves either way, and the online preview always runs
)" OSTREL_MULTISINE_DRIFT_CORRECTION_PARAM OSTREL_EIS_META_PARAM R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "eis_multisine",
              "parameters": {
                "bias": 0.0,
                "multisine_wave_in_result": false,
                "frequency_range": {
                  "type": "generate",
                  "min_frequency": 0.01,
                  "max_frequency": 100000.0,
                  "start_frequency": 1000.0,
                  "points_per_decade_upper": 10,
                  "points_per_decade_lower": 5,
                  "pre_duration": 0.1,
                  "pre_waves": 1,
                  "amplitude": 0.01,
                  "meas_duration": 1.0,
                  "meas_waves": 3,
                  "multisine_pre_waves": 0,
                  "multisine_meas_waves": 1,
                  "multisine_decades": 3,
                  "multisine_starting_harmonic": 1
                }
              }
            },
            "request_id": "5f92c0d8-71ab-4e36-b4c2-98a1e6d3f057"
          }
)";

// The example has min_frequency 0.1 and multisine_decades 2, so the multisine covers up to 0.1 *
// 10**2 = 10 Hz. With multisine_starting_harmonic 1 the fundamental is 0.1 Hz, which by the field
// doc's rule is ten seconds per period. The meta_data line follows the code block.
constexpr const char* multisineGenerateJobDict = OSTREL_MULTISINE_GENERATE_SUMMARY R"(    :param parameters: a dictionary with values like the following example

    .. code-block:: python

        job = ostrel_link.meas.EisMultisineGenerateJob({
            "bias": 0.0,
            "min_frequency": 0.1,
            "max_frequency": 100e3,
            "start_frequency": 1e3,
            "points_per_decade_upper": 10,
            "points_per_decade_lower": 5,
            "pre_duration": 0.1,
            "pre_waves": 1,
            "amplitude": 10e-3,
            "meas_duration": 0.1,
            "meas_waves": 3,
            "multisine_pre_waves": 0,
            "multisine_meas_waves": 1,
            "multisine_decades": 2,
            "multisine_starting_harmonic": 1,
            # False is the default anyway
            "multisine_wave_in_result": False,
        })

)" OSTREL_EIS_META_PARAM;

// In this GEIS generate doc the bias is a current and the amplitude a voltage peak. The two
// current amplitude limits come before drift correction, and the JSON example puts them at top
// level beside bias.
constexpr const char* geisVaGenerateJob = R"(
    Electrochemical Impedance Spectroscopy job

    The sequence is from start_frequency to max_frequency back down to min_frequency.
    The following applies: min_frequency < start_frequency < max_frequency.

)" OSTREL_EIS_DENSITY_AND_TIME R"(
    :param bias: DC current bias for defining the operating point of the object
)" OSTREL_EIS_SPECTRUM_PARAMS R"(    :param amplitude: corresponding AC voltage peak amplitude
)" OSTREL_GEIS_CURRENT_AMPLITUDE_PARAMS OSTREL_EIS_DRIFT_CORRECTION_PARAM OSTREL_EIS_META_PARAM R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "geis_va",
              "parameters": {
                "bias": 0.0,
                "minimum_current_amplitude": 0.001,
                "maximum_current_amplitude": 1.0,
)" OSTREL_EIS_GENERATE_RANGE_EXAMPLE R"(              }
            },
            "request_id": "a8d4f2c6-0e1b-4973-b5a8-2c6e9f1d3b70"
          }
)";

// The order is bias, the two current amplitude limits, spectrum and drift correction, the same
// order as geisVaFrequencyTableProperties.
#define OSTREL_GEIS_TABLE_RECORD_PARAMS                                                       \
    "    :param bias: DC current bias for defining the operating point of the object\n"      \
    OSTREL_GEIS_CURRENT_AMPLITUDE_PARAMS "    :param spectrum: spectrum measurement settings\n" \
    OSTREL_EIS_DRIFT_CORRECTION_PARAM

// This is the class doc of the GEIS table record. It opens with its own galvanostatic summary line
// instead of OSTREL_EIS_TABLE_SUMMARY.
constexpr const char* geisVaFrequencyTable =
    "\n    Galvanostatic Electrochemical Impedance Spectroscopy parameters with self-specified frequency points.\n\n"
    OSTREL_EIS_TABLE_TEXT "\n" OSTREL_GEIS_TABLE_RECORD_PARAMS;

// There are five entries, one for each parameter of OSTREL_GEIS_TABLE_RECORD_PARAMS and in the
// same order.
constexpr MemberDoc geisVaFrequencyTableProperties[] = {
    {"bias", "DC current bias for defining the operating point of the object"},
    {"minimum_current_amplitude", "minimum current amplitude that will be used for the measurement"},
    {"maximum_current_amplitude", "maximum current amplitude that will be used for the measurement"},
    {"spectrum", "spectrum measurement settings"},
    {"drift_correction", OSTREL_EIS_DRIFT_CORRECTION_PROPERTY},
};

// This is the field-wise doc of GeisVaFrequencyTableJob. It adds meta_data after the record
// parameters and a JSON example with the current limits 0.001 and 1.0 beside bias.
constexpr const char* geisVaFrequencyTableJobFields = OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT
    "\n" OSTREL_GEIS_TABLE_RECORD_PARAMS OSTREL_EIS_META_PARAM R"(
    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "geis_va_table",
              "parameters": {
                "bias": 0.0,
                "minimum_current_amplitude": 0.001,
                "maximum_current_amplitude": 1.0,
)" OSTREL_EIS_TABLE_RANGE_EXAMPLE("                ") R"(              }
            },
            "request_id": "d16b3e9a-4f2c-4a87-9c05-7e3b8a1f6d42"
          }
)";

// This is the doc of the record constructor. It has the table parameter and then the meta_data
// line.
constexpr const char* geisVaFrequencyTableJobRecord = OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT
    "\n    :param table: spectrum measurement settings\n" OSTREL_EIS_META_PARAM;

// The meta_data line sits between the table parameter and the examples. The examples name
// GeisVaFrequencyTableJob and take the current amplitude keys as extraKeys, so both show 0.001 and
// 1 between "bias" and "spectrum".
constexpr const char* geisVaFrequencyTableJobDict =
    OSTREL_EIS_TABLE_SUMMARY OSTREL_EIS_TABLE_TEXT
    "\n    :param table: a dictionary with values like the following example\n" OSTREL_EIS_META_PARAM
    "\n" OSTREL_EIS_TABLE_DICT_EXAMPLES("GeisVaFrequencyTableJob", OSTREL_GEIS_CURRENT_AMPLITUDE_DICT_KEYS);

} // namespace Docstrings

} // namespace

void init_eis_job_wrap(pybind11::module_& meas)
{
    using namespace DescribedBinding;
    // The "...Py" names registered here are the same strings handed to defineParametersProperty
    // below, so renaming one means changing both places.
    defineParameterClass<EisGenerateJob>(meas, "EisParametersGeneratePy");
    defineParameterClass<EisFrequencyTableJob>(meas, "EisParametersFrequencyTablePy");

    // defineAcJobClass returns the class object. The later calls use it to add constructors and
    // the parameters property to the same job class.
    auto generateJob = defineAcJobClass<EisGenerateJob>(meas, "EisGenerateJob", Docstrings::eisGenerateJob);
    defineParametersProperty(generateJob, "EisParametersGeneratePy");

    // The entry record is defined first, then the table record whose spectrum lists such frequency
    // points, and then the table job that uses them.
    defineRecordClass<EisParametersFrequencyTableEntry>(meas, "EisParametersFrequencyTableEntry",
                                                        Docstrings::frequencyTableEntry,
                                                        Docstrings::frequencyTableEntryProperties);
    defineRecordClass<EisParametersFrequencyTable>(meas, "EisParametersFrequencyTable", Docstrings::eisFrequencyTable,
                                                   Docstrings::eisFrequencyTableProperties);

    auto tableJob =
        defineAcJobClass<EisFrequencyTableJob>(meas, "EisFrequencyTableJob", Docstrings::eisFrequencyTableJobFields);
    // This adds a second constructor, documented as taking one table argument.
    defineRecordInit(tableJob, Docstrings::eisFrequencyTableJobRecord);
    // This adds a third constructor that reads a dict. Its name "table" matches the :param line of
    // its docstring, and this family passes subscribedItem as the item reader.
    defineDictInit(tableJob, "table", subscribedItem, Docstrings::eisFrequencyTableJobDict);
    // This points the parameters property at the class registered as
    // EisParametersFrequencyTablePy.
    defineParametersProperty(tableJob, "EisParametersFrequencyTablePy");
}

void init_eis_multisine_job_wrap(pybind11::module_& meas)
{
    using namespace DescribedBinding;
    // The table parameter class is registered without property docs, while the generate one gets
    // multisineGenerateProperties.
    defineParameterClass<EisMultisineTableJob>(meas, "EisMultiSineTablePy");
    defineParameterClass<EisMultisineGenerateJob>(meas, "EisMultisineParametersGeneratePy",
                                                  Docstrings::multisineGenerateProperties);
    // The entry record is defined before the table record that lists harmonics, and both before
    // the table job.
    defineRecordClass<EisMultiSineTableEntry>(meas, "EisMultiSineTableEntry", Docstrings::multiSineTableEntry,
                                              Docstrings::multiSineTableEntryProperties);
    defineRecordClass<EisMultiSineTable>(meas, "EisMultiSineTable", Docstrings::multiSineTable,
                                         Docstrings::multiSineTableProperties);

    // The multisine table job gets the same three constructors as the EIS table job: field-wise,
    // from a record, and from a dict named table.
    auto tableJob =
        defineAcJobClass<EisMultisineTableJob>(meas, "EisMultisineTableJob", Docstrings::multisineTableJobFields);
    defineRecordInit(tableJob, Docstrings::multisineTableJobRecord);
    defineDictInit(tableJob, "table", subscribedItem, Docstrings::multisineTableJobDict);
    defineParametersProperty(tableJob, "EisMultiSineTablePy");

    // The generate job gets only the field-wise and the dict constructors, with no record
    // constructor. Its dict argument is named parameters, which matches its docstring.
    auto generateJob = defineAcJobClass<EisMultisineGenerateJob>(meas, "EisMultisineGenerateJob",
                                                                 Docstrings::multisineGenerateJobFields);
    defineDictInit(generateJob, "parameters", subscribedItem, Docstrings::multisineGenerateJobDict);
    defineParametersProperty(generateJob, "EisMultisineParametersGeneratePy");
}

// The spectrum items of a table dict are made into dicts before they are read.
void init_geis_va_job_wrap(pybind11::module_& meas)
{
    using namespace DescribedBinding;
    // The GEIS family registers its generate and table parameter classes first, under the names
    // its parameters properties refer to below.
    defineParameterClass<GeisVaGenerateJob>(meas, "GeisVaParametersGeneratePy");
    defineParameterClass<GeisVaFrequencyTableJob>(meas, "GeisVaParametersFrequencyTablePy");

    auto generateJob = defineAcJobClass<GeisVaGenerateJob>(meas, "GeisVaGenerateJob", Docstrings::geisVaGenerateJob);
    defineParametersProperty(generateJob, "GeisVaParametersGeneratePy");

    // Only the table record is defined here. No GEIS entry record is registered in this function.
    defineRecordClass<GeisVaParametersFrequencyTable>(meas, "GeisVaParametersFrequencyTable",
                                                      Docstrings::geisVaFrequencyTable,
                                                      Docstrings::geisVaFrequencyTableProperties);

    auto tableJob = defineAcJobClass<GeisVaFrequencyTableJob>(meas, "GeisVaFrequencyTableJob",
                                                              Docstrings::geisVaFrequencyTableJobFields);
    defineRecordInit(tableJob, Docstrings::geisVaFrequencyTableJobRecord);
    // Unlike the other table jobs, this dict constructor passes itemAsDict where they pass
    // subscribedItem.
    defineDictInit(tableJob, "table", itemAsDict, Docstrings::geisVaFrequencyTableJobDict);
    defineParametersProperty(tableJob, "GeisVaParametersFrequencyTablePy");
}
