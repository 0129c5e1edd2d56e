#pragma once

#include "json_common/configuration/device/hardwareinfo.hpp"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

namespace OXml {
struct XmlWriteContext;
} // namespace OXml

// The <hardware-info> element of a measurement file: every member in an
// attribute named like it, every list in a container element holding one item
// element per entry (the container's name without its last character).

// Created in the context's document, not inserted anywhere.
tinyxml2::XMLElement* createHardwareInfoElement(const HardwareInfo& info, OXml::XmlWriteContext& context);

// Fills `info` from the element (which may be null); true only when every part
// was read. A part that fails (a missing container, an item without one of its
// texts or containers) leaves its member of `info` as it was; the other parts
// are still read.
bool readHardwareInfoElement(HardwareInfo& info, const tinyxml2::XMLElement* element);
