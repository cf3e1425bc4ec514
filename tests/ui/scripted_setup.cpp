// A stand-in setup program scripted by files beside it: each run appends its command line (UTF-8)
// to "<exe>.runs" and exits with the number on the first line of "<exe>.codes", which it removes;
// with no line left, 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

void Write(const std::wstring& path, const wchar_t* mode, const std::string& bytes) {
  if (FILE* f = _wfopen(path.c_str(), mode)) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring base = self;

  const wchar_t* line = ::GetCommandLineW();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, line, -1, &utf8[0], size, nullptr, nullptr);
  Write(base + L".runs", L"ab", utf8 + "\n");

  std::string codes = ReadAll(base + L".codes");
  const size_t end = codes.find('\n');
  if (codes.empty()) return 0;
  const int code = std::atoi(codes.substr(0, end).c_str());
  Write(base + L".codes", L"wb", end == std::string::npos ? std::string() : codes.substr(end + 1));
  return code;
}
