// Job-result payloads: the DC and impedance decoders, with the header, the
// declared row count and the protocol version from the first bytes of the
// input (payload_layout.hpp) and the payload from the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_target.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "payload_layout.hpp"

namespace {

// Accessors look at this many rows at most, and only datasets this small are
// copied and appended, so that one input stays quick: a declared size may make
// the decoders fill their whole bound of zeros.
constexpr std::uint64_t rowsLooked = 64;

// Only datasets with this many waves and samples at most are written as XML.
constexpr std::uint64_t waveValuesWritten = 65'536;

// The dataset's XML element reads back as a dataset that writes the same
// element, whenever the header has the three meta columns the reader demands.
void checkXmlRoundTrip(const EisDataset& dataset)
{
    std::uint64_t waveValues = 0;
    for (const auto& entry : dataset.getPathsData()) {
        for (const EisDataset::Track& wave : entry.second.getWaves()) {
            waveValues += 1 + wave.size();
        }
    }
    if (dataset.getMetaDataHeader().size() < 3 || waveValues > waveValuesWritten) {
        return;
    }
    static const OXml::OXmlExporter exporter;
    static const OXml::OXmlImporter importer;
    const auto written = exporter.serialize(dataset);
    if (!written) {
        std::abort();
    }
    const auto read = importer.deserialize(*written);
    if (!read || *read == nullptr || exporter.serialize(**read) != written) {
        std::abort();
    }
}

void lookAt(const EisDataset& dataset)
{
    const auto info = dataset.getInfo();
    (void)info;
    const std::uint64_t rows = std::min(dataset.getRowCount(), rowsLooked);
    for (std::uint64_t row = 0; row < rows; ++row) {
        (void)dataset.getWaveIdForRow(row);
        for (std::size_t path = 0; path < dataset.getHeader().paths.size(); ++path) {
            (void)dataset.getWaveForRow(path, row);
        }
    }
    // What the decoders promise.
    if (!dataset.hasValidShape()) {
        std::abort();
    }
    if (dataset.getRowCount() <= rowsLooked) {
        checkXmlRoundTrip(dataset);
        EisDataset joined(dataset);
        joined.append(dataset, 1.0);
    }
}

} // namespace

OSTREL_FUZZ_TARGET(payloads)(const std::uint8_t* data, std::size_t size)
{
    if (size < Fuzz::headerBytes) {
        return 0;
    }
    static Fuzz::SilencedStreams silenced;
    const auto payload = std::as_bytes(std::span(data + Fuzz::headerBytes, size - Fuzz::headerBytes));
    if (!Fuzz::isImpedance(data)) {
        DcDataset dataset(payload, Fuzz::dcHeader(data), JobInfo{});
        (void)dataset.getInfo();
        if (dataset.getRowCount() <= rowsLooked) {
            DcDataset joined(dataset);
            joined.append(dataset, 1.0);
        }
        return 0;
    }
    lookAt(EisDataset(payload, Fuzz::impedanceHeader(data), Fuzz::declaredRows(data), JobInfo{},
                      Fuzz::protocolVersion(data)));
    return 0;
}
