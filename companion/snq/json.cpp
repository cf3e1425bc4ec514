/*
 * Reads and writes JSON text. ParseJson runs a recursive-descent Parser that walks a borrowed
 * string with one cursor, checks the grammar strictly and decodes strings to UTF-8, building into
 * a temporary that is copied out only when the whole text was one value. AppendJsonString goes the
 * other way, escaping quotes, backslashes and control bytes. Both sides share Utf8SequenceAt: the
 * reader refuses malformed UTF-8 inside strings, and the writer replaces each malformed byte with
 * U+FFFD.
 */
#include "json.h"

#include <cmath>
#include <cstdlib>

#ifdef _WIN32
// The C runtime's own strtod (msvcrt.dll). MinGW's headers put their C99 one in its place, which
// brings about 20 KB of libmingwex (gdtoa) into each binary. The grammar below lets through only
// plain decimal numbers, which both read alike (at most the last bit of one with more than 17
// significant digits may round otherwise); the library uses a number for nothing but its
// finiteness.
extern "C" double __cdecl CrtStrtod(const char* text, char** end) __asm__("_strtod");
#define SNQ_STRTOD CrtStrtod
#else
#define SNQ_STRTOD std::strtod
#endif

namespace snq {

namespace {

// Counts only nested objects and arrays: 64 nested arrays parse and a 65th fails; scalars add
// nothing.
constexpr int kMaxDepth = 64;

// Encodes one code point in 1 to 4 bytes; String passes only values up to 0x10FFFF, with surrogate
// pairs already combined.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceAt(const std::string& s, size_t i) {
  // Expects i < s.size(). Lead bytes C0, C1 and F5 and above are refused outright, since they can
  // only start overlong or out-of-range sequences.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is refused.
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // For example, E0 80 80 decodes to 0 in three bytes and is overlong, and ED A0 80 decodes to
  // D800, a surrogate; both return 0.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Anything left after the value, such as a second value, makes the document fail.
  bool Document(JsonValue* value) {
    SkipSpace();
    if (!Value(value, 0)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // compare clamps at the end of the string, so a literal cut short, like "tru", fails.
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  bool Value(JsonValue* v, int depth) {
    if (pos_ >= s_.size()) return false;
    // The type is set before the literal is checked; on failure the whole parse is discarded, so a
    // half-set value never reaches the caller.
    switch (s_[pos_]) {
      case '{':
        return Object(v, depth + 1);
      case '[':
        return Array(v, depth + 1);
      case '"':
        v->type = JsonValue::kString;
        return String(&v->text);
      case 't':
        v->type = JsonValue::kBool;
        v->boolean = true;
        return Literal("true");
      case 'f':
        v->type = JsonValue::kBool;
        v->boolean = false;
        return Literal("false");
      case 'n':
        v->type = JsonValue::kNull;
        return Literal("null");
      default:
        // Anything else, including '}' or a stray letter, goes to Number, which refuses whatever
        // is not a digit or '-'.
        return Number(v);
    }
  }

  bool Object(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return false;
    v->type = JsonValue::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      std::pair<std::string, JsonValue> member;
      SkipSpace();
      // Each member must start with a quoted name, so a trailing comma as in {"a":1,} fails here;
      // duplicate names are all kept in text order.
      if (pos_ >= s_.size() || s_[pos_] != '"' || !String(&member.first)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      SkipSpace();
      if (!Value(&member.second, depth)) return false;
      v->members.push_back(std::move(member));
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool Array(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return false;
    v->type = JsonValue::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // The item is added before it is parsed. A trailing comma as in [1,] reaches Number at ']'
      // and fails there.
      v->items.emplace_back();
      if (!Value(&v->items.back(), depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool Hex4(uint32_t* value) {
    // Accepts exactly four hex digits of either case.
    if (s_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    *value = v;
    return true;
  }

  bool String(std::string* out) {
    ++pos_;  // opening quote
    std::string text;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        out->swap(text);
        return true;
      }
      // Raw control characters must be escaped; DEL and raw non-ASCII bytes pass only if they form
      // well-formed UTF-8.
      if (c < 0x20) return false;
      if (c != '\\') {
        size_t n = Utf8SequenceAt(s_, pos_);
        if (n == 0) return false;
        text.append(s_, pos_, n);
        pos_ += n;
        continue;
      }
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            // A high surrogate must be followed at once by an escaped low surrogate.
            if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(&text, cp);
          break;
        }
        default:
          return false;
      }
    }
    // Reaching the end of the text without a closing quote fails.
    return false;
  }

  bool Number(JsonValue* v) {
    const size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading 0 is taken alone, so in "01" the number ends after the 0 and the leftover 1 makes
    // the document fail; a fraction and an exponent each need at least one digit.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    v->type = JsonValue::kNumber;
    // The copy ends exactly where the grammar stopped, so strtod reads only the characters that
    // were accepted.
    v->number = SNQ_STRTOD(s_.substr(start, pos_ - start).c_str(), nullptr);
    // A value that overflows, like 1e400, reads as infinity and is refused.
    return std::isfinite(v->number);
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

void AppendJsonString(std::string* out, const std::string& utf8) {
  static const char hex[] = "0123456789abcdef";
  *out += '"';
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceAt(utf8, i);
      // A malformed byte is replaced on its own and the scan resumes at the next byte, so a lone
      // C3 becomes EF BF BD.
      if (n == 0) {
        *out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out->append(utf8, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          *out += "\\u00";
          *out += hex[c >> 4];
          *out += hex[c & 15];
        } else {
          *out += static_cast<char>(c);
        }
    }
    ++i;
  }
  *out += '"';
}

const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& m : members)
    if (m.first == name) return &m.second;
  return nullptr;
}

// Parsing into a local leaves *value untouched on failure.
bool ParseJson(const std::string& text, JsonValue* value) {
  JsonValue parsed;
  if (!Parser(text).Document(&parsed)) return false;
  *value = std::move(parsed);
  return true;
}

}  // namespace snq
