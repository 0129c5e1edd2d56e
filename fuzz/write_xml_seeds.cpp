// Writes the seeds of the XML target:
//   write_xml_fuzz_seeds HARDWARE_INFO.json PAYLOAD_SEED... OUTPUT_DIRECTORY
// Each payload seed (made by make_seeds.py from the test workstation's results)
// is decoded into its dataset and written by the library's own exporter: as a
// standalone dataset file in each format version, as a plain element, and all
// of them together in one measurement file with the hardware description. The
// DC seeds carry a wave job's parameters; a meta text and the comment of each
// hold a character that XML has no form for. The standalone files of the
// current version are written in ISO-8859-1 and in UTF-16 as well.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/configuration/device/hardwareinfo.hpp"
#include "ostrel_link_json/jobs/dc/dcparameters_xml.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "payload_layout.hpp"

namespace {

std::shared_ptr<DataSet> decoded(const std::string& bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() < Fuzz::headerBytes) {
        return nullptr;
    }
    const auto payload = std::as_bytes(std::span(data + Fuzz::headerBytes, bytes.size() - Fuzz::headerBytes));
    JobInfo jobInfo;
    jobInfo.job_id = "job-seed-01";
    jobInfo.status = JobStatusEnum::FINISHED;
    jobInfo.type = Fuzz::isImpedance(data) ? "eis" : "wave";
    // A text that XML has no form for, written as base64 under its mark.
    jobInfo.job_meta = {{"sample", "A1"}, {"note", "line\vbreak"}};
    if (!Fuzz::isImpedance(data)) {
        jobInfo.parameters = std::make_shared<SerializableParameterStruct<WaveParameters>>(
            WaveParameters{1000, 100, 2, 0.01, {0, 0.1, -1e-310}, 0.5});
        return std::make_shared<DcDataset>(payload, Fuzz::dcHeader(data), jobInfo);
    }
    return std::make_shared<EisDataset>(payload, Fuzz::impedanceHeader(data), Fuzz::declaredRows(data), jobInfo,
                                        Fuzz::protocolVersion(data));
}

std::string contentOf(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The same document as an older format version writes it in its file-info block.
std::string asVersion(std::string text, int version)
{
    const std::string tag = "<file-version>";
    const auto at = text.find(tag);
    if (at != std::string::npos) {
        text.replace(at + tag.size(), 1, std::to_string(version));
    }
    return text;
}

// The ASCII document declared in another encoding.
std::string declaredAs(std::string text, const std::string& encoding)
{
    const std::string written = "encoding=\"utf-8\"";
    const auto at = text.find(written);
    if (at != std::string::npos) {
        text.replace(at, written.size(), "encoding=\"" + encoding + "\"");
    }
    return text;
}

// UTF-16LE of an ASCII text, after its byte-order mark.
std::string utf16(const std::string& ascii)
{
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii) {
        bytes += {c, '\0'};
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HARDWARE_INFO.json PAYLOAD_SEED... OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path output = argv[argc - 1];
    std::filesystem::create_directories(output);
    OXml::OXmlExporter exporter(OXml::ExportOptions{"lib_ostrel_link", "0.1", true});
    OXml::Measurement measurement;
    measurement.hardware_info = boost::json::value_to<HardwareInfo>(boost::json::parse(contentOf(argv[1])));
    for (int i = 2; i < argc - 1; ++i) {
        const auto dataset = decoded(contentOf(argv[i]));
        if (!dataset) {
            continue;
        }
        measurement.datasets.push_back(dataset);
        const std::string name = std::filesystem::path(argv[i]).filename().string();
        const auto standalone = exporter.serializeAsFileStandalone(*dataset, "seed\fpage");
        const auto element = exporter.serialize(*dataset);
        if (!standalone || !element) {
            return 1;
        }
        for (int version = 1; version <= 4; ++version) {
            write(output / (name + "-v" + std::to_string(version) + ".xml"), asVersion(*standalone, version));
        }
        write(output / (name + "-element.xml"), *element);
        write(output / (name + "-iso-8859-1.xml"), declaredAs(*standalone, "ISO-8859-1"));
        write(output / (name + "-utf-16.xml"), utf16(declaredAs(*standalone, "UTF-16")));
    }
    const auto file = exporter.serializeAsFileStandalone(measurement, "seed");
    if (!file) {
        return 1;
    }
    write(output / "measurement.xml", *file);
    return 0;
}
