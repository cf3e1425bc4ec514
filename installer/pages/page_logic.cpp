#include "pages/page_logic.h"

#include <cwchar>
#include <vector>

#include "app/strutil.h"
#include "pages/ui_texts.h"

std::wstring FormatSizeText(int64_t bytes) {
  const double n = static_cast<double>(bytes);
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  wchar_t text[32] = {};
  if (n <= kKiB) {
    swprintf(text, 31, L"%.1f B", n);
  } else if (n < kMiB) {
    swprintf(text, 31, L"%.1f KB", n / kKiB);
  } else if (n < kGiB) {
    swprintf(text, 31, L"%.1f MB", n / kMiB);
  } else if (n < kTiB) {
    swprintf(text, 31, L"%.1f GB", n / kGiB);
  } else {
    swprintf(text, 31, L"%.1f TB", n / kTiB);
  }
  return text;
}

int CompareVersionTexts(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = SplitString(a, ".");
  const std::vector<std::string> right = SplitString(b, ".");
  const size_t shared = left.size() < right.size() ? left.size() : right.size();
  for (size_t i = 0; i < shared; ++i) {
    const int64_t x = ParseInt64(left[i]);
    const int64_t y = ParseInt64(right[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::wstring ProductFolderUnder(const std::wstring& base) {
  return EnsureTrailingSeparator(EnsureTrailingSeparator(base) + L"Velmor") + kProductFolderName;
}

std::wstring CustomInstallPath(const std::wstring& chosen, bool append) {
  if (!append) return chosen;
  const std::wstring subPath = std::wstring(L"Velmor\\") + kProductFolderName;
  if (FindString(chosen, subPath) >= 0) return chosen;
  return EnsureTrailingSeparator(chosen) + subPath;
}

std::wstring BuildSetupCommandLine(const std::wstring& setupPath, const std::wstring& installFolder,
                                   bool experience) {
  return L"\"" + setupPath + L"\" /SILENT /VERYSILENT /SP- /noicons " + (experience ? L"" : L"-noexperience ") +
         L"/DIR=\"" + installFolder + L"\"";
}

namespace {

void Offset(ScreenRect& r, long dx, long dy) {
  r.left += dx;
  r.right += dx;
  r.top += dy;
  r.bottom += dy;
}

}  // namespace

ScreenRect KeepInsideWorkArea(ScreenRect window, const ScreenRect& workArea, bool& moved) {
  moved = false;
  if (window.left < workArea.left) {
    Offset(window, workArea.left - window.left, 0);
    moved = true;
  }
  if (window.right > workArea.right) {
    Offset(window, workArea.right - window.right, 0);
    moved = true;
  }
  if (window.bottom > workArea.bottom) {
    Offset(window, 0, workArea.bottom - window.bottom);
    moved = true;
  }
  return window;
}

int ProgressPercent(bool setupRunning, bool haveProcess, bool setupSucceeded, int downloadProgress,
                    uint32_t msSinceSetupStart) {
  if (!setupRunning) return 4 * downloadProgress / 5;
  if (haveProcess) {
    const uint32_t seconds = msSinceSetupStart / 1000;
    return seconds < 20 ? static_cast<int>(seconds) + 80 : 99;
  }
  return setupSucceeded ? 100 : 0;
}
