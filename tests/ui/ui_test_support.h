// Helpers of the window-framework tests: captured log lines, skin fixtures made at test time,
// and the test exe's own archive resources.
#pragma once

#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ui/gdi_owners.h"

// Resources of the test exes (ui_resources.rc).
constexpr int kTestSkinResource = 110;    // the small skin below
constexpr int kNotZipResource = 111;      // bytes that are no archive
constexpr int kEmptyResource = 112;       // zero bytes
constexpr int kMissingResource = 999;

// The small skin built for the tests: name, width, height.
struct SkinImage {
  std::wstring name;
  int width;
  int height;
};
const std::vector<SkinImage>& TestSkinImages();

struct LogLine {
  int level;
  std::string area;
  std::string event;
  std::string step;
  bool operator==(const LogLine& other) const {
    return level == other.level && area == other.area && event == other.event && step == other.step;
  }
};
std::ostream& operator<<(std::ostream& out, const LogLine& line);

// Collects every ReportLogEvent call while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> Take();
};

// A running GDI+ for fixtures that are made before, or outlive, a resource manager.
class GdiplusSession {
 public:
  GdiplusSession();
  ~GdiplusSession();

 private:
  ULONG_PTR token_ = 0;
};

// PNG bytes of one solid colour.
std::string MakePng(int width, int height, ARGB colour);
// A zip archive at `path` holding the named byte strings.
void WriteZip(const std::wstring& path, const std::vector<std::pair<std::string, std::string>>& entries);
// The bytes of one of this exe's "BinarySystem" resources.
std::string ResourceBytes(int id);

// A 32-bit top-down surface for drawing elements without a window; pixels are premultiplied BGRA.
class Surface {
 public:
  Surface(int width, int height);
  ~Surface();
  HDC Dc() const { return dc_; }
  uint32_t Pixel(int x, int y) const { return bits_[y * width_ + x]; }  // 0xAARRGGBB
  // The smallest rectangle holding every pixel with any alpha inside `area`; empty when none.
  RECT InkBounds(const RECT& area) const;

 private:
  int width_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint32_t* bits_ = nullptr;
};
