#include "download/http_parse.h"

#include "app/strutil.h"

bool HeaderTerminator::Feed(char byte) {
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
      return byte == '\n';
  }
}

HeaderBlock ParseHeaderBlock(const std::string& block) {
  HeaderBlock result;
  result.lines = SplitString(block, "\r\n");
  if (!result.lines.empty() && result.lines[0].size() >= 12) result.status = result.lines[0].substr(9, 3);
  static const std::string kLength = "Content-Length:";
  for (const std::string& line : result.lines) {
    if (line.size() > kLength.size() && line.compare(0, kLength.size(), kLength) == 0) {
      result.contentLength = ParseInt64(line.substr(kLength.size()));
      break;
    }
  }
  return result;
}
