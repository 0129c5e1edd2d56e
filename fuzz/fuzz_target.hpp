#pragma once

// One entry point per fuzz target. In the fuzzing build each target is its own
// libFuzzer program; in the normal build every target registers itself with
// the replay driver, which runs the kept inputs once.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>

namespace Fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Returns true, so that registration can initialise a namespace-scope constant.
bool registerTarget(const char* name, Entry entry);

// Swallows the library's diagnostic lines, which would otherwise drown the
// fuzzer's own output at thousands of inputs a second.
class SilencedStreams {
public:
    SilencedStreams() : oldErr(std::cerr.rdbuf(&sink)), oldOut(std::cout.rdbuf(&sink)) {}
    ~SilencedStreams()
    {
        std::cerr.rdbuf(oldErr);
        std::cout.rdbuf(oldOut);
    }
    SilencedStreams(const SilencedStreams&) = delete;
    SilencedStreams& operator=(const SilencedStreams&) = delete;

private:
    struct Sink : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Sink sink;
    std::streambuf* oldErr;
    std::streambuf* oldOut;
};

} // namespace Fuzz

#ifdef OSTREL_FUZZ_REPLAY
#define OSTREL_FUZZ_TARGET(name)                                                                                   \
    static int name##FuzzEntry(const std::uint8_t* data, std::size_t size);                                        \
    [[maybe_unused]] static const bool name##FuzzRegistered = Fuzz::registerTarget(#name, name##FuzzEntry);        \
    static int name##FuzzEntry
#else
#define OSTREL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput
#endif
