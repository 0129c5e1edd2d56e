// OstrelLinkEventHandler: Python callables wrapped into the library's event
// handlers, one factory per event type.

#include <functional>
#include <memory>
#include <utility>

#include "event_handler.hpp"
#include "garbage_collection.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "register.hpp"

namespace {

using HandlerClass = py::class_<PythonEventHandler>;
using Handler = std::shared_ptr<OstrelLinkEventHandler>;

// Declared only. A factory type that does not match the specialization below (a function returning
// Handler from one std::function<void(Args...)>) leaves PythonCallableOf incomplete and stops the
// compilation of defineFactory.
template <class Factory>
struct PythonCallableOf;

// The Python parameter of a factory: a callable taking what the core's typed
// callback takes.
template <class... Args>
struct PythonCallableOf<Handler (*)(std::function<void(Args...)>)> {
    using type = py::typing::Callable<void(Args...)>;
};

// factory is a template argument, so each instantiation's lambda captures nothing and calls its
// own factory. Callable is derived from the factory's std::function, so the signature pybind11
// shows lists the callback as a Callable with the factory's argument types and no return value.
template <auto factory>
void defineFactory(HandlerClass& handlerClass, const char* name, const char* doc)
{
    using Callable = typename PythonCallableOf<decltype(factory)>::type;
    // Bound as a static method, so a script calls it on the class, e.g.
    // OstrelLinkEventHandler.make_job_done_event_handler(callback=f), and gets a new
    // PythonEventHandler on each call.
    handlerClass.def_static(
        name,
        [](Callable callback) {
            // The Python callback is wrapped once. The wrapper goes to the factory, which builds
            // the library handler, and is also stored in the returned PythonEventHandler next to
            // that handler.
            PythonCallableWrapper callable(std::move(callback));
            return PythonEventHandler(factory(callable), callable);
        },
        py::arg("callback"), doc);
}

} // namespace

void init_event_handler_wrap(pybind11::module_& top)
{
    // PythonEventHandler is constructed with a Python callable. The class takes the extra option
    // returned by cyclicGarbageCollection<PythonEventHandler>(), which py::class_ applies to the
    // type it creates.
    HandlerClass handler(top, "OstrelLinkEventHandler", cyclicGarbageCollection<PythonEventHandler>());
    // Each call adds one static factory. Its Python argument types come from the core factory's
    // std::function, while the :param text of the docstring is written by hand and not checked
    // against them.
    defineFactory<&OstrelLinkEventHandler::makeLiveDataHeaderEventHandler>(
        handler, "make_live_data_header_event_handler",
        "\n    Create an event handler for DC live data headers.\n\n"
        "    The job information tells the measurement the header belongs to; the rows and waves that follow\n"
        "    carry no job id, so their handlers get those of every measurement running on the connection.\n\n"
        "    :param callback: callable(:class:`ostrel_link.LiveDataHeader`, :class:`ostrel_link.JobInfo`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeLiveDataHeaderEisEventHandler>(
        handler, "make_live_data_header_eis_event_handler",
        "\n    Create an event handler for EIS live data headers.\n\n"
        "    The job information tells the measurement the header belongs to; the rows and waves that follow\n"
        "    carry no job id, so their handlers get those of every measurement running on the connection.\n\n"
        "    :param callback: callable(:class:`ostrel_link.LiveDataHeaderEis`, :class:`ostrel_link.JobInfo`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeLiveDataRowsEventHandler>(
        handler, "make_live_data_rows_event_handler",
        "\n    Create an event handler for DC live data rows.\n\n"
        "    The rows are described by the event "
        ":meth:`OstrelLinkEventHandler.make_live_data_header_event_handler`.\n"
        "    The events carry no job id: the handler gets the rows of every measurement running on the\n"
        "    connection. Run one measurement at a time on a connection whose live data must be told apart.\n\n"
        "    :param callback: callable(list[list[float]])\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeLiveDataRowEisEventHandler>(
        handler, "make_live_data_row_eis_event_handler",
        "\n    Create an event handler for EIS live data rows.\n\n"
        "    The rows are described by the event "
        ":meth:`OstrelLinkEventHandler.make_live_data_header_eis_event_handler`.\n"
        "    The events carry no job id: the handler gets the rows of every measurement running on the\n"
        "    connection. Run one measurement at a time on a connection whose live data must be told apart.\n\n"
        "    :param callback: callable(:class:`ostrel_link.LiveDataRowEis`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeLiveDataWaveEventHandler>(
        handler, "make_live_data_wave_event_handler",
        "\n    Create an event handler for EIS live data waves.\n\n"
        "    The events deliver fragments of the wave currently being recorded for displaying the\n"
        "    running measurement, they are not needed to build the result dataset. Each fragment\n"
        "    tells where it sits inside the complete wave, see :class:`ostrel_link.LiveDataWavesEis`.\n"
        "    The events carry no job id: the handler gets the waves of every measurement running on the\n"
        "    connection. Run one measurement at a time on a connection whose live data must be told apart.\n\n"
        "    :param callback: callable(:class:`ostrel_link.LiveDataWavesEis`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeLiveDataFinishedEventHandler>(
        handler, "make_live_data_finished_event_handler",
        "\n    Create an event handler for live data finished events.\n\n"
        "    :param callback: callable(:class:`ostrel_link.JobInfo`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeJobDoneEventHandler>(
        handler, "make_job_done_event_handler",
        "\n    Create an event handler for job done events.\n\n"
        "    The event is sent once the job has left the queue, regardless of whether it finished successfully.\n"
        "    In contrast to :meth:`OstrelLinkEventHandler.make_live_data_finished_event_handler` it is also\n"
        "    sent for jobs which do not produce live data.\n\n"
        "    :param callback: callable(:class:`ostrel_link.JobInfo`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeJobStatusUpdateEventHandler>(
        handler, "make_job_status_update_event_handler",
        "\n    Create an event handler for job status updates.\n\n"
        "    :param callback: callable(:class:`ostrel_link.JobStatusEnum`, :class:`ostrel_link.JobInfo`)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    // The argument order (job_id, severity, datetime, message) stated in the docstring must follow
    // the order of the factory's std::function, since Callable is derived from it.
    defineFactory<&OstrelLinkEventHandler::makeJobLogMessageEventHandler>(
        handler, "make_job_log_message_event_handler",
        "\n    Create an event handler for job-specific log messages.\n\n"
        "    :param callback: callable(str, :class:`ostrel_link.LogSeverityEnum`, str, str) - "
        "(job_id, severity, datetime, message)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    defineFactory<&OstrelLinkEventHandler::makeLogMessageEventHandler>(
        handler, "make_log_message_event_handler",
        "\n    Create an event handler for device log messages.\n\n"
        "    :param callback: callable(:class:`ostrel_link.LogSeverityEnum`, str, str) - "
        "(severity, datetime, message)\n"
        "    :returns: event handler to pass to :meth:`OstrelLink.set_event_handler`\n");
    // get_type is an instance method, not a factory. It reaches the library handler through
    // libraryHandler() and returns its getType(), which Python receives as a member of the
    // EventTypeEnum class that init_enums registers.
    handler.def("get_type", [](const PythonEventHandler& self) { return self.libraryHandler()->getType(); },
                "\n    Get the event for which this handler was created.\n\n"
                "    :returns: :class:`ostrel_link.EventTypeEnum` of the factory method which created the handler\n");
}
