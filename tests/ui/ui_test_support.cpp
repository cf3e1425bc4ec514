/*
 * Helpers for the UI tests: a log capture that swaps in a reporter keeping each line's level,
 * area, event and step, and the list of images in the small test skin. They also cover PNG and zip
 * writers for building skins on disk, and a reader for BinarySystem resources in the test
 * executable. An offscreen 32-bit surface measures where drawing left ink. The capture and the
 * surface hold their system state for their lifetime and give it back in their destructors.
 */
#include "ui_test_support.h"

#include <minizip/zip.h>
// After zip.h, which defines what it needs.
#include <minizip/iowin32.h>

#include <algorithm>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/event_ports.h"
#include "test_support.h"

using namespace Gdiplus::DllExports;

namespace {

// Points at the lines of the live LogCapture and is null otherwise, so Capture drops anything
// logged outside a capture.
std::vector<LogLine>* g_lines = nullptr;

// The message text is not kept, so tests compare lines without it.
void Capture(int level, const std::string& area, const std::string& event, const std::string& step,
             const std::string& message) {
  if (g_lines) g_lines->push_back(LogLine{level, area, event, step});
}

}  // namespace

const std::vector<SkinImage>& TestSkinImages() {
  // Kept in step with the images made in CMakeLists.txt.
  static const std::vector<SkinImage> images = {
      {L"Zebra.png", 10, 10},       {L"apple.png", 12, 8},        {L"bg.png", 400, 300},
      {L"btn_click.png", 80, 30},   {L"btn_disable.png", 80, 30}, {L"btn_hover.png", 80, 30},
      {L"btn_normal.png", 80, 30},  {L"check_off.png", 16, 16},   {L"check_on.png", 16, 16},
  };
  return images;
}

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "{" << line.level << ", " << line.area << ", " << line.event << ", \"" << line.step << "\"}";
}

LogCapture::LogCapture() {
  g_lines = new std::vector<LogLine>();
  SetLogReporter(&Capture);
}

LogCapture::~LogCapture() {
  SetLogReporter(nullptr);
  delete g_lines;
  g_lines = nullptr;
}

// Swapping out the vector means each Take returns only what was logged since the previous one.
std::vector<LogLine> LogCapture::Take() {
  std::vector<LogLine> lines;
  lines.swap(*g_lines);
  return lines;
}

GdiplusSession::GdiplusSession() {
  Gdiplus::GdiplusStartupInput input;
  Gdiplus::GdiplusStartup(&token_, &input, nullptr);
}

GdiplusSession::~GdiplusSession() { Gdiplus::GdiplusShutdown(token_); }

// Runs inside its own GDI+ session, paints every pixel the one colour, saves to a scratch file and
// returns that file's bytes; a failure throws.
std::string MakePng(int width, int height, ARGB colour) {
  GdiplusSession session;
  Gdiplus::GpBitmap* bitmap = nullptr;
  if (GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &bitmap) != Gdiplus::Ok) {
    throw std::runtime_error("cannot make a bitmap");
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) GdipBitmapSetPixel(bitmap, x, y, colour);
  }
  static const CLSID kPngEncoder = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
  ScratchFolder folder;
  const std::wstring path = folder / L"image.png";
  const GpStatus saved = GdipSaveImageToFile(bitmap, path.c_str(), &kPngEncoder, nullptr);
  GdipDisposeImage(bitmap);
  if (saved != Gdiplus::Ok) throw std::runtime_error("cannot save a PNG");
  return ReadFileBytes(path);
}

// Wide paths go through the win32 file functions; each entry is deflated with default compression,
// and no entries make an archive holding no files.
void WriteZip(const std::wstring& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zlib_filefunc64_def io;
  fill_win32_filefunc64W(&io);
  zipFile zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!zip) throw std::runtime_error("cannot create a zip");
  for (const auto& entry : entries) {
    zip_fileinfo info{};
    zipOpenNewFileInZip(zip, entry.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                        Z_DEFAULT_COMPRESSION);
    zipWriteInFileInZip(zip, entry.second.data(), static_cast<unsigned>(entry.second.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
}

std::string ResourceBytes(int id) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC resource = ::FindResourceW(self, MAKEINTRESOURCEW(id), L"BinarySystem");
  if (!resource) return std::string();
  HGLOBAL loaded = ::LoadResource(self, resource);
  const char* bytes = static_cast<const char*>(::LockResource(loaded));
  // Empty when the resource is missing or cannot be locked.
  return bytes ? std::string(bytes, ::SizeofResource(self, resource)) : std::string();
}

Surface::Surface(int width, int height) : width_(width) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the DIB top-down, so row 0 is the top.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  dc_ = ::CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_) throw std::runtime_error("cannot make a DIB section");
  bits_ = static_cast<uint32_t*>(bits);
  // The bitmap selected before is kept so the destructor can select it back before deleting this
  // one.
  previous_ = ::SelectObject(dc_, bitmap_);
}

Surface::~Surface() {
  ::SelectObject(dc_, previous_);
  ::DeleteObject(bitmap_);
  ::DeleteDC(dc_);
}

// Starts from an inverted rectangle so the first pixel with a nonzero top byte sets all four
// sides; right and bottom are exclusive, so one such pixel at (5, 7) gives {5, 7, 6, 8}, and none
// gives an empty RECT.
RECT Surface::InkBounds(const RECT& area) const {
  RECT bounds{area.right, area.bottom, area.left, area.top};
  bool any = false;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      if ((Pixel(x, y) >> 24) == 0) continue;
      any = true;
      bounds.left = std::min<LONG>(bounds.left, x);
      bounds.top = std::min<LONG>(bounds.top, y);
      bounds.right = std::max<LONG>(bounds.right, x + 1);
      bounds.bottom = std::max<LONG>(bounds.bottom, y + 1);
    }
  }
  return any ? bounds : RECT{};
}
