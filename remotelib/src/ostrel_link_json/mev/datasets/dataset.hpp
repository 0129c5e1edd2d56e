#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

enum class DatasetType : std::uint8_t { DC = 0, AC = 1 };

// Summary of one dataset as it was when the summary was taken.
struct DatasetInfo {
    DatasetType type = DatasetType::DC;
    std::string job_type;
    std::string job_type_short;
    std::uint64_t num_rows = 0;
    // The first value of the time column; NaN for a dataset without rows.
    double first_time_value = 0.0;
    JobInfo jobInfo;
};

class AbstractDataset {
public:
    virtual ~AbstractDataset() = default;
    virtual const JobInfo& getJobInfo() const = 0;
    virtual std::uint64_t getRowCount() const = 0;
    virtual DatasetInfo getInfo() const = 0;
};

// What every dataset kind shares: the job that produced the data and the
// summaries of the datasets that appends joined into it.
class DataSet : public AbstractDataset, public OXml::XmlSerializable {
public:
    explicit DataSet(const JobInfo& jobInfo);

    const JobInfo& getJobInfo() const override;

    // Empty for a dataset that was never appended to; otherwise one summary per
    // joined dataset, in joining order.
    std::vector<DatasetInfo>& getIncludedDatasets() noexcept;
    const std::vector<DatasetInfo>& getIncludedDatasets() const noexcept;

    // Records the joining of `other`; called by an append before the data change,
    // so that this dataset's own summary describes it as it was.
    void appendIncludedDatasets(const DataSet& other);

protected:
    JobInfo jobInfo;
    std::vector<DatasetInfo> includedDatasets;
};
