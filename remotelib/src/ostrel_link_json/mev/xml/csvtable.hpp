#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <deque>

#include <tinyxml2.h>

// The CSV tables of the XML dataset format: text in <csv> elements, ";"
// between values, LF line ends, numbers with 17 significant digits.

using CsvColumn = std::vector<double>;

// The text children of a <csv> element (CDATA or plain) joined in document
// order; viewed in place when there is only one.
class CsvElementText {
public:
    explicit CsvElementText(const tinyxml2::XMLElement& csv);
    CsvElementText(const CsvElementText&) = delete;
    CsvElementText& operator=(const CsvElementText&) = delete;

    std::string_view view() const noexcept { return text; }

private:
    std::string joined;
    std::string_view text;
};

// A document that keeps the table texts written into it (CsvTextWriter), to
// which their CDATA nodes refer in place: a table is not copied whole into the
// document, which holds up a call as long as its size. Any other document
// takes a copy. Used as any tinyxml2 document, on one thread at a time.
class TableKeepingDocument : public tinyxml2::XMLDocument {
public:
    // The text, kept as long as the document: its characters stay where they are.
    const char* keep(std::string&& text);

private:
    // A deque, whose elements stay where they are as it grows.
    std::deque<std::string> tables;
};

// Builds the text of one <csv> element line by line and hands it over in CDATA
// pieces: once the estimate (20 per value written) reaches `splitEstimate`
// after a line, the text so far becomes one CDATA node, so that no text node
// grows without bound. Given the values to come, the text takes its memory
// once, so that it is not copied whole as it grows.
class CsvTextWriter {
public:
    static constexpr std::uint64_t SPLIT_ESTIMATE = 1'500'000'000;

    explicit CsvTextWriter(tinyxml2::XMLElement& csv, std::uint64_t values = 0,
                           std::uint64_t splitEstimate = SPLIT_ESTIMATE);

    // Header texts, each field in its header form; each line adds its length to the estimate.
    void appendHeaderLine(const std::vector<std::string_view>& fields);
    void appendValue(double value);
    // Ends a line of `values` values.
    void endLine(std::uint64_t values);
    // Adds the rest of the text, when there is any, as the last CDATA node.
    void finish();

private:
    void flush();

    // Takes memory for the values still to come, where it is not taken yet.
    void reserveForValues();

    tinyxml2::XMLElement& csv;
    std::uint64_t valuesToCome;
    std::uint64_t splitEstimate;
    std::uint64_t estimate = 0;
    bool lineStarted = false;
    std::string text;
    // The header lines at the text's start.
    std::size_t headerLength = 0;
};

// A column text in the form a header line holds it: a ";" becomes "," and a
// line break, or a character or byte that XML has no form for, a blank, so
// that every header line keeps one field per column, the table its lines and
// the file what every reader takes. The texts themselves are carried by the
// <column> elements.
void appendCsvHeaderField(std::string& line, std::string_view field);

// One field: spaces, tabs and CRs stripped at both ends, then exactly one
// number in general notation ("nan" and "inf" included).
std::optional<double> parseCsvNumber(std::string_view field);

struct CsvDataTable {
    std::vector<CsvColumn> columns;
    // The first header line, a field per column of the table, without its line end.
    std::string_view dimensionLine;
};

// A data table: three header lines, which are only counted, then `rowCount`
// rows. Gives `columnCount` columns of `rowCount` values; columns beyond the
// table's fields stay 0.0. Nothing when the table does not match, which
// includes a row count that the text cannot hold and columns x rows beyond one
// value per character of the rows; header field counts that differ or exceed
// `columnCount` also write "column size mismatch" to standard error.
std::optional<CsvDataTable> parseCsvDataTable(std::string_view text, std::size_t columnCount, std::uint64_t rowCount);

// A wave table of the current format: after the leading line end, one wave per
// line (an empty line is an empty wave); empty fields are skipped. Empty lines
// after the last wave with samples are waves only up to `referencedWaves` waves
// in all, the count the rows refer to: further ones are line ends that other
// writers or editors leave, not waves.
std::optional<std::vector<CsvColumn>> parseWaveTable(std::string_view text, std::uint64_t referencedWaves);

// A wave table of format versions 1 and 2: two header lines, then `rowCount`
// waves of exactly `waveSize` samples, one per line.
std::optional<std::vector<CsvColumn>> parseLegacyWaveTable(std::string_view text, std::uint64_t rowCount,
                                                           std::uint64_t waveSize);
