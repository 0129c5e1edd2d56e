#pragma once

#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "json_common/configuration/impedanceconfiguration.hpp"
#include "json_common/configuration/userpolynomial.hpp"
#include "json_common/job_parameters/jsonrecord.hpp"

// The sampling configuration of the workstation: which channels it samples,
// which channel pairs form impedances and on which potentiostats techniques are
// output. Every member is required when read; a polynomial reads leniently.

// One sampled signal path: a source and the converter input that samples it,
// joined by "~" ("MAIN:1:POT:U~KIR:1:KIR_U").
struct Channel {
    std::string uri;
    // The measured quantity, such as "voltage" or "current".
    std::string dimension;
    std::string unit;
    // Gives the DC value of the channel; it also enters the impedance calculation.
    UserPolynomial polynomial;

    bool operator==(const Channel&) const = default;
};
BOOST_DESCRIBE_STRUCT(Channel, (), (uri, dimension, unit, polynomial))
OSTREL_DECLARE_RECORD_JSON(Channel)

// A potentiostat the techniques are output on.
struct PotentiostatConfiguration {
    std::string uri;
    // For the reference electrode and the FRA.
    UserPolynomial potentiostatic_polynomial;
    // For the FRA.
    UserPolynomial galvanostatic_polynomial;

    bool operator==(const PotentiostatConfiguration&) const = default;
};
BOOST_DESCRIBE_STRUCT(PotentiostatConfiguration, (), (uri, potentiostatic_polynomial, galvanostatic_polynomial))
OSTREL_DECLARE_RECORD_JSON(PotentiostatConfiguration)

// The settings as the workstation reports them: it samples the synchronous
// channels in parallel and the asynchronous ones after them, one by one.
struct HardwareSettings {
    std::vector<Channel> sync_channels;
    std::vector<ImpedanceConfiguration> impedance_configurations;
    std::vector<Channel> async_channels;
    std::vector<PotentiostatConfiguration> output_potentiostats;

    bool operator==(const HardwareSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(HardwareSettings, (),
                      (sync_channels, impedance_configurations, async_channels, output_potentiostats))
OSTREL_DECLARE_RECORD_JSON(HardwareSettings)
