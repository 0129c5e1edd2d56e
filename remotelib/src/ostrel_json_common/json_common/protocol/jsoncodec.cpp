/*
 * Parses incoming JSON text under fixed options, explains parser and conversion failures in words
 * for users, and serializes outgoing JSON. When incoming parsing fails, describeParseFailure
 * checks in turn for excess depth, surrogate escapes, raw invalid UTF-8 and truncation, and
 * otherwise falls back to the library's message. For outgoing text, describeInvalidUtf8 reparses
 * leniently with invalid UTF-8 allowed. It then walks the document to the first bad string or
 * member name and reports its JSON pointer. If that reparse fails, only the byte offset is
 * reported.
 */
#include "jsoncodec.hpp"

#include <optional>
#include <string>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "utf8text.hpp"

namespace json = boost::json;

namespace {

constexpr boost::json::parse_options incomingOptions()
{
    boost::json::parse_options options;
    // describeParseFailure reads this same value, so its too_deep message always quotes the limit
    // in force.
    options.max_depth = 32;
    options.numbers = boost::json::number_precision::precise;
    options.allow_comments = true;
    options.allow_trailing_commas = true;
    options.allow_invalid_utf8 = false;
    options.allow_infinity_and_nan = true;
    return options;
}

// Reads back an outgoing text that holds invalid UTF-8, to find where.
constexpr boost::json::parse_options outgoingTextOptions()
{
    boost::json::parse_options options;
    // This limit is far above the incoming one, so outgoing documents deeper than 32 levels can
    // still be walked. A failed reparse only loses the pointer, not the report.
    options.max_depth = 512;
    options.allow_invalid_utf8 = true;
    options.allow_infinity_and_nan = true;
    return options;
}

struct InvalidText {
    std::string pointer;
    // A member name rather than a string value.
    bool name = false;
    std::size_t offset = 0;
    unsigned char byte = 0;
};

// Escapes a member name as a JSON Pointer token: ~ becomes ~0 and / becomes ~1, so a/b~c gives
// a~1b~0c. The key passes through validUtf8Text first, since the key may itself be the invalid
// text.
std::string pointerToken(std::string_view key)
{
    std::string token;
    for (const char c : validUtf8Text(key)) {
        if (c == '~') {
            token += "~0";
        } else if (c == '/') {
            token += "~1";
        } else {
            token += c;
        }
    }
    return token;
}

std::optional<InvalidText> invalidTextAt(std::string_view text, const std::string& pointer, bool name)
{
    const auto offset = firstInvalidUtf8Byte(text);
    if (!offset) {
        return std::nullopt;
    }
    return InvalidText{pointer, name, *offset, static_cast<unsigned char>(text[*offset])};
}

// The first string or member name in document order that is not UTF-8.
std::optional<InvalidText> findInvalidText(const json::value& value, std::string& pointer)
{
    // The pointer string is shared down the recursion. Each step appends its token and then
    // resizes back to parent, so the next sibling starts from the same prefix.
    const std::size_t parent = pointer.size();
    std::optional<InvalidText> found;
    if (const auto* string = value.if_string()) {
        found = invalidTextAt(*string, pointer, false);
    } else if (const auto* array = value.if_array()) {
        for (std::size_t i = 0; i < array->size() && !found; ++i) {
            pointer += '/' + std::to_string(i);
            found = findInvalidText((*array)[i], pointer);
            pointer.resize(parent);
        }
    } else if (const auto* object = value.if_object()) {
        for (auto member = object->begin(); member != object->end() && !found; ++member) {
            pointer += '/' + pointerToken(member->key());
            // A member's name is checked before its value, which keeps the search in document
            // order.
            found = invalidTextAt(member->key(), pointer, true);
            if (!found) {
                found = findInvalidText(member->value(), pointer);
            }
            pointer.resize(parent);
        }
    }
    return found;
}

// The code unit of the four hex digits at `at`, if there are four.
std::optional<unsigned> hexCodeUnit(std::string_view text, std::size_t at)
{
    // Fewer than four characters remain: for example, at 3 in a 6-character text gives 7 > 6.
    if (at + 4 > text.size()) {
        return std::nullopt;
    }
    unsigned unit = 0;
    for (const char c : text.substr(at, 4)) {
        unit <<= 4;
        if (c >= '0' && c <= '9') {
            unit |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            unit |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            unit |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return unit;
}

// A \u escape of a surrogate without its pair; the parser reports some of
// them only as a syntax error.
bool holdsLoneSurrogateEscape(std::string_view text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') {
            continue;
        }
        const auto unit = text[i + 1] == 'u' ? hexCodeUnit(text, i + 2) : std::nullopt;
        if (!unit) {
            // Any other escape, whose second character is not the start of one.
            ++i;
            continue;
        }
        // A low surrogate met first has no high half before it.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            return true;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const bool escapeFollows = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
            const auto low = escapeFollows ? hexCodeUnit(text, i + 8) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return true;
            }
            // Together with the +5 below and the loop's ++i, this moves i past all twelve
            // characters of the pair.
            i += 6;
        }
        i += 5;
    }
    return false;
}

} // namespace

boost::json::parse_options incomingJsonOptions()
{
    return incomingOptions();
}

boost::json::value parseIncomingJson(std::string_view text, boost::system::error_code& ec)
{
    return boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, incomingOptions());
}

std::string describeParseFailure(std::string_view text, const boost::system::error_code& ec)
{
    // Checked first, because depth alone is the cause here and the later checks would end at the
    // generic message.
    if (ec == json::error::too_deep) {
        return fmt::format("it is nested deeper than {} levels", incomingOptions().max_depth);
    }
    if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
        ec == json::error::expected_utf16_escape || holdsLoneSurrogateEscape(text)) {
        return "it holds a UTF-16 escape of half a character (a lone surrogate such as \\ud800), which stands for "
               "no text";
    }
    if (const auto offset = firstInvalidUtf8Byte(text)) {
        return fmt::format("it is not valid UTF-8 (byte 0x{:02X} at offset {})",
                           static_cast<unsigned char>(text[*offset]), *offset);
    }
    // The text stopped mid-value, for example an unclosed {"a": 1.
    if (ec == json::error::incomplete) {
        return "it is not valid JSON: the text ends before the JSON does";
    }
    return fmt::format("it is not valid JSON ({})", ec.message());
}

std::string describeConversionFailure(const std::exception& failure)
{
    if (const auto* conversion = dynamic_cast<const boost::system::system_error*>(&failure)) {
        return conversion->code().message();
    }
    return failure.what();
}

std::string serializeOutgoingJson(const boost::json::value& value)
{
    boost::json::serialize_options options;
    options.allow_infinity_and_nan = true;
    return boost::json::serialize(value, options);
}

std::optional<std::string> describeInvalidUtf8(std::string_view text)
{
    const auto offset = firstInvalidUtf8Byte(text);
    if (!offset) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const json::value document =
        json::parse(json::string_view(text.data(), text.size()), ec, {}, outgoingTextOptions());
    std::string pointer;
    // A failed reparse skips the walk, so the report falls back to the byte offset alone.
    const auto found = ec ? std::nullopt : findInvalidText(document, pointer);
    if (!found) {
        return fmt::format("the request is not valid UTF-8 (byte 0x{:02X} at offset {})",
                           static_cast<unsigned char>(text[*offset]), *offset);
    }
    return fmt::format("the {} '{}' is not valid UTF-8 (byte 0x{:02X} at offset {})",
                       found->name ? "name of" : "text at", found->pointer, found->byte, found->offset);
}
