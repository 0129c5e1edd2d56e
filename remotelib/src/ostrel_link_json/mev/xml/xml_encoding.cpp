#include "xml_encoding.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <iconv.h>

#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

namespace OXml {

namespace {

using namespace std::string_view_literals;

// The bytes looked at between two checkpoints.
constexpr std::size_t PIECE = 1 << 20;

constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF"sv;

// What the encodings read here are, for the error of one that is not.
constexpr std::string_view READ_HERE = "UTF-8, UTF-16 and the 8-bit code pages that keep ASCII, such as ISO-8859-1 and "
                                       "windows-1252";

// The declaration is at the document's start and short: it is looked for no further.
constexpr std::size_t DECLARATION_LIMIT = 4096;

// Longer names are none that an encoding has.
constexpr std::size_t NAME_LIMIT = 64;

ErrorObject malformed(std::string_view message)
{
    return makeResourceContentInvalidError(fmt::format("malformed XML: {}", message));
}

ErrorObject unread(std::string_view what)
{
    return makeResourceContentInvalidError(
        fmt::format("{}, which the XML reader does not read (it reads {})", what, READ_HERE));
}

bool isDeclarationSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of the declaration's "encoding" in `text`, ASCII text from the
// document's start (after its byte-order mark), if it has a declaration that
// gives one. The rest of the declaration is the parser's.
std::optional<std::string> declaredEncoding(std::string_view text)
{
    text = text.substr(0, DECLARATION_LIMIT);
    if (!text.starts_with("<?xml") || text.size() < 6 || !isDeclarationSpace(text[5])) {
        return std::nullopt;
    }
    const std::size_t end = text.find("?>", 5);
    const std::string_view inside = text.substr(5, end == std::string_view::npos ? end : end - 5);
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < inside.size() && isDeclarationSpace(inside[at])) {
            ++at;
        }
    };
    for (;;) {
        skipSpace();
        const std::size_t nameStart = at;
        while (at < inside.size() && isAsciiLetter(inside[at])) {
            ++at;
        }
        const std::string_view name = inside.substr(nameStart, at - nameStart);
        skipSpace();
        if (name.empty() || at == inside.size() || inside[at] != '=') {
            return std::nullopt;
        }
        ++at;
        skipSpace();
        if (at == inside.size() || (inside[at] != '"' && inside[at] != '\'')) {
            return std::nullopt;
        }
        const std::size_t close = inside.find(inside[at], at + 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        if (name == "encoding") {
            return std::string(inside.substr(at + 1, close - at - 1));
        }
        at = close + 1;
    }
}

// The ASCII characters at the start of UTF-16 text, up to its first other one.
std::string asciiStart(std::string_view bytes, bool littleEndian)
{
    std::string ascii;
    for (std::size_t at = 0; at + 1 < bytes.size() && ascii.size() < DECLARATION_LIMIT; at += 2) {
        const char low = bytes[at + (littleEndian ? 0 : 1)];
        const char high = bytes[at + (littleEndian ? 1 : 0)];
        if (high != 0 || static_cast<unsigned char>(low) >= 0x80) {
            break;
        }
        ascii += low;
    }
    return ascii;
}

// The name in capitals without "-" and "_", as the families of UTF are told apart.
std::string squeezed(std::string_view name)
{
    std::string made;
    for (const char c : name) {
        if (c != '-' && c != '_') {
            made += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    }
    return made;
}

// Whether the name is one an encoding may have in a declaration: a letter,
// then letters, digits, ".", "_" and "-" (nothing that iconv reads as more
// than a name, such as "//").
bool isEncodingName(std::string_view name)
{
    return !name.empty() && name.size() <= NAME_LIMIT && isAsciiLetter(name.front()) &&
           std::ranges::all_of(name, [](char c) {
               return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
           });
}

// The table of a code page iconv knows by `name`, if each of its bytes is one
// character or none and those below 0x80 are ASCII; else none.
std::shared_ptr<const XmlEncoding::CodePage> iconvCodePage(const std::string& name)
{
    const iconv_t converter = ::iconv_open("UTF-32LE", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return nullptr;
    }
    auto table = std::make_shared<XmlEncoding::CodePage>();
    bool oneBytePerCharacter = true;
    for (unsigned byte = 0; byte < 256 && oneBytePerCharacter; ++byte) {
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(byte);
        char out[16];
        char* input = &in;
        char* output = out;
        std::size_t inputLeft = 1;
        std::size_t outputLeft = sizeof out;
        (*table)[byte] = XmlEncoding::NO_CHARACTER;
        if (::iconv(converter, &input, &inputLeft, &output, &outputLeft) == static_cast<std::size_t>(-1)) {
            // EILSEQ: no character; an incomplete one (EINVAL) begins a sequence of several bytes.
            oneBytePerCharacter = errno == EILSEQ;
            continue;
        }
        // A character the converter holds back (to join it with the next) comes as it is flushed.
        if (::iconv(converter, nullptr, nullptr, &output, &outputLeft) == static_cast<std::size_t>(-1) ||
            output - out != 4) {
            oneBytePerCharacter = false;
            continue;
        }
        std::uint32_t point = 0;
        for (int i = 3; i >= 0; --i) {
            point = (point << 8) | static_cast<unsigned char>(out[i]);
        }
        (*table)[byte] = point;
    }
    ::iconv_close(converter);
    for (unsigned byte = 0; byte < 0x80 && oneBytePerCharacter; ++byte) {
        oneBytePerCharacter = (*table)[byte] == byte;
    }
    return oneBytePerCharacter ? std::move(table) : nullptr;
}

// The table of the code page declared by `name`: the two that expat knows
// itself, else iconv's, by the name as declared or written as iconv writes it
// ("latin_1" and "latin-1" as "latin1").
std::shared_ptr<const XmlEncoding::CodePage> codePageNamed(std::string_view name)
{
    const std::string canonical = squeezed(name);
    if (canonical == "ISO88591" || canonical == "USASCII") {
        auto table = std::make_shared<XmlEncoding::CodePage>();
        for (unsigned byte = 0; byte < 256; ++byte) {
            (*table)[byte] = canonical == "ISO88591" || byte < 0x80 ? byte : XmlEncoding::NO_CHARACTER;
        }
        return table;
    }
    std::string hyphened(name);
    std::ranges::replace(hyphened, '_', '-');
    std::string joined;
    std::ranges::copy_if(name, std::back_inserter(joined), [](char c) { return c != '_' && c != '-'; });
    for (const std::string& candidate : {std::string(name), hyphened, joined}) {
        if (auto table = iconvCodePage(candidate)) {
            return table;
        }
    }
    return nullptr;
}

// Writes the character's UTF-8 at `out`; where it ends.
char* writeUtf8(char* out, std::uint32_t point)
{
    if (point < 0x80) {
        *out++ = static_cast<char>(point);
    } else if (point < 0x800) {
        *out++ = static_cast<char>(0xC0 | (point >> 6));
        *out++ = static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (point >> 12));
        *out++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (point & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (point >> 18));
        *out++ = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

// Whether the byte is an ASCII character XML allows: tab, LF, CR, or one from the space on.
bool isPlainAscii(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x80) || c == '\t' || c == '\n' || c == '\r';
}

// How many of the bytes from `at` on, at most up to `end`, are plain ASCII:
// thirty-two at a time, then one at a time.
std::size_t plainAsciiRun(std::string_view bytes, std::size_t at, std::size_t end)
{
    const std::size_t start = at;
    using Block = signed char __attribute__((vector_size(16)));
    // As signed bytes, those from the space to 0x7F are the ones not below it.
    const auto plain = [](Block block) { return (block >= 0x20) | (block == '\t') | (block == '\n') | (block == '\r'); };
    while (at + 2 * sizeof(Block) <= end) {
        Block first;
        Block second;
        std::memcpy(&first, bytes.data() + at, sizeof first);
        std::memcpy(&second, bytes.data() + at + sizeof first, sizeof second);
        const Block other = ~(plain(first) & plain(second));
        std::uint64_t halves[2];
        std::memcpy(halves, &other, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            break;
        }
        at += 2 * sizeof(Block);
    }
    while (at < end && isPlainAscii(bytes[at])) {
        ++at;
    }
    return at - start;
}

// The converted text, a piece of the bytes at a time: `convert`(out, from,
// to) writes the UTF-8 of the characters that begin in bytes [from, to) at
// `out`, in room for `perByte` bytes of it per byte, and gives where its
// writing ended and where in the bytes it stopped: at the end of its last
// character, or short of `to` where it found one that is not to be read.
// Then `refuse`(text so far, offset) gives the error.
template <class Convert, class Refuse>
std::expected<XmlText, ErrorObject> converted(std::string_view bytes, std::size_t from, std::size_t perByte,
                                              Convert&& convert, Refuse&& refuse)
{
    std::string text;
    // Mostly ASCII.
    text.reserve(bytes.size() + bytes.size() / 8);
    for (std::size_t at = from; at < bytes.size();) {
        workCheckpoint();
        const std::size_t to = std::min(bytes.size(), at + PIECE);
        std::size_t stopped = to;
        const std::size_t written = text.size();
        text.resize_and_overwrite(written + (to - at) * perByte, [&](char* out, std::size_t) {
            const auto [end, last] = convert(out + written, at, to);
            stopped = last;
            return static_cast<std::size_t>(end - out);
        });
        if (stopped < to) {
            return std::unexpected(refuse(text, stopped));
        }
        at = stopped;
    }
    auto owned = std::make_shared<const std::string>(std::move(text));
    return XmlText{*owned, owned};
}

std::string hexBytes(std::string_view bytes)
{
    std::string shown;
    for (const char c : bytes) {
        shown += fmt::format("{}0x{:02X}", shown.empty() ? "" : " ", static_cast<unsigned char>(c));
    }
    return shown;
}

// The error of a character XML does not allow, at `offset` of the bytes, after `before`.
ErrorObject notAllowed(std::string_view before, std::size_t offset, std::uint32_t point)
{
    return malformed(fmt::format("{} (offset {}): U+{:04X} is a character XML does not allow", placeAfter(before),
                                 offset, point));
}

} // namespace

std::expected<XmlEncoding, ErrorObject> XmlEncoding::of(std::string_view head)
{
    XmlEncoding encoding;
    if (head.starts_with("\0\0\xFE\xFF"sv) || head.starts_with("\xFF\xFE\0\0"sv)) {
        return std::unexpected(unread("the document is UTF-32 by its byte-order mark"));
    }
    const bool little = head.starts_with("\xFF\xFE"sv) || head.starts_with("<\0"sv);
    const bool big = head.starts_with("\xFE\xFF"sv) || head.starts_with("\0<"sv);
    if (head.starts_with(UTF8_MARK) || little || big) {
        const bool marked = !head.starts_with("<"sv) && !head.starts_with("\0<"sv);
        encoding.markSize = marked ? (little || big ? 2 : 3) : 0;
        encoding.reason = marked ? "the encoding its byte-order mark gives" : "the encoding its first bytes give";
        if (little || big) {
            encoding.form = little ? Form::UTF16LE : Form::UTF16BE;
            encoding.name = little ? "UTF-16LE" : "UTF-16BE";
        }
        const std::string_view rest = head.substr(encoding.markSize);
        const std::string ascii = encoding.form == Form::UTF8 ? std::string() : asciiStart(rest, little);
        const auto declared = declaredEncoding(encoding.form == Form::UTF8 ? rest : std::string_view(ascii));
        if (declared) {
            const std::string canonical = squeezed(*declared);
            const bool agrees = encoding.form == Form::UTF8 ? canonical == "UTF8"
                                                            : canonical == "UTF16" ||
                                                                  canonical == (little ? "UTF16LE" : "UTF16BE");
            if (!agrees) {
                return std::unexpected(malformed(fmt::format("the document is {} by its {} but declares the "
                                                             "encoding '{}'",
                                                             encoding.name, marked ? "byte-order mark" : "first bytes",
                                                             visibleText(*declared))));
            }
        }
        return encoding;
    }
    const auto declared = declaredEncoding(head);
    if (!declared) {
        encoding.reason = "the encoding of a document that declares none";
        return encoding;
    }
    encoding.reason = "the encoding the document declares";
    const std::string canonical = squeezed(*declared);
    if (canonical == "UTF8") {
        return encoding;
    }
    if (canonical.starts_with("UTF16")) {
        return std::unexpected(malformed(fmt::format("the document declares the encoding '{}' but does not begin as "
                                                     "UTF-16 does (with a byte-order mark, or \"<\" in two bytes)",
                                                     visibleText(*declared))));
    }
    encoding.codePage = isEncodingName(*declared) ? codePageNamed(*declared) : nullptr;
    if (!encoding.codePage) {
        return std::unexpected(unread(fmt::format("the document declares the encoding '{}'", visibleText(*declared))));
    }
    encoding.form = Form::CODE_PAGE;
    encoding.name = *declared;
    return encoding;
}

std::size_t XmlEncoding::unit() const
{
    return form == Form::UTF16LE || form == Form::UTF16BE ? 2 : 1;
}

std::string XmlEncoding::spelled(std::string_view ascii) const
{
    if (unit() == 1) {
        return std::string(ascii);
    }
    std::string made;
    for (const char c : ascii) {
        made += form == Form::UTF16LE ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return made;
}

std::expected<XmlText, ErrorObject> XmlEncoding::text(std::string_view bytes,
                                                      std::shared_ptr<const std::string> owned) const
{
    switch (form) {
    case Form::UTF8:
        return utf8Text(bytes, std::move(owned));
    case Form::UTF16LE:
    case Form::UTF16BE:
        return utf16Text(bytes);
    case Form::CODE_PAGE:
        break;
    }
    return codePageText(bytes);
}

ErrorObject XmlEncoding::notOfEncoding(std::string_view before, std::size_t offset, std::string_view bytes,
                                       std::string_view why) const
{
    return malformed(fmt::format("{} (offset {}): {} {} not {}{}, {}", placeAfter(before), offset, hexBytes(bytes),
                                 bytes.size() == 1 ? "is" : "are", visibleText(name), why, reason));
}

std::expected<XmlText, ErrorObject> XmlEncoding::utf8Text(std::string_view bytes,
                                                          std::shared_ptr<const std::string> owned) const
{
    // The mark is U+FEFF, a character XML allows.
    std::size_t at = markSize;
    while (at < bytes.size()) {
        workCheckpoint();
        const std::size_t pieceEnd = std::min(bytes.size(), at + PIECE);
        while (at < pieceEnd) {
            at += plainAsciiRun(bytes, at, pieceEnd);
            if (at >= pieceEnd) {
                break;
            }
            const Utf8Character character = utf8CharacterAt(bytes, at);
            if (!character.valid) {
                return std::unexpected(notOfEncoding(bytes.substr(0, at), at, bytes.substr(at, character.length)));
            }
            if (!isXmlCharacter(character.point)) {
                return std::unexpected(notAllowed(bytes.substr(0, at), at, character.point));
            }
            at += character.length;
        }
    }
    return XmlText{bytes, std::move(owned)};
}

std::expected<XmlText, ErrorObject> XmlEncoding::utf16Text(std::string_view bytes) const
{
    const bool little = form == Form::UTF16LE;
    const auto unitAt = [&](std::size_t at) -> std::uint32_t {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return little ? first | (second << 8) : (first << 8) | second;
    };
    // The character at `at`, or none, with the bytes it takes; why it is none.
    struct Unit {
        std::uint32_t point;
        std::size_t length;
        std::string_view why;
    };
    const auto characterAt = [&](std::size_t at) -> Unit {
        if (at + 2 > bytes.size()) {
            return {NO_CHARACTER, bytes.size() - at, " (the text ends within a character)"};
        }
        const std::uint32_t point = unitAt(at);
        if (point < 0xD800 || point > 0xDFFF) {
            return {point, 2, {}};
        }
        if (point > 0xDBFF || at + 4 > bytes.size() || unitAt(at + 2) < 0xDC00 || unitAt(at + 2) > 0xDFFF) {
            return {NO_CHARACTER, 2, " (a surrogate without its pair)"};
        }
        return {0x10000 + ((point - 0xD800) << 10) + (unitAt(at + 2) - 0xDC00), 4, {}};
    };
    // Three bytes of UTF-8 at most for the two of a unit, four for the four of a pair.
    return converted(
        bytes, markSize, 2,
        [&](char* out, std::size_t at, std::size_t to) {
            while (at < to) {
                if constexpr (std::endian::native == std::endian::little) {
                    // Four units at a time while each is an ASCII character from the space on.
                    constexpr std::uint64_t lanes = 0x0001000100010001u;
                    std::uint64_t word;
                    if (at + sizeof word <= to) {
                        std::memcpy(&word, bytes.data() + at, sizeof word);
                        if (!little) {
                            word = ((word & lanes * 0xFF) << 8) | ((word >> 8) & lanes * 0xFF);
                        }
                        if ((((word - lanes * 0x20) | word) & (lanes * 0xFF80)) == 0) {
                            for (int lane = 0; lane < 4; ++lane) {
                                *out++ = static_cast<char>(word >> (16 * lane));
                            }
                            at += sizeof word;
                            continue;
                        }
                    }
                }
                const Unit unit = characterAt(at);
                if (unit.point == NO_CHARACTER || !isXmlCharacter(unit.point)) {
                    break;
                }
                out = writeUtf8(out, unit.point);
                at += unit.length;
            }
            return std::pair{out, at};
        },
        [&](std::string_view before, std::size_t at) {
            const Unit unit = characterAt(at);
            return unit.point == NO_CHARACTER ? notOfEncoding(before, at, bytes.substr(at, unit.length), unit.why)
                                              : notAllowed(before, at, unit.point);
        });
}

std::expected<XmlText, ErrorObject> XmlEncoding::codePageText(std::string_view bytes) const
{
    const CodePage& points = *codePage;
    // Three bytes of UTF-8 at most for a byte; ASCII (the same in every code page read) as it is.
    return converted(
        bytes, 0, 3,
        [&](char* out, std::size_t at, std::size_t to) {
            while (at < to) {
                const std::size_t run = plainAsciiRun(bytes, at, to);
                std::memcpy(out, bytes.data() + at, run);
                out += run;
                at += run;
                if (at == to) {
                    break;
                }
                const std::uint32_t point = points[static_cast<unsigned char>(bytes[at])];
                if (point == NO_CHARACTER || !isXmlCharacter(point)) {
                    break;
                }
                out = writeUtf8(out, point);
                ++at;
            }
            return std::pair{out, at};
        },
        [&](std::string_view before, std::size_t at) {
            const std::uint32_t point = points[static_cast<unsigned char>(bytes[at])];
            return point == NO_CHARACTER ? notOfEncoding(before, at, bytes.substr(at, 1))
                                         : notAllowed(before, at, point);
        });
}

std::expected<XmlText, ErrorObject> xmlText(std::string_view bytes, std::shared_ptr<const std::string> owned)
{
    const auto encoding = XmlEncoding::of(bytes);
    if (!encoding) {
        return std::unexpected(encoding.error());
    }
    return encoding->text(bytes, std::move(owned));
}

std::string placeAfter(std::string_view before)
{
    if (before.starts_with(UTF8_MARK)) {
        before.remove_prefix(UTF8_MARK.size());
    }
    // A line ends at LF, CR LF or a CR alone, as XML reads line ends.
    std::size_t line = 1;
    std::size_t column = 1;
    bool afterCr = false;
    for (std::size_t at = 0; at < before.size(); at += PIECE) {
        workCheckpoint();
        for (const char c : before.substr(at, PIECE)) {
            if (c == '\r' || (c == '\n' && !afterCr)) {
                ++line;
                column = 1;
            } else if (c != '\n' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++column;
            }
            afterCr = c == '\r';
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

std::string blankedBefore(std::string_view before)
{
    if (before.starts_with(UTF8_MARK)) {
        before.remove_prefix(UTF8_MARK.size());
    }
    std::string blanked;
    for (const char c : before) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            blanked += c == '\n' || c == '\r' ? c : ' ';
        }
    }
    return blanked;
}

} // namespace OXml
