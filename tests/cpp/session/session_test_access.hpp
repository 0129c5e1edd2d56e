#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/link_json_session_deliveries.hpp"

// The session's internal seams for tests.
struct LinkJsonSessionTestAccess {
    static void setDownloadTimeout(LinkJsonSession& session, int timeoutMs) { session.downloadTimeoutMs = timeoutMs; }

    // Waits until the delivery thread has handled what its transport handed it so far.
    static void awaitDeliveries(LinkJsonSession& session) { session.deliveries->awaitDelivered(); }

    // An upload from an open stream, as from a file of that name.
    static std::expected<Resource, ErrorObject> createResourceFromStream(LinkJsonSession& session,
                                                                         ResourceTypeEnum type, std::FILE* stream,
                                                                         const std::filesystem::path& file,
                                                                         std::string_view name)
    {
        return session.createResourceFromStream(type, stream, file, name);
    }

    // What a job start does before it sends its request.
    static void addPendingJobDone(LinkJsonSession& session, const boost::json::string& requestId,
                                  LinkJsonSession::PendingJobDone entry)
    {
        std::lock_guard lock(session.pendingJobDoneMutex);
        session.pendingJobDones.insert_or_assign(requestId, std::move(entry));
    }

    static void noteRoundTrip(LinkJsonSession& session, std::chrono::nanoseconds taken)
    {
        session.noteRoundTrip(taken);
    }
    static std::chrono::nanoseconds replySpinBudget(const LinkJsonSession& session)
    {
        return session.replySpinBudget();
    }

    // Makes the next result download ask for the protocol version again, as a new session does.
    static void forgetWorkstationProtocolVersion(LinkJsonSession& session)
    {
        std::lock_guard lock(session.workstationProtocolVersionMutex);
        session.workstationProtocolVersion.reset();
    }

    // The whole-resource downloads waiting for their turn.
    static std::size_t downloadsWaitingForTheirTurn(LinkJsonSession& session)
    {
        std::lock_guard lock(session.downloadMutex);
        return session.downloadTurnWaits;
    }

    // Whether a download that ended before its bytes came holds the turn.
    static bool endedDownloadHoldsTheTurn(LinkJsonSession& session)
    {
        std::lock_guard lock(session.downloadMutex);
        return session.endedDownload.has_value();
    }

    // Whether a download, or the placeholder of one that ended early, holds the turn.
    static bool downloadTurnHeld(LinkJsonSession& session)
    {
        std::lock_guard lock(session.downloadMutex);
        return session.downloadTurnHolder.has_value() || session.endedDownload.has_value();
    }

    // The request of the download installed now, and of the placeholder; empty for none.
    static std::string installedDownloadRequest(LinkJsonSession& session)
    {
        std::lock_guard lock(session.downloadMutex);
        return session.downloadCallback ? std::string(session.downloadRequestId) : std::string();
    }
    static std::string placeholderRequest(LinkJsonSession& session)
    {
        std::lock_guard lock(session.downloadMutex);
        return session.endedDownload ? std::string(session.endedDownload->requestId) : std::string();
    }

    // Whether the request of the id still waits for its reply.
    static bool awaitsReply(LinkJsonSession& session, const boost::json::string& requestId)
    {
        std::lock_guard lock(session.pendingRequestMutex);
        return session.pendingRequests.contains(requestId);
    }

    // Whether the wait that asked for the job list under the request id waits
    // for that list: it awaits its reply, and no end has reached the wait,
    // which would end it without the list.
    static bool waitAwaitsItsList(LinkJsonSession& session, const boost::json::string& listRequestId)
    {
        std::uint64_t call = 0;
        {
            std::lock_guard lock(session.pendingRequestMutex);
            const auto entry = session.pendingRequests.find(listRequestId);
            if (entry == session.pendingRequests.end()) {
                return false;
            }
            call = entry->second.call;
        }
        std::lock_guard lock(session.waiterMutex);
        return std::ranges::any_of(session.jobEndWatches, [&](const auto& watched) {
            return watched.second.call == call && !watched.second.written();
        });
    }

    // Whether the run started under the request id still waits for its JOB_DONE.
    static bool awaitsJobDone(LinkJsonSession& session, const boost::json::string& requestId)
    {
        std::lock_guard lock(session.pendingJobDoneMutex);
        return session.pendingJobDones.contains(requestId);
    }

    // The lock over the runs and their late starts, for a test that holds it where a road would wait for it.
    static std::mutex& runsMutex(LinkJsonSession& session) { return session.pendingJobDoneMutex; }

    // The runs that a cancellation ended with the end that came before it, whose end's turn has not come yet.
    static std::size_t runsEndedBeforeTheirTurn(LinkJsonSession& session)
    {
        std::lock_guard lock(session.pendingJobDoneMutex);
        return session.runsEndedBeforeTheirTurn.size();
    }

    // The start replies of given-up runs that are still awaited.
    static std::size_t lateStartCount(LinkJsonSession& session)
    {
        std::lock_guard lock(session.pendingJobDoneMutex);
        return session.lateStarts.size();
    }

    // Whether the job's state is being asked about.
    static bool jobChecked(LinkJsonSession& session, const std::string& jobId)
    {
        std::lock_guard lock(session.jobCheckMutex);
        return session.jobChecks.contains(jobId);
    }

    // The jobs whose state is being asked about.
    static std::size_t jobChecks(LinkJsonSession& session)
    {
        std::lock_guard lock(session.jobCheckMutex);
        return session.jobChecks.size();
    }

    // Everything that still waits on the session: requests, job-done waits
    // (also of runs taking their end), waiters, the download and event handler objects.
    static std::size_t waitingCount(LinkJsonSession& session)
    {
        std::size_t count = 0;
        {
            std::lock_guard lock(session.pendingRequestMutex);
            count += session.pendingRequests.size();
        }
        {
            std::lock_guard lock(session.pendingJobDoneMutex);
            count += session.pendingJobDones.size() + session.runsTakingTheirEnd.size();
        }
        {
            std::lock_guard lock(session.waiterMutex);
            count += session.waiters.size();
        }
        {
            std::lock_guard lock(session.downloadMutex);
            count += session.downloadCallback ? 1 : 0;
        }
        std::lock_guard lock(session.eventHandlerMutex);
        return count + session.eventHandlers.size();
    }
};
