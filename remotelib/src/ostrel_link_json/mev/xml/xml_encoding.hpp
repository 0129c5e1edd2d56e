#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "json_common/protocol/errorobject.hpp"

// The characters of an XML document: how its bytes spell them, as its
// byte-order mark and its XML declaration say, and their text in UTF-8 as the
// parser and the element readers take it. Every reading of a document (in
// memory, from a file, a plain element, the file-info block alone) passes here
// before it is parsed, so that bytes that are not what the document declares,
// and characters XML does not allow, are refused with their place, and no text
// is read that a caller cannot read as text.
//
// It reads what expat, the reader of Python's ElementTree, reads: UTF-8 (a
// document without a declaration, or with a UTF-8 byte-order mark), UTF-16
// with its byte-order mark or beginning with "<" in either byte order, and the
// 8-bit code pages that keep ASCII as it is (ISO-8859-*, windows-125*, KOI8,
// the DOS code pages ...), with the tables of glibc's iconv.
namespace OXml {

// A document's text in UTF-8: `text` views `owned` where the bytes were
// converted, else the bytes themselves.
struct XmlText {
    std::string_view text;
    std::shared_ptr<const std::string> owned;
};

class XmlEncoding {
public:
    // The encoding of the document that begins with `head` (its first bytes,
    // through its XML declaration if it has one); an error where the
    // declaration names an encoding that is not read here, or one that its
    // byte-order mark or first bytes belie.
    static std::expected<XmlEncoding, ErrorObject> of(std::string_view head);

    // Bytes per code unit: 2 for UTF-16, else 1.
    std::size_t unit() const;
    // ASCII text (markup) as this encoding spells it.
    std::string spelled(std::string_view ascii) const;

    // The document's bytes as UTF-8 text of characters XML allows (tab, LF,
    // CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF): UTF-8 is
    // checked in place and given back as it is (its byte-order mark kept);
    // another encoding is converted, without its mark. The bytes are looked
    // at once, a piece at a time with a checkpoint between two
    // (work_checkpoints.hpp). `owned`, where given, holds `bytes`, and is
    // given back with them. An error (RESOURCE_CONTENT_INVALID, "malformed
    // XML: ...") names the first bytes that are no character of the encoding,
    // or the first character XML does not allow, by line, column and offset.
    std::expected<XmlText, ErrorObject> text(std::string_view bytes,
                                             std::shared_ptr<const std::string> owned = nullptr) const;

    // A code page: each byte's code point, or NO_CHARACTER.
    static constexpr std::uint32_t NO_CHARACTER = 0xFFFFFFFF;
    using CodePage = std::array<std::uint32_t, 256>;

private:
    enum class Form { UTF8, UTF16LE, UTF16BE, CODE_PAGE };

    std::expected<XmlText, ErrorObject> utf8Text(std::string_view bytes,
                                                 std::shared_ptr<const std::string> owned) const;
    std::expected<XmlText, ErrorObject> utf16Text(std::string_view bytes) const;
    std::expected<XmlText, ErrorObject> codePageText(std::string_view bytes) const;
    // The error of bytes at `offset` that are no character of this encoding,
    // after `before`, the text up to them.
    ErrorObject notOfEncoding(std::string_view before, std::size_t offset, std::string_view bytes,
                              std::string_view why = {}) const;

    Form form = Form::UTF8;
    // The byte-order mark's bytes at the document's start.
    std::size_t markSize = 0;
    // The name in messages: as declared, or the form's own.
    std::string name = "UTF-8";
    // Why the document is in it: its declaration, its mark, or neither.
    std::string reason;
    std::shared_ptr<const CodePage> codePage;
};

// The document's bytes as UTF-8 text, in the encoding they declare
// (XmlEncoding::of, XmlEncoding::text).
std::expected<XmlText, ErrorObject> xmlText(std::string_view bytes, std::shared_ptr<const std::string> owned = nullptr);

// Whether XML allows the character.
constexpr bool isXmlCharacter(std::uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// "line L, column C" (lines ended as XML ends them) of the place where `before`, UTF-8 text from the
// document's start, ends; columns count characters from 1, a byte-order mark
// not among them.
std::string placeAfter(std::string_view before);

// The UTF-8 text before a place, each character but a line end made one space: a text
// that puts what follows it at the same place, and holds nothing else.
std::string blankedBefore(std::string_view before);

} // namespace OXml
