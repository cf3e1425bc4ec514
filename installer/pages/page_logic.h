// The pages' rules that are functions of their inputs: texts, paths, versions, geometry.
#pragma once

#include <cstdint>
#include <string>

// "1.5 KB" and the like, one decimal; each unit starts at its own power of 1024 (1048576 bytes
// is "1.0 MB").
std::wstring FormatSizeText(int64_t bytes);

// Compares dotted version texts number by number over the positions both have: negative when
// `a` is lower, 0 when equal there, positive when higher.
int CompareVersionTexts(const std::string& a, const std::string& b);

// The product's folder under a base folder: <base>\Velmor\TalvoPDF转换器.
std::wstring ProductFolderUnder(const std::wstring& base);

// The custom page's rule for a newly chosen folder: with `append`, the product sub-path is added
// unless the folder already contains it.
std::wstring CustomInstallPath(const std::wstring& chosen, bool append);

// The silent command line of the setup program.
std::wstring BuildSetupCommandLine(const std::wstring& setupPath, const std::wstring& installFolder,
                                   bool experience);

// A rectangle in screen pixels, edges as a window rectangle has them (right and bottom outside).
struct ScreenRect {
  long left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScreenRect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
};

// Moves a window rectangle back inside a work area: from the left, then the right, then the
// bottom (the top is never checked). `moved` tells whether anything changed.
ScreenRect KeepInsideWorkArea(ScreenRect window, const ScreenRect& workArea, bool& moved);

// The progress page's percentage.
int ProgressPercent(bool setupRunning, bool haveProcess, bool setupSucceeded, int downloadProgress,
                    uint32_t msSinceSetupStart);
