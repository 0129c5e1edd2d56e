// Test-only module: lets the Python tests reach the binding's conversions, make
// error objects and job information before any library call returns one, and
// deliver events to event handlers without a workstation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversions.hpp"
#include "interpreter_version.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/link_json_session.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;
using EventCallback = std::function<void(ErrorCodeEnum, const std::string&, const ErrorObject&, const Rows&)>;

ErrorObject makeError(ErrorCodeEnum code, std::string message, std::vector<ErrorParameter> parameters)
{
    ErrorObject error;
    error.code = code;
    error.message = std::move(message);
    error.message_parameters = std::move(parameters);
    return error;
}

const ErrorObject missing{ErrorCodeEnum::ID_NOT_FOUND, "no value"};

// Calls the callable from a thread of its own, once per text, as the library calls
// event handlers; the thread also drops the last copy of the wrapper.
void callFromLibraryThread(py::object callable, std::vector<std::string> texts)
{
    EventCallback callback = PythonCallableWrapper(std::move(callable));
    py::gil_scoped_release unlocked;
    std::thread library([callback = std::move(callback), texts = std::move(texts)]() mutable {
        ErrorObject error;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            error = ErrorObject(ErrorCodeEnum::QUEUE_FULL, "event {0}", static_cast<std::int64_t>(i));
            callback(ErrorCodeEnum::QUEUE_FULL, texts[i], error, Rows{{static_cast<double>(i), 0.5}, {}});
        }
        callback = nullptr;
    });
    library.join();
}

// Registers the handlers with a session that has no transport and hands it the
// message texts on a thread of its own, as the transport's thread does.
void dispatchFromLibraryThread(const std::vector<std::shared_ptr<OstrelLinkEventHandler>>& handlers,
                               const std::vector<std::string>& texts)
{
    LinkJsonSession session(nullptr);
    for (const auto& handler : handlers) {
        session.setEventHandler(handler);
    }
    py::gil_scoped_release unlocked;
    std::thread transport([&] {
        for (const auto& text : texts) {
            session.dispatchIncommingJson(text);
        }
    });
    transport.join();
}

// Status and detail need not name an enumerator.
JobInfo jobInfoWithValues(std::int32_t status, std::int32_t statusDetail)
{
    JobInfo info;
    info.status = static_cast<JobStatusEnum>(status);
    info.status_detail = static_cast<JobStatusDetailEnum>(statusDetail);
    return info;
}

} // namespace

PYBIND11_MODULE(_ostrel_link_testing, m)
{
    m.def("interpreter_version_mismatch", &interpreterVersionMismatch);
    m.def("make_error", &makeError);
    m.def("milliseconds", [](std::chrono::milliseconds duration) { return duration.count(); });
    m.def("duration", [](std::int64_t milliseconds) { return std::chrono::milliseconds(milliseconds); });
    m.def("local_datetime", [](std::int64_t ticks) {
        return SystemTimePoint(SystemClockTicks(ticks));
    });
    m.def("path", [](const std::filesystem::path& path) { return path; });
    m.def("text_or_error", [](std::optional<std::string> text) {
        return expectedToUnion(text ? std::expected<std::string, ErrorObject>(*text) : std::unexpected(missing));
    });
    m.def("bytes_or_error", [](std::optional<std::string> data) {
        using Bytes = std::vector<std::uint8_t>;
        return expectedToUnion(data ? std::expected<Bytes, ErrorObject>(Bytes(data->begin(), data->end()))
                                    : std::unexpected(missing));
    });
    m.def("errors_or_error", [](std::optional<std::size_t> count) {
        using Errors = std::vector<ErrorObject>;
        return expectedToUnion(count ? std::expected<Errors, ErrorObject>(Errors(*count, missing))
                                     : std::unexpected(missing));
    });
    m.def("call_from_library_thread", &callFromLibraryThread);
    m.def("dispatch_from_library_thread", &dispatchFromLibraryThread);
    m.def("job_info_with_values", &jobInfoWithValues);
}
