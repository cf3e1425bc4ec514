// Helpers for the Snq tests: scratch folders, files, child processes and the built binaries.
#pragma once

#include <string>

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // With a trailing separator.
  const std::wstring& Path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + name; }

 private:
  std::wstring path_;
};

void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);

// Snq.dll, Snq.exe and Lorvex.dll copied into `folder`, which then has a spool of its own.
void CopyCompanion(const std::wstring& folder);
// A program built beside this test exe.
std::wstring TestProgram(const std::wstring& name);

// Runs a command line, waits for it, returns what it wrote to standard output.
std::string RunAndCapture(const std::wstring& commandLine, unsigned* exitCode = nullptr);

std::wstring Quote(const std::wstring& s);
std::string Narrow(const std::wstring& s);  // ANSI code page, as the DLL's callers pass paths
