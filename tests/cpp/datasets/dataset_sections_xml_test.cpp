/*
 * Tests writing and reading the <sections> element, which holds one <section> summary for each
 * dataset joined into a DataSet. writtenSections appends the element under a fresh <dataset> root
 * with appendSectionsElement and returns its compact text. sectionTags and readSections then
 * inspect that text; readSections parses it back with readSectionsElement and keeps the text of
 * the first recorded error. The parameterised suite gives the reader hand-built section lists and
 * checks either the parsed DatasetInfo values or the exact error, in which case no infos may come
 * back.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "dataset_values.hpp"
#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/datasetsections_xml.hpp"

using namespace DatasetTest;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Fails the test if writing recorded an error. Equal first and last child elements mean at most
// one child was appended, and the return line expects that child to be <sections>.
std::string writtenSections(const DataSet& dataset)
{
    XMLDocument document;
    XMLElement* element = document.NewElement("dataset");
    document.InsertEndChild(element);
    OXml::XmlWriteContext context{document};
    appendSectionsElement(context, dataset, *element);
    EXPECT_FALSE(context.error);
    EXPECT_EQ(element->FirstChildElement(), element->LastChildElement());
    return compactText(*element->FirstChildElement("sections"));
}

// The <section> start tags, without their job information.
std::vector<std::string> sectionTags(const std::string& sections)
{
    XMLDocument document;
    std::vector<std::string> tags;
    for (const XMLElement* section = parseRoot(document, sections)->FirstChildElement("section"); section != nullptr;
         section = section->NextSiblingElement("section")) {
        std::string tag = compactText(*section);
        // Cuts the compact text just after the first '>', leaving the start tag with its
        // attributes. If there is no '>', find gives npos, npos + 1 wraps to 0, and the tag is
        // empty.
        tags.push_back(tag.substr(0, tag.find('>') + 1));
    }
    return tags;
}

// Builds a two-column CV dataset with `times` as the t track and an E track of 0.5 for every time.
// The row count is read before `times` is moved into the braced list, because the E track is built
// after that move and needs the original size.
DcDataset dcDataset(const char* jobId, std::vector<double> times)
{
    const std::size_t rows = times.size();
    return DcDataset(LiveDataHeader("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}), jobNamed(jobId),
                     {std::move(times), std::vector<double>(rows, 0.5)});
}

// An empty error means the read succeeded.
struct SectionsRead {
    std::vector<DatasetInfo> infos;
    std::string error;
};

SectionsRead readSections(const std::string& text)
{
    XMLDocument document;
    OXml::XmlReadContext context;
    // The infos are taken before the error is checked. On failure the reader's own result is kept,
    // so tests can check that it is empty.
    SectionsRead read{readSectionsElement(*parseRoot(document, text), context), {}};
    if (context.error) {
        // The first message parameter holds the error text. std::get throws if that parameter is
        // not a string.
        read.error = std::get<std::string>(context.takeError().message_parameters.at(0));
    }
    return read;
}

// The default content is the smallest job-info the reader accepts. The "complete" case expects its
// job id "j".
std::string section(const std::string& attributes, const char* content = "<job-info><job-id>j</job-id></job-info>")
{
    return "<section " + attributes + ">" + content + "</section>";
}

// Carries all five attributes the reader requires. The cases derive their variants from it with
// `with`.
const std::string complete = R"(type="AC" job-type-short="EIS" job-type="Impedance" length="3" time-start="1.5")";

} // namespace

// A dataset that was never appended still writes one section, describing itself. Its time-start is
// its first t value, 0.25.
TEST(DatasetSectionsXml, NeverAppendedDatasetWritesItsOwnSummary)
{
    const std::string sections = writtenSections(dcDataset("job-1", {0.25, 1, 2}));
    EXPECT_EQ(sectionTags(sections), (std::vector<std::string>{
                                          R"(<section type="DC" job-type-short="CV" job-type="Cyclic Voltammetry" )"
                                          R"(length="3" time-start="0.25">)"}));
    const auto read = readSections(sections);
    ASSERT_EQ(read.infos.size(), 1u);
    EXPECT_EQ(read.infos[0].jobInfo.job_id, "job-1");
    EXPECT_EQ(read.infos[0].num_rows, 3u);
}

// A default dataset has no rows, so it has no first time: the section writes length 0 and the text
// "nan".
TEST(DatasetSectionsXml, EmptyDatasetWritesLengthZeroAndNaN)
{
    EXPECT_EQ(sectionTags(writtenSections(DcDataset())),
              (std::vector<std::string>{R"(<section type="DC" job-type-short="" job-type="" length="0" )"
                                        R"(time-start="nan">)"}));
}

// Each joined dataset keeps its own section and row count (2, 3 and 1), not the total of 6.
TEST(DatasetSectionsXml, AppendedDatasetWritesOneSectionPerJoinedDataset)
{
    DcDataset joined = dcDataset("a", {0, 1});
    joined.append(dcDataset("b", {0.1, 0.2, 0.3}), 0.0);
    joined.append(dcDataset("c", {5}), 0.0);
    const auto read = readSections(writtenSections(joined));
    ASSERT_TRUE(read.error.empty()) << read.error;
    ASSERT_EQ(read.infos.size(), 3u);
    const std::vector<std::pair<std::string, std::uint64_t>> expected{{"a", 2}, {"b", 3}, {"c", 1}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read.infos[i].jobInfo.job_id, expected[i].first);
        EXPECT_EQ(read.infos[i].num_rows, expected[i].second);
        EXPECT_EQ(read.infos[i].type, DatasetType::DC);
        EXPECT_EQ(read.infos[i].job_type_short, "CV");
    }
    // According to the DcAppend tests, b's times in the joined tracks are shifted past a's last
    // time 1, to 1.1, 1.2 and 1.3. Its section still records b's own first value, 0.1.
    EXPECT_EQ(read.infos[1].first_time_value, 0.1);
}

// An empty `error` means success is expected, and then `check` must be set.
struct SectionsCase {
    const char* name;
    std::string sections;
    std::string error;
    std::function<void(const std::vector<DatasetInfo>&)> check = nullptr;
};

class DatasetSectionsReading : public testing::TestWithParam<SectionsCase> {};

// When reading fails, every section read before the failure is discarded as well.
TEST_P(DatasetSectionsReading, ReadsAttributesOrRecordsTheFirstFailure)
{
    const auto& c = GetParam();
    const auto read = readSections("<sections>" + c.sections + "</sections>");
    EXPECT_EQ(read.error, c.error);
    if (c.error.empty()) {
        ASSERT_NE(c.check, nullptr);
        c.check(read.infos);
    } else {
        EXPECT_TRUE(read.infos.empty());
    }
}

namespace {

// Wraps a one-section check so that it first asserts exactly one info was read.
SectionsCase attributeCase(const char* name, const std::string& attributes, const std::string& error,
                           std::function<void(const DatasetInfo&)> check = nullptr)
{
    return SectionsCase{name, section(attributes), error, [check](const std::vector<DatasetInfo>& infos) {
                            ASSERT_EQ(infos.size(), 1u);
                            check(infos[0]);
                        }};
}

// Replaces only the first occurrence. If `from` is absent, find gives npos and
// std::string::replace throws std::out_of_range.
std::string with(std::string attributes, const std::string& from, const std::string& to)
{
    return attributes.replace(attributes.find(from), from.size(), to);
}

} // namespace

// A length keeps its leading digits and ignores trailing text ("12abc" gives 12). It covers the
// full uint64 range: 18446744073709551615 is read, one more is refused. A leading space or minus
// sign is refused. time-start accepts "nan" and "1e3xyz" (giving 1000) but refuses a leading '+'.
// When several attributes are missing, the error names the first one in the order type,
// job-type-short, job-type, length, time-start.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetSectionsReading,
    testing::Values(
        attributeCase("complete", complete, "",
                      [](const DatasetInfo& info) {
                          // Each attribute lands in its own DatasetInfo field. An unknown or
                          // lower-case type falls back to DC, as the cases below show.
                          EXPECT_EQ(info.type, DatasetType::AC);
                          EXPECT_EQ(info.job_type_short, "EIS");
                          EXPECT_EQ(info.job_type, "Impedance");
                          EXPECT_EQ(info.num_rows, 3u);
                          EXPECT_EQ(info.first_time_value, 1.5);
                          EXPECT_EQ(info.jobInfo.job_id, "j");
                      }),
        attributeCase("unknown_type_is_dc", with(complete, "AC", "XY"), "",
                      [](const DatasetInfo& info) { EXPECT_EQ(info.type, DatasetType::DC); }),
        attributeCase("lower_case_type_is_dc", with(complete, "AC", "ac"), "",
                      [](const DatasetInfo& info) { EXPECT_EQ(info.type, DatasetType::DC); }),
        attributeCase("length_with_trailing_text", with(complete, "\"3\"", "\"12abc\""), "",
                      [](const DatasetInfo& info) { EXPECT_EQ(info.num_rows, 12u); }),
        attributeCase("largest_length", with(complete, "\"3\"", "\"18446744073709551615\""), "",
                      [](const DatasetInfo& info) {
                          // 2^64 - 1 is the largest value accepted; the next case, 2^64, is an
                          // error.
                          EXPECT_EQ(info.num_rows, std::numeric_limits<std::uint64_t>::max());
                      }),
        attributeCase("length_too_large", with(complete, "\"3\"", "\"18446744073709551616\""),
                      "<section> attribute 'length' is not a number: '18446744073709551616'"),
        attributeCase("negative_length", with(complete, "\"3\"", "\"-1\""),
                      "<section> attribute 'length' is not a number: '-1'"),
        attributeCase("length_after_space", with(complete, "\"3\"", "\" 5\""),
                      "<section> attribute 'length' is not a number: ' 5'"),
        attributeCase("time_start_nan", with(complete, "1.5", "nan"), "",
                      [](const DatasetInfo& info) { EXPECT_TRUE(std::isnan(info.first_time_value)); }),
        attributeCase("time_start_with_trailing_text", with(complete, "1.5", "1e3xyz"), "",
                      [](const DatasetInfo& info) { EXPECT_EQ(info.first_time_value, 1000.0); }),
        attributeCase("time_start_not_a_number", with(complete, "1.5", "+1"),
                      "<section> attribute 'time-start' is not a number: '+1'"),
        attributeCase("missing_type", with(complete, "type=\"AC\"", ""),
                      "<section> is missing its required 'type' attribute"),
        attributeCase("first_missing_attribute_named",
                      with(with(complete, "job-type=\"Impedance\"", ""), "length=\"3\"", ""),
                      "<section> is missing its required 'job-type' attribute"),
        attributeCase("missing_time_start", with(complete, "time-start=\"1.5\"", ""),
                      "<section> is missing its required 'time-start' attribute"),
        SectionsCase{"missing_job_info", section(complete, "<job-id>j</job-id>"),
                     "<section> is missing its <job-info> element"},
        SectionsCase{"bad_second_section_discards_the_first",
                     section(complete) + section(with(complete, "length=\"3\"", "")),
                     "<section> is missing its required 'length' attribute"},
        SectionsCase{"no_sections", "<other/>", "",
                     [](const std::vector<DatasetInfo>& infos) { EXPECT_TRUE(infos.empty()); }},
        SectionsCase{"other_children_ignored", "<other/>" + section(complete) + "<x/>" + section(complete), "",
                     [](const std::vector<DatasetInfo>& infos) { EXPECT_EQ(infos.size(), 2u); }}),
    CaseName());
