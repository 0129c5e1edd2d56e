// The connection's classes: OstrelLinkException, its event handlers, the records
// it returns and takes, OstrelLink and OstrelLinkExc.

#include "link_connection.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/system_error.hpp>

#include "garbage_collection.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "register.hpp"

namespace {

using StatusCallback = py::typing::Callable<void(OstrelLinkConnectionStatusEnum)>;

// The Python OstrelLinkException class, stored by defineOstrelLinkException at import and read by
// translateOstrelLinkException at every raise; gil_safe_call_once_and_store guards that single
// store with the interpreter lock.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::exception<OstrelLinkException>> exceptionClass;

// A library OstrelLinkException becomes the Python class made from its text, with
// a copy of its error as the attribute error.
void translateOstrelLinkException(std::exception_ptr thrown)
{
    // pybind11 hands each registered translator the pending exception. Rethrowing it is how its
    // type is tested, and an exception of any other type leaves this function uncaught, which
    // tells pybind11 to try the next translator.
    try {
        // A null exception_ptr must not be rethrown, so it is skipped and nothing is translated.
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    } catch (const OstrelLinkException& exception) {
        // A borrowed pointer: the stored py::exception holds the class's reference.
        PyObject* type = exceptionClass.get_stored().ptr();
        // Calls the class with the message as its one argument. reinterpret_steal takes over the
        // new reference that PyObject_CallFunction returns, which is null when the call raised.
        const py::object instance =
            py::reinterpret_steal<py::object>(PyObject_CallFunction(type, "s", exception.what()));
        // When the instance cannot be built, that Python error is dropped and the exception is
        // raised from the message alone. The caller still gets an OstrelLinkException, only
        // without its error attribute.
        if (!instance) {
            PyErr_Clear();
            PyErr_SetString(type, exception.what());
            return;
        }
        // Converting the ErrorObject may raise. That Python error is put back as the pending one
        // and raised instead, so no instance without error reaches the caller.
        try {
            instance.attr("error") = py::cast(exception.getErrorObject());
        } catch (py::error_already_set& failure) {
            failure.restore();
            return;
        }
        // The instance itself is raised, so an except clause gets the object that carries error.
        PyErr_SetObject(type, instance.ptr());
    }
}

// The JSON library's conversion error raises RuntimeError with what its code
// says, without the place in the JSON library's sources that its own text names.
void translateConversionError(std::exception_ptr thrown)
{
    // The same rethrow test as translateOstrelLinkException, catching boost::system::system_error
    // only and letting every other type pass on to the next translator.
    try {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    } catch (const boost::system::system_error& error) {
        // PyErr_SetString makes its own str from the text, so the temporary string from
        // describeConversionFailure only has to live until the call returns.
        PyErr_SetString(PyExc_RuntimeError, describeConversionFailure(error).c_str());
    }
}

// Creates the exception class on the module and registers the two translators. pybind11 tries
// translators in reverse order of registration, so the OstrelLinkException translator is asked
// first and the conversion one next.
void defineOstrelLinkException(py::module_& top)
{
    // The lambda runs only the first time; a later call keeps the class already stored and makes
    // no second one.
    exceptionClass.call_once_and_store_result(
        [&] { return py::exception<OstrelLinkException>(top, "OstrelLinkException", PyExc_Exception); });
    exceptionClass.get_stored().attr("__doc__") = "Base class for all OstrelLink exceptions.";
    py::register_exception_translator(&translateConversionError);
    py::register_exception_translator(&translateOstrelLinkException);
}

// The request is copied while the interpreter lock is held, under which every
// setter of the job writes, so that a setter of another thread changes the
// next start, never this one.
ErrorObject runJob(OstrelLink& link, AbstractMeasurementJob& job)
{
    // takeRequest runs while the interpreter lock is still held, before waitingCall releases it.
    // The lambda captures this local copy by reference, and the copy lives until waitingCall has
    // returned.
    const JobRequest request = job.takeRequest();
    // waitingCall releases the lock and notes this connection as waiting on this thread. On the
    // main thread it runs Python's signal handlers while doJob waits, so Ctrl-C ends the wait with
    // the handler's exception.
    return waitingCall(link, [&] { return link.doJob(job, request); });
}

// The check sends a copy of the request taken as runJob takes it.
ErrorObject checkJob(OstrelLink& link, AbstractMeasurementJob& job)
{
    // The request is copied as in runJob, with the lock held, so the check sends the request as it
    // was when check_job_parameters was called.
    const JobRequest request = job.takeRequest();
    return waitingCall(link, [&] { return link.checkJobParameters(job, request); });
}

// Both constructors build their connection here. The PythonConnection<Link> carries
// ConnectionPythonObjects beside the core object, which is what pythonObjectsOf's dynamic_cast
// finds, and the holder's ConnectionDeleter ends it.
template <class Link>
ConnectionHolder<Link> makeLink(std::string_view hostname, std::string_view port, std::uint32_t flags,
                                std::string_view httpUser, std::string_view httpPassword)
{
    // The raw new goes straight into the holder, so the object never exists without its
    // ConnectionDeleter.
    return ConnectionHolder<Link>(new PythonConnection<Link>(hostname, port, flags, httpUser, httpPassword));
}

// The opening of both constructors' docstrings; each appends its own text after it.
constexpr const char* linkSummary =
    "\n    Class which manages the connection to the VQ3\n\n"
    "    This class provides methods for communicating with an VQ3 device and executing jobs.\n";
// The class docstring of both connection classes: what threads may do with one object.
constexpr const char* threadsNote =
    "Class which manages the connection to the VQ3\n\n"
    "Threads: one object may be used from any number of threads at once. While one thread waits for\n"
    "the device (a job, its result, a query, settings, resources), the calls of every other thread\n"
    "proceed and return as soon as the device answers them; waiting calls run side by side on the one\n"
    "connection. Whole-result downloads are the exception: the device sends the data without a request\n"
    "id, so the downloads of :meth:`get_job_result_data` on one connection run one after another, and a\n"
    "second thread's call waits for the download before it (:meth:`cancel_pending_operations` also ends\n"
    "the calls waiting for their turn). Only :meth:`connect` and :meth:`disconnect` exclude other calls:\n"
    "they run one at a time, and a call made while one of them runs answers as without a connection, with the\n"
    "error CONNECTION_NOT_ESTABLISHED (:meth:`do_job` also marks the job NOT_CONNECTED; :meth:`send_stop`\n"
    "sends nothing, and :meth:`update_settings` marks every entry not updated for that reason).\n"
    ":meth:`disconnect` first ends the calls still waiting,\n"
    "which answer STOPPED_MANUALLY, stopped by the caller as by :meth:`cancel_pending_operations`.\n"
    "Settings, flags, the request timeout, handlers and the status\n"
    "callback may be read and changed from any thread meanwhile; a new request timeout and handler\n"
    "changes act on the live connection at once. :meth:`disconnect` clears the status callback before it\n"
    "closes the connection, so that the callback does not hear that end and stays cleared for the next\n"
    "connection; event handlers stay registered.\n\n"
    "Event handlers and the connection status callback run on the connection's own thread, one at a\n"
    "time, while the connection reads and writes on. There, every call is answered as on any thread\n"
    "(the events behind the callback wait meanwhile), but these calls of the same connection:\n"
    ":meth:`do_job`, and :meth:`wait_for_job_to_finish` while the job's end has not come, end at once\n"
    "with INVALID_PARAMETER while the connection is up, since that end would come behind the callback (a\n"
    "wait for a job whose end has come, as in the JOB_DONE handler of its run, returns it), and\n"
    ":meth:`connect`, :meth:`disconnect`,\n"
    ":meth:`set_event_handler`, :meth:`clear_event_handler` and :meth:`set_connection_status_callback`\n"
    "raise RuntimeError, since they would wait for that very thread.\n";
// What both connection classes' get_job_result_data say of the result and its download.
constexpr const char* resultDownloadDoc =
    "    Whether the result was discarded is read from the options the job's last run was started\n"
    "    with, not from the options set since for its next run.\n"
    "    The downloads of one connection run one after another (the device sends the data without a\n"
    "    request id): a second thread's call waits for the download before it, up to that download's\n"
    "    timeout of 120 s. That timeout counts the device's silence, whatever the request timeout: the\n"
    "    reply and the data may come as late as they come, and the download ends only once none of its\n"
    "    data has come for 120 s, counted from when its request reached the device. A call that ended\n"
    "    before its data came (cancelled, interrupted) holds up the next one until that data or its\n"
    "    failure comes, at most three request timeouts more and no longer than its own timeout of\n"
    "    silence allows, so that the next one does not take that data for its own.\n\n";
// The stop is sent without waiting for an answer; what comes back is whether it left.
constexpr const char* sendStopDoc =
    "\n    Stop the device\n\n"
    "    The stop is sent without waiting for an answer from the device.\n\n"
    "    :param queue_stop_mode: enum how to stop the job\n"
    "    :returns: :class:`ostrel_link.ErrorObject`: falsy when the stop was handed to the connection,\n"
    "        else why it was not: CONNECTION_NOT_ESTABLISHED without a connection, CONNECTION_BROKEN\n"
    "        once the connection is lost\n";
// Shared by both constructors' docstrings, placed between the port and the http_user lines.
constexpr const char* flagsParameter =
    "    :param flags: optional flags of type :class:`ostrel_link.OstrelLinkConnectionFlags` for the connection can "
    "be combined with bitwise OR operation\n";

// Adds the constructor, disconnect, cancel_pending_operations and two static library queries.
// disconnect goes through disconnectConnection, which first clears the status callback as a
// registration and then closes. cancel_pending_operations runs under released alone, without
// waitingCall, since it does not wait for the workstation and ends the waits of other threads.
void defineConnection(LinkClass& link)
{
    // The docstring is a temporary std::string that lives until the end of the full expression,
    // the whole .def chain, so its c_str stays valid while this def reads it. The defaults are
    // port "1994", no flags, and an empty HTTP user and password.
    link.def(py::init(&makeLink<OstrelLink>), py::arg("hostname"), py::arg("port") = "1994", py::arg("flags") = 0,
             py::arg("http_user") = "", py::arg("http_password") = "",
             (std::string(linkSummary) +
              "\n"
              "    :param hostname: IP address of the VQ3\n"
              "    :param port: port of the VQ3\n" +
              flagsParameter +
              "    :param http_user: user name from the settings\n"
              "    :param http_password: password from the settings\n")
                 .c_str())
        .def(
            "disconnect",
            [](OstrelLink& self) { disconnectConnection(self); },
            "\n    Disconnect from the device\n\n"
            "    Jobs can no longer be executed after disconnect has been called.\n"
            "    However, data that is available in the job objects after the job has been executed remains valid "
            "and can still be used.\n\n"
            "    The connection status callback is cleared first, then the connection closes: the callback does not\n"
            "    hear this disconnect (no DISCONNECTED), and it stays cleared, so that it hears nothing of a later\n"
            "    :meth:`connect` until :meth:`set_connection_status_callback` sets it again. Event handlers stay\n"
            "    registered.\n")
        .def(
            "cancel_pending_operations",
            [](OstrelLink& self) { released([&] { self.cancelPendingOperations(); }); },
            "\n    Thread-safe cancellation of all pending client-side operations.\n\n"
            "    Immediately interrupts blocking calls on this object such as :meth:`do_job`,\n"
            "    :meth:`get_job_result_data`, :meth:`wait_for_job_to_finish` and :meth:`id`, which then\n"
            "    return with STOPPED_MANUALLY. It may be called from any thread while other threads are blocked\n"
            "    on operations of this object, and it also ends a :meth:`connect` in progress.\n"
            "    The connection stays established and jobs already running on the device continue.\n"
            "    Call :meth:`disconnect` to close the connection.\n")
        .def_static("get_library_revision", &OstrelLink::getLibraryRevision,
                    "\n    Get the version of the native OstrelLink library.\n\n"
                    "    The returned string is identical to :data:`ostrel_link.__version__`.\n\n"
                    "    :returns: version string\n")
        .def_static("get_supported_protocol_version", &OstrelLink::getSupportedProtocolVersion,
                    "\n    Get the protocol version supported by the native OstrelLink library.\n\n"
                    "    :returns: protocol version\n");
}

// Job runs and their results. do_job and wait_for_job_to_finish return the core's ErrorObject as
// it is, get_job_result_data returns a union through expectedToUnion, and send_stop returns the
// ErrorObject saying whether the stop left.
void defineJobRuns(LinkClass& link)
{
    link.def(
            "do_job",
            [](OstrelLink& self, AbstractMeasurementJob& job) {
                return runJob(self, job);
            },
            py::arg("job"),
            "\n    Perform a job\n\n"
            "    A job runs once at a time: while it runs, on this connection or another, another\n"
            "    :meth:`do_job` of it is refused at once with INVALID_PARAMETER and the run goes on.\n\n"
            "    :param job: job to execute\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy if the job was successful)\n")
        .def(
            "wait_for_job_to_finish",
            [](OstrelLink& self, AbstractMeasurementJob& job) {
                // Takes no request copy, unlike do_job; the wait goes through waitingCall as
                // runJob's does.
                return waitingCall(self, [&] { return self.waitForJobToFinish(job); });
            },
            py::arg("job"),
            "\n    Wait for a job to finish\n\n"
            "    :param job: job to wait for\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy if the job was successful)\n")
        .def(
            "get_job_result_data",
            [](OstrelLink& self, AbstractMeasurementJob& job) {
                // expectedToUnion makes one Python result of the core's expected: the DataSet on
                // success, the ErrorObject on failure. OstrelLinkExc's version calls value() on
                // the same result instead.
                return expectedToUnion(waitingCall(self, [&] { return self.getJobResultData(job); }));
            },
            py::arg("job"),
            (std::string("\n    Get the result data from a job\n\n"
                         "    This must be used for jobs that return measurement data and online data that have a "
                         "longer duration.\n"
                         "    For example :class:`ostrel_link.meas.EisGenerateJob` or "
                         ":class:`ostrel_link.meas.CvJob`.\n") +
             resultDownloadDoc +
             "    :param job: job whose result data is requested\n"
             "    :returns: :class:`ostrel_link.DataSet` on success, :class:`ostrel_link.ErrorObject` on failure\n")
                .c_str())
        .def(
            "send_stop",
            [](OstrelLink& self, QueueStopModeEnum queueStopMode) {
                // Uses released, not waitingCall: sendStop does not wait for an answer, so the
                // call is not noted as waiting on this thread and runs no signal handlers.
                return released([&] { return self.sendStop(queueStopMode); });
            },
            py::arg("queue_stop_mode"), sendStopDoc);
}

// Status queries and the request timeout, all through released, since none of them waits for the
// workstation.
void defineStatusAndTimeout(LinkClass& link)
{
    link.def(
            "get_connection_status",
            [](OstrelLink& self) { return released([&] { return self.getConnectionStatus(); }); },
            "\n    Get the connection state\n\n"
            "    :returns: enum with the connection state\n")
        .def(
            "is_connected", [](OstrelLink& self) { return released([&] { return self.isConnected(); }); },
            "\n    Check if it is connected to VQ3\n\n"
            "    :returns: True if it is connected\n")
        .def(
            "set_request_timeout",
            [](OstrelLink& self, std::chrono::milliseconds timeout) {
                // A negative one would fail every request at once.
                if (timeout.count() < 0) {
                    // Checked with the lock held, before the core sees the value. pybind11
                    // converts seconds to milliseconds: 1.5 arrives as 1500 and
                    // timedelta(seconds=2) as 2000, while 0 passes through as no limit.
                    throw py::value_error("a request time-out must not be negative");
                }
                released([&] { self.setRequestTimeout(timeout.count()); });
            },
            py::arg("timeout"),
            "\n    Set the request timeout\n\n"
            "    :param timeout: timeout value in seconds (an int or a float) or a :class:`datetime.timedelta`; "
            "0 sets no limit\n");
}

// The job queries, each through waitingCall and expectedToUnion. They give a list of JobInfo or
// one JobInfo on success, and the ErrorObject on failure.
void defineJobQueries(LinkClass& link)
{
    link.def(
            "get_job_info_list",
            [](OstrelLink& self, bool excludeFinishedJobs) {
                // exclude_finished_jobs defaults to False, so a call without it lists finished
                // jobs too.
                return expectedToUnion(waitingCall(self, [&] { return self.getJobInfoList(excludeFinishedJobs); }));
            },
            py::arg("exclude_finished_jobs") = false,
            "\n    Get job info list\n\n"
            "    :param exclude_finished_jobs: If True, finished jobs are excluded\n"
            "    :returns: list of :class:`ostrel_link.JobInfo` on success, :class:`ostrel_link.ErrorObject` on "
            "failure\n\n"
            "    .. collapse:: WebSocket JSON Example\n\n"
            "       .. code-block:: json\n\n"
            "          {\n"
            "            \"do\": \"/job/list\",\n"
            "            \"exclude_finished\": false,\n"
            "            \"request_id\": \"joblist-uuid-example\"\n"
            "          }\n")
        .def(
            "get_job_info",
            [](OstrelLink& self, AbstractMeasurementJob& job) {
                return expectedToUnion(waitingCall(self, [&] { return self.getJobInfo(job); }));
            },
            py::arg("job"),
            "\n    Get job info for a specific job\n\n"
            "    :param job: job whose information is requested\n"
            "    :returns: :class:`ostrel_link.JobInfo` on success, :class:`ostrel_link.ErrorObject` on failure\n\n"
            "    .. collapse:: WebSocket JSON Example\n\n"
            "       .. code-block:: json\n\n"
            "          {\n"
            "            \"do\": \"/job/info\",\n"
            "            \"request_id\": \"jobinfo-uuid-example\"\n"
            "          }\n");
}

// Registrations, connect, id and check_job_parameters. The three registrations go through helpers
// that change the core object and record the Python objects held for the collector, one
// registration at a time. connect goes through replacingCall, which refuses inside a library
// callable or inside a signal handler running in a call of the same connection.
void defineCallbacksAndConnect(LinkClass& link)
{
    link.def(
            "set_connection_status_callback",
            [](OstrelLink& self, std::optional<StatusCallback> callback) {
                // The typed Callable only gives the Python signature and is wrapped here in the
                // PythonCallableWrapper that setStatusCallback records. None leaves the optional
                // empty, which hands the core an empty callback and drops the recorded one.
                std::optional<PythonCallableWrapper> wrapped;
                if (callback) {
                    wrapped.emplace(std::move(*callback));
                }
                setStatusCallback(self, std::move(wrapped));
            },
            py::arg("callback"),
            "\n    Set callback that will be called on connection status change.\n\n"
            "    Pass None to clear the callback.\n\n"
            "    It hears CONNECTED when a connection opens and DISCONNECTED when it is lost, but not the end\n"
            "    :meth:`disconnect` makes: :meth:`disconnect` clears it before it closes the connection, and it\n"
            "    stays cleared. Set it again after reconnecting.\n\n"
            "    :param callback: callable(:class:`ostrel_link.OstrelLinkConnectionStatusEnum`) or None\n")
        .def(
            "set_event_handler",
            [](OstrelLink& self, const PythonEventHandler* handler) { setEventHandler(self, handler); },
            py::arg("event_handler"),
            "\n    Register an event handler.\n\n"
            "    :param event_handler: :class:`OstrelLinkEventHandler` created via a factory method\n")
        .def(
            "clear_event_handler",
            [](OstrelLink& self, const PythonEventHandler* handler) { clearEventHandler(self, handler); },
            py::arg("event_handler"),
            "\n    Remove a previously registered event handler.\n\n"
            "    :param event_handler: :class:`OstrelLinkEventHandler` previously passed to "
            ":meth:`set_event_handler`\n")
        .def(
            "connect", [](OstrelLink& self) { return replacingCall(self, "connect", [&] { return self.connect(); }); },
            "\n    Connect to a running VQ3\n\n"
            "    The connection status callback set at the time hears its status; one that :meth:`disconnect`\n"
            "    cleared is not set again by connecting.\n\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n")
        .def(
            "id",
            [](OstrelLink& self, std::chrono::milliseconds timeout) {
                // The timeout arrives in milliseconds: the default 0 sets none, and 2.5 becomes
                // 2500.
                return expectedToUnion(waitingCall(self, [&] { return self.id(timeout.count()); }));
            },
            py::arg("timeout") = std::chrono::milliseconds(0),
            "\n    Query device identification without a persistent connection\n\n"
            "    :meth:`cancel_pending_operations` and :meth:`disconnect` end a query in progress with\n"
            "    STOPPED_MANUALLY, as they end the calls of the connection. A query\n"
            "    that the timeout ends says so in its error's text (\"timed out after ... ms\").\n\n"
            "    :param timeout: timeout for the request in seconds (an int or a float) or a "
            ":class:`datetime.timedelta`; 0, the default, sets none\n"
            "    :returns: :class:`ostrel_link.WorkstationInfo` on success, :class:`ostrel_link.ErrorObject` on "
            "failure\n")
        .def(
            "check_job_parameters",
            [](OstrelLink& self, AbstractMeasurementJob& job) { return checkJob(self, job); },
            py::arg("job"),
            "\n    Check job parameters before execution\n\n"
            "    :param job: job whose parameters are checked\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy if parameters are valid)\n");
}

// Destination, authentication, flags and TLS, each through released: they change the core object's
// settings without waiting for the workstation.
void defineConfiguration(LinkClass& link)
{
    link.def(
            "set_destination_host",
            [](OstrelLink& self, std::string_view hostname, std::string_view port) {
                // The views point into the call's argument strings, which the call keeps alive and
                // which Python cannot change, so the core reads them with the lock released.
                released([&] { self.setDestinationHost(hostname, port); });
            },
            py::arg("hostname"), py::arg("port"),
            "\n    Set the destination host and port.\n\n"
            "    :param hostname: IP address or hostname of the VQ3\n"
            "    :param port: port of the VQ3\n")
        .def(
            "set_http_authentication_info",
            [](OstrelLink& self, std::string_view httpUser, std::string_view httpPassword) {
                // Read with the lock released, as in set_destination_host.
                released([&] { self.setHttpAuthenticationInfo(httpUser, httpPassword); });
            },
            py::arg("http_user"), py::arg("http_password"),
            "\n    Set HTTP authentication information.\n\n"
            "    :param http_user: user name\n"
            "    :param http_password: password\n")
        .def(
            "set_flag",
            [](OstrelLink& self, std::uint32_t flag) { released([&] { self.setFlag(flag); }); },
            py::arg("flag"),
            "\n    Set a connection flag.\n\n"
            "    :param flag: flag to set (e.g. from :class:`ostrel_link.OstrelLinkConnectionFlags`)\n")
        .def(
            "clear_flag",
            [](OstrelLink& self, std::uint32_t flag) { released([&] { self.clearFlag(flag); }); },
            py::arg("flag"),
            "\n    Clear a connection flag.\n\n"
            "    :param flag: flag to clear\n")
        .def(
            "test_flag",
            [](OstrelLink& self, std::uint32_t flag) {
                return released([&] { return self.testFlag(flag); });
            },
            py::arg("flag"),
            "\n    Test if a connection flag is set.\n\n"
            "    :param flag: flag to test\n"
            "    :returns: True if the flag is set\n")
        .def(
            "ssl_set_tls_configuration",
            // A copy taken with the interpreter lock held, which the script cannot change meanwhile.
            [](OstrelLink& self, TlsConfiguration configuration) {
                released([&] { self.sslSetTlsConfiguration(configuration); });
            },
            py::arg("tls_configuration"),
            "\n    Set the TLS configuration used when connecting with the USE_SSL flag.\n\n"
            "    The configuration holds the trusted CA files, CA certificates supplied in memory, pinned\n"
            "    certificate fingerprints and an optional custom host name for the certificate validation.\n"
            "    Call before :meth:`connect`.\n\n"
            "    :param tls_configuration: :class:`ostrel_link.TlsConfiguration` object\n")
        .def(
            "ssl_get_last_verification_result",
            [](OstrelLink& self) {
                return released([&] { return self.sslGetLastVerificationResult(); });
            },
            "\n    Get the result of the last TLS verification.\n\n"
            "    :returns: :class:`ostrel_link.TlsVerificationResult` object\n");
}

// Builds the OstrelLink class. The define functions only add methods, so their order decides only
// where each group sits among the others.
void defineOstrelLink(py::module_& top)
{
    // cyclicGarbageCollection lets the collector traverse and clear what ConnectionPythonObjects
    // holds, so a connection kept alive only by its own callables can be collected. threadsNote is
    // the class docstring.
    LinkClass link(top, "OstrelLink", threadsNote, cyclicGarbageCollection<OstrelLink>());
    defineConnection(link);
    defineJobRuns(link);
    defineSettingsMethods(link);
    defineStatusAndTimeout(link);
    defineJobQueries(link);
    defineDeviceInformationMethods(link);
    defineCallbacksAndConnect(link);
    defineResourceMethods(link);
    defineConfiguration(link);
}

// OstrelLinkExc names OstrelLink as its base here, so it inherits every method defined there. The
// defs below replace those it gives a raising form, and the inherited lambdas run on the
// OstrelLinkExc object through its OstrelLink base.
void defineOstrelLinkExc(py::module_& top)
{
    LinkExcClass link(top, "OstrelLinkExc", threadsNote, cyclicGarbageCollection<OstrelLinkExc>());
    // Uses the same makeLink and defaults as OstrelLink's constructor, built as a
    // PythonConnection<OstrelLinkExc> in a ConnectionHolder<OstrelLinkExc>.
    link.def(py::init(&makeLink<OstrelLinkExc>), py::arg("hostname"), py::arg("port") = "1994",
             py::arg("flags") = 0, py::arg("http_user") = "", py::arg("http_password") = "",
             (std::string(linkSummary) +
              "    Variant of OstrelLink which raises :class:`ostrel_link.OstrelLinkException` on errors.\n"
              "    Every method that returns an :class:`ostrel_link.ErrorObject` or a value in :class:`OstrelLink`\n"
              "    raises when its operation fails, with these exceptions:\n\n"
              "    - :meth:`do_job` and :meth:`wait_for_job_to_finish` return the codes that\n"
              "      :meth:`suppress_do_job_exception` names (by default STOP_CONDITION_TRIGGERED and\n"
              "      STOPPED_MANUALLY) instead of raising them.\n"
              "    - :meth:`update_settings` never raises: the outcome of every entry, also of an update that\n"
              "      failed as a whole, is in the set (``successfully_updated``, ``get_update_failure_reason``).\n"
              "    - :meth:`id` returns its :class:`ostrel_link.ErrorObject`, as in :class:`OstrelLink`.\n"
              "    - :meth:`disconnect`, :meth:`cancel_pending_operations`, :meth:`get_connection_status` and\n"
              "      :meth:`is_connected` have no error to raise.\n"
              "\n"
              "    :param hostname: IP address of the VQ3\n"
              "    :param port: port of the VQ3\n" +
              flagsParameter +
              "    :param http_user: user name from the settings \n"
              "    :param http_password: password from the settings\n")
                 .c_str())
        .def(
            "do_job",
            [](OstrelLinkExc& self, AbstractMeasurementJob& job) {
                // Uses the same runJob as OstrelLink, so the request is copied with the lock held
                // in the same way.
                return runJob(self, job);
            },
            py::arg("job"),
            "\n    Perform a job.\n\n"
            "    A job runs once at a time: while it runs, on this connection or another, another\n"
            "    :meth:`do_job` of it is refused at once with INVALID_PARAMETER and the run goes on.\n\n"
            "    :param job: job to execute\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy if the job was successful)\n"
            "    :raises OstrelLinkException: if the job failed\n")
        .def(
            "wait_for_job_to_finish",
            [](OstrelLinkExc& self, AbstractMeasurementJob& job) {
                // Called on the OstrelLinkExc reference, whereas runJob calls doJob through an
                // OstrelLink reference.
                return waitingCall(self, [&] { return self.waitForJobToFinish(job); });
            },
            py::arg("job"),
            "\n    Wait for a job to finish\n\n"
            "    :param job: job to wait for\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy if the job was successful)\n"
            "    :raises OstrelLinkException: if the job failed\n")
        .def(
            "get_job_result_data",
            [](OstrelLinkExc& self, AbstractMeasurementJob& job) {
                // value() runs after waitingCall has returned and the interpreter lock is held
                // again, so what it throws on a failure is raised in Python through pybind11's
                // translation.
                return waitingCall(self, [&] { return self.getJobResultData(job); }).value();
            },
            py::arg("job"),
            (std::string("\n    Get the result data from a previously executed job.\n\n") + resultDownloadDoc +
             "    :param job: job whose result data is requested\n"
             "    :returns: :class:`ostrel_link.DataSet` (e.g. :class:`ostrel_link.EisDataset`/"
             ":class:`ostrel_link.DcDataset`)\n"
             "    :raises OstrelLinkException: if retrieval failed or job did not finish successfully\n")
                .c_str())
        .def(
            "get_job_info_list",
            [](OstrelLinkExc& self, bool excludeFinishedJobs) {
                // The same unwrap as get_job_result_data, for the list of JobInfo.
                return waitingCall(self, [&] { return self.getJobInfoList(excludeFinishedJobs); }).value();
            },
            py::arg("exclude_finished_jobs") = false,
            "\n    Get job info list\n\n"
            "    :param exclude_finished_jobs: If True, finished jobs are excluded\n"
            "    :returns: list of :class:`ostrel_link.JobInfo`\n"
            "    :raises OstrelLinkException: if retrieval failed\n")
        .def(
            "get_job_info",
            [](OstrelLinkExc& self, AbstractMeasurementJob& job) {
                return waitingCall(self, [&] { return self.getJobInfo(job); }).value();
            },
            py::arg("job"),
            "\n    Get job info for a specific job\n\n"
            "    :param job: job whose information is requested\n"
            "    :returns: :class:`ostrel_link.JobInfo`\n"
            "    :raises OstrelLinkException: if retrieval failed\n")
        .def(
            "check_job_parameters",
            [](OstrelLinkExc& self, AbstractMeasurementJob& job) { return checkJob(self, job); },
            py::arg("job"),
            "\n    Check job parameters before execution.\n\n"
            "    :param job: job whose parameters are checked\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy if parameters are valid)\n")
        .def(
            "send_stop",
            [](OstrelLinkExc& self, QueueStopModeEnum queueStopMode) {
                // The same released call as OstrelLink's send_stop; the docstring adds the
                // :raises: line to sendStopDoc.
                return released([&] { return self.sendStop(queueStopMode); });
            },
            py::arg("queue_stop_mode"),
            (std::string(sendStopDoc) + "    :raises OstrelLinkException: if the stop could not be sent\n").c_str())
        .def(
            "suppress_do_job_exception",
            [](OstrelLinkExc& self, ErrorCodeEnum code) {
                // Suppress, enable and test act on the object's set of suppressed codes through
                // released, and none of them waits for the workstation.
                released([&] { self.suppressDoJobException(code); });
            },
            py::arg("code"),
            "\n    Suppress raising an exception in :meth:`do_job` for a specific error code.\n\n"
            "    :param code: :class:`ostrel_link.ErrorCodeEnum` to suppress\n")
        .def(
            "enable_do_job_exception",
            [](OstrelLinkExc& self, ErrorCodeEnum code) {
                released([&] { self.enableDoJobException(code); });
            },
            py::arg("code"),
            "\n    Re-enable raising an exception in :meth:`do_job` for a specific error code.\n\n"
            "    :param code: :class:`ostrel_link.ErrorCodeEnum` to enable\n")
        .def(
            "is_do_job_exception_suppressed",
            [](OstrelLinkExc& self, ErrorCodeEnum code) {
                return released([&] { return self.isDoJobExceptionSuppressed(code); });
            },
            py::arg("code"),
            "\n    Check whether :meth:`do_job` exception throwing is suppressed for a specific error code.\n\n"
            "    :param code: :class:`ostrel_link.ErrorCodeEnum` to check\n"
            "    :returns: True if the error code is currently suppressed\n");
    // The raising forms of the settings, device information and resource queries, added on this
    // class only.
    defineConnectionQueriesRaising(link);
}

} // namespace

// The exception class and its translators come first. The event handler and record classes that
// the connection methods take and return follow, so pybind11 knows them when each def builds its
// signature. OstrelLink must exist before OstrelLinkExc, whose class_ names it as base.
void init_link_job_wrap(pybind11::module_& top)
{
    defineOstrelLinkException(top);
    init_event_handler_wrap(top);
    init_connection_records_wrap(top);
    defineOstrelLink(top);
    defineOstrelLinkExc(top);
}
