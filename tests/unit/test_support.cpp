/*
 * Implements the shared test helpers. They make a uniquely named scratch folder under the
 * temporary folder, read and write whole files as bytes, and locate a fixture program relative to
 * the test executable. One helper runs a command line and collects its standard output through a
 * pipe.
 */
#include "test_support.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "app/fsutil.h"

ScratchFolder::ScratchFolder() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // The process id plus a counter that keeps rising across instances keeps names apart within a
  // run and between processes. A name that already exists just moves on to the next number.
  static unsigned counter = 0;
  for (;;) {
    std::wstring candidate = std::wstring(temp) + L"talvo-test-" + std::to_wstring(::GetCurrentProcessId()) +
                             L"-" + std::to_wstring(++counter);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate + L"\\";
      return;
    }
    // Any other failure would repeat forever, so it throws instead.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot make a scratch folder");
  }
}

// The trailing separator is stripped before the tree is removed.
ScratchFolder::~ScratchFolder() { RemoveFolderTree(path_.substr(0, path_.size() - 1)); }

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) throw std::runtime_error("cannot write fixture file");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string ReadFileBytes(const std::wstring& path) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  // A file that cannot be opened reads as empty, just like an empty file.
  if (!f) return std::string();
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

std::wstring FixtureExe(const std::wstring& name) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // tests/unit/<exe> -> tests/fixtures/<name>
  return GetFolderOfPath(GetFolderOfPath(self) + L"..\\fixtures\\") + name;
}

std::string RunAndCapture(const std::wstring& commandLine, unsigned* exitCode) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  // The pipe is made inheritable for the child, and then the read end is made non-inheritable so
  // the child holds only a writer.
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  // CreateProcessW may write into its command-line argument, so it gets a modifiable copy.
  std::wstring buffer = commandLine;
  PROCESS_INFORMATION info{};
  BOOL started = ::CreateProcessW(nullptr, &buffer[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  ::CloseHandle(writeEnd);
  // The parent's write end is already closed, so the read loop ends once the child and anything
  // that inherited the handle have closed theirs.
  if (!started) {
    ::CloseHandle(readEnd);
    throw std::runtime_error("CreateProcessW failed");
  }
  // Output is drained before waiting, so a child that fills the pipe buffer does not block while
  // the parent waits for it to exit.
  std::string out;
  char chunk[512];
  DWORD n = 0;
  while (::ReadFile(readEnd, chunk, sizeof chunk, &n, nullptr) && n > 0) out.append(chunk, n);
  ::CloseHandle(readEnd);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  if (exitCode) *exitCode = code;
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  return out;
}
