// Every reader of incoming JSON text (the connection, the identity query, .mev
// snapshots, any later one) parses it through parseIncomingJson, so that all
// take the same forms: NaN and the infinities, every double to its last bit,
// comments, the same limits. A source of the library that parses JSON any
// other way is a reader that bypasses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What starts a JSON parse, in a source: the JSON library's parsers and their
// headers, and other JSON parsers.
const std::vector<std::string_view> parseMarks{"json::parse(",
                                               "parse_into(",
                                               "<boost/json.hpp>",
                                               "<boost/json/parse.hpp>",
                                               "<boost/json/parser.hpp>",
                                               "<boost/json/stream_parser.hpp>",
                                               "<boost/json/basic_parser",
                                               "<simdjson.h>",
                                               "<nlohmann/",
                                               "<rapidjson/"};

// Sources besides the home of parseIncomingJson that may parse, each with the
// text it must hold to stay on the one road.
struct Allowed {
    // Why this source may parse.
    std::string_view why;
    std::string_view mustHold;
};

const std::map<std::string, Allowed, std::less<>> allowed{
    {"remotelib/src/ostrel_json_common/json_common/protocol/jsoncodec.cpp",
     {"the home of parseIncomingJson", "incomingOptions()"}},
    {"remotelib/src/ostrel_link_json/jobs/common/joblist_filter.cpp",
     {"reads a wait's job list without a document, with the options of parseIncomingJson",
      "basic_parser<JobListFilter> parser(incomingJsonOptions()"}},
    {"remotelib/src/ostrel_link_json/events/livedatarowsreader.cpp",
     {"reads only the rows events it vouches for and leaves every other text to parseIncomingJson, which gives the "
      "same rows (the live_rows fuzz target compares the two)",
      "left to the general parser"}},
};

std::string contentOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> librarySources(const fs::path& root)
{
    std::vector<fs::path> sources;
    for (const char* part : {"remotelib", "python"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / part)) {
            const auto extension = entry.path().extension();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp" || extension == ".h")) {
                sources.push_back(entry.path());
            }
        }
    }
    return sources;
}

} // namespace

TEST(IncomingTextReaders, ParseOnlyThroughParseIncomingJson)
{
    const fs::path root = fs::path(OSTREL_TESTS_DIR).parent_path();
    const auto sources = librarySources(root);
    ASSERT_GT(sources.size(), 100u) << "no library sources under " << root;
    for (const auto& source : sources) {
        const std::string name = source.lexically_relative(root).generic_string();
        const std::string text = contentOf(source);
        const auto exception = allowed.find(name);
        if (exception != allowed.end()) {
            EXPECT_NE(text.find(exception->second.mustHold), std::string::npos)
                << name << " may parse JSON only as it " << exception->second.why;
            continue;
        }
        for (const auto mark : parseMarks) {
            EXPECT_EQ(text.find(mark), std::string::npos)
                << name << " parses JSON itself (" << mark
                << "): incoming text is parsed by parseIncomingJson (json_common/protocol/jsoncodec.hpp)";
        }
    }
}

TEST(IncomingTextReaders, EveryAllowedSourceExists)
{
    const fs::path root = fs::path(OSTREL_TESTS_DIR).parent_path();
    for (const auto& [name, exception] : allowed) {
        EXPECT_TRUE(fs::is_regular_file(root / name)) << name << ": " << exception.why;
    }
}
