// The little JSON the library speaks: writing strings and numbers for batch bodies, and reading
// the server's answers. Strict RFC 8259; no dependency, so the DLL stays small.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace snq {

// Appends `utf8` as a JSON string literal. Bytes that are not UTF-8 become U+FFFD.
void AppendJsonString(std::string* out, const std::string& utf8);

struct JsonValue {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                                        // kString, UTF-8
  std::vector<JsonValue> items;                            // kArray
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in text order

  // The first member with this name, or null.
  const JsonValue* Find(const std::string& name) const;
};

// The whole text must be one value (surrounding whitespace allowed), nested at most 64 deep.
bool ParseJson(const std::string& text, JsonValue* value);

}  // namespace snq
