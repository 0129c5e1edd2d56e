#pragma once

#include <string>
#include <vector>

#include "ostrel_link_json/mev/datasets/dataset.hpp"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

// The parts of a <dataset> element that both dataset kinds share.

// The attribute's text, empty when the element does not have it.
const char* attributeOrEmpty(const tinyxml2::XMLElement& element, const char* name);
// The same for an attribute that holds a text of the object (OXml::textAttributeOf).
std::string textAttributeOrEmpty(const tinyxml2::XMLElement& element, const char* name);

// Creates the <dataset> element with "type", "job-type-short" and "job-type",
// unattached, in the document of the write context.
tinyxml2::XMLElement& createDatasetElement(OXml::XmlWriteContext& context, const char* type,
                                           const std::string& jobTypeShort, const std::string& jobType);

// Appends <sections>: one <section> per included dataset, or one from the
// dataset's own summary when it was never appended to.
void appendSectionsElement(OXml::XmlWriteContext& context, const DataSet& dataset,
                           tinyxml2::XMLElement& datasetElement);

// The sections in document order; empty when there is none, or when one is
// unusable (then its failure is recorded in the context and every section read
// before is dropped).
std::vector<DatasetInfo> readSectionsElement(const tinyxml2::XMLElement& sections, OXml::XmlReadContext& context);

// The rows of all sections together; a sum beyond the 64-bit range saturates.
std::uint64_t totalRows(const std::vector<DatasetInfo>& sections);
