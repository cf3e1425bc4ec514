// The skin: PNG images that travel inside the executable as one zip archive, unpacked into the
// run's work folder and served by file name.
#pragma once

#include <windows.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/event_codes.h"
#include "ui/gdi_owners.h"

class IResourceMgr {
 public:
  // The image of the file with exactly this name (case-sensitive), loaded on first request and the
  // same object afterwards; null for a null or unknown name. The manager keeps ownership.
  virtual GpImage* GetImage(const wchar_t* name) = 0;
  // Gives back one image a GetImage of this name returned. When every one is given back the
  // decoded picture is freed and the object is gone; the next GetImage decodes it again.
  virtual void ReleaseImage(const wchar_t* name) = 0;
  // Frees the decoded pictures no one holds (those decoded ahead that the first page did not take).
  virtual void DropUnheldImages() = 0;
  // Frees every image, shuts GDI+ down and frees the manager.
  virtual void Release() = 0;

 protected:
  ~IResourceMgr() = default;  // released through Release()
};

constexpr int kSkinResourceId = 103;
constexpr size_t kSkinImageCount = 84;

// Where the manager takes the skin from and where it unpacks it.
struct ResourceManagerSetup {
  HMODULE module = nullptr;  // carries the archive as resource "BinarySystem" resourceId
  int resourceId = kSkinResourceId;
  std::wstring workFolder;  // receives "Resource.zip" and "images\"; empty makes both relative
};

// The installer's own: this module's resource and the run's work folder.
ResourceManagerSetup DefaultResourceManagerSetup();

class CResourceManager final : public IResourceMgr {
 public:
  CResourceManager();
  // Starts GDI+ and makes sure the skin is unpacked and indexed. Throws "make dir failed" when the
  // images folder cannot be created; every other failure is only logged.
  explicit CResourceManager(const ResourceManagerSetup& setup);
  ~CResourceManager();
  CResourceManager(const CResourceManager&) = delete;
  CResourceManager& operator=(const CResourceManager&) = delete;

  GpImage* GetImage(const wchar_t* name) override;
  void ReleaseImage(const wchar_t* name) override;
  void DropUnheldImages() override;
  void Release() override { delete this; }
  // Whether the picture of this name is decoded now.
  bool IsDecoded(const wchar_t* name) const;

  // Only the files: unpacks and indexes, and holds its log lines; no GDI+ yet. Finish reports the
  // lines and starts GDI+; false when the images folder could not be made.
  struct FilesOnly {};
  CResourceManager(const ResourceManagerSetup& setup, FilesOnly);
  // With GDI+ started by the caller (this manager shuts it down), decodes the 1x pictures whose
  // names start with one of the prefixes; failures are left for GetImage to meet and log.
  void DecodeAhead(ULONG_PTR gdiplusToken, const std::vector<std::wstring>& prefixes);
  bool Finish();

  // The indexed file names, in look-up order.
  std::vector<std::wstring> ImageNames() const;
  std::wstring ImagesFolder() const { return setup_.workFolder + L"images\\"; }
  std::wstring ArchivePath() const { return setup_.workFolder + L"Resource.zip"; }

 private:
  struct ImageEntry {
    std::wstring path;
    std::wstring name;
    UniqueImage image;  // null until first requested, and again once every holder gave it back
    int holders = 0;    // GetImage results not given back yet
  };
  std::vector<ImageEntry>::iterator Find(const std::wstring& name);
  std::vector<ImageEntry>::const_iterator Find(const std::wstring& name) const;

  void Prepare();
  // Reports a log line now, or holds it while the files are prepared ahead of the manager.
  void Log(const LogEvent& event, const char* step = "");
  bool IndexImagesFolder();
  bool UnpackExistingArchive();
  // Unpacks the larger skin set `name` belongs to ("x@2x.png"); false when there was nothing new.
  bool UnpackSetOf(const std::wstring& name);
  bool ExtractArchiveFromModule();

  std::vector<ImageEntry> images_;
  std::set<std::string> unpackedSets_;  // suffixes of the larger sets already unpacked ("@2x.")
  ULONG_PTR gdiplusToken_ = 0;
  ResourceManagerSetup setup_;
  bool holdLogs_ = false;
  bool prepareFailed_ = false;
  std::vector<std::pair<LogEvent, std::string>> heldLogs_;
};

// The one manager of the program, or null when it could not be made; never throws. It takes what
// StartPreparingSkin prepared, when that ran, and reports it as if it had done the work itself.
IResourceMgr* CreateResourceManager();
// Unpacks and indexes the skin's files on a worker thread, so that this runs beside the window's
// construction instead of before the first paint; the next CreateResourceManager() takes it. The
// 1x pictures whose names start with one of `decodeAhead` are decoded there too (the first page's;
// what it does not take goes with DropUnheldImages).
void StartPreparingSkin(const std::vector<std::wstring>& decodeAhead);  // DefaultResourceManagerSetup()
void StartPreparingSkin(const ResourceManagerSetup& setup, const std::vector<std::wstring>& decodeAhead = {});
IResourceMgr* CreateResourceManager(const ResourceManagerSetup& setup);
