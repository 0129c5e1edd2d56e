// The extension module _ostrel_link: its entry, its initialisation in several
// phases, and the module body that makes the submodules and registers every
// class group in a fixed order.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "conversions.hpp"
#include "interpreter_version.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/library_revision.hpp"
#include "register.hpp"

namespace {

// The alias of AbstractMeasurementJob: registered with the Python class, so that
// both core types map to it. It overrides nothing and is never instantiated.
class PyAbstractMeasurementJob : public AbstractMeasurementJob {};

using AbstractMeasurementJobClass =
    py::class_<AbstractMeasurementJob, PyAbstractMeasurementJob, std::unique_ptr<AbstractMeasurementJob>>;

// The common state of every job: the outcome of its last run and its options.
void defineAbstractMeasurementJobMethods(AbstractMeasurementJobClass& job)
{
    job.def("was_successful", &AbstractMeasurementJob::wasSuccessful,
            "\n    Get status if the last job was successful.\n\n"
            "    The job must have been previously executed with :meth:`ostrel_link.OstrelLink.do_job`.\n\n"
            "    :returns: True if job was successful\n")
        .def("get_last_job_error_message", &AbstractMeasurementJob::getLastJobErrorMessage,
             "\n    Get the last job error message when failing.\n\n"
             "   The job must have been previously executed with :meth:`ostrel_link.OstrelLink.do_job`.\n\n"
             "    :returns: string containing the error message or empty string\n")
        .def("get_last_job_status", &AbstractMeasurementJob::getLastJobStatus,
             "\n    Get status of the last job.\n\n"
             "   The job must have been previously executed with :meth:`ostrel_link.OstrelLink.do_job`.\n\n"
             "    :returns: object with the job status\n")
        .def(
            "get_last_job_info",
            [](AbstractMeasurementJob& self) -> const JobInfo& {
                // The view is read with the interpreter lock held: from now on the job updates under it too.
                self.guardLastJobInfoUpdates(&updateUnderInterpreterLock);
                return self.getLastJobInfo();
            },
            py::return_value_policy::reference_internal,
             "\n    Get the info of the last job.\n\n"
             "   The job must have been previously executed with :meth:`ostrel_link.OstrelLink.do_job`.\n\n"
             "    :returns: object with the job info\n")
        .def("get_job_options", &AbstractMeasurementJob::getJobOptions, py::return_value_policy::reference_internal,
             "\n    Get the options with which the job is executed.\n\n"
             "    :returns: :class:`ostrel_link.JobOptions` object\n")
        .def(
            "set_job_options",
            [](AbstractMeasurementJob& self, const JobOptions& options) { self.getJobOptions() = options; },
            py::arg("job_options"),
            "\n    Set the options with which the job is executed.\n\n"
            "    The options are read when the job is started, so this has to be called before the job is handed\n"
            "    to :meth:`ostrel_link.OstrelLink.do_job` or :meth:`ostrel_link.OstrelLink.check_job_parameters`.\n\n"
            "    :param job_options: :class:`ostrel_link.JobOptions` object\n");
}

constexpr const char* builtForPython =
    PYBIND11_TOSTRING(OSTREL_PYTHON_VERSION_MAJOR) "." PYBIND11_TOSTRING(OSTREL_PYTHON_VERSION_MINOR);

std::int32_t add(std::int32_t a, std::int32_t b)
{
    // Wraps around in two's complement, computed unsigned to stay defined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

double factorial(double x)
{
    // From 171 on the product is infinite; answering at once also spares the
    // loop below, which never ends for 2^53 and above or for infinity.
    if (x >= 171.0) {
        return std::numeric_limits<double>::infinity();
    }
    double result = 1.0;
    for (int round = 0; round < 100'000; ++round) {
        result = 1.0;
        for (double factor = 2.0; factor <= x; factor += 1.0) {
            result *= factor;
        }
    }
    return result;
}

} // namespace

static int pybind11_exec__ostrel_link(PyObject* module);

PYBIND11_PLUGIN_IMPL(_ostrel_link)
{
    if (const auto mismatch = interpreterVersionMismatch(builtForPython, Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
#if !defined(Py_mod_multiple_interpreters)
    // Interpreters before 3.12 have no slot to refuse sub-interpreters with, and
    // there the binding library keeps its state once per process: preparing it in
    // a sub-interpreter would take it from the main interpreter. So refuse before.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _ostrel_link does not support loading in subinterpreters");
        return nullptr;
    }
#endif
    pybind11::detail::get_num_interpreters_seen() += 1;
    PYBIND11_ENSURE_INTERNALS_READY
    static pybind11::detail::slots_array slots =
        pybind11::detail::init_slots(&pybind11_exec__ostrel_link, py::multiple_interpreters::not_supported());
    static PyModuleDef definition{
        /* m_base */ PyModuleDef_HEAD_INIT,
        /* m_name */ "_ostrel_link",
        /* m_doc */ nullptr,
        /* m_size */ 0,
        /* m_methods */ nullptr,
        /* m_slots */ slots.data(),
        /* m_traverse */ nullptr,
        /* m_clear */ nullptr,
        /* m_free */ nullptr};
    return PyModuleDef_Init(&definition);
}

// Runs the body once per interpreter: a module found in the module cache has
// been completed before, and importing it again registers nothing twice.
PYBIND11_MODULE_EXEC(_ostrel_link, top)
{
    py::options docstrings;
    docstrings.enable_user_defined_docstrings();
    docstrings.enable_function_signatures();
    docstrings.enable_enum_members_docstring();

    // Registered first, so that it runs after every exit function a script
    // registers later, which may still use the library.
    py::module_::import("atexit").attr("register")(py::cpp_function(&InterpreterGate::close));

    top.doc() = py::str("ostrel_link library enabling programmatic control of Ostrel VQ3 potentiostats");
    top.attr("__version__") = py::str(std::string(libraryRevision()));

    top.def("add", &add, "Test function for the binding between the native library and Python.");
    top.def("factorial", &factorial, "Test function for the binding between the native library and Python.");

    py::module_ xml = top.def_submodule("xml", "Submodule with xml utilities.");
    init_xml_wrap(xml);
    init_xml_exporter_wrap(xml);
    init_xml_importer_wrap(xml);

    init_link_job_wrap(top);
    init_enums(top);
    init_error_object_wrap(top);
    init_dataset_wrap(top);
    init_dc_dataset_wrap(top);
    init_eis_dataset_wrap(top);
    init_mev_importer_wrap(top);
    init_hardware_info_wrap(top);
    init_switch_on_info_wrap(top);
    init_job_options_wrap(top);
    init_job_info_wrap(top);
    init_hardware_settings_wrap(top);
    init_settings_wrap(top);
    AbstractMeasurementJobClass abstractMeasurementJob(
        top, "AbstractMeasurementJob",
        "\n    Abstract base class from which all jobs are derived.\n\n"
        "    Each job is an instantiation of a template derived from this class.\n");
    defineAbstractMeasurementJobMethods(abstractMeasurementJob);
    init_user_hardware_settings_wrap(top);
    init_auto_discovery_wrap(top);

    py::module_ control = top.def_submodule("control", "Submodule with control jobs.");
    init_get_hardware_info_job_wrap(control);
    init_get_potentiostat_state_job_wrap(control);
    init_get_adc_state_job_wrap(control);
    init_get_hardware_settings_job_wrap(control);
    def_reenumerate_hardware_job_init(
        py::class_<ReenumerateHardwareJob, AbstractMeasurementJob>(control, "ReenumerateHardwareJob"));
    init_set_firmware_update_job_wrap(control);
    init_set_hardware_settings_job_wrap(control);
    init_set_led_color_job_wrap(control);
    init_switch_on_off_job_wrap(control);
    init_set_active_current_ranges_job_wrap(control);
    init_set_voltage_range_job_wrap(control);
    init_set_active_gains_job_wrap(control);
    init_set_bias_job_wrap(control);
    init_set_cable_options_job_wrap(control);
    init_measure_integral_job_wrap(control);
    init_beep_sleep_job_wrap(control);
    init_set_hardware_property_job_wrap(control);
    init_get_hardware_property_job_wrap(control);
    init_set_date_time_job_wrap(control);
    init_get_date_time_job_wrap(control);

    py::module_ meas = top.def_submodule("meas", "Submodule with measurement jobs.");
    init_eis_job_wrap(meas);
    init_eis_multisine_job_wrap(meas);
    init_geis_va_job_wrap(meas);
    init_cv_job_wrap(meas);
    init_fast_cycling_job_wrap(meas);
    init_ocv_job_wrap(meas);
    init_poga_job_wrap(meas);
    init_ramp_job_wrap(meas);
    init_steady_stairs_job_wrap(meas);
    init_dpv_job_wrap(meas);
    init_npv_job_wrap(meas);
    init_swv_job_wrap(meas);
    init_wave_job_wrap(meas);

    py::module_ stop = meas.def_submodule("stop", "Submodule with measurement jobs.");
    init_stop_condition_wrap(stop);

    py::module_ calibration = top.def_submodule("calibration", "Submodule with calibration jobs.");
    init_calibrate_job_wrap(calibration);
    init_set_calibration_data_job_wrap(calibration);
    init_get_calibration_data_job_wrap(calibration);
    init_get_mesh_json_file_job_wrap(calibration);
    init_set_mesh_json_file_job_wrap(calibration);
    init_get_filter_usage_matrix_job_wrap(calibration);
}
