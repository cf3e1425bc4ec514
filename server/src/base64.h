// Strict standard base64 (RFC 4648, padded), as the event sender writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::server {

// Decodes canonical padded base64; anything else (whitespace, URL alphabet, missing padding,
// non-zero pad bits) is rejected so that one byte string has exactly one spelling.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace talvo::server
