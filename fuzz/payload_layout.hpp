#pragma once

// How the payloads target reads its input: the first 13 bytes give the
// header, the declared row count and the protocol version; the payload is the
// rest.
//
//   byte 0    bit 0: impedance (else DC); bits 1, 2: meta columns "wave_id", "wave_size"
//   byte 1    further meta columns (DC: the columns), 0 to 7
//   byte 2    impedances, paths, asynchronous paths, potentiostats: 2 bits each
//   byte 3    columns of each of those, 0 to 3
//   4 to 11   number of rows, little-endian
//   byte 12   protocol version

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"

namespace Fuzz {

constexpr std::size_t headerBytes = 13;

inline std::vector<ColumnHeader> columns(unsigned count, const std::string& urn)
{
    std::vector<ColumnHeader> list;
    for (unsigned i = 0; i < count; ++i) {
        list.emplace_back("dim" + std::to_string(i), "unit", urn);
    }
    return list;
}

inline LiveDataHeaderEis impedanceHeader(const std::uint8_t* h)
{
    std::vector<ColumnHeader> meta{{"frequency", "Hz", ""}};
    if ((h[0] & 2) != 0) {
        meta.emplace_back("wave_id", "", "");
    }
    if ((h[0] & 4) != 0) {
        meta.emplace_back("wave_size", "", "");
    }
    for (auto& column : columns(h[1] & 7, "")) {
        meta.push_back(std::move(column));
    }
    const unsigned perEntry = h[3] & 3;
    std::vector<ImpedanceDataHeader> impedances;
    for (unsigned i = 0; i < (h[2] & 3u); ++i) {
        impedances.emplace_back("MAIN:1:U" + std::to_string(i), "MAIN:1:I", columns(perEntry, ""), "");
    }
    std::vector<PathDataHeader> paths;
    for (unsigned i = 0; i < ((h[2] >> 2) & 3u); ++i) {
        paths.emplace_back("MAIN:1:P" + std::to_string(i), "voltage", columns(perEntry, ""), UserPolynomial{});
    }
    std::vector<PathDataHeader> asyncPaths;
    for (unsigned i = 0; i < ((h[2] >> 4) & 3u); ++i) {
        asyncPaths.emplace_back("MAIN:1:A" + std::to_string(i), "current", columns(perEntry, ""), UserPolynomial{});
    }
    std::vector<PotentiostatDataHeader> potentiostats;
    for (unsigned i = 0; i < ((h[2] >> 6) & 3u); ++i) {
        potentiostats.emplace_back("MAIN:" + std::to_string(i) + ":POT", columns(perEntry, ""), UserPolynomial{});
    }
    return LiveDataHeaderEis("Impedance", "EIS", std::move(meta), std::move(impedances), std::move(paths),
                             std::move(asyncPaths), std::move(potentiostats));
}

inline bool isImpedance(const std::uint8_t* h)
{
    return (h[0] & 1) != 0;
}

inline LiveDataHeader dcHeader(const std::uint8_t* h)
{
    return LiveDataHeader("Cyclic Voltammetry", "CV", columns(h[1] & 7, ""));
}

inline std::uint64_t declaredRows(const std::uint8_t* h)
{
    std::uint64_t rows = 0;
    for (int i = 11; i >= 4; --i) {
        rows = (rows << 8) | h[i];
    }
    return rows;
}

inline std::uint64_t protocolVersion(const std::uint8_t* h)
{
    return h[12];
}

} // namespace Fuzz
