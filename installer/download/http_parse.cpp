/*
 * Reads HTTP response headers and writes the installer's request text, using only strings. A
 * HeaderTerminator is fed the received bytes until it reports the blank line. ParseHeaderBlock
 * then splits that block into lines and takes the status and Content-Length from them.
 * AcceptableRangeEnd decides how many bytes of an answer to a ranged GET may be written, and
 * IsAcceptableRangeResponse accepts the answer only when it covers the whole range asked for.
 */
#include "download/http_parse.h"

#include <algorithm>

#include "app/strutil.h"

namespace {

// An empty string is rejected, so a missing number never counts as 0, and any sign or blank makes
// it fail.
bool DigitsOnly(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool HeaderTerminator::Feed(char byte) {
  // The state is the number of terminator bytes matched so far. For "\r\n\r\n" it goes 1, 2, 3 and
  // then returns true. For "\r\r\n\r\n" the second '\r' drops the state to 0 instead of 1, so that
  // input never completes.
  switch (state_) {
    case 0:
      state_ = byte == '\r' ? 1 : 0;
      return false;
    case 1:
      state_ = byte == '\n' ? 2 : 0;
      return false;
    case 2:
      state_ = byte == '\r' ? 3 : 0;
      return false;
    default:
      state_ = 0;
      // The state is reset even on success, so the same machine can scan the next header block.
      return byte == '\n';
  }
}

HeaderBlock ParseHeaderBlock(const std::string& block) {
  HeaderBlock result;
  result.lines = SplitString(block, "\r\n");
  // "HTTP/1.1 " is nine characters, so characters 9 to 11 hold the code. Unlike StatusOf, this
  // does not check the "HTTP/" prefix or the digits.
  if (!result.lines.empty() && result.lines[0].size() >= 12) result.status = result.lines[0].substr(9, 3);
  result.contentLength = ContentLength(result.lines);
  return result;
}

int StatusOf(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].size() < 12 || !StartsWith(lines[0], "HTTP/")) return -1;
  const std::string digits = lines[0].substr(9, 3);
  if (!DigitsOnly(digits)) return -1;
  return static_cast<int>(ParseInt64(digits));
}

int64_t ContentLength(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The prefix match is case-sensitive, and "> 15" requires at least one character after the
    // colon.
    if (line.size() > 15 && StartsWith(line, "Content-Length:")) return ParseInt64(line.substr(15));
  }
  return 0;
}

std::string FindLocation(const std::vector<std::string>& lines, bool lastWins) {
  std::string found;
  for (const std::string& line : lines) {
    if (StartsWith(line, "Location:")) {
      found = TrimLeft(line.substr(9), " \t");
      if (!lastWins) break;
    }
  }
  return found;
}

bool IsAcceptableRangeResponse(const std::vector<std::string>& lines, int64_t first, int64_t last,
                               int64_t fileSize) {
  return AcceptableRangeEnd(lines, first, last, fileSize) == last;
}

int64_t AcceptableRangeEnd(const std::vector<std::string>& lines, int64_t first, int64_t last, int64_t fileSize) {
  const int status = StatusOf(lines);
  // A 200 carries the whole file, so it is accepted only when the request was for all of a file of
  // known size. For example, with fileSize 1000 it is accepted only for 0..999, and 999 is
  // returned.
  if (status == 200) return first == 0 && fileSize > 0 && last == fileSize - 1 ? last : -1;
  if (status != 206) return -1;
  for (const std::string& line : lines) {
    // A line shorter than 14 characters gives a shorter prefix and is skipped. The header name is
    // matched without regard to case.
    if (AsciiLower(line.substr(0, 14)) != "content-range:") continue;
    // "bytes first-last/total" (the total may be "*")
    std::string value = TrimLeft(line.substr(14), " \t");
    if (AsciiLower(value.substr(0, 6)) != "bytes ") return -1;
    value = TrimLeft(value.substr(6), " ");
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return -1;
    const std::string from = value.substr(0, dash);
    const std::string to = value.substr(dash + 1, slash - dash - 1);
    if (!DigitsOnly(from) || !DigitsOnly(to)) return -1;
    // A total that is given must be the size the query found: else the file changed between.
    const std::string total = value.substr(slash + 1);
    if (total != "*" && (!DigitsOnly(total) || (fileSize > 0 && ParseInt64(total) != fileSize))) return -1;
    const int64_t end = ParseInt64(to);
    // For a request of 0..999, "bytes 0-499/1000" returns 499: the shorter answer is kept. An end
    // of 1200 or a start of 10 returns -1.
    if (ParseInt64(from) != first || end < first || end > last) return -1;
    return end;
  }
  // A 206 answer with no Content-Range line cannot be placed in the file, so it is rejected.
  return -1;
}

std::string BuildHeadRequest(const std::string& host, const std::string& path) {
  std::string request = "HEAD " + path + " HTTP/1.1\r\n";
  if (!host.empty()) request += "Host:" + host + "\r\n";
  request += "Accept:*/*\r\nUser-Agent:" + std::string(kUserAgent) + "\r\nConnection:close\r\n\r\n";
  return request;
}

// Every request asks the server to close the connection, so each socket carries exactly one
// response.
std::string BuildRangeRequest(const std::string& host, const std::string& path, int64_t first, int64_t last) {
  return "GET " + path + " HTTP/1.1\r\n" + "Host:" + host + "\r\n" + "Accept:*/*\r\n" + "Range:bytes=" +
         FormatInt64(first) + "-" + FormatInt64(last) + "\r\n" + "User-Agent:" + kUserAgent + "\r\n" +
         "Connection:close\r\n" + "\r\n";
}
