#include "systemtext.hpp"

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <forward_list>
#include <mutex>
#include <optional>

#include <iconv.h>
#include <langinfo.h>

#include "utf8text.hpp"

namespace {

// Set as the Python module is imported, before any text is read.
std::atomic<bool> pathsAreUtf8{false};
// The encoding paths are read in; none (null) for the current locale's.
// Readers take no lock, which a child forked meanwhile could never take.
std::atomic<const std::string*> pathCodeset{nullptr};
// Every encoding paths were taken in, kept for the process's life: a path
// may be read in one that is replaced meanwhile.
std::mutex takenCodesetsMutex;
std::forward_list<std::string> takenCodesets; // guarded by takenCodesetsMutex

// Whether the locale's texts are UTF-8: a UTF-8 locale, or the C locale, whose
// texts are ASCII and whose other bytes are taken as UTF-8.
bool localeIsUtf8()
{
    const std::string_view codeset = ::nl_langinfo(CODESET);
    return codeset == "UTF-8" || codeset == "ANSI_X3.4-1968";
}

void appendUtf8(std::string& text, char32_t point)
{
    if (point < 0x80) {
        text += static_cast<char>(point);
    } else if (point < 0x800) {
        text += static_cast<char>(0xC0 | (point >> 6));
        text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        text += static_cast<char>(0xE0 | (point >> 12));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (point >> 18));
        text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The bytes decoded by the locale's own conversion (mbrtowc), which knows its
// encoding as the system writes it.
std::string fromLocaleEncoding(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::mbstate_t state{};
    for (std::size_t at = 0; at < bytes.size();) {
        wchar_t character = 0;
        const std::size_t length = std::mbrtowc(&character, bytes.data() + at, bytes.size() - at, &state);
        const auto point = static_cast<char32_t>(character);
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2) || point > 0x10FFFF ||
            (point >= 0xD800 && point <= 0xDFFF)) {
            text += '?';
            state = {};
            ++at;
            continue;
        }
        appendUtf8(text, point);
        at += length == 0 ? 1 : length;
    }
    return text;
}

// The bytes decoded from the encoding by the system's conversion (iconv); the
// current locale's reading where it knows no such encoding.
std::string fromEncoding(std::string_view bytes, const std::string& codeset)
{
    const iconv_t conversion = ::iconv_open("UTF-8", codeset.c_str());
    if (conversion == reinterpret_cast<iconv_t>(-1)) {
        return localeText(bytes);
    }
    std::string text;
    text.reserve(bytes.size());
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[256];
    while (inLeft > 0) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const bool failed = ::iconv(conversion, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1);
        const int reason = errno;
        text.append(buffer, static_cast<std::size_t>(out - buffer));
        if (failed && reason != E2BIG) {
            // A byte that starts no character, or a character cut short at the end.
            text += '?';
            ++in;
            --inLeft;
            ::iconv(conversion, nullptr, nullptr, nullptr, nullptr);
        }
    }
    ::iconv_close(conversion);
    return text;
}

} // namespace

std::string localeText(std::string_view bytes)
{
    return localeIsUtf8() ? validUtf8Text(bytes) : fromLocaleEncoding(bytes);
}

std::string fileSystemText(std::string_view bytes)
{
    if (pathsAreUtf8.load(std::memory_order_relaxed)) {
        return validUtf8Text(bytes);
    }
    const std::string* codeset = pathCodeset.load(std::memory_order_acquire);
    return codeset != nullptr ? fromEncoding(bytes, *codeset) : localeText(bytes);
}

void takePathsAsUtf8(bool utf8)
{
    pathsAreUtf8.store(utf8, std::memory_order_relaxed);
}

void takePathsInEncoding(std::optional<std::string> codeset)
{
    if (!codeset) {
        pathCodeset.store(nullptr, std::memory_order_release);
        return;
    }
    std::lock_guard lock(takenCodesetsMutex);
    takenCodesets.push_front(std::move(*codeset));
    pathCodeset.store(&takenCodesets.front(), std::memory_order_release);
}
