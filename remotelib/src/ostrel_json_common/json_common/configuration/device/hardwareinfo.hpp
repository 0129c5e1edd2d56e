#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "json_common/job_parameters/jsonrecord.hpp"
#include "workstationinfo.hpp"

// The hardware description of a workstation: its identity, every signal path,
// potentiostat and add-on card with their ranges. Described records throughout;
// the member names are the JSON keys and every member is required when read.

struct GainRange {
    std::int32_t index = 0;
    bool enabled = false;
    double nominal_gain = 0;

    bool operator==(const GainRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(GainRange, (), (index, enabled, nominal_gain))
OSTREL_DECLARE_RECORD_JSON(GainRange)

// frequency: the highest frequency used for impedance measurements.
struct FilterRange {
    std::int32_t index = 0;
    bool enabled = false;
    double frequency = 0;

    bool operator==(const FilterRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(FilterRange, (), (index, enabled, frequency))
OSTREL_DECLARE_RECORD_JSON(FilterRange)

// current: the highest current; resistance: the nominal shunt resistance.
struct CurrentRange {
    std::int32_t index = 0;
    bool enabled = false;
    double current = 0;
    double resistance = 0;

    bool operator==(const CurrentRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(CurrentRange, (), (index, enabled, current, resistance))
OSTREL_DECLARE_RECORD_JSON(CurrentRange)

struct VoltageRange {
    std::int32_t index = 0;
    double voltage = 0;

    bool operator==(const VoltageRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(VoltageRange, (), (index, voltage))
OSTREL_DECLARE_RECORD_JSON(VoltageRange)

struct BandwidthRange {
    std::int32_t index = 0;
    bool enabled = false;

    bool operator==(const BandwidthRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(BandwidthRange, (), (index, enabled))
OSTREL_DECLARE_RECORD_JSON(BandwidthRange)

struct ComplianceRange {
    std::int32_t index = 0;
    double compliance = 0;

    bool operator==(const ComplianceRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComplianceRange, (), (index, compliance))
OSTREL_DECLARE_RECORD_JSON(ComplianceRange)

// sampling: "simultan", "acq" or "high_precision"; source: "shunt", "voltage"
// or "input"; relevance: 1.0 best, 0 worst.
struct PathInfo {
    std::string url;
    std::string urn;
    std::string sampling;
    std::string source;
    double relevance = 0;
    std::vector<GainRange> gain_ranges;
    std::vector<FilterRange> filter_ranges;

    bool operator==(const PathInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(PathInfo, (), (url, urn, sampling, source, relevance, gain_ranges, filter_ranges))
OSTREL_DECLARE_RECORD_JSON(PathInfo)

// Without calibration data the potentiostat cannot measure.
struct PotentiostatInfo {
    std::string url;
    std::string urn;
    std::string identifier;
    std::string serialnumber;
    std::string software;
    bool has_calibration_data = false;
    std::int32_t dac_resolution = 0;
    std::vector<CurrentRange> current_ranges;
    std::vector<VoltageRange> voltage_ranges;
    std::vector<BandwidthRange> bandwidth_ranges;
    std::vector<ComplianceRange> compliance_ranges;

    bool operator==(const PotentiostatInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(PotentiostatInfo, (),
                      (url, urn, identifier, serialnumber, software, has_calibration_data, dac_resolution,
                       current_ranges, voltage_ranges, bandwidth_ranges, compliance_ranges))
OSTREL_DECLARE_RECORD_JSON(PotentiostatInfo)

struct CardInfo {
    std::string name;
    std::string symbol;
    std::string serialnumber;
    std::string firmware;
    std::string hardware;

    bool operator==(const CardInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(CardInfo, (), (name, symbol, serialnumber, firmware, hardware))
OSTREL_DECLARE_RECORD_JSON(CardInfo)

// "workstation" is read by the lenient WorkstationInfo reader.
struct HardwareInfo {
    WorkstationInfo workstation;
    std::vector<PathInfo> paths;
    std::vector<PotentiostatInfo> potentiostats;
    std::vector<CardInfo> cards;

    // The locator lookups search the paths first, then the potentiostats, each
    // in list order; the first whose locator has exactly the bytes given wins.
    // Cards and the workstation are never searched.
    bool containsUrn(std::string_view urn) const;
    bool containsUrl(std::string_view url) const;
    // The url of the first element with that urn, else the empty text.
    std::string convertUrnToUrl(std::string_view urn) const;
    // The urn of the first element with that url, else the empty text.
    std::string convertUrlToUrn(std::string_view url) const;

    bool operator==(const HardwareInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(HardwareInfo, (), (workstation, paths, potentiostats, cards))
OSTREL_DECLARE_RECORD_JSON(HardwareInfo)
