// Unpacks the archives that travel inside the installer (the skin and the service library).
#pragma once

#include <functional>
#include <string>

enum class ZipFailurePolicy {
  kStopAtFirstFailure,  // the skin: a failing entry fails the whole extraction
  kSkipFailedEntry,     // the service library: a failing entry stops only itself
};

// Extracts every entry of `zipPath` into `folder` (which must exist), overwriting files there.
// Only entries with a plain file name are written (anything else is skipped), so nothing is ever
// written outside `folder`; empty entries are skipped too. Returns false when the archive cannot
// be opened, or, under kStopAtFirstFailure, when an entry fails.
bool ExtractZipArchive(const std::wstring& zipPath, const std::wstring& folder, ZipFailurePolicy policy);

// The same for the entries `wanted` accepts, by the name as the archive stores it.
bool ExtractZipArchive(const std::wstring& zipPath, const std::wstring& folder, ZipFailurePolicy policy,
                       const std::function<bool(const std::string&)>& wanted);
