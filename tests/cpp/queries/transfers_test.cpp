/*
 * Tests whole downloads, file uploads and downloads to a file against the simulated workstation.
 * Each test puts resources or scripts replies through the simulator, calls one session method, and
 * then checks the result. The result is a returned ErrorObject or expected, output bytes compared
 * with the i % 251 pattern, and the log of requests the workstation received. Local helpers build
 * pattern text, read and write files byte for byte, and make a stdio stream that fails after a set
 * number of bytes.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "session/session_test_access.hpp"
#include "simulated_session.hpp"
#include "support/interruptible_call.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

// The pattern as a std::string, so it compares directly with download outputs and file text.
std::string patternText(std::size_t size)
{
    const auto bytes = patternBytes(size);
    return {bytes.begin(), bytes.end()};
}

// Binary mode leaves every byte as stored, so the text can be compared with the pattern.
std::string fileText(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Binary mode, truncating any existing file; the temporary stream is closed, and so flushed, at
// the end of the statement.
void writeFile(const std::filesystem::path& file, std::string_view text)
{
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace

// order is passed to the simulator as download_order, choosing whether the binary data comes after
// or before the JSON reply.
struct OrderCase {
    const char* name;
    const char* order;
};

class WholeDownload : public SimulatedSession, public testing::WithParamInterface<OrderCase> {};

TEST_P(WholeDownload, ArrivesBeforeOrAfterItsReply)
{
    simulator.call("resource_options", {{"download_order", GetParam().order}});
    Resource resource = putResource("JOB_RESULT", 100000);
    std::string output = "old";

    // output starts as "old" and must end as exactly the pattern, so a download replaces earlier
    // contents instead of appending to them.
    EXPECT_EQ(session.retrieveFullResource(resource, output, 0), ErrorObject{});

    // Comparing with == inside EXPECT_TRUE keeps a failure from printing 100000 bytes; only the
    // size is streamed.
    EXPECT_TRUE(output == patternText(100000)) << output.size() << " bytes";
    EXPECT_EQ(requests("/JOB_RESULT/download").at(0).at("resource_id").as_string(), resource.getId());
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeDownload,
                         testing::Values(OrderCase{"bytes_after_reply", "after"},
                                         OrderCase{"bytes_before_reply", "before"}),
                         CaseName());

// stored is the size put on the workstation; downloads is how many download requests are expected.
struct UnknownSizeCase {
    const char* name;
    std::size_t stored;
    std::size_t downloads;
};

class WholeDownloadOfUnknownSize : public SimulatedSession, public testing::WithParamInterface<UnknownSizeCase> {};

TEST_P(WholeDownloadOfUnknownSize, RefreshesFirstAndSkipsAnEmptyResource)
{
    const auto& c = GetParam();
    // fromId gives a resource that holds only its type and id, so the size and name checked below
    // must come from a refresh by the session.
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, putResource("WAVE", c.stored).getId());
    std::string output = "old";

    EXPECT_EQ(session.retrieveFullResource(resource, output, 0), ErrorObject{});

    EXPECT_EQ(resource.getSize(), c.stored);
    EXPECT_EQ(resource.getName(), "stored");
    EXPECT_EQ(output, patternText(c.stored));
    // The empty case expects zero download requests, so a refreshed size of 0 ends the call before
    // any download is asked for.
    EXPECT_EQ(requests("/WAVE/download").size(), c.downloads);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeDownloadOfUnknownSize,
                         testing::Values(UnknownSizeCase{"stored_bytes", 300, 1}, UnknownSizeCase{"empty", 0, 0}),
                         CaseName());

// expectedSize is put on the resource directly; expected is the result for three delivered bytes.
struct SizeMismatchCase {
    const char* name;
    std::uint64_t expectedSize;
    ErrorObject expected;
};

class WholeDownloadSize : public SimulatedSession, public testing::WithParamInterface<SizeMismatchCase> {};

TEST_P(WholeDownloadSize, MayBeLongerButNotShorterThanTheResource)
{
    const auto& c = GetParam();
    // The next download reply has no extra fields and is followed by one binary chunk; the bytes
    // that chunk yields are what output is checked against below.
    script("/WAVE/download", "{}", {{"after", json::array{json::object{{"binary", "QUJD"}}}}});
    // No resource is put on the workstation; the scripted answer alone serves this id.
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r1");
    // 2 is fewer than the three bytes delivered and is accepted; 5 is more, and the download is
    // reported as RESOURCE_CONTENT_INVALID.
    resource.size = c.expectedSize;
    std::string output;

    EXPECT_EQ(session.retrieveFullResource(resource, output, 0), c.expected);
    // Even when the size check fails, the bytes received stay in output.
    EXPECT_EQ(output, "ABC");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeDownloadSize,
    testing::Values(SizeMismatchCase{"longer", 2, ErrorObject{}},
                    SizeMismatchCase{"shorter", 5,
                                     ErrorObject(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}",
                                                 "downloaded resource size invalid")}),
    CaseName());

// 1001 bytes against a limit of 1000: the known size alone refuses the download, and the numbers
// appear in the error as doubles.
TEST_F(SimulatedSession, WholeDownloadAboveTheLimitSendsNothing)
{
    Resource resource = putResource("WAVE", 1001);
    std::string output = "old";

    EXPECT_EQ(session.retrieveFullResource(resource, output, 1000),
              ErrorObject(ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH,
                          "parameter '{0}' is too high: '{1}' {2} '{3}' must be false", "limit", 1001.0, ">", 1000.0));
    // A refused download leaves output untouched and sends no request.
    EXPECT_EQ(output, "old");
    EXPECT_TRUE(requests("/WAVE/download").empty());
}

TEST_F(SimulatedSession, TwoWholeDownloadsAtOnceBothComplete)
{
    // A download that lost its callback fails soon instead of after two minutes.
    LinkJsonSessionTestAccess::setDownloadTimeout(session, 3000);
    // The 0.2 s delay makes the two downloads overlap, so each reply and its bytes must reach the
    // right caller.
    simulator.call("resource_options", {{"download_delay", 0.2}});
    Resource first = putResource("WAVE", 70000);
    Resource second = putResource("WAVE", 50000);
    std::string firstOutput;
    std::string secondOutput;
    ErrorObject firstResult;
    ErrorObject secondResult;

    {
        // The jthreads join as the block ends, so both results and outputs are set before they are
        // checked.
        std::jthread firstDownload([&] { firstResult = session.retrieveFullResource(first, firstOutput, 0); });
        std::jthread secondDownload([&] { secondResult = session.retrieveFullResource(second, secondOutput, 0); });
    }

    EXPECT_EQ(firstResult, ErrorObject{});
    EXPECT_EQ(secondResult, ErrorObject{});
    EXPECT_TRUE(firstOutput == patternText(70000)) << firstOutput.size() << " bytes";
    EXPECT_TRUE(secondOutput == patternText(50000)) << secondOutput.size() << " bytes";
}

TEST_F(SimulatedSession, WholeDownloadWaitsThriceEvenAVeryLongRequestTimeOut)
{
    // Three times this is 2^32 + 2 ms: counted in 32 bits, the reply would get 2 ms.
    session.setRequestTimeout(1'431'655'766);
    // The 0.2 s delay is far longer than 2 ms, so a wrapped wait would time out while a correct
    // one succeeds.
    simulator.call("resource_options", {{"download_delay", 0.2}});
    Resource resource = putResource("WAVE", 1000);
    std::string output;

    EXPECT_EQ(session.retrieveFullResource(resource, output, 0), ErrorObject{});
    EXPECT_EQ(output, patternText(1000));
}

TEST_F(SimulatedSession, FileUploadGoesInBlocksEachInPieces)
{
    TemporaryDirectory directory;
    const auto file = directory.path / "upload.bin";
    // One byte more than a 4194304-byte block (the block size the read-failure cases below also
    // show), so the upload needs a full block and a one-byte block.
    writeFile(file, patternText(4194305));

    const Resource resource = session.createResourceFromFile(ResourceTypeEnum::WAVE, file, "").value();

    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.getName(), "upload.bin");
    std::vector<std::size_t> textSizes;
    for (const auto& request : requests("/WAVE/append")) {
        textSizes.push_back(request.at("data").as_string().size());
    }
    // Sizes of the sent text, not of the file's bytes: the full block goes as eleven pieces, ten
    // of 524288 characters and one of 349528, and the last block's single byte as one piece of 4.
    std::vector<std::size_t> expected(10, 524288);
    expected.insert(expected.end(), {349528, 4});
    EXPECT_EQ(textSizes, expected);
    const auto stored = simulator.call("resource_contents", {{"type", "WAVE"}, {"resource_id", resource.getId()}});
    // The stored length and the pattern check confirm that every piece was appended, in order.
    EXPECT_EQ(stored.at("length"), 4194305);
    EXPECT_EQ(stored.at("is_pattern"), true);
}

// fileName is created in a fresh directory, givenName is passed to the upload, and resourceName is
// the name the created resource must carry.
struct UploadNameCase {
    const char* name;
    const char* fileName;
    const char* givenName;
    const char* resourceName;
};

class FileUploadName : public SimulatedSession, public testing::WithParamInterface<UploadNameCase> {};

TEST_P(FileUploadName, IsGivenOrTheLastPartOfThePath)
{
    const auto& c = GetParam();
    TemporaryDirectory directory;
    // The file is empty, so the resource is created but nothing is appended.
    writeFile(directory.path / c.fileName, "");

    const Resource resource =
        session.createResourceFromFile(ResourceTypeEnum::WAVE, directory.path / c.fileName, c.givenName).value();

    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.getName(), c.resourceName);
    EXPECT_TRUE(requests("/WAVE/append").empty()) << "an empty file appended something";
}

// A backslash is an ordinary character in a POSIX file name, yet only what follows it becomes the
// name; an empty givenName falls back to the file name.
INSTANTIATE_TEST_SUITE_P(Cases, FileUploadName,
                         testing::Values(UploadNameCase{"file_name", "wave.csv", "", "wave.csv"},
                                         UploadNameCase{"after_a_backslash", "old\\wave.csv", "", "wave.csv"},
                                         UploadNameCase{"utf8_file_name", "Messung_\xC3\xA4.bin", "",
                                                        "Messung_\xC3\xA4.bin"},
                                         UploadNameCase{"given", "wave.csv", "sweep 1", "sweep 1"},
                                         // A file's name may be of any bytes: those that are not UTF-8 become U+FFFD.
                                         UploadNameCase{"latin1_file_name", "Messung_\xE4.bin", "",
                                                        "Messung_\xEF\xBF\xBD.bin"}),
                         CaseName());

// A name that the caller gives is sent as it is given: one that is not UTF-8,
// which no request may carry, is refused, saying why, before anything is created.
TEST_F(SimulatedSession, AGivenUploadNameThatIsNotUtf8IsRefusedSayingWhy)
{
    TemporaryDirectory directory;
    writeFile(directory.path / "wave.csv", "1");

    const auto resource =
        session.createResourceFromFile(ResourceTypeEnum::WAVE, directory.path / "wave.csv", "sweep \xE4");

    ASSERT_FALSE(resource.has_value());
    // Offset 6 counts from zero: "sweep " is six bytes, so \xE4 is the seventh.
    EXPECT_EQ(resource.error(),
              ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                  "the resource name is not valid UTF-8 (byte 0xE4 at offset 6), so nothing was created"));
    // No create request was received, so the name was checked before anything was sent.
    EXPECT_TRUE(requests("/WAVE/create").empty());
}

// code picks which message format is expected; reason is the second message parameter and is
// unused for a missing file.
struct UnreadableUploadCase {
    const char* name;
    // The path in a fresh directory, made by the case.
    std::function<std::filesystem::path(const std::filesystem::path& directory)> path;
    ErrorCodeEnum code;
    const char* reason;
};

class UnreadableUpload : public SimulatedSession, public testing::WithParamInterface<UnreadableUploadCase> {};

// A file that cannot be opened (a folder given as the file too) is an error,
// and nothing is created on the workstation.
TEST_P(UnreadableUpload, IsAnErrorAndCreatesNothing)
{
    const auto& c = GetParam();
    TemporaryDirectory directory;
    const auto file = c.path(directory.path);

    // stderr is captured to show that the failure reaches the caller only through the returned
    // error, with nothing printed.
    testing::internal::CaptureStderr();
    const auto resource = session.createResourceFromFile(ResourceTypeEnum::WAVE, file, "");
    const auto diagnostics = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(resource.has_value());
    // A missing file has its own format with only the path; the other two codes differ only in
    // "opened" versus "read" wording.
    if (c.code == ErrorCodeEnum::FILE_NOT_FOUND) {
        EXPECT_EQ(resource.error(), ErrorObject(c.code, "file not found: '{0}'", file.string()));
    } else {
        EXPECT_EQ(resource.error(), ErrorObject(c.code,
                                                c.code == ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED
                                                    ? "file '{0}' could not be opened: {1}"
                                                    : "file '{0}' could not be read: {1}",
                                                file.string(), c.reason));
    }
    EXPECT_EQ(diagnostics, "");
    EXPECT_TRUE(requests("/WAVE/create").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableUpload,
    testing::Values(
        // As a plain open() tells it, as every reader of a file does.
        UnreadableUploadCase{"missing_file", [](const auto& directory) { return directory / "missing.bin"; },
                             ErrorCodeEnum::FILE_NOT_FOUND, ""},
        // The system would open the file named before the NUL.
        UnreadableUploadCase{"path_holding_nul",
                             [](const auto& directory) {
                                 writeFile(directory / "upload.bin", "bytes");
                                 // std::string("\0.evil", 6) keeps the NUL, where a plain literal
                                 // would end before it; the part before the NUL names upload.bin,
                                 // which exists.
                                 return std::filesystem::path((directory / "upload.bin").string() +
                                                              std::string("\0.evil", 6));
                             },
                             ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED, "the path holds a NUL character"},
        UnreadableUploadCase{"folder",
                             [](const auto& directory) {
                                 // A directory exists at the path but cannot be read as a file;
                                 // the reason expected is the system's message for that.
                                 std::filesystem::create_directory(directory / "folder");
                                 return directory / "folder";
                             },
                             ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED, "Is a directory"}),
    CaseName());

// A stream that gives `size` bytes of the pattern, then fails with `failure`
// (errno), and sets `failed` once it has.
std::FILE* failingStream(std::size_t size, int failure, std::atomic<bool>* failed = nullptr)
{
    // The cookie state: bytes to hand out, the errno to fail with, an optional flag to raise, and
    // given, the count handed out so far.
    struct Failing {
        std::string bytes;
        int failure;
        std::atomic<bool>* failed;
        std::size_t given = 0;
    };
    // Only read and close are set; the zero-initialised write and seek stay null, so the stream
    // can neither write nor seek.
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        auto& failing = *static_cast<Failing*>(cookie);
        // Once every byte has been given, each further read fails with the stored errno, raising
        // the flag first so an interruption check can see it.
        if (failing.given == failing.bytes.size()) {
            if (failing.failed != nullptr) {
                *failing.failed = true;
            }
            errno = failing.failure;
            return -1;
        }
        // Each read hands out at most what the caller's buffer holds.
        const std::size_t n = std::min(size, failing.bytes.size() - failing.given);
        std::memcpy(buffer, failing.bytes.data() + failing.given, n);
        failing.given += n;
        return static_cast<ssize_t>(n);
    };
    // fclose calls this, so the heap state lives exactly as long as the stream; the caller owns
    // the returned FILE*.
    functions.close = [](void* cookie) {
        delete static_cast<Failing*>(cookie);
        return 0;
    };
    return fopencookie(new Failing{patternText(size), failure, failed}, "r", functions);
}

// failure is the errno of the failing read; failed is the expected error before the resource's
// name and id are appended.
struct ReadEndCase {
    const char* name;
    // How the read of the second block fails; EINTR: a signal whose handler stops the call (Ctrl-C).
    int failure;
    // The error before the resource's name: its format and parameters.
    ErrorObject failed;
};

class FileReadEndedAfterTheCreation : public SimulatedSession, public testing::WithParamInterface<ReadEndCase> {};

// Every road out of an upload once its resource is made names that resource,
// which keeps the blocks appended before.
TEST_P(FileReadEndedAfterTheCreation, NamesTheResourceLeft)
{
    const auto& c = GetParam();
    std::atomic<bool> failed{false};
    // 4194304 + 1000 bytes: the first block reads in full, and the second block's read gets 1000
    // bytes and then fails.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(failingStream(4194304 + 1000, c.failure, &failed),
                                                                 &std::fclose);

    // Scoping the interruption to this lambda ends it before the checks below query the
    // workstation.
    const auto resource = [&] {
        // Says stop once the read has failed, as a signal handler that raises does.
        const CallInterruption interruption([&] { return failed.load(); });
        return LinkJsonSessionTestAccess::createResourceFromStream(session, ResourceTypeEnum::WAVE, stream.get(),
                                                                   "wave.bin", "sweep");
    }();

    ASSERT_FALSE(resource.has_value());
    const auto created = requests("/WAVE/create");
    ASSERT_EQ(created.size(), 1u);
    // The resource is found by listing, not taken from the error, so the id in the expected
    // message is the one the workstation really holds.
    const auto resources = session.getAvailableResources(ResourceTypeEnum::WAVE);
    ASSERT_TRUE(resources.has_value() && resources->size() == 1u);
    const std::string id = resources->front().getId();
    ErrorObject expected = c.failed;
    // The name and id become the next two parameter indexes after the case's own, so a case with n
    // parameters gets {n} and {n+1}.
    expected.message += ", the resource '{" + std::to_string(expected.message_parameters.size()) + "}' ({" +
                        std::to_string(expected.message_parameters.size() + 1) + "}) is left on the workstation";
    expected.message_parameters.push_back(toErrorParameter(std::string("sweep")));
    expected.message_parameters.push_back(toErrorParameter(id));
    EXPECT_EQ(resource.error(), expected);
    const auto stored = simulator.call("resource_contents", {{"type", "WAVE"}, {"resource_id", id}});
    // Only the full first block was appended; the 1000 bytes read before the failure were not.
    EXPECT_EQ(stored.at("length"), 4194304);
    EXPECT_EQ(stored.at("is_pattern"), true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReadEndedAfterTheCreation,
    testing::Values(ReadEndCase{"read_error", EIO,
                                ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_READ>(
                                    "wave.bin", "Input/output error after its first 4194304 bytes")},
                    ReadEndCase{"interrupted", EINTR, ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()}),
    CaseName());

// An upload from a FIFO whose writer slows to a trickle after a fast start
// hears another thread's cancel as the trickle comes, as a plain reader of
// what has come does: not once a piece sized at the fast pace has filled.
TEST_F(SimulatedSession, FileUploadFromAFifoWhoseWriterSlowsHearsACancelAsTheBytesCome)
{
    using namespace std::chrono_literals;
    TemporaryDirectory directory;
    const auto fifo = directory.path / "upload.bin";
    // A FIFO makes the upload read whatever the writer has sent so far, at the writer's pace.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A block and most of the next at once, then 1 KiB every 20 ms until the upload has ended.
    const std::string fast = patternText(7 << 20);
    std::atomic<int> trickled{0};
    std::atomic<bool> uploadEnded{false};
    std::thread writer([&] {
        // A write after the reader has gone fails with EPIPE, its SIGPIPE held on this thread.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        // Without O_NONBLOCK, opening the FIFO for writing waits until the upload opens it for
        // reading.
        const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // write may take less than asked, so the loop resumes at the offset; a failed open or
        // write ends the fast part.
        for (std::size_t at = 0; descriptor >= 0 && at < fast.size();) {
            const ssize_t wrote = ::write(descriptor, fast.data() + at, fast.size() - at);
            if (wrote <= 0) {
                break;
            }
            at += static_cast<std::size_t>(wrote);
        }
        const std::string drop(1024, 'x');
        // The trickle goes on until the upload has ended or a write fails; trickled counts the 1
        // KiB writes.
        while (descriptor >= 0 && !uploadEnded && ::write(descriptor, drop.data(), drop.size()) > 0) {
            ++trickled;
            std::this_thread::sleep_for(20ms);
        }
        ::close(descriptor);
    });
    std::optional<std::expected<Resource, ErrorObject>> uploaded;
    std::thread upload([&] {
        uploaded = session.createResourceFromFile(ResourceTypeEnum::WAVE, fifo, "");
        uploadEnded = true;
    });

    // Five trickled writes mean the fast part has been taken and the reader is now at the slow
    // pace; uploadEnded stops the wait early if the upload ended first.
    ASSERT_TRUE(becomesTrueWithin(60s, [&] { return trickled >= 5 || uploadEnded; }));
    const auto stopped = std::chrono::steady_clock::now();
    // The cancel comes from the main thread while the upload thread is blocked reading the FIFO.
    session.cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    const bool heard = becomesTrueWithin(2s, [&] { return uploadEnded.load(); });
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    // The writer's end lets a deaf upload end too.
    uploadEnded = true;
    writer.join();
    upload.join();

    EXPECT_TRUE(heard) << "the upload was still reading 2 s after the cancel";
    // Under a second from cancel to end, when a new KiB arrives every 20 ms.
    EXPECT_LT(took, 1.0);
    // uploaded must have been set and must hold an error.
    ASSERT_TRUE(uploaded && !uploaded->has_value());
    EXPECT_EQ(uploaded->error().code, ErrorCodeEnum::STOPPED_MANUALLY) << testing::PrintToString(uploaded->error());
}

TEST_F(SimulatedSession, DownloadToAPathHoldingNulAsksNothingAndCreatesNothing)
{
    TemporaryDirectory directory;
    // std::string("\0/saved.bin", 11) keeps the NUL; the part before it names only the missing
    // "new" directory.
    const std::filesystem::path file = (directory.path / "new").string() + std::string("\0/saved.bin", 11);
    const Resource resource = putResource("WAVE", 10);

    EXPECT_EQ(session.downloadResourceToFile(resource, file),
              ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(file.string(),
                                                                               "the path holds a NUL character"));

    // The directory stays empty: "new" is not made, even though downloads to a file create missing
    // directories.
    EXPECT_TRUE(std::filesystem::is_empty(directory.path));
    // Neither info nor get was requested, so the path is refused before the workstation is asked
    // anything.
    EXPECT_TRUE(requests("/WAVE/info").empty());
    EXPECT_TRUE(requests("/WAVE/get").empty());
}

TEST_F(SimulatedSession, DownloadToFileCreatesMissingDirectories)
{
    TemporaryDirectory directory;
    const auto file = directory.path / "new" / "deeper" / "saved.bin";
    const Resource resource = putResource("WAVE", 500000);

    // fromId drops the size and name; the download still completes, and the test fixes the number
    // of get requests for these 500000 bytes at two.
    EXPECT_EQ(session.downloadResourceToFile(Resource::fromId(ResourceTypeEnum::WAVE, resource.getId()), file),
              ErrorObject{});

    EXPECT_TRUE(fileText(file) == patternText(500000));
    EXPECT_EQ(requests("/WAVE/get").size(), 2u);
}

TEST_F(SimulatedSession, DownloadToFileThatFailsLeavesTheFileAsItWas)
{
    TemporaryDirectory directory;
    const auto file = directory.path / "saved.bin";
    writeFile(file, "older content");
    const Resource resource = putResource("WAVE", 10);
    // A FAILED status answers the next get; the session reports it as UNKNOWN_ERR.
    script("/WAVE/get", R"({"status": "FAILED"})");

    EXPECT_EQ(session.downloadResourceToFile(resource, file).code, ErrorCodeEnum::UNKNOWN_ERR);

    // The old content is intact and the directory holds only this one entry, so no partial or
    // temporary file is left behind.
    EXPECT_EQ(fileText(file), "older content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path), {}), 1);
}

TEST_F(SimulatedSession, DownloadToFileOfAnInvalidResourceIsNotFound)
{
    TemporaryDirectory directory;

    // A default Resource has an empty id, which the not-found error shows as ''; no file is made.
    EXPECT_EQ(session.downloadResourceToFile(Resource{}, directory.path / "saved.bin"),
              ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'", "resource", "resource_id",
                          ""));
    EXPECT_FALSE(std::filesystem::exists(directory.path / "saved.bin"));
}
