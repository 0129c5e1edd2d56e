#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json_common/configuration/userpolynomial.hpp"

// Column descriptions of live data and of job results: a flat header for the DC
// techniques, a structured one for impedance measurements. Only ever read from
// JSON. The readers are lenient about the outer shape (a member missing or of
// another kind gives the empty record) and raise the JSON library's conversion
// error for a malformed entry inside an array.

// urn: empty for a meta column, otherwise the uri of the path or potentiostat
// that the column belongs to.
struct ColumnHeader {
    std::string dimension;
    std::string unit;
    std::string urn;

    ColumnHeader() = default;
    ColumnHeader(std::string dimension, std::string unit, std::string urn);
    // A null pointer reads as an empty text.
    ColumnHeader(const char* dimension, const char* unit, const char* urn);

    bool operator==(const ColumnHeader&) const = default;
};

struct LiveDataHeader {
    std::string measurement_type;
    std::string measurement_type_short;
    std::vector<ColumnHeader> columns;

    LiveDataHeader() = default;
    LiveDataHeader(std::string measurementType, std::string measurementTypeShort, std::vector<ColumnHeader> columns);
    LiveDataHeader(const LiveDataHeader&) = default;
    LiveDataHeader(LiveDataHeader&&) = default;
    LiveDataHeader& operator=(const LiveDataHeader&) = default;
    LiveDataHeader& operator=(LiveDataHeader&&) = default;
    virtual ~LiveDataHeader() = default;
};

// The explicit name when it is not empty; otherwise "numerator/denominator" with
// every ":" turned into ".", or empty when both paths are empty.
std::string makeImpedanceName(std::string_view numerator, std::string_view denominator,
                              std::string_view impedanceName);

struct ImpedanceDataHeader {
    std::string numerator;
    std::string denominator;
    std::string impedance_name;
    std::vector<ColumnHeader> columns;

    ImpedanceDataHeader() = default;
    // Stores makeImpedanceName(numerator, denominator, impedanceName).
    ImpedanceDataHeader(std::string numerator, std::string denominator, std::vector<ColumnHeader> columns,
                        std::string impedanceName);

    // The same two paths; name and columns are not compared.
    friend bool operator==(const ImpedanceDataHeader& a, const ImpedanceDataHeader& b)
    {
        return a.numerator == b.numerator && a.denominator == b.denominator;
    }
};

// name: the dimension name of the path, such as "voltage".
struct PathDataHeader {
    std::string uri;
    std::string name;
    std::vector<ColumnHeader> columns;
    UserPolynomial polynomial;

    PathDataHeader() = default;
    PathDataHeader(std::string uri, std::string name, std::vector<ColumnHeader> columns, UserPolynomial polynomial);

    // The same signal and columns; name and polynomial are not compared.
    friend bool operator==(const PathDataHeader& a, const PathDataHeader& b)
    {
        return a.uri == b.uri && a.columns == b.columns;
    }
};

struct PotentiostatDataHeader {
    std::string uri;
    std::vector<ColumnHeader> columns;
    UserPolynomial polynomial;

    PotentiostatDataHeader() = default;
    PotentiostatDataHeader(std::string uri, std::vector<ColumnHeader> columns, UserPolynomial polynomial);

    // The same potentiostat and columns; the polynomial is not compared.
    friend bool operator==(const PotentiostatDataHeader& a, const PotentiostatDataHeader& b)
    {
        return a.uri == b.uri && a.columns == b.columns;
    }
};

// The inherited columns are the meta columns. The n-th synchronous path is the
// one whose wave comes n-th in every row and wave preview.
struct LiveDataHeaderEis : LiveDataHeader {
    std::vector<ImpedanceDataHeader> impedances;
    std::vector<PathDataHeader> paths;
    std::vector<PathDataHeader> async_paths;
    std::vector<PotentiostatDataHeader> potentiostats;

    LiveDataHeaderEis() = default;
    LiveDataHeaderEis(std::string measurementType, std::string measurementTypeShort, std::vector<ColumnHeader> meta,
                      std::vector<ImpedanceDataHeader> impedances, std::vector<PathDataHeader> paths,
                      std::vector<PathDataHeader> asyncPaths, std::vector<PotentiostatDataHeader> potentiostats);
};

// Equal when impedance data of the two can be joined: the impedances, the
// synchronous paths, the asynchronous paths and the potentiostats are pairwise
// equal in order. Type texts and meta columns are not compared.
bool operator==(const LiveDataHeaderEis& a, const LiveDataHeaderEis& b);

// A column object {"dimensions", "units", optionally "urns"}: the i-th column
// takes the i-th entry of each, as many columns as the shortest array has.
std::vector<ColumnHeader> tag_invoke(const boost::json::value_to_tag<std::vector<ColumnHeader>>&,
                                     const boost::json::value& jv);

LiveDataHeader tag_invoke(const boost::json::value_to_tag<LiveDataHeader>&, const boost::json::value& jv);

// A job result or snapshot describes its columns whole. A DC data header has
// the texts "measurement_type" and "measurement_type_short" and the object
// "columns"; an impedance one the two texts, the object "meta" and the arrays
// "impedances", "paths", "async_paths" and "potentiostats", since the lenient
// readers give an empty header for one without. "columns" and "meta" have the
// arrays "dimensions" and "units". Within each column object the "dimensions"
// and "units" arrays, and "urns" when it is an array, have one length (a
// missing "dimensions" or "units" has none), as the shortest list would drop
// columns and shift the payload's values onto others; and every entry of an
// impedance header's impedances, paths, asynchronous paths and potentiostats
// is an object, as one of another kind describes nothing (and a value of two
// bytes would make an empty entry of a hundred). These name the first member
// or column object of a DC or an impedance data header that breaks this ("the
// data header has no array 'async_paths'", "the column description 'meta' has
// no array 'units'", "the column description 'paths[0]' lists ...", "... is
// not an object"), or give nothing. Live data keep the lenient reading.
std::optional<std::string> malformedDcColumnDescription(const boost::json::value& header);
std::optional<std::string> malformedEisColumnDescription(const boost::json::value& header);

LiveDataHeaderEis tag_invoke(const boost::json::value_to_tag<LiveDataHeaderEis>&, const boost::json::value& jv);

ImpedanceDataHeader tag_invoke(const boost::json::value_to_tag<ImpedanceDataHeader>&, const boost::json::value& jv);

PathDataHeader tag_invoke(const boost::json::value_to_tag<PathDataHeader>&, const boost::json::value& jv);

PotentiostatDataHeader tag_invoke(const boost::json::value_to_tag<PotentiostatDataHeader>&,
                                  const boost::json::value& jv);
