#pragma once

#include <cstdint>

#include <boost/describe/enum.hpp>

// The calibration procedures of the workstation. DC, the full DC calibration and
// the one scripts normally run, is declared first with its two variants; the
// declaration order is the order in which the procedures are listed to users.
enum class CalibrationTypesEnum : std::int32_t {
    DC = 2,
    MAIN_SHUNTS_DC = 3,
    EXTERNAL_POTENTIOSTAT_DC = 4,
    DUMP = 0,
    LOAD = 1,
    FILTER = 5,
    GAIN = 6,
    KIR_FILTER = 7,
    KIR_GAIN = 8,
    KIRO_FILTER = 9,
    KIRO_GAIN = 10,
    KIRO_DC_GAIN = 11,
    VOLTAGE_RANGE = 12,
    SHUNT_OPEN = 13,
    SHUNT_LOAD = 14,
    SHUNT_SHORT = 15,
    SHUNT_REFERENCE = 16,
    MAIN_VOLTAGE_RANGE = 17,
    MAIN_SHUNT_OPEN = 18,
    MAIN_SHUNT_LOAD = 19,
    MAIN_SHUNT_SHORT = 20,
    REFERENCE_ADC = 21,
};
BOOST_DESCRIBE_ENUM(CalibrationTypesEnum, DC, MAIN_SHUNTS_DC, EXTERNAL_POTENTIOSTAT_DC, DUMP, LOAD, FILTER, GAIN,
                    KIR_FILTER, KIR_GAIN, KIRO_FILTER, KIRO_GAIN, KIRO_DC_GAIN, VOLTAGE_RANGE, SHUNT_OPEN, SHUNT_LOAD,
                    SHUNT_SHORT, SHUNT_REFERENCE, MAIN_VOLTAGE_RANGE, MAIN_SHUNT_OPEN, MAIN_SHUNT_LOAD,
                    MAIN_SHUNT_SHORT, REFERENCE_ADC)

// The kind of one piece of calibration data.
enum class CalibrationDataTypeEnum : std::int32_t {
    UNDEFINED = 0,
    FLOAT = 1,
    FLOAT_VECTOR = 2,
    SPECTRA = 3,
    STRING = 4,
};
BOOST_DESCRIBE_ENUM(CalibrationDataTypeEnum, UNDEFINED, FLOAT, FLOAT_VECTOR, SPECTRA, STRING)
