/*
 * Computes the pages' size texts, version order, install paths, setup command line, window
 * geometry and progress value from their arguments alone. Size texts go through Tenths, which
 * rounds in integer arithmetic.
 */
#include "pages/page_logic.h"

#include <cstdint>
#include <vector>

#include "app/strutil.h"
#include "pages/ui_texts.h"

namespace {

// bytes / unit with one decimal, rounded as "%.1f" rounds the exact quotient (to nearest, ties to
// even). Done in integers: a wide printf here linked 40 KB of the C99 formatting and float
// conversion code into the installer for these few texts.
std::wstring Tenths(int64_t bytes, int64_t unit, const wchar_t* suffix) {
  // Example in KB: 1536 bytes gives 10 from the whole part plus 512*10/1024 = 5, so "1.5 KB". 1280
  // bytes is the tie 1.25 and stays "1.2", because tenths 12 is even. 1792 bytes is the tie 1.75
  // and rounds to "1.8", because 17 is odd.
  const bool negative = bytes < 0;
  // Negating in unsigned arithmetic gives the magnitude even for the lowest int64 value, whose
  // signed negation would overflow.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  const uint64_t divisor = static_cast<uint64_t>(unit);
  const uint64_t scaled = (magnitude % divisor) * 10;  // below 10 * 2^40: no overflow
  uint64_t tenths = magnitude / divisor * 10 + scaled / divisor;
  const uint64_t rest = scaled % divisor * 2;
  if (rest > divisor || (rest == divisor && tenths % 2 == 1)) ++tenths;
  // The minus sign is written only when something nonzero remains after rounding, so a tiny
  // negative value prints "0.0" rather than "-0.0".
  return (negative && tenths != 0 ? L"-" : L"") + FormatInt64Wide(static_cast<int64_t>(tenths / 10)) + L"." +
         FormatInt64Wide(static_cast<int64_t>(tenths % 10)) + L" " + suffix;
}

}  // namespace

std::wstring FormatSizeText(int64_t bytes) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  // 1024 itself still counts as bytes ("1024.0 B"), while 1025 becomes "1.0 KB". Negative values
  // always land in the byte branch.
  if (bytes <= kKiB) return Tenths(bytes, 1, L"B");
  if (bytes < kMiB) return Tenths(bytes, kKiB, L"KB");
  if (bytes < kGiB) return Tenths(bytes, kMiB, L"MB");
  if (bytes < kTiB) return Tenths(bytes, kGiB, L"GB");
  return Tenths(bytes, kTiB, L"TB");
}

// Example: "1.2.10" against "1.2.9" compares 10 with 9 as numbers and gives 1. "1.2" against
// "1.2.5" stops after two pieces and gives 0.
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
  // The sub-path may appear anywhere in the chosen text, so a folder that already holds it is kept
  // and is never extended twice.
  if (FindString(chosen, subPath) >= 0) return chosen;
  return EnsureTrailingSeparator(chosen) + subPath;
}

std::wstring BuildSetupCommandLine(const std::wstring& setupPath, const std::wstring& installFolder,
                                   bool experience) {
  // Both paths are quoted so spaces survive, and -noexperience appears only when the option is
  // off.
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

// Example: a window spanning 1900..2300 in a 0..1920 work area is shifted by -380 to 1520..1920.
// Because the right-edge check runs after the left one, a window wider than the work area ends
// with its left edge outside.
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

// Download fills 0..80 (progress 50 gives 40). While the setup process runs, the value climbs one
// point per second from 80 and holds at 99 from 20 s on. Otherwise it is 100 on success and 0 on
// failure.
int ProgressPercent(bool setupRunning, bool haveProcess, bool setupSucceeded, int downloadProgress,
                    uint32_t msSinceSetupStart) {
  if (!setupRunning) return 4 * downloadProgress / 5;
  if (haveProcess) {
    const uint32_t seconds = msSinceSetupStart / 1000;
    return seconds < 20 ? static_cast<int>(seconds) + 80 : 99;
  }
  return setupSucceeded ? 100 : 0;
}
