// Pure parsing of HTTP response headers: no sockets, so it is tested as tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Finds the CR LF CR LF that ends a header block, one byte at a time. A byte that breaks the
// sequence sends the machine back to its start without being looked at again.
class HeaderTerminator {
 public:
  // True when this byte completes the terminator.
  bool Feed(char byte);

 private:
  int state_ = 0;
};

struct HeaderBlock {
  std::vector<std::string> lines;  // split at CR and LF, empty pieces dropped
  std::string status;              // three characters of the status line, or empty
  int64_t contentLength = 0;       // from the first "Content-Length:" line, else 0
};

HeaderBlock ParseHeaderBlock(const std::string& block);
