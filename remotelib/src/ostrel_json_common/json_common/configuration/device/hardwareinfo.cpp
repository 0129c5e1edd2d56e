/*
 * Resolves locators of a hardware description between their urn and url forms, and defines the
 * JSON conversion of each record. One template search walks the paths and then the potentiostats.
 * It compares one chosen member with the locator and returns a pointer to a second member of the
 * same element. The four lookups differ only in which member pair they pass and in whether they
 * test the pointer or copy its text.
 */
#include "hardwareinfo.hpp"

#include "json_common/job_parameters/describedrecord.hpp"

namespace {

// The first path, else the first potentiostat, whose member `key` equals the
// locator; the text of its member `value`, or null when there is none.
template <auto PathKey, auto PathValue, auto PotentiostatKey, auto PotentiostatValue>
const std::string* lookUp(const HardwareInfo& info, std::string_view locator)
{
    // Paths come first: if a path and a potentiostat share a locator, the path's partner text is
    // returned.
    for (const PathInfo& path : info.paths) {
        if (path.*PathKey == locator) {
            // The pointer refers into info's vectors. The callers below only test it or copy its
            // text at once.
            return &(path.*PathValue);
        }
    }
    for (const PotentiostatInfo& potentiostat : info.potentiostats) {
        if (potentiostat.*PotentiostatKey == locator) {
            return &(potentiostat.*PotentiostatValue);
        }
    }
    // Null also when both lists are empty.
    return nullptr;
}

const std::string* urlOfUrn(const HardwareInfo& info, std::string_view urn)
{
    // Example: for a path with urn "a" and url "b", urlOfUrn(info, "a") points to "b" and
    // urnOfUrl(info, "b") points back to "a".
    return lookUp<&PathInfo::urn, &PathInfo::url, &PotentiostatInfo::urn, &PotentiostatInfo::url>(info, urn);
}

const std::string* urnOfUrl(const HardwareInfo& info, std::string_view url)
{
    return lookUp<&PathInfo::url, &PathInfo::urn, &PotentiostatInfo::url, &PotentiostatInfo::urn>(info, url);
}

} // namespace

bool HardwareInfo::containsUrn(std::string_view urn) const
{
    return urlOfUrn(*this, urn) != nullptr;
}

bool HardwareInfo::containsUrl(std::string_view url) const
{
    return urnOfUrl(*this, url) != nullptr;
}

std::string HardwareInfo::convertUrnToUrl(std::string_view urn) const
{
    const std::string* url = urlOfUrn(*this, urn);
    // A match whose url is empty and no match both give the empty text; containsUrn tells the two
    // apart.
    return url != nullptr ? *url : std::string();
}

std::string HardwareInfo::convertUrlToUrn(std::string_view url) const
{
    const std::string* urn = urnOfUrl(*this, url);
    return urn != nullptr ? *urn : std::string();
}

// Each macro defines the conversions declared by OSTREL_DECLARE_RECORD_JSON in the header, for the
// members listed in the record's BOOST_DESCRIBE_STRUCT.
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(GainRange)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(FilterRange)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(CurrentRange)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(VoltageRange)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(BandwidthRange)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(ComplianceRange)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(PathInfo)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(PotentiostatInfo)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(CardInfo)
OSTREL_DEFINE_DESCRIBED_RECORD_JSON(HardwareInfo)
