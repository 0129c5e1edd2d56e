#pragma once

#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

// Declares the JSON conversion of a described record R. The definition comes
// from OSTREL_DEFINE_DESCRIBED_RECORD_JSON in exactly one source. The marker
// tells DescribedRecord::fault that R is read by that conversion too.
#define OSTREL_DECLARE_RECORD_JSON(R)                                                                           \
    void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const R& record);               \
    boost::system::result<R> tag_invoke(const boost::json::try_value_to_tag<R>&, const boost::json::value& jv); \
    constexpr bool readAsDescribedRecord(const R*)                                                              \
    {                                                                                                           \
        return true;                                                                                            \
    }
