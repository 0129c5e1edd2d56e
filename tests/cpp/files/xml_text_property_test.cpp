/*
 * Checks that an XML measurement file keeps arbitrary text intact. A seeded generator makes texts
 * from risky characters and bytes, and random builders put them into every text place of a
 * hardware description, a DC dataset and an impedance dataset. The exporter writes each
 * measurement and the importer reads it back. textsOf walks the built and the read measurement in
 * one fixed order, so the two lists can be compared pair by pair by place name and bytes. The read
 * measurement is saved again and must match the first file apart from its creation time, and all
 * round files finally go to two outside XML readers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "datasets/eis_fixture.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "json_common/job_parameters/dcparameters.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "ostrel_link_json/jobs/dc/dcparameters_xml.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/temporary_directory.hpp"
#include "xml_characters.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace xml_text_property_test {

namespace {

// Random texts made of pieces of every kind a text place meets: plain and
// markup characters, line ends and blanks, the controls and non-characters XML
// has no form for, surrogates, characters of every plane, bytes that are no
// UTF-8, and texts that look like base64 or like its mark.
class TextMaker {
public:
    // Every draw of the test comes from this one engine, so the seed fixes every text. Adding,
    // removing or reordering a call to the maker changes all later texts for the same seed. Where
    // several maker calls are arguments of one call, C++ leaves their order unspecified. That only
    // decides which random text lands where, since expectations are always taken from the built
    // object.
    explicit TextMaker(std::uint64_t seed) : random(seed) {}

    std::string text()
    {
        // Now and then none, mostly a few pieces, rarely a huge one.
        const auto roll = below(1000);
        if (roll < 80) {
            return {};
        }
        std::string made;
        const std::size_t pieces = roll < 997 ? 1 + below(12) : 20000 + below(40000);
        for (std::size_t i = 0; i < pieces; ++i) {
            appendPiece(made);
        }
        return made;
    }

    // Uniform over [0, bound - 1], so below(15) yields 0..14.
    std::uint64_t below(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random); }

private:
    // Writes the plain UTF-8 bit layout without checking the code, so surrogates in 0xD800..0xDFFF
    // come out as three-byte sequences. For example, 0xE9 becomes 0xC0 | 3 = 0xC3 followed by 0x80
    // | 0x29 = 0xA9, and 0x10000 becomes F0 90 80 80.
    void appendCodePoint(std::string& text, std::uint32_t code)
    {
        if (code < 0x80) {
            text.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (code >> 6)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (code >> 12)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (code >> 18)));
            text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // Both ends are included: between(0x7F, 0x9F) draws below(33) and adds 0x7F.
    std::uint32_t between(std::uint32_t first, std::uint32_t last)
    {
        return static_cast<std::uint32_t>(first + below(last - first + 1));
    }

    void appendPiece(std::string& text)
    {
        static constexpr std::string_view markup[] = {"<", ">", "&", "\"", "'", "]]>", "&amp;", "&#38;", "<!--", "/>"};
        static constexpr std::string_view blanks[] = {" ", "\t", "\n", "\r", "\r\n", "  "};
        static constexpr std::string_view notUtf8[] = {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\xAF",
                                                       "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5", "\xFF",
                                                       "\xE2\x82", "\xF0\x9F\x98", "\xC3"};
        static constexpr std::string_view looksMarked[] = {"base64", "encoding=\"base64\"", "-encoding", "dGVzdA==",
                                                           "test", "YWJj", "AAAA", "===", "QQ=="};
        // below(13) picks one of 13 cases. Cases 0 and 1 share plain characters (2 in 13), and the
        // default, case 12, appends a decimal number from 0 to 999.
        switch (below(13)) {
        case 0:
        case 1:
            // The literal holds 15 characters, so below(15) never reaches its terminating zero.
            text.push_back("abcXYZ019 -_.:/"[below(15)]);
            break;
        case 2:
            text.append(markup[below(std::size(markup))]);
            break;
        case 3:
            text.append(blanks[below(std::size(blanks))]);
            break;
        case 4: {
            // Includes 0, so texts may carry NUL bytes as well as other controls.
            static constexpr char controls[] = {0, 1, 7, 8, 0xB, 0xC, 0xE, 0x1B, 0x1F};
            text.push_back(controls[below(std::size(controls))]);
            break;
        }
        case 5:
            // Code points from 0x7F to 0x9F, encoded as one byte for 0x7F and two bytes for the
            // rest.
            appendCodePoint(text, between(0x7F, 0x9F));
            break;
        case 6:
            // Half the time from the range below the surrogates, half from the range above them up
            // to 0xFFFD.
            appendCodePoint(text, below(2) == 0 ? between(0xA0, 0xD7FF) : between(0xE000, 0xFFFD));
            break;
        case 7: {
            static constexpr std::uint32_t rare[] = {0xFFFE, 0xFFFF, 0xFDD0, 0xFDEF, 0xFEFF, 0x1FFFE, 0x10FFFF, 0x2028};
            appendCodePoint(text, rare[below(std::size(rare))]);
            break;
        }
        case 8:
            // Lone surrogate values, which appendCodePoint turns into three-byte sequences that
            // are not valid UTF-8.
            appendCodePoint(text, between(0xD800, 0xDFFF));
            break;
        case 9:
            appendCodePoint(text, between(0x10000, 0x10FFFF));
            break;
        case 10:
            text.append(notUtf8[below(std::size(notUtf8))]);
            break;
        case 11:
            text.append(looksMarked[below(std::size(looksMarked))]);
            break;
        default:
            text.append(std::to_string(below(1000)));
            break;
        }
    }

    // The 64-bit Mersenne twister, so one seed gives the same texts on every platform.
    std::mt19937_64 random;
};

// Every text of a described record, by member name.
template <class R, class F>
void forEachText(R& record, F&& visit)
{
    // Walks the public members listed by Boost.Describe in their described order, which gives
    // textsOf its fixed order. The visitor gets a mutable reference, so the same walk serves both
    // to read texts and, in randomHardwareInfo, to fill them.
    boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto member) {
        // Only members whose type is exactly std::string are visited; other members are passed
        // over at compile time.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record.*member.pointer)>, std::string>) {
            visit(member.name, record.*member.pointer);
        }
    });
}

using Texts = std::vector<std::pair<std::string, std::string>>;

// Copies the text, so the list stays valid after the visited temporaries are gone.
void add(Texts& texts, std::string place, const std::string& text)
{
    texts.emplace_back(std::move(place), text);
}

void jobInfoTexts(Texts& texts, const std::string& where, const JobInfo& info)
{
    add(texts, where + ".job_id", info.job_id);
    add(texts, where + ".created", info.created);
    add(texts, where + ".started", info.started);
    add(texts, where + ".ended", info.ended);
    add(texts, where + ".type", info.type);
    // A key that repeats adds one name and value pair only, since the map holds it once.
    for (const auto& [name, value] : info.job_meta) {
        add(texts, where + ".meta name", name);
        add(texts, where + ".meta value", value);
    }
    add(texts, where + ".error message", info.error.message);
    // Only text alternatives of the error parameters are listed; the integer one is passed over.
    for (const auto& parameter : info.error.message_parameters) {
        if (const auto* text = std::get_if<std::string>(&parameter)) {
            add(texts, where + ".error parameter", *text);
        }
    }
    for (const auto& condition : info.stop_conditions) {
        // Each stop condition's "for_dimension" text is taken from its parameter object.
        add(texts, where + ".stop condition",
            std::string(condition->getParameterObject().at("for_dimension").as_string()));
    }
    // Each parameter type is tried by dynamic_cast, so a job information contributes the texts of
    // only the kind it holds. Kind 3 in randomJobInfo holds none of these.
    if (const auto* wave = dynamic_cast<const SerializableParameterStruct<WaveFileParameters>*>(info.parameters.get())) {
        add(texts, where + ".resource_id", wave->resource_id);
    }
    if (const auto* property =
            dynamic_cast<const SerializableParameterStruct<SetHardwarePropertyParameters>*>(info.parameters.get())) {
        add(texts, where + ".property uri", property->uri);
        add(texts, where + ".property key", property->key);
        // std::get throws std::bad_variant_access if the property value is not a text.
        add(texts, where + ".property value", std::get<std::string>(property->value));
    }
    if (const auto* adc = dynamic_cast<const SerializableParameterStruct<GetAdcStateParameters>*>(info.parameters.get())) {
        add(texts, where + ".adc", adc->adc);
    }
}

void columnTexts(Texts& texts, const std::string& where, const std::vector<ColumnHeader>& columns, bool withUrn)
{
    for (const ColumnHeader& column : columns) {
        add(texts, where + ".dimension", column.dimension);
        add(texts, where + ".unit", column.unit);
        if (withUrn) {
            add(texts, where + ".urn", column.urn);
        }
    }
}

// Every text a measurement carries, in a fixed order, named by its place.
Texts textsOf(const OXml::Measurement& measurement, const OXml::OstrelFileInfo& fileInfo)
{
    Texts texts;
    add(texts, "comment", fileInfo.comment);
    add(texts, "generator", fileInfo.generator);
    add(texts, "generator version", fileInfo.generator_version);
    // A missing hardware description is read as an empty one. Its workstation texts are then
    // listed empty and its lists add nothing.
    HardwareInfo hardware = measurement.hardware_info.value_or(HardwareInfo{});
    // The walk gets a copy of the description because forEachText needs a mutable record.
    forEachText(hardware.workstation, [&](const char* name, std::string& text) { add(texts, name, text); });
    for (auto& path : hardware.paths) {
        forEachText(path, [&](const char* name, std::string& text) { add(texts, std::string("path ") + name, text); });
    }
    for (auto& potentiostat : hardware.potentiostats) {
        forEachText(potentiostat,
                    [&](const char* name, std::string& text) { add(texts, std::string("potentiostat ") + name, text); });
    }
    for (auto& card : hardware.cards) {
        forEachText(card, [&](const char* name, std::string& text) { add(texts, std::string("card ") + name, text); });
    }
    // Datasets and their sections are listed in their stored order, so the read measurement must
    // keep the order in which they were written.
    for (const auto& dataset : measurement.datasets) {
        jobInfoTexts(texts, "job", dataset->getJobInfo());
        for (const DatasetInfo& section : dataset->getIncludedDatasets()) {
            add(texts, "section job type", section.job_type);
            add(texts, "section job type short", section.job_type_short);
            jobInfoTexts(texts, "section job", section.jobInfo);
        }
        if (const auto* dc = dynamic_cast<const DcDataset*>(dataset.get())) {
            add(texts, "dc type", dc->getHeader().measurement_type);
            add(texts, "dc type short", dc->getHeader().measurement_type_short);
            columnTexts(texts, "dc column", dc->getHeader().columns, true);
        }
        if (const auto* eis = dynamic_cast<const EisDataset*>(dataset.get())) {
            const LiveDataHeaderEis& header = eis->getHeader();
            add(texts, "eis type", header.measurement_type);
            add(texts, "eis type short", header.measurement_type_short);
            // Impedance-side columns are listed without their urns; randomEisDataset derives those
            // urns from locators that are compared here.
            columnTexts(texts, "eis meta column", header.columns, false);
            for (const auto& impedance : header.impedances) {
                add(texts, "impedance numerator", impedance.numerator);
                add(texts, "impedance denominator", impedance.denominator);
                add(texts, "impedance name", impedance.impedance_name);
                columnTexts(texts, "impedance column", impedance.columns, false);
            }
            // Synchronous and asynchronous paths are listed with the same names, one list after
            // the other.
            for (const auto* paths : {&header.paths, &header.async_paths}) {
                for (const auto& path : *paths) {
                    add(texts, "path uri", path.uri);
                    add(texts, "path name", path.name);
                    columnTexts(texts, "path column", path.columns, false);
                }
            }
            for (const auto& potentiostat : header.potentiostats) {
                add(texts, "potentiostat uri", potentiostat.uri);
                columnTexts(texts, "potentiostat column", potentiostat.columns, false);
            }
        }
    }
    return texts;
}

using MaxStopCondition = StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;

// A job information with a random text in each of its places, and the
// parameters of `kind` (0: a wave file, 1: a hardware property, 2: an ADC
// state) with random texts.
JobInfo randomJobInfo(TextMaker& maker, int kind)
{
    JobInfo info;
    info.job_id = maker.text();
    info.created = maker.text();
    info.started = maker.text();
    info.ended = maker.text();
    // Draws 0 to 3 entries. Two equal keys, such as two empty texts, leave fewer entries than
    // drawn.
    for (std::uint64_t i = maker.below(4); i > 0; --i) {
        info.job_meta[maker.text()] = maker.text();
    }
    // An empty text parameter is not written (a parameter element without text).
    info.error = ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, maker.text(), "p" + maker.text(), std::int64_t{-3},
                             "q" + maker.text());
    // One maximum-limit stop condition whose dimension text is random.
    info.stop_conditions = {
        std::make_shared<MaxStopCondition>(MaxLimitStopConditionParameters{maker.text(), 1.5})};
    // Kinds 0 to 2 get a fixed type name with matching parameters. Any other kind, as used for
    // sections, gets a random type and no parameters.
    if (kind == 0) {
        WaveFileParameters record{1000, 100, 2, 0.01, maker.text(), -0.5};
        info.type = "wave_file";
        info.parameters = std::make_shared<SerializableParameterStruct<WaveFileParameters>>(record);
    } else if (kind == 1) {
        // The value always starts with "s", so it is never an empty text.
        SetHardwarePropertyParameters record{maker.text(), maker.text(), "s" + maker.text()};
        info.type = "set_hardware_property";
        info.parameters = std::make_shared<SerializableParameterStruct<SetHardwarePropertyParameters>>(record);
    } else if (kind == 2) {
        info.type = "get_adc_state";
        info.parameters =
            std::make_shared<SerializableParameterStruct<GetAdcStateParameters>>(GetAdcStateParameters{maker.text()});
    } else {
        info.type = maker.text();
    }
    return info;
}

std::shared_ptr<DcDataset> randomDcDataset(TextMaker& maker)
{
    std::vector<ColumnHeader> columns;
    std::vector<DcDataset::Track> tracks;
    // One to three columns, each paired with a track of fixed values, so the two lists stay the
    // same length.
    for (std::uint64_t c = 1 + maker.below(3); c > 0; --c) {
        columns.emplace_back(maker.text(), maker.text(), maker.text());
        tracks.push_back({0.5, -1.25, 3});
    }
    auto dataset = std::make_shared<DcDataset>(LiveDataHeader(maker.text(), maker.text(), std::move(columns)),
                                               randomJobInfo(maker, 0), std::move(tracks));
    // The first section copies the dataset's own information with one row. The second section has
    // two rows and its own random job type and job information of kind 3.
    DatasetInfo first = dataset->getInfo();
    first.num_rows = 1;
    DatasetInfo second = first;
    second.num_rows = 2;
    second.job_type = maker.text();
    second.job_type_short = maker.text();
    second.jobInfo = randomJobInfo(maker, 3);
    // Replaces the included datasets through the returned reference.
    dataset->getIncludedDatasets() = {first, second};
    return dataset;
}

std::shared_ptr<EisDataset> randomEisDataset(TextMaker& maker)
{
    using namespace DatasetTest;
    // Locators tell the entries apart in the file: each is made distinct.
    std::size_t next = 0;
    // The "#" and counter suffix keep locators distinct even when the maker returns the same text
    // twice, such as two empty texts.
    const auto locator = [&] { return maker.text() + "#" + std::to_string(next++); };
    // Starts from the sample header so every list already has its entries; only their texts are
    // replaced.
    LiveDataHeaderEis header = sampleHeader();
    header.measurement_type = maker.text();
    header.measurement_type_short = maker.text();
    for (ColumnHeader& column : header.columns) {
        column.unit = maker.text();
    }
    // Sets random dimension and unit texts and gives every column of one entry the urn passed in.
    const auto columns = [&](std::vector<ColumnHeader>& list, const std::string& urn) {
        for (ColumnHeader& column : list) {
            column.dimension = maker.text();
            column.unit = maker.text();
            column.urn = urn;
        }
    };
    for (auto& impedance : header.impedances) {
        impedance = ImpedanceDataHeader(locator(), locator(), impedance.columns, maker.text());
        // Impedance column urns are the numerator and denominator locators joined by "/".
        columns(impedance.columns, impedance.numerator + "/" + impedance.denominator);
    }
    for (auto* paths : {&header.paths, &header.async_paths}) {
        for (auto& path : *paths) {
            path.uri = locator();
            path.name = maker.text();
            columns(path.columns, path.uri);
        }
    }
    for (auto& potentiostat : header.potentiostats) {
        potentiostat.uri = locator();
        columns(potentiostat.columns, potentiostat.uri);
    }
    const SampleRows rows{{1000, 100}, {0, 0.5}, {0, 1}, {2, 1}, {{1, 2}, {3}}, {{4, 5}, {6}}};
    // The job information is of kind 1 or 2, a hardware property or an ADC state.
    return std::make_shared<EisDataset>(sampleDataset(rows, 0.25, header, randomJobInfo(maker, 1 + maker.below(2))));
}

HardwareInfo randomHardwareInfo(TextMaker& maker)
{
    HardwareInfo info;
    info.paths.emplace_back();
    info.potentiostats.emplace_back();
    info.cards.emplace_back();
    // Puts a fresh random text in every text member of one workstation, path, potentiostat and
    // card.
    const auto fill = [&](const char*, std::string& text) { text = maker.text(); };
    forEachText(info.workstation, fill);
    forEachText(info.paths[0], fill);
    forEachText(info.potentiostats[0], fill);
    forEachText(info.cards[0], fill);
    return info;
}

// Shows at most the first 200 bytes, two upper-case hex digits each, so "A\n" becomes "410A".
std::string hex(std::string_view text)
{
    std::string shown;
    for (const char c : text.substr(0, 200)) {
        shown += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return shown;
}

std::string fileContent(const std::filesystem::path& path)
{
    // Binary mode keeps every byte, line ends included, for the character check and the file
    // comparison.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The document without its creation time, the one text that differs between two saves.
std::string withoutCreationTime(std::string document)
{
    const std::size_t start = document.find("<creation-timestamp>");
    const std::size_t end = document.find("</creation-timestamp>");
    if (start != std::string::npos && end != std::string::npos) {
        // Cuts from the opening tag up to, but not including, the closing tag, in the first
        // occurrence only. Both files are cut the same way, and a document missing either tag
        // stays as it is.
        document.erase(start, end - start);
    }
    return document;
}

} // namespace

// Random texts, of every kind of character and byte, in every text place of a
// measurement (file-info block, hardware description, DC and impedance
// datasets, their sections, job information and parameters): the file holds
// XML characters only, reads back with every text byte for byte, and what is
// read writes the same file again.
TEST(XmlTextProperty, EveryTextInEveryPlaceReadsBackAsWritten)
{
    // OSTREL_XML_TEXT_SEED tries another seed.
    const char* chosen = std::getenv("OSTREL_XML_TEXT_SEED");
    // strtoull reads the variable in base 10; a text that is not a number gives seed 0.
    const std::uint64_t seed = chosen != nullptr ? std::strtoull(chosen, nullptr, 10) : 20261215;
    TextMaker maker(seed);
    const TemporaryDirectory directory;
    const OXml::OXmlImporter importer;
    std::size_t texts = 0;
    std::size_t bytes = 0;
    std::vector<std::filesystem::path> files;
    for (int round = 0; round < 40; ++round) {
        // Puts the seed and round in every failure message, which is enough to reproduce a failing
        // text.
        SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
        auto measurement = std::make_shared<OXml::Measurement>();
        measurement->hardware_info = randomHardwareInfo(maker);
        measurement->datasets = {randomDcDataset(maker), randomEisDataset(maker)};
        const std::string comment = maker.text();
        // Generator, generator version and a third option are all drawn at random each round.
        const OXml::OXmlExporter exporter(OXml::ExportOptions{maker.text(), maker.text(), maker.below(2) == 0});
        const auto path = directory.path / fmt::format("round-{}.xml", round);
        // An empty ErrorObject means the save succeeded.
        ASSERT_EQ(exporter.saveAsFileStandalone(*measurement, path, comment), ErrorObject{});
        const std::string file = fileContent(path);
        // nullopt means the checker found no character outside XML 1.0.
        ASSERT_EQ(xml10CharacterFault(file), std::nullopt);
        // Each round file is kept for the outside readers at the end, while "again.xml" is
        // overwritten every round.
        files.push_back(path);

        const auto read = importer.importFromFile(path);
        ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
        // Throws std::bad_cast if the importer returned anything but a measurement.
        const auto& back = dynamic_cast<const OXml::Measurement&>(*read->object);
        // The expected file information is rebuilt from what was passed to the exporter, since the
        // built measurement does not hold it.
        OXml::OstrelFileInfo written;
        written.comment = comment;
        written.generator = exporter.getOptions().generator;
        written.generator_version = exporter.getOptions().generator_version;
        const Texts expected = textsOf(*measurement, written);
        const Texts got = textsOf(back, read->file_info);
        // Equal sizes are asserted first, so the pairwise loop below never indexes past either
        // list.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(got[i].first, expected[i].first);
            // Compares with == rather than EXPECT_EQ so a failure prints hex, not raw bytes that
            // may hold controls or broken UTF-8.
            EXPECT_TRUE(got[i].second == expected[i].second)
                << expected[i].first << ": wrote " << hex(expected[i].second) << " read " << hex(got[i].second);
            bytes += expected[i].second.size();
        }
        texts += expected.size();

        const auto again = directory.path / "again.xml";
        // Saving what was read, with the read comment, must reproduce the first file exactly
        // except for the creation time.
        ASSERT_EQ(exporter.saveAsFileStandalone(back, again, read->file_info.comment), ErrorObject{});
        EXPECT_EQ(withoutCreationTime(fileContent(again)), withoutCreationTime(file));
    }
    std::printf("%zu texts of %zu bytes in all\n", texts, bytes);
    // Two strict XML 1.0 readers, expat (through Python's ElementTree) and libxml2, take every file.
    std::string names;
    for (const auto& file : files) {
        // Paths are single-quoted for the shell so spaces in the temporary directory do not split
        // them.
        names += " '" + file.string() + "'";
    }
    // The interpreter command comes from OSTREL_TEST_PYTHON. The script parses every file named on
    // its command line and fails on the first one it refuses.
    const std::string python = std::string(OSTREL_TEST_PYTHON) +
                               " -c 'import sys, xml.etree.ElementTree as t; [t.parse(f) for f in sys.argv[1:]]'" +
                               names;
    // std::system returns 0 only if the command ran and exited successfully.
    EXPECT_EQ(std::system(python.c_str()), 0) << "ElementTree refused a file";
    EXPECT_EQ(std::system(("xmllint --noout" + names).c_str()), 0)
        << "xmllint refused a file, or is missing (Debian's libxml2-utils)";
}

} // namespace xml_text_property_test
