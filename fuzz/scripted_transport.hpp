#pragma once

// A transport that answers every message the session sends with the next batch
// of a script, synchronously inside send(): the session meets the script's
// messages exactly as it meets a workstation that answers at once, and the
// whole run stays on one thread, so that an input always replays alike.

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/link_ll_session.hpp"

namespace Fuzz {

struct ScriptedMessage {
    bool binary = false;
    std::string bytes;
};

using ScriptedBatch = std::vector<ScriptedMessage>;

// Lines of text; a blank line ends a batch. A line starting with "#" is a
// binary message of the bytes after it. "@@" in a text stands for the request
// id of the message just sent, which the script cannot know beforehand.
inline std::deque<ScriptedBatch> parseScript(std::string_view text)
{
    std::deque<ScriptedBatch> batches(1);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) {
            batches.emplace_back();
        } else if (line.front() == '#') {
            batches.back().push_back({true, std::string(line.substr(1))});
        } else {
            batches.back().push_back({false, std::string(line)});
        }
    }
    return batches;
}

class ScriptedTransport final : public AbstractLinkLlSession {
public:
    explicit ScriptedTransport(std::deque<ScriptedBatch>& script)
        : AbstractLinkLlSession("127.0.0.1", "1994", 0, "", ""), script(script)
    {
    }

    std::future<OstrelLinkServiceStatusEnum> start() override
    {
        status = OstrelLinkConnectionStatusEnum::CONNECTED;
        std::promise<OstrelLinkServiceStatusEnum> started;
        started.set_value(OstrelLinkServiceStatusEnum::SERVICE_RUNNING);
        return started.get_future();
    }

    OstrelLinkServiceStatusEnum connect() override { return start().get(); }

    void stop() override
    {
        if (status == OstrelLinkConnectionStatusEnum::CONNECTED) {
            status = OstrelLinkConnectionStatusEnum::DISCONNECTED;
            if (statusCallback) {
                statusCallback(status);
            }
        }
    }

    SendTicket send(const std::string& message) override
    {
        if (status != OstrelLinkConnectionStatusEnum::CONNECTED) {
            return 0;
        }
        ScriptedBatch batch;
        if (!script.empty()) {
            batch = std::move(script.front());
            script.pop_front();
        }
        const std::string requestId = requestIdOf(message);
        for (ScriptedMessage& reply : batch) {
            if (reply.binary) {
                binaryCallback(std::move(reply.bytes));
            } else {
                textCallback(withRequestId(std::move(reply.bytes), requestId));
            }
        }
        // A batch that leaves the session waiting is followed by a lost
        // connection, reported as the transport reports one: it ends every
        // wait, and no bytes come for a download that ended early, which
        // would otherwise hold the turn of the next one for good, with no
        // time-outs in a run.
        if (statusCallback) {
            statusCallback(OstrelLinkConnectionStatusEnum::DISCONNECTED);
        }
        return ++sent;
    }

    void setTextMessageCallback(MessageCallback callback) override { textCallback = std::move(callback); }
    void setBinaryMessageCallback(MessageCallback callback) override { binaryCallback = std::move(callback); }
    OstrelLinkConnectionStatusEnum getConnectionStatus() override { return status; }
    void setConnectionStatusCallback(const ConnectionStatusCallback& callback) override { statusCallback = callback; }
    AbstractLinkLlSslImpl* getSslImpl() override { return nullptr; }

private:
    // The session's requests are its own serialisation: "request_id" is a plain string member.
    static std::string requestIdOf(const std::string& message)
    {
        constexpr std::string_view key = R"("request_id":")";
        const std::size_t start = message.find(key);
        if (start == std::string::npos) {
            return {};
        }
        const std::size_t first = start + key.size();
        return message.substr(first, message.find('"', first) - first);
    }

    static std::string withRequestId(std::string text, const std::string& requestId)
    {
        for (std::size_t at = text.find("@@"); at != std::string::npos; at = text.find("@@", at + requestId.size())) {
            text.replace(at, 2, requestId);
        }
        return text;
    }

    std::deque<ScriptedBatch>& script;
    OstrelLinkConnectionStatusEnum status = OstrelLinkConnectionStatusEnum::DISCONNECTED;
    SendTicket sent = 0;
    MessageCallback textCallback;
    MessageCallback binaryCallback;
    ConnectionStatusCallback statusCallback;
};

class ScriptedTransportFactory final : public LinkLlSessionAbstractFactory {
public:
    explicit ScriptedTransportFactory(std::deque<ScriptedBatch>& script) : script(script) {}

    AbstractLinkLlSession* createSession() override
    {
        made = new ScriptedTransport(script);
        return made;
    }

    void destroySession(AbstractLinkLlSession* session) override
    {
        if (session == made) {
            made = nullptr;
        }
        delete session;
    }

    // The transport made last, while the session holds it.
    ScriptedTransport* made = nullptr;

private:
    std::deque<ScriptedBatch>& script;
};

} // namespace Fuzz
