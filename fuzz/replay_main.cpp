// Runs every kept input of one fuzz target once: replay_fuzz_inputs TARGET PATH...
// A path is a file or a folder of files. A crash, a sanitizer report or a hang
// fails the run as it would fail the fuzzer; the exit code is 0 otherwise.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

std::map<std::string, Fuzz::Entry>& targets()
{
    static std::map<std::string, Fuzz::Entry> registered;
    return registered;
}

std::vector<std::filesystem::path> inputsIn(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) {
                inputs.push_back(entry.path());
            }
        }
        std::sort(inputs.begin(), inputs.end());
    } else if (std::filesystem::exists(path)) {
        inputs.push_back(path);
    }
    return inputs;
}

} // namespace

bool Fuzz::registerTarget(const char* name, Entry entry)
{
    targets()[name] = entry;
    return true;
}

int main(int argc, char** argv)
{
    if (argc < 2 || !targets().contains(argv[1])) {
        std::fprintf(stderr, "usage: %s TARGET PATH...\ntargets:", argv[0]);
        for (const auto& [name, entry] : targets()) {
            std::fprintf(stderr, " %s", name.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    const Fuzz::Entry entry = targets()[argv[1]];
    int count = 0;
    for (int i = 2; i < argc; ++i) {
        for (const auto& input : inputsIn(argv[i])) {
            std::ifstream file(input, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            // Printed first, so that the input of a crash is the last name in the log.
            std::fprintf(stderr, "%s\n", input.c_str());
            entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::fprintf(stderr, "%s: %d inputs replayed\n", argv[1], count);
    return count > 0 ? 0 : 1;
}
