#include "link_connection.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"

void ConnectionDeleter::operator()(OstrelLink* link) const noexcept
{
    if (inLibraryCallback()) {
        std::thread([link] { delete link; }).detach();
        return;
    }
    if (PyGILState_Check() != 0) {
        const InterpreterReleased unlocked;
        delete link;
    } else {
        delete link;
    }
}

void refuseInCallback(const char* method)
{
    if (inLibraryCallback()) {
        throw std::runtime_error(std::string(method) +
                                 "() cannot be called from an event handler or the connection status callback");
    }
}

ErrorObject callbackTimeOut()
{
    return ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>();
}

ErrorObject timedOutInCallback(const OstrelLink& link)
{
    return answeredInCallback(link, callbackTimeOut());
}

ErrorObject answeredInCallback(const OstrelLink& link, ErrorObject error)
{
    if (dynamic_cast<const OstrelLinkExc*>(&link) != nullptr) {
        throw OstrelLinkException(std::move(error));
    }
    return error;
}
