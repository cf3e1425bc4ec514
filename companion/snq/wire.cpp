#include "wire.h"

#include <cstdlib>

#include "bytes.h"
#include "json.h"

namespace snq {

namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A decimal that fits the answers this reader takes at all; a longer one is refused rather than
// wrapped around in a 32-bit size_t.
bool ParseDecimal(const std::string& s, size_t* value) {
  if (s.empty() || s.size() > 9) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *value = v;
  return true;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// Longest chunk-size line taken (extensions included), CR LF not counted.
constexpr size_t kMaxChunkLine = 64;

// Chunked body starting at data[pos]; kIncomplete until the last chunk and trailers are in. Every
// verdict depends on the bytes alone, never on how they were split across receives: a line is too
// long as soon as more than kMaxChunkLine bytes of it are known, and no chunk or body may exceed
// what the whole answer may hold (a size near 2^32 would otherwise wrap `size + 2` around).
HttpParse DecodeChunked(const std::string& data, size_t pos, std::string* body) {
  std::string out;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string::npos) {
      size_t known = data.size() - pos;
      if (known > 0 && data.back() == '\r') --known;  // may be the start of the line's CR LF
      return known > kMaxChunkLine ? HttpParse::kInvalid : HttpParse::kIncomplete;
    }
    if (eol - pos > kMaxChunkLine) return HttpParse::kInvalid;
    std::string sizeText = data.substr(pos, eol - pos);
    size_t semi = sizeText.find(';');
    if (semi != std::string::npos) sizeText.resize(semi);
    sizeText = Trim(sizeText);
    if (sizeText.empty() || sizeText.size() > 8 || !IsHexText(sizeText.data(), sizeText.size()))
      return HttpParse::kInvalid;
    const unsigned long size = std::strtoul(sizeText.c_str(), nullptr, 16);
    if (size > kMaxResponseBytes || out.size() + size > kMaxResponseBytes) return HttpParse::kInvalid;
    pos = eol + 2;
    if (size == 0) {
      // Trailers, ended by an empty line.
      for (;;) {
        size_t end = data.find("\r\n", pos);
        if (end == std::string::npos) return HttpParse::kIncomplete;
        if (end == pos) {
          body->swap(out);
          return HttpParse::kComplete;
        }
        pos = end + 2;
      }
    }
    // Both sides are at most a few hundred KiB here: no wrap-around.
    if (data.size() - pos < size + 2) return HttpParse::kIncomplete;
    if (data.compare(pos + size, 2, "\r\n") != 0) return HttpParse::kInvalid;
    out.append(data, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::vector<size_t> SelectBatch(const std::vector<Record>& records, size_t maxRecords, size_t maxPayloadBytes) {
  std::vector<size_t> chosen;
  if (records.empty() || maxRecords == 0) return chosen;
  const Record& first = records.front();
  size_t bytes = 0;
  for (size_t i = 0; i < records.size() && chosen.size() < maxRecords; ++i) {
    const Record& r = records[i];
    if (r.appId != first.appId || r.appName != first.appName) continue;
    size_t size = r.PayloadBytes();
    if (!chosen.empty() && bytes + size > maxPayloadBytes) break;
    chosen.push_back(i);
    bytes += size;
  }
  return chosen;
}

std::string BuildBatchBody(const BatchHeader& header, const std::vector<const Record*>& records) {
  size_t reserve = 256;
  for (const Record* r : records) reserve += 256 + r->PayloadBytes() * 4 / 3 + 24 * (r->ints.size() + r->fields.size());
  std::string out;
  out.reserve(reserve);
  out += "{\"app_id\":";
  AppendJsonString(&out, header.appId);
  out += ",\"app_name\":";
  AppendJsonString(&out, header.appName);
  out += ",\"mid\":";
  AppendJsonString(&out, header.mid);
  out += ",\"dropped\":" + std::to_string(header.dropped) + ",\"records\":[";
  for (size_t n = 0; n < records.size(); ++n) {
    const Record& r = *records[n];
    if (n) out += ',';
    out += "{\"id\":";
    AppendJsonString(&out, r.id);
    out += ",\"kind\":" + std::to_string(r.kind) + ",\"time\":" + std::to_string(r.time) + ",\"ints\":[";
    for (size_t i = 0; i < r.ints.size(); ++i) {
      if (i) out += ',';
      out += '[' + std::to_string(r.ints[i].first) + ',' + std::to_string(r.ints[i].second) + ']';
    }
    out += "],\"fields\":[";
    for (size_t i = 0; i < r.fields.size(); ++i) {
      if (i) out += ',';
      out += '[' + std::to_string(r.fields[i].first) + ",\"" + Base64Encode(r.fields[i].second) + "\"]";
    }
    out += "],\"files\":[";
    for (size_t i = 0; i < r.files.size(); ++i) {
      const AttachedFile& f = r.files[i];
      if (i) out += ',';
      out += "{\"key\":" + std::to_string(f.key) + ",\"name\":";
      AppendJsonString(&out, f.name);
      out += ",\"size\":" + std::to_string(f.size) + ",\"truncated\":" + (f.truncated ? "true" : "false") +
             ",\"content\":\"" + Base64Encode(f.content) + "\"}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

bool ParseAckBody(const std::string& body, std::vector<std::string>* acked) {
  JsonValue root;
  if (!ParseJson(body, &root) || root.type != JsonValue::kObject) return false;
  const JsonValue* list = root.Find("acked");
  if (!list || list->type != JsonValue::kArray) return false;
  std::vector<std::string> ids;
  for (const JsonValue& id : list->items) {
    if (id.type != JsonValue::kString) return false;
    ids.push_back(id.text);
  }
  acked->swap(ids);
  return true;
}

std::string BuildPostRequest(const std::string& host, int port, const char* path, const std::string& body) {
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 80) hostHeader += ":" + std::to_string(port);
  std::string request;
  request.reserve(256 + body.size());
  request += "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: " + hostHeader +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n";
  request += body;
  return request;
}

HttpParse ParseHttpResponse(const std::string& data, bool closed, HttpResponse* out) {
  size_t start = 0;
  for (;;) {
    size_t headEnd = data.find("\r\n\r\n", start);
    if (headEnd == std::string::npos) {
      // Up to three bytes of the blank line may already be here: the head is only known to be
      // too long beyond that, whatever the split.
      if (data.size() - start > kMaxHeaderBytes + 3 || closed) return HttpParse::kInvalid;
      return HttpParse::kIncomplete;
    }
    if (headEnd - start > kMaxHeaderBytes) return HttpParse::kInvalid;

    HttpResponse response;
    size_t lineEnd = data.find("\r\n", start);
    const std::string statusLine = data.substr(start, lineEnd - start);
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ' ||
        (statusLine.size() > 12 && statusLine[12] != ' '))
      return HttpParse::kInvalid;
    size_t status = 0;
    if (!ParseDecimal(statusLine.substr(9, 3), &status) || status < 100) return HttpParse::kInvalid;
    response.status = static_cast<int>(status);

    bool chunked = false, haveLength = false;
    size_t length = 0;
    size_t pos = lineEnd + 2;
    while (pos < headEnd + 2) {
      size_t eol = data.find("\r\n", pos);
      const std::string line = data.substr(pos, eol - pos);
      pos = eol + 2;
      size_t colon = line.find(':');
      if (colon == 0 || colon == std::string::npos) return HttpParse::kInvalid;
      for (size_t i = 0; i < colon; ++i)
        if (!IsTokenChar(line[i])) return HttpParse::kInvalid;
      std::string name = Lower(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (name == "content-length") {
        size_t v = 0;
        if (!ParseDecimal(value, &v) || (haveLength && v != length)) return HttpParse::kInvalid;
        length = v;
        haveLength = true;
      } else if (name == "transfer-encoding") {
        if (Lower(value) != "chunked") return HttpParse::kInvalid;
        chunked = true;
      }
      response.headers.emplace_back(std::move(name), std::move(value));
    }
    size_t bodyStart = headEnd + 4;

    if (status >= 100 && status < 200) {  // interim answer: the real one follows
      start = bodyStart;
      continue;
    }
    if (chunked) {
      HttpParse state = DecodeChunked(data, bodyStart, &response.body);
      if (state == HttpParse::kIncomplete && closed) return HttpParse::kInvalid;
      if (state == HttpParse::kComplete) *out = std::move(response);
      return state;
    }
    if (status == 204 || status == 304) {  // no body whatever the headers say
      haveLength = true;
      length = 0;
    }
    if (haveLength) {
      if (data.size() - bodyStart < length) return closed ? HttpParse::kInvalid : HttpParse::kIncomplete;
      response.body = data.substr(bodyStart, length);
      *out = std::move(response);
      return HttpParse::kComplete;
    }
    if (!closed) return HttpParse::kIncomplete;
    response.body = data.substr(bodyStart);
    *out = std::move(response);
    return HttpParse::kComplete;
  }
}

}  // namespace snq
