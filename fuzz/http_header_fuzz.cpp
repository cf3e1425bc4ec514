// The installer's download engine reading response headers: the byte-at-a-time terminator and the
// split of the header block into lines, status and length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/strutil.h"
#include "download/http_parse.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  HeaderTerminator terminator;
  std::size_t end = input.size();
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (terminator.Feed(input[i])) {
      FUZZ_CHECK(i >= 3 && input.compare(i - 3, 4, "\r\n\r\n") == 0);
      end = i + 1;
      break;
    }
  }

  const HeaderBlock block = ParseHeaderBlock(input.substr(0, end));
  for (const std::string& line : block.lines) {
    FUZZ_CHECK(!line.empty() && line.find_first_of("\r\n") == std::string::npos);
  }
  FUZZ_CHECK(block.status.empty() || block.status.size() == 3);
  if (!block.lines.empty() && block.lines[0].size() >= 12) {
    FUZZ_CHECK(block.status == block.lines[0].substr(9, 3));
  }
  return 0;
}
