// Helpers shared by the unit tests: scratch folders and the paths of the fixture programs.
#pragma once

#include <string>

// A fresh folder under the temporary folder, removed again by the destructor.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Path with a trailing separator.
  const std::wstring& Path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + name; }

 private:
  std::wstring path_;
};

void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);

// Full path of a program built under tests/fixtures.
std::wstring FixtureExe(const std::wstring& name);

// Runs a command line, waits for it, and returns what it wrote to standard output.
std::string RunAndCapture(const std::wstring& commandLine, unsigned* exitCode = nullptr);
