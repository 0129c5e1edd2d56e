/*
 * Converts the six impedance parameter records to and from a tinyxml2 <parameters> element. Each
 * writer starts a fresh element through the write context and fills it with the small append
 * helpers. Each reader looks children up by name with the matching read helpers, so the order of
 * elements never matters on reading. A plain field is only overwritten when its child is found, so
 * a field without one keeps whatever the record held before the call, while the optional settings
 * and the table vectors are assigned outright. The explicit instantiations at the end compile the
 * serializable-struct template for these records in this file.
 */
#include "impedanceparameters_xml.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <tinyxml2.h>

#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "ostrel_link_json/xml/xmlrecordelements.hpp"

using tinyxml2::XMLElement;

namespace {

void appendDouble(XMLElement& parent, const char* name, double value)
{
    // Seventeen significant digits tell any two doubles apart, so the written text is enough to
    // rebuild the same value.
    parent.InsertNewChildElement(name)->SetText(OXml::significant17NumberText(value).c_str());
}

void appendCount(XMLElement& parent, const char* name, std::uint64_t value)
{
    parent.InsertNewChildElement(name)->SetText(OXml::decimalText(value).c_str());
}

void appendWaveFlag(XMLElement& parent, const std::optional<bool>& value)
{
    if (value) {
        // An unset flag writes no element at all, which the reader turns back into an empty
        // optional.
        parent.InsertNewChildElement("multisine_wave_in_result")->SetText(*value ? "true" : "false");
    }
}

void appendDriftCorrection(XMLElement& parent, const std::optional<DriftCorrection>& value)
{
    if (!value) {
        return;
    }
    // FULL is the fallback: any value other than DC_ONLY or OFF is written as FULL, while the
    // reader accepts only these three exact texts and gives an empty optional for anything else.
    const char* text = "FULL";
    if (*value == DriftCorrection::DC_ONLY) {
        text = "DC_ONLY";
    } else if (*value == DriftCorrection::OFF) {
        text = "OFF";
    }
    parent.InsertNewChildElement("drift_correction")->SetText(text);
}

// The new, unattached <parameters> element, handed back through the context.
XMLElement& newParametersElement(OXml::XmlWriteContext& context)
{
    // Each writer calls this first, so the pointer left in context.element by an earlier write is
    // overwritten and the children that follow go into the new element.
    context.element = context.document.NewElement("parameters");
    return *context.element;
}

XMLElement& appendRange(XMLElement& parent, const char* type)
{
    auto* range = parent.InsertNewChildElement("frequency_range");
    // The type attribute tells a generated range from a table, but the readers never read it:
    // which children they look for depends only on the record type passed in.
    range->SetAttribute("type", type);
    return *range;
}

template <class R>
void appendGenerateRange(XMLElement& range, const R& record)
{
    appendDouble(range, "min_frequency", record.min_frequency);
    appendDouble(range, "max_frequency", record.max_frequency);
    appendDouble(range, "start_frequency", record.start_frequency);
    appendCount(range, "points_per_decade_upper", record.points_per_decade_upper);
    appendCount(range, "points_per_decade_lower", record.points_per_decade_lower);
    appendDouble(range, "pre_duration", record.pre_duration);
    appendCount(range, "pre_waves", record.pre_waves);
    appendDouble(range, "meas_duration", record.meas_duration);
    appendCount(range, "meas_waves", record.meas_waves);
    appendDouble(range, "amplitude", record.amplitude);
}

// Entries list their fields in an order of their own, not the field order.
void appendSpectrum(XMLElement& range, const std::vector<EisParametersFrequencyTableEntry>& spectrum)
{
    // One <entry> per spectrum point in vector order; an empty spectrum leaves <frequency_range>
    // with only its type attribute.
    for (const auto& point : spectrum) {
        auto& entry = *range.InsertNewChildElement("entry");
        appendDouble(entry, "frequency", point.frequency);
        appendDouble(entry, "amplitude", point.amplitude);
        appendCount(entry, "meas_waves", point.meas_waves);
        appendDouble(entry, "meas_duration", point.meas_duration);
        appendCount(entry, "pre_waves", point.pre_waves);
        appendDouble(entry, "pre_duration", point.pre_duration);
    }
}

// A double whose child is missing or does not read keeps its value.
void readDouble(const XMLElement& parent, const char* name, double& value)
{
    if (const auto* child = parent.FirstChildElement(name)) {
        OXml::readElementText(*child, value);
    }
}

// A count whose child is present but does not read becomes 0.
void readCount(const XMLElement& parent, const char* name, std::uint64_t& value)
{
    if (const auto* child = parent.FirstChildElement(name)) {
        OXml::readElementText(*child, value);
    }
}

std::optional<bool> readWaveFlag(const XMLElement& parameters)
{
    bool value = false;
    // A missing child and text that tinyxml2 cannot read as a bool both give an empty optional, so
    // a malformed flag reads as unset rather than as false.
    const auto* child = parameters.FirstChildElement("multisine_wave_in_result");
    if (child == nullptr || child->QueryBoolText(&value) != tinyxml2::XML_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

std::optional<DriftCorrection> readDriftCorrection(const XMLElement& parameters)
{
    const auto* child = parameters.FirstChildElement("drift_correction");
    // An element with no text, such as <drift_correction/>, gives a null text here and so an empty
    // optional.
    const char* text = child != nullptr ? child->GetText() : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    // Matching is exact and case-sensitive, so "full" or " FULL" reads as unset.
    if (std::strcmp(text, "FULL") == 0) {
        return DriftCorrection::FULL;
    }
    if (std::strcmp(text, "DC_ONLY") == 0) {
        return DriftCorrection::DC_ONLY;
    }
    if (std::strcmp(text, "OFF") == 0) {
        return DriftCorrection::OFF;
    }
    return std::nullopt;
}

template <class R>
void readGenerateRange(const XMLElement& range, R& record)
{
    // Each field is looked up on its own, so a range without min_frequency, for example, leaves
    // record.min_frequency at its value from before the call.
    readDouble(range, "min_frequency", record.min_frequency);
    readDouble(range, "max_frequency", record.max_frequency);
    readDouble(range, "start_frequency", record.start_frequency);
    readCount(range, "points_per_decade_upper", record.points_per_decade_upper);
    readCount(range, "points_per_decade_lower", record.points_per_decade_lower);
    readDouble(range, "pre_duration", record.pre_duration);
    readCount(range, "pre_waves", record.pre_waves);
    readDouble(range, "meas_duration", record.meas_duration);
    readCount(range, "meas_waves", record.meas_waves);
    readDouble(range, "amplitude", record.amplitude);
}

// Every <entry> child in document order; other children are skipped.
std::vector<EisParametersFrequencyTableEntry> readSpectrum(const XMLElement& range)
{
    std::vector<EisParametersFrequencyTableEntry> spectrum;
    for (const auto* entry = range.FirstChildElement("entry"); entry != nullptr;
         entry = entry->NextSiblingElement("entry")) {
        // Each point starts from a default-constructed entry, so a field its <entry> lacks keeps
        // that default rather than any earlier value of the record.
        auto& point = spectrum.emplace_back();
        // Read in another order than appendSpectrum writes; harmless, since each child is found by
        // name.
        readDouble(*entry, "frequency", point.frequency);
        readDouble(*entry, "amplitude", point.amplitude);
        readDouble(*entry, "pre_duration", point.pre_duration);
        readCount(*entry, "pre_waves", point.pre_waves);
        readDouble(*entry, "meas_duration", point.meas_duration);
        readCount(*entry, "meas_waves", point.meas_waves);
    }
    return spectrum;
}

std::vector<EisMultiSineTableEntry> readHarmonics(const XMLElement& range)
{
    // Harmonics are collected like the spectrum points, so a range with no <entry> children gives
    // an empty vector that replaces the record's list.
    std::vector<EisMultiSineTableEntry> harmonics;
    for (const auto* entry = range.FirstChildElement("entry"); entry != nullptr;
         entry = entry->NextSiblingElement("entry")) {
        auto& harmonic = harmonics.emplace_back();
        readCount(*entry, "harmonic", harmonic.harmonic);
        readDouble(*entry, "weight", harmonic.weight);
    }
    return harmonics;
}

template <class R>
void appendCurrentLimits(XMLElement& parameters, const R& record)
{
    // The limits sit directly in <parameters>, between bias and drift_correction, not inside the
    // range.
    appendDouble(parameters, "minimum_current_amplitude", record.minimum_current_amplitude);
    appendDouble(parameters, "maximum_current_amplitude", record.maximum_current_amplitude);
}

template <class R>
void readCurrentLimits(const XMLElement& parameters, R& record)
{
    readDouble(parameters, "minimum_current_amplitude", record.minimum_current_amplitude);
    readDouble(parameters, "maximum_current_amplitude", record.maximum_current_amplitude);
}

} // namespace

void writeParametersElement(OXml::XmlWriteContext& context, const EisParametersGenerate& record)
{
    // Children go in this order: bias, drift_correction if set, then the range with the ten
    // generate fields.
    auto& parameters = newParametersElement(context);
    appendDouble(parameters, "bias", record.bias);
    appendDriftCorrection(parameters, record.drift_correction);
    appendGenerateRange(appendRange(parameters, "generate"), record);
}

void readParametersElement(const XMLElement& parameters, EisParametersGenerate& record)
{
    readDouble(parameters, "bias", record.bias);
    // Assigned outright: a missing or unknown drift_correction clears a value the record held
    // before.
    record.drift_correction = readDriftCorrection(parameters);
    // Only the first <frequency_range> child is used; without one, all the range fields keep their
    // prior values.
    if (const auto* range = parameters.FirstChildElement("frequency_range")) {
        readGenerateRange(*range, record);
    }
}

void writeParametersElement(OXml::XmlWriteContext& context, const EisParametersFrequencyTable& record)
{
    auto& parameters = newParametersElement(context);
    appendDouble(parameters, "bias", record.bias);
    appendDriftCorrection(parameters, record.drift_correction);
    appendSpectrum(appendRange(parameters, "table"), record.spectrum);
}

void readParametersElement(const XMLElement& parameters, EisParametersFrequencyTable& record)
{
    readDouble(parameters, "bias", record.bias);
    record.drift_correction = readDriftCorrection(parameters);
    if (const auto* range = parameters.FirstChildElement("frequency_range")) {
        // The spectrum is replaced as a whole; a range with no <entry> children empties it.
        record.spectrum = readSpectrum(*range);
    }
}

void writeParametersElement(OXml::XmlWriteContext& context, const EisMultisineParametersGenerate& record)
{
    auto& parameters = newParametersElement(context);
    appendDouble(parameters, "bias", record.bias);
    appendWaveFlag(parameters, record.multisine_wave_in_result);
    appendDriftCorrection(parameters, record.drift_correction);
    auto& range = appendRange(parameters, "generate");
    appendGenerateRange(range, record);
    // The four multisine counts follow the ten shared generate fields inside the same
    // <frequency_range>.
    appendCount(range, "multisine_pre_waves", record.multisine_pre_waves);
    appendCount(range, "multisine_meas_waves", record.multisine_meas_waves);
    appendCount(range, "multisine_decades", record.multisine_decades);
    appendCount(range, "multisine_starting_harmonic", record.multisine_starting_harmonic);
}

void readParametersElement(const XMLElement& parameters, EisMultisineParametersGenerate& record)
{
    readDouble(parameters, "bias", record.bias);
    // Read before drift_correction to match the write order, though lookup by name would find it
    // anywhere.
    record.multisine_wave_in_result = readWaveFlag(parameters);
    record.drift_correction = readDriftCorrection(parameters);
    if (const auto* range = parameters.FirstChildElement("frequency_range")) {
        readGenerateRange(*range, record);
        readCount(*range, "multisine_pre_waves", record.multisine_pre_waves);
        readCount(*range, "multisine_meas_waves", record.multisine_meas_waves);
        readCount(*range, "multisine_decades", record.multisine_decades);
        readCount(*range, "multisine_starting_harmonic", record.multisine_starting_harmonic);
    }
}

void writeParametersElement(OXml::XmlWriteContext& context, const EisMultiSineTable& record)
{
    auto& parameters = newParametersElement(context);
    appendDouble(parameters, "bias", record.bias);
    appendWaveFlag(parameters, record.multisine_wave_in_result);
    appendDriftCorrection(parameters, record.drift_correction);
    auto& range = appendRange(parameters, "table");
    // Unlike the generated ranges, there is no min, max or start frequency or points per decade
    // here: one fundamental frequency and the shared timing and amplitude fields come before the
    // harmonic entries.
    appendDouble(range, "fundamental_frequency", record.fundamental_frequency);
    appendDouble(range, "pre_duration", record.pre_duration);
    appendCount(range, "pre_waves", record.pre_waves);
    appendDouble(range, "meas_duration", record.meas_duration);
    appendCount(range, "meas_waves", record.meas_waves);
    appendDouble(range, "amplitude", record.amplitude);
    for (const auto& harmonic : record.harmonics) {
        auto& entry = *range.InsertNewChildElement("entry");
        appendCount(entry, "harmonic", harmonic.harmonic);
        appendDouble(entry, "weight", harmonic.weight);
    }
}

void readParametersElement(const XMLElement& parameters, EisMultiSineTable& record)
{
    readDouble(parameters, "bias", record.bias);
    record.multisine_wave_in_result = readWaveFlag(parameters);
    record.drift_correction = readDriftCorrection(parameters);
    const auto* range = parameters.FirstChildElement("frequency_range");
    // Without a range the harmonics list is left as it was, not emptied, unlike a range with no
    // entries, which does empty it.
    if (range == nullptr) {
        return;
    }
    readDouble(*range, "fundamental_frequency", record.fundamental_frequency);
    readDouble(*range, "pre_duration", record.pre_duration);
    readCount(*range, "pre_waves", record.pre_waves);
    readDouble(*range, "meas_duration", record.meas_duration);
    readCount(*range, "meas_waves", record.meas_waves);
    readDouble(*range, "amplitude", record.amplitude);
    record.harmonics = readHarmonics(*range);
}

void writeParametersElement(OXml::XmlWriteContext& context, const GeisVaParametersGenerate& record)
{
    auto& parameters = newParametersElement(context);
    appendDouble(parameters, "bias", record.bias);
    // The GEIS generate form is the EIS generate form with the two current limits after bias; the
    // range itself is the same.
    appendCurrentLimits(parameters, record);
    appendDriftCorrection(parameters, record.drift_correction);
    appendGenerateRange(appendRange(parameters, "generate"), record);
}

void readParametersElement(const XMLElement& parameters, GeisVaParametersGenerate& record)
{
    readDouble(parameters, "bias", record.bias);
    readCurrentLimits(parameters, record);
    record.drift_correction = readDriftCorrection(parameters);
    if (const auto* range = parameters.FirstChildElement("frequency_range")) {
        readGenerateRange(*range, record);
    }
}

void writeParametersElement(OXml::XmlWriteContext& context, const GeisVaParametersFrequencyTable& record)
{
    auto& parameters = newParametersElement(context);
    appendDouble(parameters, "bias", record.bias);
    appendCurrentLimits(parameters, record);
    appendDriftCorrection(parameters, record.drift_correction);
    appendSpectrum(appendRange(parameters, "table"), record.spectrum);
}

void readParametersElement(const XMLElement& parameters, GeisVaParametersFrequencyTable& record)
{
    readDouble(parameters, "bias", record.bias);
    readCurrentLimits(parameters, record);
    record.drift_correction = readDriftCorrection(parameters);
    if (const auto* range = parameters.FirstChildElement("frequency_range")) {
        record.spectrum = readSpectrum(*range);
    }
}

// Explicit instantiation definitions compile every non-template member of
// SerializableParameterStruct for these six records in this file, where the read and write
// overloads above are visible.
template struct SerializableParameterStruct<EisParametersGenerate>;
template struct SerializableParameterStruct<EisParametersFrequencyTable>;
template struct SerializableParameterStruct<EisMultisineParametersGenerate>;
template struct SerializableParameterStruct<EisMultiSineTable>;
template struct SerializableParameterStruct<GeisVaParametersGenerate>;
template struct SerializableParameterStruct<GeisVaParametersFrequencyTable>;
