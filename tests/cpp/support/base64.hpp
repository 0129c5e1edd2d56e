#pragma once

#include <string>
#include <string_view>

#include <boost/beast/core/detail/base64.hpp>

// The base64 text of the bytes, the form in which the test workstation's control
// commands take binary data.
inline std::string base64(const std::string& bytes)
{
    namespace b64 = boost::beast::detail::base64;
    std::string encoded(b64::encoded_size(bytes.size()), '\0');
    encoded.resize(b64::encode(encoded.data(), bytes.data(), bytes.size()));
    return encoded;
}

// The bytes of a base64 text, as the test workstation's control commands return binary data.
inline std::string fromBase64(std::string_view text)
{
    namespace b64 = boost::beast::detail::base64;
    std::string decoded(b64::decoded_size(text.size()), '\0');
    decoded.resize(b64::decode(decoded.data(), text.data(), text.size()).first);
    return decoded;
}
