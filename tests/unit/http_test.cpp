/*
 * Tests CTCPHttp against a local SocketPeer: the exact HEAD text, reading a body of the stated
 * length, and errors thrown as C strings. It also tests receive time-outs, the header deadline and
 * a prompt return when a QueryUrlInfoThread is deleted during a trickle. Each client is used in
 * the order Resolve, SetTimeouts, then Head or Request.
 */
#include "download/http_parse.h"
#include "download/tcp_http.h"
#include "download/url_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket_peer.h"

using Lines = std::vector<std::string>;

TEST(HttpClient, HeadSendsTheExactRequest) {
  EXPECT_EQ(BuildHeadRequest("dl.example", "/a/setup.exe"),
            "HEAD /a/setup.exe HTTP/1.1\r\nHost:dl.example\r\nAccept:*/*\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nConnection:close\r\n\r\n");
  // With an empty host the Host line is left out entirely, and the empty path leaves two spaces in
  // the request line.
  EXPECT_EQ(BuildHeadRequest("", ""),
            "HEAD  HTTP/1.1\r\nAccept:*/*\r\nUser-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Connection:close\r\n\r\n");

  // The answer is split inside a header name and between a CR and its LF.
  SocketPeer peer({{{"HTTP/1.1 200 OK\r\nContent-", "Length: 12\r\nContent-Disposition: attachment\r", "\n\r\n"}}});
  CTCPHttp http;
  http.Resolve("127.0.0.1", peer.Port());
  http.SetTimeouts(3000, 3000);
  Lines lines;
  std::string status;
  http.Head("127.0.0.1", "/setup.exe", lines, status);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(lines, (Lines{"HTTP/1.1 200 OK", "Content-Length: 12", "Content-Disposition: attachment"}));
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0], BuildHeadRequest("127.0.0.1", "/setup.exe"));
}

namespace {
// Sends one POST to a scripted peer and returns the thrown text, or an empty string on success.
// The body is passed back through the pointer when one is given.
std::string RequestThrows(const std::vector<std::string>& pieces, std::string* body = nullptr) {
  SocketPeer peer({{pieces, true}});
  CTCPHttp http;
  http.Resolve("127.0.0.1", peer.Port());
  http.SetTimeouts(2000, 2000);
  try {
    std::string got = http.Request("POST / HTTP/1.1\r\n\r\n");
    if (body) *body = got;
  } catch (const char* text) {
    return text;
  }
  return "";
}
}  // namespace

TEST(HttpClient, RequestReadsExactlyTheStatedBody) {
  std::string body;
  // The body is cut to exactly 5 bytes: "hel" plus the first two bytes of the next packet.
  EXPECT_EQ(RequestThrows({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo and more"}, &body), "");
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(RequestThrows({"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"}, &body), "");
  EXPECT_EQ(body, "");  // lower-case header is not recognised
  // A header block over 4096 bytes without its end: parsed as far as it was read.
  EXPECT_EQ(RequestThrows({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: " + std::string(5000, 'x')}, &body), "");
  EXPECT_EQ(body, "xxx");
}

// 4294967301 is 2^32 + 5, which would pass as 5 if truncated to 32 bits. The two last cases close
// the connection early.
TEST(HttpClient, RequestRefusesBadLengthsAndShortAnswers) {
  struct Case {
    std::vector<std::string> pieces;
    std::string thrown;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, "invalid content length"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello"}, "invalid content length"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"}, "invalid content length"},
      {{"HTTP/1.1 200 OK\r\nConte"}, "Server can't send data"},  // closed inside the headers
      {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, "Server can't send data"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestThrows(c.pieces), c.thrown) << c.pieces[0];
}

TEST(HttpClient, ConnectionAndResolveFailures) {
  CTCPHttp http;
  try {
    // The .invalid domain never resolves.
    http.Resolve("no-such-host.invalid", 80);
    FAIL() << "resolved";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Can't resolve host name");
  }
  // Resolving a bare address succeeds; only the connect to a port with no listener fails.
  http.Resolve("127.0.0.1", UnusedPort());
  try {
    http.Connect();
    FAIL() << "connected";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Connect failed");
  }
}

TEST(HttpClient, ReceiveTimeoutSurfacesAsRecvFailure) {
  SocketPeer peer({{{"HTTP/1.1 200 OK\r\n"}, false, 3000}});  // never ends its headers
  CTCPHttp http;
  http.Resolve("127.0.0.1", peer.Port());
  // The peer holds for 3000 ms, well past the 300 ms receive time-out.
  http.SetTimeouts(300, 300);
  Lines lines;
  std::string status;
  try {
    http.Head("h", "/", lines, status);
    FAIL() << "no time-out";
  } catch (const char* text) {
    EXPECT_STREQ(text, "socket recv failed");
  }
}

// A server that trickles its header block, each piece within the receive time-out.
std::vector<std::string> TrickledHeaders(int lines) {
  std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < lines; ++i) pieces.push_back("X-Slow: 1\r\n");  // one every 30 ms
  return pieces;
}

TEST(HttpClient, HeaderDeadlineEndsATrickle) {
  SocketPeer peer({{TrickledHeaders(100), false, 0}});  // 3 s in all
  CTCPHttp http;
  http.Resolve("127.0.0.1", peer.Port());
  // Each piece arrives within the 1000 ms receive time-out, so only the 500 ms header deadline can
  // stop the trickle.
  http.SetTimeouts(1000, 1000);
  http.SetHeaderDeadline(500);
  Lines lines;
  std::string status;
  const DWORD start = ::GetTickCount();
  try {
    http.Head("h", "/", lines, status);
    FAIL() << "the trickle was read to its end";
  } catch (const char* text) {
    EXPECT_STREQ(text, "socket recv failed");
  }
  // The bound is below the trickle's 3 s, so the deadline must have ended it.
  EXPECT_LT(::GetTickCount() - start, 2000u);
}

TEST(UrlQuery, DestroyingAQueryOnATricklingServerReturnsPromptly) {
  SocketPeer peer({{TrickledHeaders(200), false, 0}});  // 6 s in all
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/setup.exe";
  auto* query = new QueryUrlInfoThread(url.c_str(), nullptr, QueryConfig());
  // Waits up to 2 s in 20 ms steps for the query to connect, then 200 ms more so that it is in the
  // middle of the headers.
  for (int i = 0; i < 100 && peer.Connections() == 0; ++i) ::Sleep(20);
  ::Sleep(200);
  const DWORD start = ::GetTickCount();
  delete query;
  // The trickle lasts 6 s, so returning within 1.5 s shows the query does not wait for it to
  // finish.
  EXPECT_LT(::GetTickCount() - start, 1500u);
  EXPECT_GE(peer.Connections(), 1);
}
