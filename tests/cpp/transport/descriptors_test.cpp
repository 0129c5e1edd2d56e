#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_link_json/autodiscovery.hpp"
#include "ostrel_link_json/file_replacement.hpp"
#include "ostrel_link_json/http_get.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/mev/filereading.hpp"
#include "recording_transport.hpp"
#include "support/auto_discovery_test_access.hpp"
#include "support/closed_port.hpp"
#include "support/inherited_descriptors.hpp"
#include "support/interruptible_call.hpp"
#include "support/loopback_port.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"
#include "support/temporary_directory.hpp"
#include "support/workstation_simulator.hpp"

namespace {

using ::PrintTo;
using HttpResult = std::expected<std::string, ErrorObject>;

std::string listed(const Descriptors& descriptors)
{
    std::ostringstream text;
    for (const auto& [number, target] : descriptors) {
        text << " " << number << " -> " << target << ";";
    }
    return text.str();
}

// Something of the library that holds descriptors of its own while it lasts:
// made with what it needs (a peer), then opened, then ended by its destructor.
class Opening {
public:
    virtual ~Opening() = default;
    // Has the library open what it opens; false when that did not happen.
    virtual bool open() = 0;
};

class Connection final : public Opening {
public:
    Connection(bool tls, std::string hostname) : simulator({.tls = tls}), tls(tls), hostname(std::move(hostname)) {}

    bool open() override
    {
        const int flags =
            tls ? flagBits({Flags::USE_SSL, Flags::SKIP_SSL_CERT_VALIDATION, Flags::SSL_DO_NOT_USE_SYSTEM_CAS}) : 0;
        transport.emplace(TransportParameters{.hostname = hostname, .port = simulator.portText(), .flags = flags});
        return transport->connect() == ServiceStatus::SERVICE_RUNNING;
    }

private:
    WorkstationSimulator simulator;
    bool tls;
    std::string hostname;
    std::optional<RecordingTransport> transport;
};

// An identity query that waits for its answer.
class IdentityQuery final : public Opening {
public:
    bool open() override
    {
        query.emplace([port = peer.portText()] { return runHttpGet("/id", "127.0.0.1", port, 60'000); });
        return peer.accept(5s) && !peer.readUpgradeRequest(5s).empty();
    }
    ~IdentityQuery() override
    {
        if (query) {
            query->interrupt();
            query->ended();
        }
    }

private:
    ScriptedPeer peer;
    std::optional<InterruptibleCall<HttpResult>> query;
};

// A discovery that listens for answers; its probe goes to a loopback socket of
// the test's own, which answers nothing.
class Discovery final : public Opening {
public:
    Discovery() : probed(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const auto port = static_cast<std::uint16_t>(std::stoi(bindToFreeLoopbackPort(probed)));
        AutoDiscoveryTestAccess::aim(discovery, {"127.0.0.1"}, "127.0.0.1", port);
    }
    ~Discovery() override
    {
        if (scan) {
            scan->interrupt();
            scan->ended();
        }
        close(probed);
    }

    bool open() override
    {
        scan.emplace([this] { return discovery.discover(); });
        pollfd probe{probed, POLLIN, 0};
        return poll(&probe, 1, 5000) == 1;
    }

private:
    int probed;
    AutoDiscovery discovery{60'000};
    std::optional<InterruptibleCall<std::vector<DiscoveredDevice>>> scan;
};

// A save between its opening and its commit: a new file beside the target, or
// the target itself where it has a second hard link and is written in place.
class Save final : public Opening {
public:
    explicit Save(bool inPlace)
    {
        const auto target = folder.path / "saved.xml";
        if (inPlace) {
            close(creat(target.c_str(), 0644));
            std::filesystem::create_hard_link(target, folder.path / "second-link.xml");
        }
        replacement.emplace(target);
    }

    bool open() override { return !replacement->open(); }

private:
    TemporaryDirectory folder;
    std::optional<FileReplacement> replacement;
};

// A save whose writer waits midway, the content written so far in the new
// file beside the target, or, where the target is written in place, in its
// spool.
class SaveWriting final : public Opening {
public:
    explicit SaveWriting(bool inPlace)
    {
        if (inPlace) {
            close(creat(target.c_str(), 0644));
            std::filesystem::create_hard_link(target, folder.path / "second-link.xml");
        }
    }
    ~SaveWriting() override
    {
        goOn.set_value();
        if (saving.valid()) {
            saving.wait();
        }
    }

    bool open() override
    {
        auto waiting = midway.get_future();
        saving = std::async(std::launch::async, [this] {
            FileReplacement replacement(target);
            if (replacement.open()) {
                midway.set_value();
                return;
            }
            static_cast<void>(replacement.commit([&] {
                std::fputs("part", replacement.stream());
                std::fflush(replacement.stream());
                midway.set_value();
                goOn.get_future().wait();
                return true;
            }));
        });
        return waiting.wait_for(5s) == std::future_status::ready;
    }

private:
    TemporaryDirectory folder;
    const std::filesystem::path target = folder.path / "saved.xml";
    std::promise<void> midway;
    std::promise<void> goOn;
    std::future<void> saving;
};

// An upload from a FIFO whose writer, the test, writes nothing until the end.
class Upload final : public Opening {
public:
    Upload()
    {
        mkfifo(fifo.c_str(), 0600);
        writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Upload() override
    {
        close(writer);
        if (upload) {
            upload->ended();
        }
    }

    bool open() override
    {
        upload.emplace([this] { return session.createResourceFromFile(ResourceTypeEnum::WAVE, fifo, "upload"); });
        // The FIFO open twice: by the test, and by the upload, which then waits for bytes.
        return becomesTrueWithin(5s, [this] {
            int opened = 0;
            for (const auto& descriptor : ownDescriptors()) {
                opened += descriptor.second == fifo.string() ? 1 : 0;
            }
            return opened == 2;
        });
    }

private:
    TemporaryDirectory folder;
    const std::filesystem::path fifo = folder.path / "upload.fifo";
    int writer = -1;
    LinkJsonSession session{"127.0.0.1", "1", 0, "", ""};
    std::optional<InterruptibleCall<std::expected<Resource, ErrorObject>>> upload;
};

struct OpeningCase {
    const char* name;
    std::function<std::unique_ptr<Opening>()> make;
    // A part of the target of a descriptor that the library must have opened.
    const char* target;
};

class DescriptorsOfTheLibrary : public testing::TestWithParam<OpeningCase> {};

// A program that the process starts (by posix_spawn, as system(), popen() and
// Python's subprocess do) while the library holds a connection, a query, a
// scan, a save or an upload open holds none of its descriptors: each is
// close-on-exec.
TEST_P(DescriptorsOfTheLibrary, AreNotHeldByAProgramStartedMeanwhile)
{
    const auto& c = GetParam();
    const auto opening = c.make();
    const auto before = ownDescriptors();
    ASSERT_TRUE(opening->open());
    const auto opened = descriptorsBeside(ownDescriptors(), before);
    ASSERT_TRUE(std::ranges::any_of(opened, [&](const auto& descriptor) {
        return descriptor.second.find(c.target) != std::string::npos;
    })) << "the library opened:" << listed(opened);

    const auto started = descriptorsOfAStartedProgram();
    ASSERT_TRUE(started.has_value()) << "no program could be started";
    EXPECT_EQ(listed(descriptorsInBoth(*started, opened)), "")
        << "the library opened:" << listed(opened);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DescriptorsOfTheLibrary,
    testing::Values(
        OpeningCase{"plain_connection", [] { return std::make_unique<Connection>(false, "127.0.0.1"); }, "socket:["},
        OpeningCase{"tls_connection", [] { return std::make_unique<Connection>(true, "127.0.0.1"); }, "socket:["},
        OpeningCase{"connection_by_host_name", [] { return std::make_unique<Connection>(false, "localhost"); },
                    "socket:["},
        OpeningCase{"identity_query", [] { return std::make_unique<IdentityQuery>(); }, "socket:["},
        OpeningCase{"discovery", [] { return std::make_unique<Discovery>(); }, "socket:["},
        OpeningCase{"save_beside_the_file", [] { return std::make_unique<Save>(false); }, "/"},
        OpeningCase{"save_in_place", [] { return std::make_unique<Save>(true); }, "saved.xml"},
        OpeningCase{"save_writing_beside_the_file", [] { return std::make_unique<SaveWriting>(false); },
                    "/.saved.xml."},
        // The spool, a file without a name ("#inode") in the temporary folder.
        OpeningCase{"save_writing_a_spool", [] { return std::make_unique<SaveWriting>(true); }, "/#"},
        OpeningCase{"upload_from_a_file", [] { return std::make_unique<Upload>(); }, "upload.fifo"}),
    CaseName());

// A transport to `peer` whose run and handshakes end within `bound`.
TransportParameters towards(const ScriptedPeer& peer, std::chrono::milliseconds bound, int flags = 0)
{
    return {.port = peer.portText(), .flags = flags,
            .timings = {.keepAliveTick = 60s, .upgradeTimeout = bound, .closeTimeout = bound}};
}

bool outcomeIs(std::future<ServiceStatus>& outcome, ServiceStatus expected)
{
    return outcome.wait_for(10s) == std::future_status::ready && outcome.get() == expected;
}

// Whether a closing of the WebSocket from the client came; `answer` sends the peer's.
bool closeFrameCame(ScriptedPeer& peer, bool answer)
{
    const auto frame = peer.readFrame(5s);
    if (!frame || frame->opcode != 0x8) {
        return false;
    }
    if (answer) {
        peer.write(serverFrame(0x8, frame->payload));
    }
    return true;
}

struct EndingCase {
    const char* name;
    // Has the library connect to `peer`, makes `holder` while the library's
    // socket is open, then has the library end or give up the connection;
    // false when a step did not come as it should.
    std::function<bool(ScriptedPeer& peer, std::optional<DescriptorHoldingChild>& holder)> end;
};

class ConnectionsTheLibraryEnds : public testing::TestWithParam<EndingCase> {};

// A connection that the library ends or gives up ends for the workstation too,
// though a child forked meanwhile still holds a copy of its socket (the
// library shuts it down before it closes it).
TEST_P(ConnectionsTheLibraryEnds, EndForTheWorkstationThoughAForkedChildHoldsTheirSockets)
{
    ScriptedPeer peer;
    std::optional<DescriptorHoldingChild> holder;
    ASSERT_TRUE(GetParam().end(peer, holder));
    ASSERT_TRUE(holder && holder->holds());
    EXPECT_TRUE(peer.seesEnd(3s));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ConnectionsTheLibraryEnds,
    testing::Values(
        EndingCase{"disconnect",
                   [](ScriptedPeer& peer, auto& holder) {
                       RecordingTransport transport(towards(peer, 2s));
                       auto outcome = transport->start();
                       if (!peer.upgrade(5s) || !outcomeIs(outcome, ServiceStatus::SERVICE_RUNNING)) {
                           return false;
                       }
                       holder.emplace();
                       auto stopped = std::async(std::launch::async, [&] { transport->stop(); });
                       const bool closed = closeFrameCame(peer, true);
                       stopped.wait();
                       return closed;
                   }},
        EndingCase{"close_unanswered",
                   [](ScriptedPeer& peer, auto& holder) {
                       RecordingTransport transport(towards(peer, 200ms));
                       auto outcome = transport->start();
                       if (!peer.upgrade(5s) || !outcomeIs(outcome, ServiceStatus::SERVICE_RUNNING)) {
                           return false;
                       }
                       holder.emplace();
                       auto stopped = std::async(std::launch::async, [&] { transport->stop(); });
                       const bool closed = closeFrameCame(peer, false);
                       stopped.wait();
                       return closed;
                   }},
        EndingCase{"upgrade_unanswered",
                   [](ScriptedPeer& peer, auto& holder) {
                       RecordingTransport transport(towards(peer, 200ms));
                       auto outcome = transport->start();
                       if (!peer.accept(5s) || peer.readUpgradeRequest(5s).empty()) {
                           return false;
                       }
                       holder.emplace();
                       return outcomeIs(outcome, ServiceStatus::SERVICE_UPGRADE_FAILED);
                   }},
        EndingCase{"upgrade_refused",
                   [](ScriptedPeer& peer, auto& holder) {
                       RecordingTransport transport(towards(peer, 2s));
                       auto outcome = transport->start();
                       if (!peer.accept(5s) || peer.readUpgradeRequest(5s).empty()) {
                           return false;
                       }
                       holder.emplace();
                       peer.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                       return outcomeIs(outcome, ServiceStatus::SERVICE_UPGRADE_FAILED);
                   }},
        EndingCase{"tls_handshake_failed",
                   [](ScriptedPeer& peer, auto& holder) {
                       RecordingTransport transport(
                           towards(peer, 2s, flagBits({Flags::USE_SSL, Flags::SSL_DO_NOT_USE_SYSTEM_CAS})));
                       auto outcome = transport->start();
                       if (!peer.accept(5s)) {
                           return false;
                       }
                       holder.emplace();
                       peer.write("HTTP/1.1 400 Bad Request\r\n\r\n");
                       return outcomeIs(outcome, ServiceStatus::SERVICE_TLS_HANDSHAKE_FAILED);
                   }},
        EndingCase{"tls_handshake_unanswered",
                   [](ScriptedPeer& peer, auto& holder) {
                       RecordingTransport transport(
                           towards(peer, 200ms, flagBits({Flags::USE_SSL, Flags::SSL_DO_NOT_USE_SYSTEM_CAS})));
                       auto outcome = transport->start();
                       if (!peer.accept(5s)) {
                           return false;
                       }
                       holder.emplace();
                       return outcomeIs(outcome, ServiceStatus::SERVICE_TLS_HANDSHAKE_FAILED);
                   }},
        EndingCase{"identity_query_timed_out",
                   [](ScriptedPeer& peer, auto& holder) {
                       auto body = std::async(std::launch::async,
                                              [&] { return runHttpGet("/id", "127.0.0.1", peer.portText(), 300); });
                       if (!peer.accept(5s) || peer.readUpgradeRequest(5s).empty()) {
                           return false;
                       }
                       holder.emplace();
                       const auto outcome = body.get();
                       return !outcome && outcome.error().code == ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET;
                   }},
        EndingCase{"identity_query_answered_404",
                   [](ScriptedPeer& peer, auto& holder) {
                       auto body = std::async(std::launch::async,
                                              [&] { return runHttpGet("/id", "127.0.0.1", peer.portText(), 5000); });
                       if (!peer.accept(5s) || peer.readUpgradeRequest(5s).empty()) {
                           return false;
                       }
                       holder.emplace();
                       peer.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                       const auto outcome = body.get();
                       return !outcome && outcome.error().code == ErrorCodeEnum::CONNECTION_HTTP_ERROR;
                   }},
        EndingCase{"identity_query_interrupted", [](ScriptedPeer& peer, auto& holder) {
                       InterruptibleCall<HttpResult> query(
                           [&] { return runHttpGet("/id", "127.0.0.1", peer.portText(), 60'000); });
                       if (!peer.accept(5s) || peer.readUpgradeRequest(5s).empty()) {
                           return false;
                       }
                       holder.emplace();
                       query.interrupt();
                       const auto outcome = query.ended();
                       return !outcome && outcome.error().code == ErrorCodeEnum::STOPPED_MANUALLY;
                   }}),
    CaseName());

// What the ways into the library below need, made before the search.
struct Surroundings {
    Surroundings()
    {
        // The test's own descriptors are close-on-exec, so that a started
        // program holds only what the library leaks.
        const int file = ::open(uploaded.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        static_cast<void>(write(file, "bytes", 5));
        close(file);
        std::filesystem::create_hard_link(uploaded, folder.path / "second-link.bin");
        probed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        probedPort = static_cast<std::uint16_t>(std::stoi(bindToFreeLoopbackPort(probed)));
    }
    ~Surroundings() { close(probed); }

    WorkstationSimulator plain;
    WorkstationSimulator tls{{.tls = true}};
    TemporaryDirectory folder;
    const std::filesystem::path uploaded = folder.path / "uploaded.bin";
    int probed = -1;
    std::uint16_t probedPort = 0;
};

// One way into the library that opens descriptors of its own and ends them.
struct Door {
    const char* name;
    std::function<void(Surroundings&)> pass;
};

// The doors' sessions live on the heap: ThreadSanitizer forgets a mutex only
// when its memory is freed, and a session made on the stack where another
// door's stood would meet that one's mutexes at its addresses, reported as
// lock-order inversions of mutexes that never lived together.
std::unique_ptr<LinkJsonSession> newSession(const std::string& host, const std::string& port, int flags)
{
    return std::make_unique<LinkJsonSession>(host, port, flags, "", "");
}

void connectAndDisconnect(const std::string& host, const std::string& port, int flags)
{
    const auto session = newSession(host, port, flags);
    if (session->connect() == ErrorObject{}) {
        static_cast<void>(session->getWorkstationStatus());
        session->disconnect();
    }
}

void discover(AutoDiscovery discovery, Surroundings& around, bool ownAddresses)
{
    if (ownAddresses) {
        AutoDiscoveryTestAccess::aimProbe(discovery, "127.0.0.1", around.probedPort);
    } else {
        AutoDiscoveryTestAccess::aim(discovery, {"127.0.0.1"}, "127.0.0.1", around.probedPort);
    }
    static_cast<void>(discovery.discover());
}

const std::vector<Door>& doors()
{
    static const std::vector<Door> all{
        {"plain_connection", [](Surroundings& a) { connectAndDisconnect("127.0.0.1", a.plain.portText(), 0); }},
        {"tls_connection",
         [](Surroundings& a) {
             connectAndDisconnect(
                 "127.0.0.1", a.tls.portText(),
                 flagBits({Flags::USE_SSL, Flags::SKIP_SSL_CERT_VALIDATION, Flags::SSL_DO_NOT_USE_SYSTEM_CAS}));
         }},
        {"connection_by_host_name", [](Surroundings& a) { connectAndDisconnect("localhost", a.plain.portText(), 0); }},
        {"connection_refused", [](Surroundings&) { connectAndDisconnect("127.0.0.1", closedPort(), 0); }},
        {"upgrade_unanswered",
         [](Surroundings&) {
             ScriptedPeer peer;
             RecordingTransport transport(towards(peer, 30ms));
             static_cast<void>(transport.connect());
         }},
        {"identity_query",
         [](Surroundings& a) { static_cast<void>(LinkJsonSession::id("127.0.0.1", a.plain.portText(), 5000)); }},
        {"identity_query_refused",
         [](Surroundings&) { static_cast<void>(runHttpGet("/id", "127.0.0.1", closedPort(), 5000)); }},
        {"identity_query_unanswered",
         [](Surroundings&) {
             ScriptedPeer peer;
             static_cast<void>(runHttpGet("/id", "127.0.0.1", peer.portText(), 30));
         }},
        {"discovery_from_given_addresses", [](Surroundings& a) { discover(AutoDiscovery(20), a, false); }},
        {"discovery_from_own_addresses", [](Surroundings& a) { discover(AutoDiscovery(20), a, true); }},
        {"save_beside_the_file",
         [](Surroundings& a) {
             FileReplacement replacement(a.folder.path / "saved.bin");
             if (!replacement.open()) {
                 static_cast<void>(replacement.commit([&] {
                     std::fputs("saved", replacement.stream());
                     return true;
                 }));
             }
         }},
        {"save_in_place",
         [](Surroundings& a) {
             FileReplacement replacement(a.uploaded);
             if (!replacement.open()) {
                 static_cast<void>(replacement.commit([&] {
                     std::fputs("bytes", replacement.stream());
                     return true;
                 }));
             }
         }},
        {"upload_from_a_file",
         [](Surroundings& a) {
             const auto session = newSession("127.0.0.1", "1", 0);
             static_cast<void>(session->createResourceFromFile(ResourceTypeEnum::WAVE, a.uploaded, "upload"));
         }},
        {"file_read", [](Surroundings& a) { static_cast<void>(readWholeFile(a.uploaded)); }},
    };
    return all;
}

// What others open for a moment without close-on-exec, which a program
// started then holds: OpenSSL its configuration and certificate files (as the
// README says), and UBSan, whose check of a dynamic type tells whether the
// object's memory can be read by writing it into a pipe of its own.
bool openedByOthers(const std::string& target)
{
    static const bool underUbsan = dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
    return target.starts_with("/etc/ssl/") || target.starts_with("/usr/lib/ssl/") ||
           target.starts_with("/usr/share/ca-certificates/") || (underUbsan && target.starts_with("pipe:"));
}

// Programs started one after the other, each as the one before has ended,
// while the ways into the library are taken in a seeded random order on
// another thread: no program holds a descriptor that the process did not hold
// before the search (the library's are close-on-exec from their creation),
// whichever way, at whichever moment. The search runs every seed and names
// each that fails, with what leaked and the way taken as it was seen.
TEST(DescriptorsOfTheLibrary, AreNotHeldByProgramsStartedAtAnyMoment)
{
    Surroundings around;
    const auto before = descriptorsOfAStartedProgram();
    ASSERT_TRUE(before.has_value());
    constexpr int stepsPerSeed = 40;
    std::vector<std::string> failures;
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::atomic<const char*> taking{"none"};
        std::atomic<bool> searching{true};
        std::mutex mutex;
        std::map<std::string, std::set<std::string>> leaked;
        int started = 0;
        std::thread starter([&] {
            while (searching) {
                const char* during = taking;
                const auto held = descriptorsOfAStartedProgram();
                const std::lock_guard lock(mutex);
                ++started;
                if (held) {
                    for (const auto& [number, target] : descriptorsBeside(*held, *before)) {
                        if (!openedByOthers(target)) {
                            leaked[target.substr(0, target.find(':'))].insert(during);
                        }
                    }
                }
            }
        });
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> pick(0, doors().size() - 1);
        for (int step = 0; step < stepsPerSeed; ++step) {
            const auto& door = doors()[pick(random)];
            taking = door.name;
            door.pass(around);
            taking = "none";
        }
        searching = false;
        starter.join();
        for (const auto& [target, during] : leaked) {
            std::ostringstream text;
            text << "seed " << seed << ": a started program held " << target << " while";
            for (const auto& name : during) {
                text << " " << name;
            }
            failures.push_back(text.str());
        }
        EXPECT_GT(started, stepsPerSeed / 4) << "seed " << seed << ": too few programs started to tell";
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
}

} // namespace
