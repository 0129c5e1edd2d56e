// An import that needs more memory than there is gives OUT_OF_MEMORY and
// throws nothing, whether a file's size or its content asks for the memory.
// The allocation probe stands in for the machine's limit, so that the test
// takes no real memory and runs the same under AddressSanitizer.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "support/allocation_probe.hpp"
#include "ostrel_link_json/mev/mevimporter.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "payload_builder.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"

namespace fs = std::filesystem;
using namespace DatasetTest;

namespace {

using ::PrintTo;

constexpr std::size_t ROWS = 40'000;

// A DC snapshot of two columns over ROWS rows: 640,000 bytes of payload.
std::string dcSnapshot()
{
    PayloadBuilder payload;
    payload.sequence(0, 2 * ROWS);
    const auto bytes = payload.view();
    const boost::json::object metadata{
        {"workstation_info", {{"protocol_version", 12}}},
        {"sub_type", "DATASET_DC"},
        {"header",
         {{"job_data_header",
           {{"measurement_type", "Ramp"},
            {"measurement_type_short", "RA"},
            {"columns", {{"dimensions", {"t", "E"}}, {"units", {"s", "V"}}}}}}}}};
    return boost::json::serialize(metadata) + '\0' +
           std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::shared_ptr<DataSet> dcDataset()
{
    return MevImporter().importFromMemory(dcSnapshot()).value();
}

std::string standaloneXml(const fs::path&)
{
    return OXml::OXmlExporter().serializeAsFileStandalone(*dcDataset(), "").value();
}

std::string plainXml(const fs::path&)
{
    return OXml::OXmlExporter().serialize(*dcDataset()).value();
}

std::string snapshot(const fs::path&)
{
    return dcSnapshot();
}

// A file of 64 GiB that takes no disk: a hole of zeros.
std::string sparseFile(const fs::path& folder)
{
    const fs::path file = folder / "large";
    std::ofstream(file).put('<');
    fs::resize_file(file, std::uintmax_t{64} << 30);
    return file.native();
}

ErrorObject errorOf(const auto& result)
{
    return result ? ErrorObject{} : result.error();
}

ErrorObject xmlFromMemory(const std::string& text)
{
    return errorOf(OXml::OXmlImporter().importFromMemory(text));
}

ErrorObject xmlElement(const std::string& text)
{
    return errorOf(OXml::OXmlImporter().deserialize(text));
}

ErrorObject xmlFromFile(const std::string& path)
{
    return errorOf(OXml::OXmlImporter().importFromFile(path));
}

ErrorObject xmlFileInfo(const std::string& path)
{
    return errorOf(OXml::OXmlImporter().readFileInfo(path));
}

ErrorObject mevFromMemory(const std::string& bytes)
{
    return errorOf(MevImporter().importFromMemory(bytes));
}

ErrorObject mevFromFile(const std::string& path)
{
    return errorOf(MevImporter().importFromFile(path));
}

} // namespace

struct LargeFileInfoCase {
    const char* name;
    // The file's first bytes.
    std::function<std::string(const std::string& standalone)> head;
    // Its size, the rest after the head made of this byte (a NUL: a hole).
    std::uintmax_t size;
    char rest;
    std::function<void(const std::expected<OXml::OstrelFileInfo, ErrorObject>& read)> check;
};

class XmlFileInfoOfALargeFile : public testing::TestWithParam<LargeFileInfoCase> {};

namespace {

const std::string longComment(70000, 'c');

std::string wholeFile(const std::string& text)
{
    return text;
}

// Cut in its comment, as a copy that stopped there leaves it.
std::string cutInTheBlock(const std::string& text)
{
    return text.substr(0, text.find("</comment>"));
}

void readsTheComment(const std::expected<OXml::OstrelFileInfo, ErrorObject>& read)
{
    ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
    EXPECT_EQ(read->comment, longComment);
}

void doesNotEnd(const std::expected<OXml::OstrelFileInfo, ErrorObject>& read)
{
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().getMessageFormatted(), "resource content invalid: the <ostrel-fileinfo> element does not "
                                                  "end before the end of the file, not a standalone Ostrel XML file");
}

} // namespace

// The file-info block of a large file is read with a few MiB: nothing after
// the block is kept, also when its comment takes it beyond the first 64 KiB,
// and a block that does not end is looked for to the file's end without
// holding what was looked through, or only up to a NUL, where the parser's
// text ends (a hole, a file's tail of zeros after a crash).
TEST_P(XmlFileInfoOfALargeFile, TakesLittleMemory)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const fs::path file = directory.path / "large.xml";
    {
        std::ofstream stream(file, std::ios::binary);
        const std::string head = c.head(OXml::OXmlExporter().serializeAsFileStandalone(*dcDataset(), longComment).value());
        stream << head;
        if (c.rest != '\0') {
            stream << std::string(c.size - head.size(), c.rest);
        }
    }
    fs::resize_file(file, c.size);
    std::expected<OXml::OstrelFileInfo, ErrorObject> read;
    {
        const AllocationProbe probe(4u << 20);
        read = OXml::OXmlImporter().readFileInfo(file);
    }
    c.check(read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlFileInfoOfALargeFile,
    testing::Values(
        LargeFileInfoCase{"block_ending_beyond_the_first_64_KiB", wholeFile, std::uintmax_t{64} << 30, '\0',
                          readsTheComment},
        LargeFileInfoCase{"block_that_does_not_end", cutInTheBlock, 16u << 20, 'c', doesNotEnd},
        LargeFileInfoCase{"block_cut_before_a_hole", cutInTheBlock, std::uintmax_t{64} << 30, '\0', doesNotEnd}),
    CaseName());

struct MemoryCase {
    const char* name;
    // The text or the file's path to import, made in the folder.
    std::function<std::string(const fs::path& folder)> make;
    std::function<ErrorObject(const std::string& input)> import;
    // The bytes the import may hold at once.
    std::size_t limit;
};

class ImportBeyondMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(ImportBeyondMemory, GivesOutOfMemory)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const std::string input = c.make(directory.path);
    std::optional<ErrorObject> error;
    bool threw = false;
    {
        const AllocationProbe probe(c.limit);
        try {
            error = c.import(input);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    ASSERT_FALSE(threw) << "the import threw std::bad_alloc";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCodeEnum::OUT_OF_MEMORY) << testing::PrintToString(*error);
    EXPECT_EQ(error->getMessageFormatted(), "out of memory");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportBeyondMemory,
    testing::Values(MemoryCase{"xml_file_larger_than_memory", sparseFile, xmlFromFile, 1u << 30},
                    MemoryCase{"mev_file_larger_than_memory", sparseFile, mevFromFile, 1u << 30},
                    // The file-info block is looked for in the first 64 KiB.
                    MemoryCase{"xml_file_info_of_a_head_larger_than_memory", sparseFile, xmlFileInfo, 16u << 10},
                    MemoryCase{"xml_text", standaloneXml, xmlFromMemory, 256u << 10},
                    MemoryCase{"xml_element", plainXml, xmlElement, 256u << 10},
                    MemoryCase{"mev_text", snapshot, mevFromMemory, 256u << 10}),
    CaseName());
