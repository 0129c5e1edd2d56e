// The extension module _ostrel_link: its entry, its initialisation in several
// phases, and the module body that makes the submodules and registers every
// class group in a fixed order.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <langinfo.h>
#include <locale.h>
#include <pthread.h>

#include "conversions.hpp"
#include "failed_allocations.hpp"
#include "interpreter_version.hpp"
#include "json_common/protocol/systemtext.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/library_revision.hpp"
#include "pickling.hpp"
#include "record_views.hpp"
#include "signal_checks.hpp"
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
                // The view is read with the interpreter lock held: from now on the job updates under it too,
                // and what the transport's thread held for it is put in place now.
                self.guardLastJobInfoUpdates(&updateUnderInterpreterLock);
                self.publishHeldJobInfo();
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
            [](AbstractMeasurementJob& self, const JobOptions& options) { self.setJobOptions(options); },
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

// Signatures rendered before a class they name was registered show the class's
// bare C++ name, which no one can import. Once every class is registered, this
// pass writes each such name as the class's module-qualified Python name, in the
// signatures (also those of argument errors) and in the docstrings made of them.
class SignatureNames {
public:
    SignatureNames()
    {
        const auto add = [&](const std::type_index& type, py::handle pythonClass) {
            names.emplace_back(py::detail::clean_type_id(type.name()),
                               py::str(pythonClass.attr("__module__")).cast<std::string>() + "." +
                                   py::str(pythonClass.attr("__qualname__")).cast<std::string>());
        };
        py::detail::with_internals([&](py::detail::internals& internals) {
            for (const auto& [type, info] : internals.registered_types_cpp) {
                add(type, reinterpret_cast<PyObject*>(info->type));
            }
            for (const auto& [type, pythonEnum] : internals.native_enum_type_map) {
                add(type, pythonEnum);
            }
        });
    }

    void qualify(py::handle scope)
    {
        if (!visited.insert(scope.ptr()).second) {
            return;
        }
        // A copy: a class has a read-only view of its dictionary.
        for (const auto& [key, value] : py::dict(scope.attr("__dict__"))) {
            if (PyModule_Check(value.ptr())) {
                qualify(value);
            } else if (PyType_Check(value.ptr())) {
                if (py::str(value.attr("__module__")).cast<std::string>().starts_with("_ostrel_link")) {
                    qualify(value);
                }
            } else if (PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyProperty_Type)) == 1) {
                qualifyFunction(value.attr("fget"));
                qualifyFunction(value.attr("fset"));
            } else if (py::hasattr(value, "__func__")) {
                qualifyFunction(value.attr("__func__"));
            } else {
                qualifyFunction(value);
            }
        }
    }

private:
    void qualifyFunction(py::handle function)
    {
        const py::handle callable = py::detail::get_function(function);
        if (!callable || !PyCFunction_Check(callable.ptr()) || PyCFunction_GET_SELF(callable.ptr()) == nullptr) {
            return;
        }
        py::detail::function_record* chain =
            py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(callable.ptr()));
        if (chain == nullptr) {
            return;
        }
        for (auto* record = chain; record != nullptr; record = record->next) {
            replaceText(record->signature, qualified(record->signature));
        }
        // The docstring: every line that starts with a signature ("name(" or "1. name(").
        auto* method = reinterpret_cast<PyCFunctionObject*>(callable.ptr())->m_ml;
        if (method->ml_doc == nullptr) {
            return;
        }
        const std::string name = chain->name;
        std::string doc;
        std::string_view rest = method->ml_doc;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
            rest.remove_prefix(line.size());
            const std::size_t start = line.find_first_not_of("0123456789. ");
            doc += line.compare(start == std::string::npos ? line.size() : start, name.size() + 1, name + "(") == 0
                       ? qualified(line)
                       : line;
        }
        if (doc != method->ml_doc) {
            std::free(const_cast<char*>(method->ml_doc));
            method->ml_doc = strdup(doc.c_str());
        }
    }

    // The text with every whole bare class name replaced by the Python name.
    std::string qualified(std::string_view text) const
    {
        const auto partOfName = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
        };
        std::string result(text);
        for (const auto& [bare, python] : names) {
            for (std::size_t at = result.find(bare); at != std::string::npos; at = result.find(bare, at)) {
                const std::size_t end = at + bare.size();
                const bool whole = (at == 0 || (!partOfName(result[at - 1]) && result[at - 1] != '.')) &&
                                   (end == result.size() || !partOfName(result[end]));
                if (whole) {
                    result.replace(at, bare.size(), python);
                    at += python.size();
                } else {
                    at = end;
                }
            }
        }
        return result;
    }

    static void replaceText(char*& text, const std::string& replacement)
    {
        if (text != nullptr && replacement != text) {
            std::free(text);
            text = strdup(replacement.c_str());
        }
    }

    std::vector<std::pair<std::string, std::string>> names;
    std::set<PyObject*> visited;
};

// The codeset of the locale the environment names (LC_ALL, LC_CTYPE, LANG),
// whatever locale is set now; empty where that locale cannot be made.
std::string environmentCodeset()
{
    const locale_t environment = ::newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (environment == locale_t{}) {
        return {};
    }
    std::string codeset = ::nl_langinfo_l(CODESET, environment);
    ::freelocale(environment);
    return codeset;
}

// Paths reach the library as os.fsencode gives them: its errors name them as
// os.fsdecode reads them, in the encoding the interpreter chose at its start
// from the locale, which a later setlocale() does not change.
void takePathsAsTheInterpreter()
{
    const auto encoding = py::module_::import("sys").attr("getfilesystemencoding")().cast<std::string>();
    takePathsAsUtf8(encoding == "utf-8");
    if (encoding == "utf-8") {
        return;
    }
    // The encoding of the locale of the interpreter's start, as the system
    // names it: that of the environment's locale, which the interpreter took
    // at its start, or the current locale's, unless a script has set another
    // before this import; failing both, the interpreter's own name of it,
    // which the system may know too.
    const auto codecsLookup = py::module_::import("codecs").attr("lookup");
    for (const std::string& codeset : {environmentCodeset(), std::string(::nl_langinfo(CODESET))}) {
        try {
            if (!codeset.empty() && codecsLookup(codeset).attr("name").cast<std::string>() == encoding) {
                takePathsInEncoding(codeset);
                return;
            }
        } catch (const py::error_already_set&) {
            // A codeset Python knows no codec of.
        }
    }
    takePathsInEncoding(encoding);
}

#if PY_VERSION_HEX < 0x030C0000
// In a child forked by a callable of the library, on a thread that Python did
// not start: CPython before 3.12 leaves that thread the threading module's
// dummy thread there when something asked for it before (threading.current_thread(),
// as logging does, or a thread started there), and the child's end then fails
// (threading._shutdown asserts: a multiprocessing worker ends with exit code 1).
// The thread becomes the child's main thread, as CPython 3.12 makes it.
void makeForkingThreadTheMainThread()
{
    if (!forkedInLibraryCallable) {
        return;
    }
    const py::module_ threading = py::module_::import("threading");
    const py::object current = threading.attr("current_thread")();
    if (!py::isinstance(current, threading.attr("_DummyThread"))) {
        return;
    }
    current.attr("__class__") = threading.attr("_MainThread");
    current.attr("_name") = py::str("MainThread");
    current.attr("_daemonic") = py::bool_(false);
    current.attr("_set_tstate_lock")();
}
#endif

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
    // Each message is marked as it comes with whether a wait held the closed gate open, so that it is
    // delivered after the wait too.
    DeliveryMark::setSource(&InterpreterGate::messageMark);
    // A child of fork() goes on with the forking thread alone, as a thread of no
    // connection of the library, whatever it was running for the parent.
    pthread_atfork(nullptr, nullptr, &InterpreterGate::forgetOtherThreads);
    pthread_atfork(nullptr, nullptr, &forgetParentsCallbacks);
    forgetLeftExceptionInForkedChildren();
#if PY_VERSION_HEX < 0x030C0000
    // After the threading module's own, registered as it was imported.
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                            py::cpp_function(&makeForkingThreadTheMainThread));
#endif
    RecordViews::makeAtImport();
    takePathsAsTheInterpreter();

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
    def_initialize_rtc_job_init(py::class_<InitializeRtcJob, AbstractMeasurementJob>(control, "InitializeRtcJob"));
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

    refusePicklingWhereUndefined(top);
    SignatureNames().qualify(top);
    guardFailedAllocations(top);
}
