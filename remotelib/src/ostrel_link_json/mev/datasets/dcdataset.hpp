#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataset.hpp"
#include "json_common/jobs/livedataheader.hpp"

// The result of a DC technique: one track of doubles per header column, all of
// one length. The first track is the time.
class DcDataset : public DataSet {
public:
    using Track = std::vector<double>;

    // Returned for a dimension the dataset does not have; never changes.
    static const Track EMPTY_TRACK;

    DcDataset();
    // A job-result payload: the columns one after the other, as many whole rows
    // as the payload holds for the header's columns; surplus bytes are ignored.
    DcDataset(std::span<const std::byte> payload, LiveDataHeader header, const JobInfo& jobInfo);
    // One track per header column, all of one length.
    DcDataset(LiveDataHeader header, const JobInfo& jobInfo, std::vector<Track> data);

    std::uint64_t getRowCount() const override;
    DatasetInfo getInfo() const override;
    void serialize(OXml::XmlWriteContext& context) const override;

    const LiveDataHeader& getHeader() const noexcept;
    const std::vector<Track>& getTracks() const noexcept;
    std::vector<std::string> getDcDimensions() const;
    // The first track of each dimension.
    std::map<std::string, const Track*> getDcTracks() const;
    const Track& getDcTrack(std::string_view dimension) const;

    // First column equal in dimension, unit and urn; -1 when there is none.
    std::int64_t indexOf(const ColumnHeader& column) const;
    std::int64_t indexOfDimension(std::string_view dimension) const;
    std::int64_t indexOfUrn(std::string_view urn) const;

    // Joins the rows of `other` after this dataset's rows, matching columns by
    // dimension, unit and urn; columns either side lacks read NaN. Appended
    // times are shifted by this dataset's last time plus `timeOffset`. An empty
    // receiver becomes a copy of `other`. Always true.
    bool append(const DcDataset& other, double timeOffset);

private:
    LiveDataHeader header;
    std::vector<Track> data;
};
