/*
 * Tests HeaderTerminator, a state machine fed one byte at a time that reports the byte completing
 * an unbroken CR LF CR LF. It also tests ParseHeaderBlock, which yields the status code, the
 * Content-Length and the non-empty header lines.
 */
#include "download/http_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// In the first case "HTTP/1.1 200 OK" takes indices 0 to 14 and the terminator takes 15 to 18, so
// it ends at 18. In "\r\n\r\r\n\r\n\r\n" the CR at index 3 breaks the run without starting a new
// one, so only indices 5 to 8 complete it. Bare LFs never count.
TEST(HttpParse, TerminatorNeedsAnUnbrokenCrLfCrLf) {
  struct Case {
    std::string bytes;
    int endsAt;  // index of the byte that completes it, -1 for none
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nbody", 18},
      {"a\r\nb\r\n\r\n", 7},
      {"\r\r\n\r\n", -1},  // a CR that breaks the sequence does not start a new one
      {"\r\n\r\r\n\r\n\r\n", 8},
      {"\n\n\n\n", -1},
  };
  for (const Case& c : cases) {
    HeaderTerminator machine;
    int endsAt = -1;
    // Stops at the first completion, since later bytes belong to the body.
    for (size_t i = 0; i < c.bytes.size() && endsAt < 0; ++i) {
      if (machine.Feed(c.bytes[i])) endsAt = static_cast<int>(i);
    }
    EXPECT_EQ(endsAt, c.endsAt) << c.bytes;
  }
}

// The status is taken from the first line. An exact "Content-Length" name is required. Values
// above 32 bits pass whole, a negative value is kept as is, the first of two Content-Length lines
// wins, and an empty value gives 0.
TEST(HttpParse, StatusAndContentLength) {
  struct Case {
    std::string block, status;
    int64_t length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "200", 5},
      {"HTTP/1.1 206\r\nContent-Length:7\r\n\r\n", "206", 7},
      {"HTTP/1.1 20\r\n\r\n", "", 0},  // first line under 12 characters
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", "200", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6442450944\r\n\r\n", "200", 6442450944LL},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\nContent-Length: 9\r\n\r\n", "200", -5},
      {"HTTP/1.1 302 Found\r\nContent-Length:\r\nLocation: /x\r\n\r\n", "302", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    HeaderBlock parsed = ParseHeaderBlock(c.block);
    EXPECT_EQ(parsed.status, c.status) << c.block;
    EXPECT_EQ(parsed.contentLength, c.length) << c.block;
  }
  // Lines split on CR LF or a lone LF, and empty lines are dropped.
  EXPECT_EQ(ParseHeaderBlock("HTTP/1.1 200 OK\r\n\r\nA: b\n\nC: d\r\n").lines,
            (Lines{"HTTP/1.1 200 OK", "A: b", "C: d"}));
}
