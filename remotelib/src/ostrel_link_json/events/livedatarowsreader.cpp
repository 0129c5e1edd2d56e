#include "livedatarowsreader.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include <simdjson.h>

namespace ondemand = simdjson::ondemand;

namespace {

// simdjson chooses its implementation for this processor as the library is
// loaded, rather than on the first rows event on a transport thread: a fork
// taken meanwhile would leave that choice half made in the child, whose own
// first rows event would then wait for it for good. Its first question makes
// it choose, as it chooses by itself.
[[maybe_unused]] const bool implementationChosenAtLoad = [] {
    // The answer itself does not matter; asking is what makes the choice. Kept
    // in a variable, as neither a cast to void nor an operator silences GCC.
    [[maybe_unused]] const bool answered = simdjson::get_active_implementation()->validate_utf8("", 0);
    return true;
}();

// Larger texts go to the general parser, so that the reader's buffers stay
// small; a rows event of ten rows is about 700 bytes.
constexpr std::size_t largestText = std::size_t{1} << 20;
// Members the reader does not use may hold arrays and objects this deep (the
// message itself is depth 1); deeper ones are left to the general parser.
constexpr int deepestContainer = 8;
// What the reader may keep between events beyond twice what the last one needed:
// the memory of the usual events, which then cost no allocation.
constexpr std::size_t keptAllowance = std::size_t{64} << 10;

// A string value equal to `expected`; the text holds no escapes.
bool isString(ondemand::value& value, std::string_view expected)
{
    simdjson::ondemand::raw_json_string text;
    return !value.get_raw_json_string().get(text) && text.unsafe_is_equal(expected);
}

// At most 19 significant digits before the exponent. simdjson 3.0's On-Demand
// reader misreads some numbers with more (0.30000000000000000004 gives
// 0.1155...), so those are left to the general parser; the workstation writes
// at most 17.
bool hasShortMantissa(std::string_view token)
{
    if (token.size() <= 19) {
        return true;
    }
    // A sign and leading zeros, with the point among them, are not significant.
    std::size_t first = 0;
    while (first < token.size() && (token[first] == '-' || token[first] == '0' || token[first] == '.')) {
        ++first;
    }
    // Fewer characters than that hold fewer digits: the usual case.
    if (token.size() - first <= 19) {
        return true;
    }
    int digits = 0;
    for (std::size_t i = first; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        digits += token[i] >= '0' && token[i] <= '9' ? 1 : 0;
    }
    return digits <= 19;
}

// The general parser reads a number without fraction and exponent as an
// integer, which makes "-0" the double 0; every other number reads alike.
bool readNumber(ondemand::value& value, double& number)
{
    const std::string_view token = value.raw_json_token();
    if (!hasShortMantissa(token) || value.get_double().get(number)) {
        return false;
    }
    if (number == 0.0 && std::signbit(number) && token.find_first_of(".eE") == std::string_view::npos) {
        number = 0.0;
    }
    return true;
}

// Reads a value the reader has no use for, so that the whole text is checked.
bool passValue(ondemand::value value, int depth)
{
    ondemand::json_type type;
    if (value.type().get(type)) {
        return false;
    }
    switch (type) {
    case ondemand::json_type::array: {
        ondemand::array array;
        if (depth > deepestContainer || value.get_array().get(array)) {
            return false;
        }
        for (auto element : array) {
            ondemand::value item;
            if (std::move(element).get(item) || !passValue(item, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case ondemand::json_type::object: {
        ondemand::object object;
        if (depth > deepestContainer || value.get_object().get(object)) {
            return false;
        }
        for (auto member : object) {
            ondemand::field field;
            if (std::move(member).get(field) || !passValue(field.value(), depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case ondemand::json_type::number: {
        double number;
        return readNumber(value, number);
    }
    case ondemand::json_type::string: {
        std::string_view text;
        return !value.get_string().get(text);
    }
    case ondemand::json_type::boolean: {
        bool flag;
        return !value.get_bool().get(flag);
    }
    case ondemand::json_type::null: {
        bool null = false;
        return !value.is_null().get(null) && null;
    }
    }
    return false;
}

} // namespace

struct LiveDataRowsReader::State {
    ondemand::parser parser;
    // A copy of a text whose own memory leaves no room for the parser's padding.
    std::string padded;
    Rows rows;
    // Rows of earlier events, kept with their memory for the next ones.
    Rows spare;
    std::size_t used = 0;
    // The bytes of values the spare rows have room for.
    std::size_t spareBytes = 0;

    bool readMessage(ondemand::document& document);
    bool readEvent(ondemand::value value);
    bool readData(ondemand::value value);
    std::vector<double>& nextRow();
    void keepRowsRead();
    void keepWithinBound(std::size_t textSize);
};

bool LiveDataRowsReader::State::readMessage(ondemand::document& document)
{
    ondemand::object message;
    if (document.get_object().get(message)) {
        return false;
    }
    bool typeRead = false;
    bool eventRead = false;
    for (auto member : message) {
        ondemand::field field;
        if (std::move(member).get(field)) {
            return false;
        }
        const auto key = field.key();
        if (key.unsafe_is_equal("type")) {
            if (typeRead || !isString(field.value(), "EVENT")) {
                return false;
            }
            typeRead = true;
        } else if (key.unsafe_is_equal("event")) {
            if (eventRead || !readEvent(field.value())) {
                return false;
            }
            eventRead = true;
        } else if (!passValue(field.value(), 2)) {
            return false;
        }
    }
    // Nothing but white space may follow the message.
    const char* rest = nullptr;
    return typeRead && eventRead && document.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

bool LiveDataRowsReader::State::readEvent(ondemand::value value)
{
    ondemand::object event;
    if (value.get_object().get(event)) {
        return false;
    }
    bool typeRead = false;
    bool dataRead = false;
    for (auto member : event) {
        ondemand::field field;
        if (std::move(member).get(field)) {
            return false;
        }
        const auto key = field.key();
        if (key.unsafe_is_equal("type")) {
            if (typeRead || !isString(field.value(), "LIVE_DATA_ROWS")) {
                return false;
            }
            typeRead = true;
        } else if (key.unsafe_is_equal("data")) {
            if (dataRead || !readData(field.value())) {
                return false;
            }
            dataRead = true;
        } else if (!passValue(field.value(), 3)) {
            return false;
        }
    }
    return typeRead && dataRead;
}

bool LiveDataRowsReader::State::readData(ondemand::value value)
{
    ondemand::array data;
    if (value.get_array().get(data)) {
        return false;
    }
    for (auto element : data) {
        ondemand::value rowValue;
        ondemand::array row;
        if (std::move(element).get(rowValue) || rowValue.get_array().get(row)) {
            return false;
        }
        std::vector<double>& values = nextRow();
        for (auto entry : row) {
            ondemand::value item;
            double number;
            if (std::move(entry).get(item) || !readNumber(item, number)) {
                return false;
            }
            values.push_back(number);
        }
    }
    return true;
}

std::vector<double>& LiveDataRowsReader::State::nextRow()
{
    if (used == rows.size()) {
        if (spare.empty()) {
            rows.emplace_back();
        } else {
            spareBytes -= spare.back().capacity() * sizeof(double);
            rows.push_back(std::move(spare.back()));
            spare.pop_back();
        }
    }
    std::vector<double>& row = rows[used++];
    row.clear();
    return row;
}

void LiveDataRowsReader::State::keepRowsRead()
{
    while (rows.size() > used) {
        spareBytes += rows.back().capacity() * sizeof(double);
        spare.push_back(std::move(rows.back()));
        rows.pop_back();
    }
}

void LiveDataRowsReader::State::keepWithinBound(std::size_t textSize)
{
    // Each event's rows may take the memory of earlier ones, but what is kept
    // stays within twice what this event needs, whatever shapes came before:
    // rows grown long once and empty since, or spares of an event of many rows.
    std::size_t needed = rows.size() * sizeof(std::vector<double>);
    std::size_t kept = (rows.capacity() + spare.capacity()) * sizeof(std::vector<double>) + spareBytes;
    for (const auto& row : rows) {
        needed += row.size() * sizeof(double);
        kept += row.capacity() * sizeof(double);
    }
    if (kept > 2 * needed + keptAllowance) {
        Rows().swap(spare);
        spareBytes = 0;
        for (auto& row : rows) {
            if (row.capacity() > 2 * row.size()) {
                row.shrink_to_fit();
            }
        }
        rows.shrink_to_fit();
    }
    // The parser and the padded copy are as large as the largest text yet.
    if (parser.capacity() > 4 * textSize + keptAllowance) {
        parser = ondemand::parser();
    }
    if (padded.capacity() > 4 * textSize + keptAllowance) {
        std::string().swap(padded);
    }
}

LiveDataRowsReader::LiveDataRowsReader() : state(std::make_unique<State>()) {}

LiveDataRowsReader::~LiveDataRowsReader() = default;

bool LiveDataRowsReader::mayBeRowsEvent(const std::string& text)
{
    return text.size() <= largestText && text.find("LIVE_DATA_ROWS") != std::string::npos &&
           text.find('\\') == std::string::npos;
}

bool LiveDataRowsReader::read(const std::string& text)
{
    if (!mayBeRowsEvent(text)) {
        return false;
    }
    State& s = *state;
    const char* data = text.data();
    std::size_t capacity = text.capacity();
    if (capacity - text.size() < simdjson::SIMDJSON_PADDING) {
        s.padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        s.padded.assign(text);
        data = s.padded.data();
        capacity = s.padded.capacity();
    }
    ondemand::document document;
    bool read = false;
    if (!s.parser.iterate(data, text.size(), capacity).get(document)) {
        s.used = 0;
        read = s.readMessage(document);
        s.keepRowsRead();
    }
    s.keepWithinBound(text.size());
    return read;
}

const LiveDataRowsReader::Rows& LiveDataRowsReader::rows() const noexcept
{
    return state->rows;
}
