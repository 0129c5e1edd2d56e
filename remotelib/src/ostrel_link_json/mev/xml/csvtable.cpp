#include "csvtable.hpp"

#include <algorithm>
#include <iostream>

#include <tinyxml2.h>

#include "ostrel_link_json/work_checkpoints.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

CsvElementText::CsvElementText(const tinyxml2::XMLElement& csv)
{
    std::size_t pieces = 0;
    for (const tinyxml2::XMLNode* node = csv.FirstChild(); node != nullptr; node = node->NextSibling()) {
        if (node->ToText() == nullptr) {
            continue;
        }
        const std::string_view piece(node->Value());
        if (pieces == 0) {
            text = piece;
        } else {
            if (pieces == 1) {
                joined.assign(text);
            }
            joined.append(piece);
            text = joined;
        }
        ++pieces;
    }
}

const char* TableKeepingDocument::keep(std::string&& text)
{
    return tables.emplace_back(std::move(text)).c_str();
}

namespace {

// The most characters a value takes, with its separator.
constexpr std::uint64_t MOST_PER_VALUE = 25;
// Of a header's lines, the memory taken with the values'.
constexpr std::uint64_t HEADER_ROOM = 4096;

} // namespace

CsvTextWriter::CsvTextWriter(tinyxml2::XMLElement& csv, std::uint64_t values, std::uint64_t splitEstimate)
    : csv(csv), valuesToCome(values), splitEstimate(splitEstimate), text("\n")
{
    reserveForValues();
}

void CsvTextWriter::reserveForValues()
{
    // Up to the split, where the text so far goes into the document.
    const std::uint64_t values = std::min(valuesToCome, splitEstimate / 20 + 1);
    if (values > 0) {
        text.reserve(text.size() + static_cast<std::size_t>(values * MOST_PER_VALUE + HEADER_ROOM));
    }
}

void CsvTextWriter::appendHeaderLine(const std::vector<std::string_view>& fields)
{
    const std::size_t start = text.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) {
            text.push_back(';');
        }
        appendCsvHeaderField(text, fields[i]);
    }
    text.push_back('\n');
    estimate += text.size() - start;
    headerLength = text.size();
}

void CsvTextWriter::appendValue(double value)
{
    workStep();
    if (valuesToCome > 0) {
        --valuesToCome;
    }
    if (lineStarted) {
        text.push_back(';');
    }
    lineStarted = true;
    OXml::appendSignificant17NumberText(text, value);
}

void CsvTextWriter::endLine(std::uint64_t values)
{
    text.push_back('\n');
    lineStarted = false;
    estimate += 20 * values;
    if (estimate >= splitEstimate) {
        flush();
    }
}

void CsvTextWriter::finish()
{
    if (!text.empty()) {
        flush();
    }
}

void CsvTextWriter::flush()
{
    auto* keeping = dynamic_cast<TableKeepingDocument*>(csv.GetDocument());
    const auto appendCData = [&](std::string&& piece) {
        tinyxml2::XMLText* node = nullptr;
        if (keeping != nullptr) {
            node = csv.GetDocument()->NewText("");
            node->SetValue(keeping->keep(std::move(piece)), true);
        } else {
            node = csv.GetDocument()->NewText(piece.c_str());
        }
        node->SetCData(true);
        csv.InsertEndChild(node);
    };
    // "]]>" (from a column text in a header line) would end the section: the
    // text is cut between its "]]" and ">" into sections of their own, which
    // the reader joins again. Only header lines, not numbers, can hold one.
    const std::string_view headers = std::string_view(text).substr(0, headerLength);
    std::size_t start = 0;
    for (std::size_t end = headers.find("]]>"); end != std::string::npos; end = headers.find("]]>", end + 2)) {
        appendCData(text.substr(start, end + 2 - start));
        start = end + 2;
    }
    appendCData(start == 0 ? std::move(text) : text.substr(start));
    text = std::string();
    headerLength = 0;
    estimate = 0;
    reserveForValues();
}

void appendCsvHeaderField(std::string& line, std::string_view field)
{
    for (const char c : OXml::withBlanksForUnwritable(field)) {
        line.push_back(c == ';' ? ',' : c == '\n' || c == '\r' ? ' ' : c);
    }
}

namespace {

// The line or field running from `position` to the first `stop` or the end (memchr).
std::size_t endOf(std::string_view text, std::size_t position, char stop)
{
    const std::size_t end = text.find(stop, position);
    return end == std::string_view::npos ? text.size() : end;
}

// The field running from `position` to the first ";" or line end, or the end.
std::size_t endOfField(std::string_view text, std::size_t position)
{
    const char* const start = text.data();
    const char* const last = start + text.size();
    const char* at = start + std::min(position, text.size());
    while (at != last && *at != ';' && *at != '\n') {
        ++at;
    }
    return static_cast<std::size_t>(at - start);
}

// A line longer than this is a step of the work of its own, besides the step each line is.
constexpr std::size_t LONG_LINE = std::size_t{64} << 10;

// Whether the line holds a character other than ";", looked for a LONG_LINE at a time, each a step.
bool holdsField(std::string_view line)
{
    for (std::size_t at = 0; at < line.size(); at += LONG_LINE) {
        if (at > 0) {
            workCheckpoint();
        }
        if (line.substr(at, LONG_LINE).find_first_not_of(';') != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::size_t fieldCount(std::string_view line)
{
    return static_cast<std::size_t>(std::ranges::count(line, ';')) + 1;
}

// Where a table's rows begin and how many fields each has; nothing when the
// header lines are not there.
struct TableLayout {
    std::size_t fields = 0;
    std::size_t dataStart = 0;
    bool fieldCountsMatch = false;
    std::string_view dimensionLine;
};

std::string_view withoutLineEnd(std::string_view line)
{
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// Exactly the three lines after the leading line end, a CR before each LF
// tolerated: an empty header line (a single column with an empty dimension,
// unit or urn) stays a line.
std::optional<TableLayout> exactHeaderLines(std::string_view text)
{
    std::size_t position = text.starts_with("\r\n") ? 2 : text.starts_with('\n') ? 1 : 0;
    std::string_view lines[3];
    for (std::string_view& line : lines) {
        if (position >= text.size()) {
            return std::nullopt;
        }
        const std::size_t end = endOf(text, position, '\n');
        line = withoutLineEnd(text.substr(position, end - position));
        position = std::min(end + 1, text.size());
    }
    const std::size_t counts[3]{fieldCount(lines[0]), fieldCount(lines[1]), fieldCount(lines[2])};
    return TableLayout{counts[0], position, counts[0] == counts[1] && counts[1] == counts[2], lines[0]};
}

// Blank lines before and between the header lines skipped.
std::optional<TableLayout> blankSkippingHeaderLines(std::string_view text)
{
    std::size_t position = 0;
    std::string_view lines[3];
    for (std::string_view& line : lines) {
        position = std::min(text.find_first_not_of("\r\n", position), text.size());
        if (position >= text.size()) {
            return std::nullopt;
        }
        const std::size_t end = endOf(text, position, '\n');
        line = text.substr(position, end - position);
        position = end;
    }
    if (position < text.size()) {
        ++position;
    }
    const std::size_t counts[3]{fieldCount(lines[0]), fieldCount(lines[1]), fieldCount(lines[2])};
    return TableLayout{counts[0], position, counts[0] == counts[1] && counts[1] == counts[2],
                       withoutLineEnd(lines[0])};
}

// Whether `lines` lines of `fields` values each can fit in `length` characters:
// a value takes at least one character and its separator, the text's last
// line end may be missing.
bool canHold(std::size_t length, std::uint64_t lines, std::uint64_t fields)
{
    return fields == 0 || lines <= (static_cast<std::uint64_t>(length) + 1) / 2 / fields;
}

// Whether `rows` rows of `columns` values are backed by `length` characters of
// rows, one character each at the least: what a table makes the reader hold
// stays in proportion to its text, also where its lines have fewer fields than
// the columns declared and the rest is filled with zeros.
bool backs(std::size_t length, std::uint64_t rows, std::uint64_t columns)
{
    return columns == 0 || rows <= static_cast<std::uint64_t>(length) / columns;
}

// Reads `fields` values, separated by ";" and ended by a LF or the end of the
// text, into `write(field, value)`. Advances `position` past the line end.
template <class Write>
bool readLine(std::string_view text, std::size_t& position, std::uint64_t fields, Write write)
{
    for (std::uint64_t j = 0; j < fields; ++j) {
        const std::size_t end = endOfField(text, position);
        const auto value = parseCsvNumber(text.substr(position, end - position));
        if (!value) {
            return false;
        }
        write(j, *value);
        const bool last = j + 1 == fields;
        if (end == text.size()) {
            if (!last) {
                return false;
            }
            position = end;
        } else {
            if ((text[end] == ';') == last) {
                return false;
            }
            position = end + 1;
        }
    }
    return true;
}

// Calls `read` with each line of a wave table after its leading line end,
// without its line end, until it returns false; false then.
template <class Read>
bool readWaveLines(std::string_view text, Read read)
{
    std::size_t position = text.starts_with("\r\n") ? 2 : text.starts_with('\n') ? 1 : 0;
    while (position < text.size()) {
        workStep();
        const std::size_t end = endOf(text, position, '\n');
        if (end - position > LONG_LINE) {
            workCheckpoint();
        }
        if (!read(withoutLineEnd(text.substr(position, end - position)))) {
            return false;
        }
        position = end + 1;
    }
    return true;
}

// The waves a wave table holds: its lines up to the last one with a field,
// and empty lines after it up to `referencedWaves` in all.
std::uint64_t waveCount(std::string_view text, std::uint64_t referencedWaves)
{
    std::uint64_t lines = 0;
    std::uint64_t withFields = 0;
    readWaveLines(text, [&](std::string_view line) {
        ++lines;
        if (holdsField(line)) {
            withFields = lines;
        }
        return true;
    });
    return std::max(withFields, std::min(lines, referencedWaves));
}

enum class TableOutcome { READ, MALFORMED, COLUMN_SIZE_MISMATCH };

TableOutcome readTable(std::string_view text, const std::optional<TableLayout>& layout, std::size_t columnCount,
                       std::uint64_t rowCount, std::vector<CsvColumn>& columns)
{
    if (!layout) {
        return TableOutcome::MALFORMED;
    }
    if (!layout->fieldCountsMatch || layout->fields > columnCount) {
        return TableOutcome::COLUMN_SIZE_MISMATCH;
    }
    const std::size_t rowsLength = text.size() - layout->dataStart;
    if (!canHold(rowsLength, rowCount, layout->fields) || !backs(rowsLength, rowCount, columnCount)) {
        return TableOutcome::MALFORMED;
    }
    if (columns.empty()) {
        columns.resize(columnCount);
        for (CsvColumn& column : columns) {
            column.resize(rowCount);
        }
    } else {
        for (CsvColumn& column : columns) {
            std::ranges::fill(column, 0.0);
        }
    }
    std::size_t position = layout->dataStart;
    for (std::uint64_t r = 0; r < rowCount; ++r) {
        if (!readLine(text, position, layout->fields,
                      [&](std::uint64_t j, double value) { columns[j][r] = value; })) {
            return TableOutcome::MALFORMED;
        }
    }
    return TableOutcome::READ;
}

} // namespace

std::optional<double> parseCsvNumber(std::string_view field)
{
    workStep();
    constexpr std::string_view blanks = " \t\r";
    const std::size_t first = field.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    field = field.substr(first, field.find_last_not_of(blanks) + 1 - first);
    double value = 0.0;
    if (OXml::readGeneralNumberPrefix(field, value) != field.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<CsvDataTable> parseCsvDataTable(std::string_view text, std::size_t columnCount, std::uint64_t rowCount)
{
    CsvDataTable table;
    const auto exact = exactHeaderLines(text);
    if (readTable(text, exact, columnCount, rowCount, table.columns) == TableOutcome::READ) {
        table.dimensionLine = exact->dimensionLine;
        return table;
    }
    // Files whose header lines have blank lines between them.
    const auto blankSkipping = blankSkippingHeaderLines(text);
    const TableOutcome outcome = readTable(text, blankSkipping, columnCount, rowCount, table.columns);
    if (outcome == TableOutcome::READ) {
        table.dimensionLine = blankSkipping->dimensionLine;
        return table;
    }
    if (outcome == TableOutcome::COLUMN_SIZE_MISMATCH) {
        std::cerr << "column size mismatch" << std::endl;
    }
    return std::nullopt;
}

std::optional<std::vector<CsvColumn>> parseWaveTable(std::string_view text, std::uint64_t referencedWaves)
{
    std::vector<CsvColumn> waves;
    // Counted first, so that the list is made once at its size: grown as it is
    // read, a list of many empty waves would be held twice while it doubles.
    waves.reserve(waveCount(text, referencedWaves));
    // Empty waves are added once a wave with samples, or the referenced count, shows that they are waves.
    std::uint64_t emptyWaves = 0;
    const bool read = readWaveLines(text, [&](std::string_view line) {
        CsvColumn wave;
        std::size_t field = 0;
        while (field <= line.size()) {
            const std::size_t fieldEnd = endOf(line, field, ';');
            if (fieldEnd == field) {
                // As a value is: a line of separators alone is as long as one of values.
                workStep();
            } else {
                const auto value = parseCsvNumber(line.substr(field, fieldEnd - field));
                if (!value) {
                    return false;
                }
                wave.push_back(*value);
            }
            field = fieldEnd + 1;
        }
        if (wave.empty()) {
            ++emptyWaves;
        } else {
            waves.resize(waves.size() + emptyWaves);
            emptyWaves = 0;
            waves.push_back(std::move(wave));
        }
        return true;
    });
    if (!read) {
        return std::nullopt;
    }
    if (waves.size() < referencedWaves) {
        waves.resize(waves.size() + std::min(emptyWaves, referencedWaves - waves.size()));
    }
    return waves;
}

std::optional<std::vector<CsvColumn>> parseLegacyWaveTable(std::string_view text, std::uint64_t rowCount,
                                                           std::uint64_t waveSize)
{
    std::size_t position = 0;
    for (int line = 0; line < 2; ++line) {
        position = std::min(text.find_first_not_of("\r\n", position), text.size());
        if (position >= text.size()) {
            return std::nullopt;
        }
        position = endOf(text, position, '\n');
    }
    if (position < text.size()) {
        ++position;
    }
    if (!canHold(text.size() - position, rowCount, waveSize)) {
        return std::nullopt;
    }
    std::vector<CsvColumn> waves(rowCount);
    for (CsvColumn& wave : waves) {
        wave.resize(waveSize);
        if (!readLine(text, position, waveSize, [&](std::uint64_t k, double value) { wave[k] = value; })) {
            return std::nullopt;
        }
    }
    return waves;
}
