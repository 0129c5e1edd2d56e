#pragma once

#include <string>

// Wire names of the job types: the "type" of a job request and of a job info.
// Job classes take the address of one of these constants as a template argument,
// so each has external linkage and one address in the whole program.
namespace JobNames {

inline constexpr const char* const EIS_GENERATE_JOB_NAME = "eis";
inline constexpr const char* const EIS_TABLE_JOB_NAME = "eis_table";
inline constexpr const char* const EIS_MULTISINE_GENERATE_JOB_NAME = "eis_multisine";
inline constexpr const char* const EIS_MULTISINE_TABLE_JOB_NAME = "eis_multisine_table";
inline constexpr const char* const GEIS_VA_GENERATE_JOB_NAME = "geis_va";
inline constexpr const char* const GEIS_VA_TABLE_JOB_NAME = "geis_va_table";
inline constexpr const char* const CV_JOB_NAME = "cv";
inline constexpr const char* const AC_CV_JOB_NAME = "ac_cv";
inline constexpr const char* const DPV_JOB_NAME = "dpv";
inline constexpr const char* const FAST_CYCLING_JOB_NAME = "fast_cycling";
inline constexpr const char* const NPV_JOB_NAME = "npv";
inline constexpr const char* const OCV_JOB_NAME = "ocv";
inline constexpr const char* const POGA_JOB_NAME = "poga";
inline constexpr const char* const RAMP_JOB_NAME = "ramp";
inline constexpr const char* const STEADYSTAIRS_JOB_NAME = "steady_stairs";
inline constexpr const char* const SWV_JOB_NAME = "swv";
inline constexpr const char* const WAVE_JOB_NAME = "wave";
inline constexpr const char* const WAVE_FILE_JOB_NAME = "wave_file";
inline constexpr const char* const CALIBRATE_JOB_NAME = "calibrate";

// Service jobs carry the prefix U+1F6E0 U+FE0F "/" as part of their wire name.
inline constexpr const char* const GET_CALIBRATION_DATA_JOB_NAME = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_calibration_data";
inline constexpr const char* const SET_CALIBRATION_DATA_JOB_NAME = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/set_calibration_data";
inline constexpr const char* const GET_FILTER_USAGE_MATRIX_JOB_NAME =
    "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_filter_usage_matrix";
inline constexpr const char* const GET_MESH_JSON_FILE_JOB_NAME = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_mesh_json_file";
inline constexpr const char* const SET_MESH_JSON_FILE_JOB_NAME = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/set_mesh_json_file";

inline constexpr const char* const SLEEP_JOB_NAME = "sleep";
inline constexpr const char* const BEEP_JOB_NAME = "beep";
inline constexpr const char* const GET_ADC_STATE_JOB_NAME = "get_adc_state";
inline constexpr const char* const GET_DATETIME_NAME = "get_date_time";
inline constexpr const char* const SET_DATETIME_NAME = "set_date_time";
inline constexpr const char* const GET_HARDWARE_INFO_JOB_NAME = "get_hardware_info";
inline constexpr const char* const GET_HARDWARE_PROPERTY_JOB_NAME = "get_hardware_property";
inline constexpr const char* const SET_HARDWARE_PROPERTY_JOB_NAME = "set_hardware_property";
inline constexpr const char* const GET_HARDWARE_SETTINGS_JOB_NAME = "get_hardware_settings";
inline constexpr const char* const SET_HARDWARE_SETTINGS_JOB_NAME = "set_hardware_settings";
inline constexpr const char* const GET_POTENTIOSTAT_STATE_JOB_NAME = "get_potentiostat_state";
inline constexpr const char* const INITIALIZE_RTC_JOB_NAME = "initialize_rtc";
inline constexpr const char* const MEASURE_INTEGRAL_JOB_NAME = "measure_integral";
inline constexpr const char* const REBOOT_JOB_NAME = "reboot";
inline constexpr const char* const REENUMERATE_HARDWARE_JOB_NAME = "reenumerate_hardware";
inline constexpr const char* const SET_ACTIVE_CURRENT_RANGES_JOB_NAME = "set_active_current_ranges";
inline constexpr const char* const SET_ACTIVE_GAINS_JOB_NAME = "set_active_gains";
inline constexpr const char* const SET_BIAS_JOB_NAME = "set_bias";
inline constexpr const char* const SET_CABLE_OPTIONS_JOB_NAME = "set_cable_options";
inline constexpr const char* const SET_FIRMWARE_UPDATE_JOB_NAME = "set_firmware_update";
inline constexpr const char* const SET_LED_COLOR_JOB_NAME = "set_led_color";
inline constexpr const char* const SET_VOLTAGE_RANGE_JOB_NAME = "set_voltage_range";
inline constexpr const char* const SWITCH_ON_JOB_NAME = "switch_on";
inline constexpr const char* const SWITCH_ON_QUICK_JOB_NAME = "switch_on_quick";
inline constexpr const char* const SWITCH_OFF_JOB_NAME = "switch_off";
inline constexpr const char* const SWITCH_ALL_OFF_JOB_NAME = "switch_all_off";

} // namespace JobNames

// Type names of the stop-condition kinds, named like their texts.
namespace StopConditionTypes {

inline constexpr const char* const in_range = "in_range";
inline constexpr const char* const integrating = "integrating";
inline constexpr const char* const max = "max";
inline constexpr const char* const min = "min";
inline constexpr const char* const min_max = "min_max";
inline constexpr const char* const stability_tolerance = "stability_tolerance";

} // namespace StopConditionTypes

template <const char* const* Name>
const std::string& staticNameText();

// Makes the text of every name constant the program uses as the library is
// loaded, rather than on its first use, which a fork taken by another thread
// meanwhile would leave half made in the child.
template <const char* const* Name>
inline const bool nameTextMadeAtLoad = (staticNameText<Name>(), true);

// The one owned text of a name constant, which getJobName and getType hand out
// by reference. It is never destroyed: callbacks that run late during shutdown
// may still read it.
template <const char* const* Name>
const std::string& staticNameText()
{
    // Naming the flag makes the program make it, and so the text, at load.
    static_cast<void>(&nameTextMadeAtLoad<Name>);
    static const std::string* const text = new std::string(*Name);
    return *text;
}
