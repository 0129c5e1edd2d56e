/*
 * Copies the objects that writtenAsWork hands to work running with the interpreter lock released.
 * A dataset is copied by its concrete class, a measurement field by field with a new copy of each
 * dataset, and a file-info block by its copy constructor. Any other class gives null, and the
 * original is then written with the lock held.
 */
#include "library_work.hpp"

#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"

namespace {

std::shared_ptr<DataSet> datasetCopy(const DataSet& dataset)
{
    // Only DcDataset and EisDataset are copied; any other class derived from DataSet gives null.
    if (const auto* dc = dynamic_cast<const DcDataset*>(&dataset)) {
        return std::make_shared<DcDataset>(*dc);
    }
    if (const auto* eis = dynamic_cast<const EisDataset*>(&dataset)) {
        return std::make_shared<EisDataset>(*eis);
    }
    return nullptr;
}

} // namespace

std::shared_ptr<const OXml::XmlSerializable> workCopy(const OXml::XmlSerializable& object)
{
    if (const auto* dataset = dynamic_cast<const DataSet*>(&object)) {
        return datasetCopy(*dataset);
    }
    if (const auto* measurement = dynamic_cast<const OXml::Measurement*>(&object)) {
        auto copy = std::make_shared<OXml::Measurement>();
        copy->hardware_info = measurement->hardware_info;
        copy->datasets.reserve(measurement->datasets.size());
        for (const auto& dataset : measurement->datasets) {
            auto datasetCopied = datasetCopy(*dataset);
            // One dataset without a copy gives null for the whole measurement, which is then
            // written with the lock held rather than from a partial copy.
            if (!datasetCopied) {
                return nullptr;
            }
            copy->datasets.push_back(std::move(datasetCopied));
        }
        return copy;
    }
    if (const auto* fileInfo = dynamic_cast<const OXml::OstrelFileInfo*>(&object)) {
        return std::make_shared<OXml::OstrelFileInfo>(*fileInfo);
    }
    return nullptr;
}
