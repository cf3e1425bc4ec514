// Small text helpers for the JSON the server writes by hand (the output key order is fixed).
#pragma once

#include <string>
#include <string_view>

namespace talvo::server {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid UTF-8 subpart by U+FFFD, the way browsers and Python do.
std::string to_valid_utf8(std::string_view bytes);

// A JSON string literal, quotes included, of the bytes read as UTF-8.
std::string json_quote(std::string_view bytes);

}  // namespace talvo::server
