#pragma once

#include <memory>

#include "ostrel_link_json/mev/datasets/dataset.hpp"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

// Reads a <dataset type="DC"> element (DcDataset::serialize writes it); null
// after recording why it cannot be read.
std::shared_ptr<DataSet> readDcDatasetElement(const tinyxml2::XMLElement& element, OXml::XmlReadContext& context);
