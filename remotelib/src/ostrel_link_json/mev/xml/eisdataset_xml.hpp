#pragma once

#include <memory>
#include <utility>

#include "json_common/configuration/userpolynomial.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

// Reads a <dataset type="AC"> element of format versions 1 to 4, the version
// being the context's (EisDataset::serialize writes version 4); null after
// recording why it cannot be read.
std::shared_ptr<DataSet> readAcDatasetElement(const tinyxml2::XMLElement& element, OXml::XmlReadContext& context);

// The <coefficient> children of the named child: valid when the child exists
// and holds at least two coefficients that all read as numbers. An invalid
// polynomial reads as the identity {0.0, 1.0}.
std::pair<UserPolynomial, bool> readPolynomial(const tinyxml2::XMLElement& parent, const char* childName);
