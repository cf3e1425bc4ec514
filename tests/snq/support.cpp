/*
 * Helpers for the snq tests on Windows: scratch folders under the temp path that are deleted with
 * their contents on destruction, whole-file byte writes and reads, copying the built companion
 * files into a folder, and running a program to capture its stdout and exit code. The test's own
 * programs and the companion build are both found relative to the folder of the running
 * executable. Narrow converts wide text into the ANSI code page, the encoding that attached-file
 * paths are given in.
 */
#include "support.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// Returns the running executable's folder with its trailing backslash kept, so names can be
// appended directly; a path longer than MAX_PATH comes back cut.
std::wstring OwnFolder() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Deletes depth first, then removes the folder itself. Directories that are reparse points are not
// walked into, so the walk never follows a link out of the tree. Failures are ignored.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folder + L"\\" + name;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        RemoveTree(path);
      else
        ::DeleteFileW(path.c_str());
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

ScratchFolder::ScratchFolder() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // The process id plus this counter keeps names apart within a process and across parallel test
  // processes. A name that already exists just moves on to the next number; any other error
  // throws.
  static unsigned counter = 0;
  for (;;) {
    std::wstring candidate = std::wstring(temp) + L"snq-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++counter);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      // path_ ends in a backslash so callers can append file names; the destructor strips it again
      // before removing.
      path_ = candidate + L"\\";
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot make a scratch folder");
  }
}

ScratchFolder::~ScratchFolder() { RemoveTree(path_.substr(0, path_.size() - 1)); }

// Replaces any existing file; only a failure to open throws.
void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) throw std::runtime_error("cannot write a fixture file");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFileBytes(const std::wstring& path) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return std::string();
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void CopyCompanion(const std::wstring& folder) {
  // tests/snq/<exe> -> companion/
  const std::wstring built = OwnFolder() + L"..\\..\\companion\\";
  // Overwrites copies that are already there; any one failed copy throws.
  for (const wchar_t* name : {L"Snq.dll", L"Snq.exe", L"Lorvex.dll"})
    if (!::CopyFileW((built + name).c_str(), (folder + name).c_str(), FALSE))
      throw std::runtime_error("cannot copy the companion files");
}

std::wstring TestProgram(const std::wstring& name) { return OwnFolder() + name; }

// The read end is made non-inheritable and the parent closes its write end right after
// CreateProcessW, so ReadFile sees end-of-file once the child's side closes. All output is drained
// before waiting, so a child that fills the pipe cannot stall. The child's stderr goes straight to
// ours.
std::string RunAndCapture(const std::wstring& commandLine, unsigned* exitCode) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  std::wstring buffer = commandLine;
  PROCESS_INFORMATION info{};
  BOOL started = ::CreateProcessW(nullptr, &buffer[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  ::CloseHandle(writeEnd);
  if (!started) {
    ::CloseHandle(readEnd);
    throw std::runtime_error("CreateProcessW failed");
  }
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

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

// The first call measures the length including the terminating NUL, and the resize drops that NUL;
// a conversion failure (n of 0) gives an empty string.
std::string Narrow(const std::wstring& s) {
  int n = ::WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}
