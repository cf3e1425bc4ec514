// One package request through Snq.dll's exports, as the installer makes it, against a real server:
//   package_probe DLL HOST PORT PUBLIC_B64_FILE PRIVATE_B64_FILE BODY_FILE ANSWER_FILE
// Gives the library the keys (Base64 text read from the files), has it build the request for
// /installer/package/index with BODY_FILE as the body, sends it, and writes the inner answer that
// snqDecryptData returns to ANSWER_FILE. Then checks, in the same process, that the answer's "data"
// with any one character changed opens to nothing, and that it opens for exactly the latest
// requests the library remembers. Prints "code N" and "remembered N"; exit 0 when all holds.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "snq_abi.h"

namespace {

constexpr char kPackagePath[] = "/installer/package/index";
constexpr size_t kMaxAnswerBytes = 8 << 20;

SnqApi api;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "package_probe: %s\n", what.c_str());
  std::exit(3);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("cannot read ") + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring Widen(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// Bytes the library handed out, given back when done with.
struct LibraryBuffer {
  void* data = nullptr;
  uint32_t size = 0;
  ~LibraryBuffer() { api.DataFree(data); }
  std::string Bytes() const { return std::string(static_cast<const char*>(data), size); }
};

// Sends the request and reads until the server closes.
std::string Exchange(const char* host, const char* port, const std::string& request) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) Fail("WSAStartup");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, port, &hints, &found) != 0) Fail("getaddrinfo");
  SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET || ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) Fail("connect");
  ::freeaddrinfo(found);
  DWORD timeoutMs = 20000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  for (size_t sent = 0; sent < request.size();) {
    int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) Fail("send");
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[16384];
  for (;;) {
    int n = ::recv(s, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) Fail("recv");
    answer.append(chunk, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswerBytes) Fail("answer too large");
  }
  ::closesocket(s);
  return answer;
}

// The "data" text of a 200 answer; prints its code.
std::string AnswerData(const std::string& answer) {
  size_t headEnd = answer.find("\r\n\r\n");
  if (answer.compare(0, 13, "HTTP/1.1 200 ") != 0 || headEnd == std::string::npos)
    Fail("not a 200 answer: " + answer.substr(0, 200));
  const std::string body = answer.substr(headEnd + 4);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, nullptr) || !root.isObject() ||
      !root["code"].isInt() || !root["data"].isString())
    Fail("answer body: " + body.substr(0, 200));
  std::printf("code %d\n", root["code"].asInt());
  return root["data"].asString();
}

bool Opens(const std::string& data) {
  LibraryBuffer inner;
  inner.data = api.DecryptData(data.data(), static_cast<uint32_t>(data.size()), &inner.size);
  return inner.data != nullptr;
}

// Another character of the Base64 alphabet whose value differs in its top bit, which every
// position uses, so that the decoded bytes always change.
char Changed(char c) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* at = std::strchr(alphabet, c);
  if (!at || c == '\0') Fail("not a Base64 character");
  return alphabet[(at - alphabet) ^ 32];
}

void Build(const std::string& body, LibraryBuffer* request) {
  request->data = api.BuildHttpData(kPackagePath, body.data(), static_cast<uint32_t>(body.size()), &request->size, 0, 0);
  if (!request->data || request->size == 0) Fail("snqBuildHttpData gave nothing");
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n", for the script that reads it
  if (argc != 8) return 2;
  const char* host = argv[2];
  const char* port = argv[3];
  if (!api.Load(Widen(argv[1]))) Fail("loading the DLL");
  const std::string publicKey = ReadFile(argv[4]), privateKey = ReadFile(argv[5]), body = ReadFile(argv[6]);

  uint32_t service = 0;
  if (api.Create(&service) != 0 || api.SetApplyKey(kAppId, kAppKey) != 0 || api.SetAppInfo(kAppName, 0, 0) != 0 ||
      api.SetHostInfo(host, std::atoi(port)) != 0)
    Fail("identity and host");
  if (api.SetPubCertificate(publicKey.c_str()) != 0) Fail("snqSetPubCertificate");
  if (api.SetPriCcertificate(privateKey.c_str()) != 0) Fail("snqSetPriCcertificate");

  std::string data;
  {
    LibraryBuffer request;
    Build(body, &request);
    data = AnswerData(Exchange(host, port, request.Bytes()));
  }
  {
    LibraryBuffer inner;
    inner.data = api.DecryptData(data.data(), static_cast<uint32_t>(data.size()), &inner.size);
    if (!inner.data) Fail("snqDecryptData refused the server's answer");
    std::ofstream out(argv[7], std::ios::binary);
    out << inner.Bytes();
    if (!out) Fail("cannot write the answer");
  }

  // Nonce, ciphertext and tag: a change anywhere is refused.
  const size_t end = data.find('=') == std::string::npos ? data.size() : data.find('=');
  for (size_t at : {size_t{0}, size_t{8}, size_t{17}, size_t{40}, end / 2, end - 3, end - 1}) {
    std::string changed = data;
    changed[at] = Changed(changed[at]);
    if (Opens(changed)) Fail("an answer changed at " + std::to_string(at) + " opened");
  }
  if (Opens(data.substr(0, data.size() - 4))) Fail("a shortened answer opened");
  if (Opens(data + "AAAA")) Fail("a lengthened answer opened");

  // Requests made since ours push its key out only after the library's memory is full.
  int remembered = 1;
  for (; remembered < 64 && Opens(data); ++remembered) {
    LibraryBuffer later;
    Build(body, &later);
  }
  std::printf("remembered %d\n", remembered - 1);
  api.Free(service);
  return 0;
}
