#pragma once

#include <vector>

#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "payload_builder.hpp"

namespace DatasetTest {

using Track = EisDataset::Track;
using Tracks = std::vector<Track>;

// Meta columns frequency, time, wave_id, wave_size; one impedance (|impedance|,
// phase) of voltage over current; synchronous paths voltage (gain, thd) and
// current (gain); one asynchronous path (gain); one potentiostat (dc).
inline LiveDataHeaderEis sampleHeader()
{
    const char* voltage = "MAIN:1:POT:U";
    const char* current = "MAIN:1:POT:I";
    return LiveDataHeaderEis(
        "Impedance Spectroscopy", "EIS",
        {{"frequency", "Hz", ""}, {"time", "s", ""}, {"wave_id", "", ""}, {"wave_size", "", ""}},
        {ImpedanceDataHeader(voltage, current, {{"|impedance|", "Ohm", ""}, {"phase", "rad", ""}}, "")},
        {PathDataHeader(voltage, "voltage", {{"gain", "", voltage}, {"thd", "", voltage}}, {}),
         PathDataHeader(current, "current", {{"gain", "", current}}, {})},
        {PathDataHeader("KIR:1:KIR_U", "kir_voltage", {{"gain", "", "KIR:1:KIR_U"}}, {})},
        {PotentiostatDataHeader("MAIN:1:POT", {{"dc", "V", "MAIN:1:POT"}}, {})});
}

// Per-row meta values and the waves of the two synchronous paths.
struct SampleRows {
    Track frequency;
    Track time;
    Track waveId;
    Track waveSize;
    EisDataset::WaveList voltageWaves;
    EisDataset::WaveList currentWaves;
};

// A dataset of the sample header whose impedance, path and potentiostat tracks
// hold base + 10 * track + row, telling every track and row apart.
inline EisDataset sampleDataset(const SampleRows& rows, double base, const LiveDataHeaderEis& header = sampleHeader(),
                                const JobInfo& jobInfo = {})
{
    const std::size_t count = rows.time.size();
    double next = base;
    const auto tracks = [&](std::size_t n) {
        Tracks list;
        for (std::size_t i = 0; i < n; ++i, next += 10) {
            list.push_back(sequence(next, count));
        }
        return list;
    };
    EisDataset::TrackTable impedances{tracks(2)};
    EisDataset::TrackTable paths{tracks(2), tracks(1)};
    EisDataset::TrackTable asyncPaths{tracks(1)};
    EisDataset::TrackTable potentiostats{tracks(1)};
    return EisDataset(header, std::move(impedances), std::move(paths), {rows.voltageWaves, rows.currentWaves},
                      std::move(asyncPaths), std::move(potentiostats),
                      {rows.frequency, rows.time, rows.waveId, rows.waveSize}, jobInfo);
}

} // namespace DatasetTest
