// The connection's methods for the workstation's settings, its identity, status
// and connection list, and the resources stored on it.
//
// Records and sets that the core reads or updates while the interpreter lock is
// released are copies taken with the lock held; outcomes are written back into
// the script's objects once the lock is taken again, so that another Python
// thread never sees them change under its hands.

#include "link_connection.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_common/configuration/settings.hpp"
#include "json_common/resources/resource.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The logical content of any buffer, in order, also of a strided or reversed view.
Bytes bufferBytes(const py::buffer& data)
{
    // Filled by PyObject_GetBuffer below and released on every path after the request succeeds; a
    // failed request leaves nothing to release.
    Py_buffer view;
    // Asking for strides and format accepts non-contiguous exporters, such as a reversed
    // memoryview. A refused request has already set the Python error, which error_already_set
    // raises unchanged.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    // view.len is the logical byte count of the whole view, so the vector is sized for every item
    // whatever the strides.
    Bytes bytes(static_cast<std::size_t>(view.len));
    // PyBuffer_ToContiguous gathers items in logical C order, so memoryview(b"abcd")[::-1] yields
    // the bytes d, c, b, a. An empty buffer gives an empty vector with no copy, counted as success
    // (0).
    const int copied = bytes.empty() ? 0 : PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
    // Released before the result is checked so that a failed copy does not leave the exporter
    // held; a bytearray with a live export cannot be resized.
    PyBuffer_Release(&view);
    if (copied != 0) {
        throw py::error_already_set();
    }
    return bytes;
}

// A creation or upload, which waits as waitingCall does. Interrupted by a
// signal handler's exception (Ctrl-C), the exception carries the error the
// call ended with as its attribute `error`, so that a resource the upload left
// is named there as in a returned error.
template <class Call>
std::expected<Resource, ErrorObject> uploadCall(OstrelLink& link, Call&& call)
{
    // Set only once the call has finished, with the error it returned or the one its
    // OstrelLinkException carried. It stays empty on success and when the call never finished, and
    // then no `error` attribute is added.
    std::optional<ErrorObject> ended;
    try {
        // The inner lambda records the outcome and hands it back unchanged, so the handler below
        // can still read it when the wait ends in a Python exception.
        return waitingCall(link, [&]() -> std::expected<Resource, ErrorObject> {
            try {
                auto result = call();
                if (!result) {
                    ended = result.error();
                }
                return result;
            } catch (const OstrelLinkException& raised) {
                // Only the error object is kept; `throw;` rethrows the same exception, so its type
                // and handling stay as without this wrapper.
                ended = raised.getErrorObject();
                throw;
            }
        });
    } catch (py::error_already_set& raised) {
        // Only Python exceptions (py::error_already_set) are annotated. Any other exception passes
        // through this function untouched.
        if (ended) {
            // An exception that takes no attribute is raised as it is.
            try {
                // Assigning the attribute raises for exception types that reject new attributes.
                // That failure is swallowed so that the interrupting exception is still the one
                // raised.
                raised.value().attr("error") = py::cast(std::move(*ended));
            } catch (py::error_already_set&) {
            }
        }
        // Rethrows the original exception, now carrying `error` where that was possible.
        throw;
    }
}

// Runs `call`, which writes into a copy, and then `writeBack` on every way
// out, an exception of a signal handler (Ctrl-C) included: what the call
// found out is the script's, also when it was interrupted.
template <class Call, class WriteBack>
auto writtenBackOnEveryWayOut(Call&& call, WriteBack&& writeBack)
{
    try {
        auto result = call();
        // On success the copy is written back before the result is returned, so the script sees
        // the outcome as soon as the call returns.
        writeBack();
        return result;
    } catch (...) {
        // On any exception, of the core or of a signal handler, the copy is written back and then
        // the same exception is rethrown.
        writeBack();
        throw;
    }
}

// Never raised: the outcome of a change is read from the entries.
void updateSettings(OstrelLink& link, SettingsSet& settings)
{
    // The core writes each entry's outcome into this copy while the lock is released; the script's
    // set is changed only in the write-back below, which runs with the lock held.
    SettingsSet sent = settings;
    writtenBackOnEveryWayOut(
        [&] {
            // Kept in scope for the whole released call, since it is destroyed only when this
            // lambda returns.
            const ConnectionWaitsHere waits(link);
            releasedWithSignalHandlers([&] { link.updateSettings(sent); });
            // Gives writtenBackOnEveryWayOut a value to return. The value is discarded, because
            // the Python method returns None.
            return true;
        },
        [&] {
            // Only the two outcome fields are copied back. Any other field of the script's entries
            // stays as the script left it.
            for (const auto& [key, setting] : sent) {
                Setting& entry = settings[key];
                entry.setSuccessfullyUpdated(setting.successfullyUpdated());
                entry.setUpdateFailureReason(setting.getUpdateFailureReason());
            }
        });
}

ErrorObject refreshResource(OstrelLink& link, Resource& resource)
{
    // The core fills this copy. After the call, and also when it is interrupted, it replaces the
    // script's Resource as a whole.
    Resource refreshed = resource;
    return writtenBackOnEveryWayOut(
        [&] { return waitingCall(link, [&] { return link.getUpdatedResourceInfo(refreshed); }); },
        [&] { resource = std::move(refreshed); });
}

// The resource is taken by value, so the core works on a copy and the script's object is never
// changed here.
ValueOrError<Bytes> retrieveResource(OstrelLink& link, Resource resource, std::uint64_t limit, std::uint64_t offset)
{
    Bytes data;
    // The core appends the retrieved bytes into `data` and reports through the returned
    // ErrorObject.
    ErrorObject result = waitingCall(link, [&] { return link.retrieveResource(resource, data, limit, offset); });
    // Any code other than NONE makes the result the error, and bytes that were already retrieved
    // are dropped.
    if (result.code != ErrorCodeEnum::NONE) {
        return expectedToUnion(std::expected<Bytes, ErrorObject>(std::unexpected(std::move(result))));
    }
    return expectedToUnion(std::expected<Bytes, ErrorObject>(std::move(data)));
}

// A method that waits for a query of the link without arguments: its value, or
// the ErrorObject.
template <auto query>
auto waitingQuery(OstrelLink& self)
{
    // The member pointer is a template argument. For example,
    // waitingQuery<&OstrelLink::getSettings> calls self.getSettings(), and expectedToUnion turns
    // the expected into the value or the ErrorObject that Python receives.
    return expectedToUnion(waitingCall(self, [&] { return (self.*query)(); }));
}

} // namespace

void defineSettingsMethods(LinkClass& link)
{
    // updateSettings returns void, so Python gets None; the outcomes are read from the set the
    // script passed.
    link.def("update_settings", &updateSettings, py::arg("settings"),
             "\n    Update device settings\n\n"
             "    Returns None and raises nothing; the outcome of each entry is written into the set, replacing\n"
             "    that of an earlier update: ``successfully_updated`` and ``get_update_failure_reason``. An update\n"
             "    that cannot be sent (no connection: CONNECTION_NOT_ESTABLISHED) or that fails as a whole\n"
             "    marks every entry not updated with that error; so does one that Ctrl-C interrupts before its\n"
             "    answer came (STOPPED_MANUALLY), which then raises KeyboardInterrupt.\n\n"
             "    :param settings: List of settings to update\n")
        .def("get_settings", &waitingQuery<&OstrelLink::getSettings>,
             "\n    Get the current device settings\n\n"
             "    :returns: :class:`ostrel_link.SettingsSet` on success, :class:`ostrel_link.ErrorObject` on "
             "failure\n");
}

void defineDeviceInformationMethods(LinkClass& link)
{
    link.def("get_workstation_info", &waitingQuery<&OstrelLink::getWorkstationInfo>,
             "\n    Get device information\n\n"
             "    :returns: :class:`ostrel_link.WorkstationInfo` on success, :class:`ostrel_link.ErrorObject` on "
             "failure\n")
        .def("get_workstation_status", &waitingQuery<&OstrelLink::getWorkstationStatus>,
             "\n    Get device status\n\n"
             "    :returns: :class:`ostrel_link.WorkstationStatus` on success, :class:`ostrel_link.ErrorObject` on "
             "failure\n")
        .def("get_own_connection_info", &waitingQuery<&OstrelLink::getOwnConnectionInfo>,
             "\n    Get information about the own WebSocket connection to the ECW.\n\n"
             "    :returns: :class:`ostrel_link.WebsocketConnectionInfo` on success, "
             ":class:`ostrel_link.ErrorObject` on failure\n")
        .def("get_ecw_connection_list", &waitingQuery<&OstrelLink::getEcwConnectionList>,
             "\n    Get list of all active WebSocket connections to the ECW.\n\n"
             "    :returns: list of :class:`ostrel_link.WebsocketConnectionInfo` on success, "
             ":class:`ostrel_link.ErrorObject` on failure\n")
        .def(
            "drop_ecw_connection",
            [](OstrelLink& self, WebsocketConnectionInfo connectionInfo) {
                // Returns waitingCall's ErrorObject itself rather than a union, so success is the
                // falsy ErrorObject.
                return waitingCall(self, [&] { return self.dropEcwConnection(connectionInfo); });
            },
            py::arg("connection_info"),
            "\n    Drop a specific ECW connection.\n\n"
            "    The connection identified by the given :class:`ostrel_link.WebsocketConnectionInfo` is\n"
            "    disconnected. Use :meth:`get_ecw_connection_list` to obtain the available connections.\n\n"
            "    :param connection_info: :class:`ostrel_link.WebsocketConnectionInfo` of the connection to drop\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n");
}

void defineResourceMethods(LinkClass& link)
{
    link.def(
            "create_resource",
            [](OstrelLink& self, ResourceTypeEnum type, std::string_view resourceName) {
                // Through uploadCall an interrupted creation still reports its error as the
                // exception's `error`; otherwise the result is a Resource or an ErrorObject.
                return expectedToUnion(uploadCall(self, [&] { return self.createResource(type, resourceName); }));
            },
            py::arg("type"), py::arg("resource_name"),
            "\n    Create a resource\n\n"
            "    :param type: :class:`ostrel_link.ResourceTypeEnum` of the resource\n"
            "    :param resource_name: Name of the resource\n"
            "    :returns: :class:`ostrel_link.Resource` on success, :class:`ostrel_link.ErrorObject` on failure: the\n"
            "        workstation's refusal, the time-out or the closed connection. Interrupted (Ctrl-C), the\n"
            "        exception carries that error as its attribute ``error``.\n")
        .def(
            "create_resource_from_file",
            [](OstrelLink& self, ResourceTypeEnum type, const std::filesystem::path& fileNameAndPath,
               std::string_view resourceName) {
                // resource_name defaults to the empty string when the script passes none; how the
                // core names the resource then is its own rule.
                return expectedToUnion(uploadCall(
                    self, [&] { return self.createResourceFromFile(type, fileNameAndPath, resourceName); }));
            },
            py::arg("type"), py::arg("file_name_and_path"), py::arg("resource_name") = "",
            "\n    Create a resource from a file\n\n"
            "    An upload that fails once the resource is made leaves it on the workstation with what was\n"
            "    appended: its error's text ends with \", the resource 'NAME' (ID) is left on the workstation\",\n"
            "    the last of its message parameters being the id, by which the resource can be deleted.\n\n"
            "    :param type: :class:`ostrel_link.ResourceTypeEnum` of the resource\n"
            "    :param file_name_and_path: Path to the file\n"
            "    :param resource_name: Optional resource name\n"
            "    :returns: :class:`ostrel_link.Resource` on success, :class:`ostrel_link.ErrorObject` on failure: the\n"
            "        file's, or the workstation's refusal, the time-out or the closed connection. Interrupted\n"
            "        (Ctrl-C), the exception carries that error as its attribute ``error``.\n")
        .def(
            "append_to_resource",
            [](OstrelLink& self, Resource resource, const py::buffer& data) {
                // The buffer is copied while the lock is still held, so the core reads a private
                // copy and the script may change its buffer during the upload.
                const Bytes bytes = bufferBytes(data);
                // Only the ErrorObject is returned; `resource` is this call's copy, so nothing is
                // written back to the script.
                return waitingCall(self, [&] { return self.appendToResource(resource, bytes); });
            },
            py::arg("resource"), py::arg("data"),
            "\n    Append data to a resource\n\n"
            "    :param resource: :class:`ostrel_link.Resource` to append to\n"
            "    :param data: Data as bytearray\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n")
        .def("retrieve_resource", &retrieveResource, py::arg("resource"), py::arg("limit") = 0,
             py::arg("offset") = 0,
             "\n    Retrieve resource data\n\n"
             "    :param resource: :class:`ostrel_link.Resource` to read\n"
             "    :param limit: Max bytes to retrieve (0 = max)\n"
             "    :param offset: Offset in resource\n"
             "    :returns: Data as bytes on success, :class:`ostrel_link.ErrorObject` on failure\n")
        .def(
            "download_resource_to_file",
            [](OstrelLink& self, Resource resource, const std::filesystem::path& fileNameAndPath) {
                // Waits through waitingCall like the other calls; the saving rules in the
                // docstring belong to the core's downloadResourceToFile.
                return waitingCall(self, [&] { return self.downloadResourceToFile(resource, fileNameAndPath); });
            },
            py::arg("resource"), py::arg("file_name_and_path"),
            "\n    Download resource to file\n\n"
            "    The new content is made whole before an existing file is touched. A new file takes the existing\n"
            "    one's place only where it keeps all its users see (owner, group, mode, ACL, extended\n"
            "    attributes, hard links) and the folder allows it; otherwise the existing file is written in\n"
            "    place, and only a failure of that writing can leave it partly written, which the error then\n"
            "    says. The name is opened as any program's open for writing opens it: through a symbolic\n"
            "    link, the file the link points to is written in place. A file the process may not write, or\n"
            "    a FIFO without a reader, is left as it is: the result is then\n"
            "    :attr:`ostrel_link.ErrorCodeEnum.FILE_COULD_NOT_BE_OPENED`. While the save waits (for the\n"
            "    reader of a pipe, FIFO or device, for another save writing the same file in place), other\n"
            "    Python threads run, and Ctrl-C ends it.\n\n"
            "    :param resource: :class:`ostrel_link.Resource` to download\n"
            "    :param file_name_and_path: Path to save file\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n")
        .def(
            "delete_resource",
            [](OstrelLink& self, Resource resource) {
                // The Resource is passed by value; the script's object keeps its fields after a
                // deletion.
                return waitingCall(self, [&] { return self.deleteResource(resource); });
            },
            py::arg("resource"),
            "\n    Delete a resource\n\n"
            "    :param resource: :class:`ostrel_link.Resource` to delete\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n")
        .def(
            "get_available_resources",
            [](OstrelLink& self, ResourceTypeEnum type) {
                // The result is a list of Resource on success or the ErrorObject, through
                // expectedToUnion as in waitingQuery.
                return expectedToUnion(waitingCall(self, [&] { return self.getAvailableResources(type); }));
            },
            py::arg("type"),
            "\n    Get available resources of a type\n\n"
            "    :param type: :class:`ostrel_link.ResourceTypeEnum` of the resources\n"
            "    :returns: list of :class:`ostrel_link.Resource` on success, :class:`ostrel_link.ErrorObject` on "
            "failure\n")
        .def("get_updated_resource_info", &refreshResource, py::arg("resource"),
             "\n    Update resource info\n\n"
             "    :param resource: :class:`ostrel_link.Resource` to update in place\n"
             "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n");
}

// These definitions bind the same queries on the raising class. The first two return the bare
// value of waitingCall's result instead of a union.
void defineConnectionQueriesRaising(LinkExcClass& link)
{
    link.def(
            "get_own_connection_info",
            [](OstrelLinkExc& self) { return waitingCall(self, [&] { return self.getOwnConnectionInfo(); }).value(); },
            "\n    Get information about the own WebSocket connection to the ECW.\n\n"
            "    :returns: :class:`ostrel_link.WebsocketConnectionInfo`\n"
            "    :raises OstrelLinkException: if retrieval failed\n")
        .def(
            "get_ecw_connection_list",
            [](OstrelLinkExc& self) { return waitingCall(self, [&] { return self.getEcwConnectionList(); }).value(); },
            "\n    Get list of all active WebSocket connections to the ECW.\n\n"
            "    :returns: list of :class:`ostrel_link.WebsocketConnectionInfo`\n"
            "    :raises OstrelLinkException: if retrieval failed\n")
        .def(
            "drop_ecw_connection",
            [](OstrelLinkExc& self, WebsocketConnectionInfo connectionInfo) {
                // Returns waitingCall's result unchanged, as the non-raising drop_ecw_connection
                // does.
                return waitingCall(self, [&] { return self.dropEcwConnection(connectionInfo); });
            },
            py::arg("connection_info"),
            "\n    Drop a specific ECW connection.\n\n"
            "    The connection identified by the given :class:`ostrel_link.WebsocketConnectionInfo` is\n"
            "    disconnected. Use :meth:`get_ecw_connection_list` to obtain the available connections.\n\n"
            "    :param connection_info: :class:`ostrel_link.WebsocketConnectionInfo` of the connection to drop\n"
            "    :returns: :class:`ostrel_link.ErrorObject` (falsy on success)\n"
            "    :raises OstrelLinkException: if the operation failed\n");
}
