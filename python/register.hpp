#pragma once

// The register functions of the class groups, one source each, named after the
// group. The module body calls them in this order: the classes that signatures
// name come before the classes whose signatures name them.

#include <pybind11/detail/common.h>

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
class handle;
class module_;
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

// Submodule xml.
void init_xml_wrap(pybind11::module_& xml);
void init_xml_exporter_wrap(pybind11::module_& xml);
void init_xml_importer_wrap(pybind11::module_& xml);

// Top module.
void init_link_job_wrap(pybind11::module_& top);
// The class groups that init_link_job_wrap declares, in its order.
void init_event_handler_wrap(pybind11::module_& top);
void init_connection_records_wrap(pybind11::module_& top);
void init_enums(pybind11::module_& top);
void init_error_object_wrap(pybind11::module_& top);
void init_dataset_wrap(pybind11::module_& top);
void init_dc_dataset_wrap(pybind11::module_& top);
void init_eis_dataset_wrap(pybind11::module_& top);
void init_mev_importer_wrap(pybind11::module_& top);
void init_hardware_info_wrap(pybind11::module_& top);
void init_switch_on_info_wrap(pybind11::module_& top);
void init_job_options_wrap(pybind11::module_& top);
void init_job_info_wrap(pybind11::module_& top);
void init_hardware_settings_wrap(pybind11::module_& top);
void init_settings_wrap(pybind11::module_& top);
void init_user_hardware_settings_wrap(pybind11::module_& top);
void init_auto_discovery_wrap(pybind11::module_& top);

// Submodule control.
void init_get_hardware_info_job_wrap(pybind11::module_& control);
void init_get_potentiostat_state_job_wrap(pybind11::module_& control);
void init_get_adc_state_job_wrap(pybind11::module_& control);
void init_get_hardware_settings_job_wrap(pybind11::module_& control);
// Registers __init__ on the class that the module body declares.
void def_reenumerate_hardware_job_init(pybind11::handle jobClass);
void init_set_firmware_update_job_wrap(pybind11::module_& control);
void init_set_hardware_settings_job_wrap(pybind11::module_& control);
void init_set_led_color_job_wrap(pybind11::module_& control);
void init_switch_on_off_job_wrap(pybind11::module_& control);
void init_set_active_current_ranges_job_wrap(pybind11::module_& control);
void init_set_voltage_range_job_wrap(pybind11::module_& control);
void init_set_active_gains_job_wrap(pybind11::module_& control);
void init_set_bias_job_wrap(pybind11::module_& control);
void init_set_cable_options_job_wrap(pybind11::module_& control);
void init_measure_integral_job_wrap(pybind11::module_& control);
void init_beep_sleep_job_wrap(pybind11::module_& control);
// Registers __init__ on the class that the module body declares.
void def_initialize_rtc_job_init(pybind11::handle jobClass);
void init_set_hardware_property_job_wrap(pybind11::module_& control);
void init_get_hardware_property_job_wrap(pybind11::module_& control);
void init_set_date_time_job_wrap(pybind11::module_& control);
void init_get_date_time_job_wrap(pybind11::module_& control);

// Submodule meas.
void init_eis_job_wrap(pybind11::module_& meas);
void init_eis_multisine_job_wrap(pybind11::module_& meas);
void init_geis_va_job_wrap(pybind11::module_& meas);
void init_cv_job_wrap(pybind11::module_& meas);
void init_fast_cycling_job_wrap(pybind11::module_& meas);
void init_ocv_job_wrap(pybind11::module_& meas);
void init_poga_job_wrap(pybind11::module_& meas);
void init_ramp_job_wrap(pybind11::module_& meas);
void init_steady_stairs_job_wrap(pybind11::module_& meas);
void init_dpv_job_wrap(pybind11::module_& meas);
void init_npv_job_wrap(pybind11::module_& meas);
void init_swv_job_wrap(pybind11::module_& meas);
void init_wave_job_wrap(pybind11::module_& meas);

// Submodule meas.stop.
void init_stop_condition_wrap(pybind11::module_& stop);

// Submodule calibration.
void init_calibrate_job_wrap(pybind11::module_& calibration);
void init_set_calibration_data_job_wrap(pybind11::module_& calibration);
void init_get_calibration_data_job_wrap(pybind11::module_& calibration);
void init_get_mesh_json_file_job_wrap(pybind11::module_& calibration);
void init_set_mesh_json_file_job_wrap(pybind11::module_& calibration);
void init_get_filter_usage_matrix_job_wrap(pybind11::module_& calibration);
