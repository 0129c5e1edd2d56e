/*
 * Keeps the job info that every dataset kind shares, and the list of summaries of the datasets
 * that appends have joined into this one.
 */
#include "dataset.hpp"

#include <iterator>

DataSet::DataSet(const JobInfo& jobInfo) : jobInfo(jobInfo)
{
}

const JobInfo& DataSet::getJobInfo() const
{
    return jobInfo;
}

std::vector<DatasetInfo>& DataSet::getIncludedDatasets() noexcept
{
    return includedDatasets;
}

const std::vector<DatasetInfo>& DataSet::getIncludedDatasets() const noexcept
{
    return includedDatasets;
}

// The list is flattened as it grows. Example: A and B were never appended to, so joining B into A
// gives [A, B]. Joining C, which holds [C1, C2], then gives [A, B, C1, C2]. Only the first join
// records this dataset's own summary.
void DataSet::appendIncludedDatasets(const DataSet& other)
{
    // Taken first: `other` may be this dataset, whose list is about to grow.
    std::vector<DatasetInfo> joined =
        other.includedDatasets.empty() ? std::vector<DatasetInfo>{other.getInfo()} : other.includedDatasets;
    if (includedDatasets.empty()) {
        includedDatasets.push_back(getInfo());
    }
    includedDatasets.insert(includedDatasets.end(), std::make_move_iterator(joined.begin()),
                            std::make_move_iterator(joined.end()));
}
