#include "ui/resource_mgr.h"

#include <algorithm>
#include <memory>

#include "app/fsutil.h"
#include "app/resource_file.h"
#include "app/event_ports.h"
#include "app/strutil.h"
#include "app/zip_extract.h"
#include "common/win_sync.h"

using namespace Gdiplus::DllExports;

namespace {

// GDI+ for the skin, or 0 when it would not start.
ULONG_PTR StartGdiplus() {
  Gdiplus::GdiplusStartupInput input;
  input.GdiplusVersion = 1;
  input.DebugEventCallback = nullptr;
  input.SuppressBackgroundThread = FALSE;
  input.SuppressExternalCodecs = FALSE;
  ULONG_PTR token = 0;
  return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok ? token : 0;
}

// GDI+ keeps the PNG decoder of a loaded file, and with it a second decoded copy of the picture,
// for as long as the image lives: a copy in premultiplied 32-bit pixels stands alone and holds
// the pixels once (the 610x410 backgrounds are 1 MB each). Premultiplied is also what drawing
// with alpha wants. When the copy cannot be made, the loaded image serves.
GpImage* LoadCompact(const std::wstring& path) {
  GpImage* loaded = nullptr;
  if (GdipLoadImageFromFile(path.c_str(), &loaded) != Gdiplus::Ok || !loaded) {
    if (loaded) GdipDisposeImage(loaded);
    return nullptr;
  }
  UINT width = 0, height = 0;
  Gdiplus::GpBitmap* copy = nullptr;
  if (GdipGetImageWidth(loaded, &width) == Gdiplus::Ok && GdipGetImageHeight(loaded, &height) == Gdiplus::Ok &&
      GdipCloneBitmapAreaI(0, 0, static_cast<INT>(width), static_cast<INT>(height), PixelFormat32bppPARGB,
                           reinterpret_cast<Gdiplus::GpBitmap*>(loaded), &copy) == Gdiplus::Ok &&
      copy) {
    GdipDisposeImage(loaded);
    return copy;
  }
  return loaded;
}

}  // namespace

ResourceManagerSetup DefaultResourceManagerSetup() {
  ResourceManagerSetup setup;
  setup.module = ::GetModuleHandleW(nullptr);
  setup.workFolder = GetWorkFolder();
  return setup;
}

CResourceManager::CResourceManager() : CResourceManager(DefaultResourceManagerSetup()) {}

CResourceManager::CResourceManager(const ResourceManagerSetup& setup) : setup_(setup) {
  setup_.workFolder = EnsureTrailingSeparator(setup.workFolder);
  ReportLogEvent(kLogSkinPreparing);
  gdiplusToken_ = StartGdiplus();
  try {
    Prepare();
  } catch (...) {
    // The destructor will not run: GDI+ must not stay up without its manager.
    images_.clear();
    if (gdiplusToken_) Gdiplus::GdiplusShutdown(gdiplusToken_);
    throw;
  }
}

CResourceManager::CResourceManager(const ResourceManagerSetup& setup, FilesOnly) : setup_(setup), holdLogs_(true) {
  setup_.workFolder = EnsureTrailingSeparator(setup.workFolder);
  try {
    Prepare();
  } catch (...) {
    images_.clear();
    prepareFailed_ = true;
  }
}

void CResourceManager::DecodeAhead(ULONG_PTR gdiplusToken, const std::vector<std::wstring>& prefixes) {
  gdiplusToken_ = gdiplusToken;
  if (prepareFailed_ || !gdiplusToken_) return;
  for (ImageEntry& entry : images_) {
    if (entry.image || entry.name.find(L'@') != std::wstring::npos) continue;
    for (const std::wstring& prefix : prefixes) {
      if (entry.name.compare(0, prefix.size(), prefix) == 0) {
        entry.image.reset(LoadCompact(entry.path));
        break;
      }
    }
  }
}

bool CResourceManager::Finish() {
  holdLogs_ = false;
  ReportLogEvent(kLogSkinPreparing);
  for (const auto& held : heldLogs_) ReportLogEvent(held.first, held.second);
  heldLogs_.clear();
  if (prepareFailed_) return false;
  if (!gdiplusToken_) gdiplusToken_ = StartGdiplus();
  return true;
}

// Every failure goes to the maker's log and nowhere else; the installer goes on with what it has.
void CResourceManager::Log(const LogEvent& event, const char* step) {
  if (holdLogs_) {
    heldLogs_.emplace_back(event, step);
  } else {
    ReportLogEvent(event, step);
  }
}

CResourceManager::~CResourceManager() {
  images_.clear();
  if (gdiplusToken_) Gdiplus::GdiplusShutdown(gdiplusToken_);
}

void CResourceManager::Prepare() {
  if (IndexImagesFolder()) return;
  if (UnpackExistingArchive()) return;
  if (ExtractArchiveFromModule()) Log(kLogSkinExtracted);
}

bool CResourceManager::IndexImagesFolder() {
  const std::wstring folder = ImagesFolder();
  if (!IsFolderExist(folder)) {
    // Without a work folder the path is relative, which CreateFolderChain does not take; it is
    // then a single level.
    if (!CreateFolderChain(folder) && !(::CreateDirectoryW(folder.c_str(), nullptr) && IsFolderExist(folder))) {
      throw "make dir failed";
    }
    return false;
  }
  images_.clear();
  CFindFile find;
  if (find.First(folder, L"*")) {
    do {
      if (!find.IsFolder()) images_.push_back(ImageEntry{folder + find.Name(), find.Name(), UniqueImage()});
    } while (find.Next());
  }
  // The 1.5x and 2x sets ("name@2x.png") ride along; the skin is complete with its 84 1x pictures.
  const auto oneX = std::count_if(images_.begin(), images_.end(),
                                  [](const ImageEntry& entry) { return entry.name.find(L'@') == std::wstring::npos; });
  if (static_cast<size_t>(oneX) != kSkinImageCount) Log(kLogSkinIndexFailed, kStepResNotAll);
  if (images_.empty()) {
    Log(kLogSkinIndexFailed, kStepResEmpty);
    return false;
  }
  // Plain wstring comparison is UTF-16 code-unit order, case-sensitive, prefixes first.
  std::sort(images_.begin(), images_.end(),
            [](const ImageEntry& a, const ImageEntry& b) { return a.name < b.name; });
  return true;
}

bool CResourceManager::UnpackExistingArchive() {
  const std::wstring archive = ArchivePath();
  if (!IsFileExist(archive) || GetFileSize64(archive) == 0) return false;
  // The 1x set only: it is what a 100 % screen shows, and writing the larger sets' 168 files too
  // made every start wait for them. A larger set is unpacked when a page first asks for it.
  if (!ExtractZipArchive(archive, ImagesFolder(), ZipFailurePolicy::kStopAtFirstFailure,
                         [](const std::string& name) { return name.find('@') == std::string::npos; })) {
    Log(kLogSkinExtractFailed, kStepDecompression);
    return false;
  }
  return IndexImagesFolder();
}

bool CResourceManager::UnpackSetOf(const std::wstring& name) {
  const std::size_t at = name.find(L'@');
  const std::size_t dot = name.rfind(L'.');
  if (at == std::wstring::npos || dot == std::wstring::npos || dot < at) return false;
  const std::string suffix = WideToUtf8(name.substr(at, dot - at)) + ".";  // "@2x."
  if (!unpackedSets_.insert(suffix).second) return false;  // tried once already
  if (!ExtractZipArchive(ArchivePath(), ImagesFolder(), ZipFailurePolicy::kSkipFailedEntry,
                         [&](const std::string& entry) { return entry.find(suffix) != std::string::npos; })) {
    return false;
  }
  // Decoded pictures and their holders stay with their entries across the new index.
  std::vector<ImageEntry> kept = std::move(images_);
  if (!IndexImagesFolder()) return false;
  for (ImageEntry& entry : images_) {
    auto old = std::lower_bound(kept.begin(), kept.end(), entry.name,
                                [](const ImageEntry& e, const std::wstring& k) { return e.name < k; });
    if (old != kept.end() && old->name == entry.name) {
      entry.image = std::move(old->image);
      entry.holders = old->holders;
    }
  }
  return true;
}

bool CResourceManager::ExtractArchiveFromModule() {
  if (setup_.workFolder.empty()) Log(kLogSkinNoWorkFolder, kStepGetMaxPath);
  switch (WriteResourceToFile(setup_.module, setup_.resourceId, kArchiveResourceType, ArchivePath())) {
    case ResourceFileResult::kNotFound: Log(kLogSkinExtractFailed, kStepFindRes); return false;
    case ResourceFileResult::kEmpty: Log(kLogSkinExtractFailed, kStepGetSize); return false;
    case ResourceFileResult::kNotLoaded: Log(kLogSkinExtractFailed, kStepLoadRes); return false;
    case ResourceFileResult::kNotLocked: Log(kLogSkinExtractFailed, kStepLockRes); return false;
    // An archive that could not be written is logged, and whatever is there is still tried.
    case ResourceFileResult::kNotWritten: Log(kLogSkinExtractFailed, kStepSeparateRes); break;
    case ResourceFileResult::kWritten: break;
  }
  return UnpackExistingArchive();
}

std::vector<CResourceManager::ImageEntry>::iterator CResourceManager::Find(const std::wstring& name) {
  auto found = std::lower_bound(images_.begin(), images_.end(), name,
                                [](const ImageEntry& entry, const std::wstring& k) { return entry.name < k; });
  return found != images_.end() && found->name == name ? found : images_.end();
}

std::vector<CResourceManager::ImageEntry>::const_iterator CResourceManager::Find(const std::wstring& name) const {
  return const_cast<CResourceManager*>(this)->Find(name);
}

GpImage* CResourceManager::GetImage(const wchar_t* name) {
  if (!name) return nullptr;
  const std::wstring key = name;
  auto found = Find(key);
  if (found == images_.end() && UnpackSetOf(key)) found = Find(key);
  if (found == images_.end()) {
    Log(kLogSkinIndexFailed, kStepGetImage);
    return nullptr;
  }
  if (!found->image) {
    // The flat API makes no image object for a file it cannot load, so there is nothing to keep:
    // log it and let the next request try again.
    GpImage* image = LoadCompact(found->path);
    if (!image) {
      Log(kLogSkinIndexFailed, IsFileExist(found->path) ? kStepGetImagePtr : kStepImagePath);
      return nullptr;
    }
    found->image.reset(image);
  }
  ++found->holders;
  return found->image.get();
}

void CResourceManager::ReleaseImage(const wchar_t* name) {
  if (!name) return;
  auto found = Find(name);
  if (found == images_.end() || found->holders == 0) return;
  if (--found->holders == 0) found->image.reset();
}

void CResourceManager::DropUnheldImages() {
  for (ImageEntry& entry : images_) {
    if (entry.holders == 0) entry.image.reset();
  }
}

bool CResourceManager::IsDecoded(const wchar_t* name) const {
  if (!name) return false;
  auto found = Find(name);
  return found != images_.end() && found->image;
}

std::vector<std::wstring> CResourceManager::ImageNames() const {
  std::vector<std::wstring> names;
  for (const ImageEntry& entry : images_) names.push_back(entry.name);
  return names;
}

namespace {

// The skin prepared ahead: the worker fills `manager`; whoever joins the worker reads it.
struct SkinPreparation {
  WinThread worker;
  std::unique_ptr<CResourceManager> manager;
  ULONG_PTR gdiplusToken = 0;  // started for the worker's decoding; the manager shuts it down
  // A run that ends before its window was built must not delete the work folder under the worker.
  ~SkinPreparation() {
    if (worker.joinable()) worker.join();
  }
};

SkinPreparation& Preparation() {
  static SkinPreparation preparation;
  return preparation;
}

}  // namespace

void StartPreparingSkin(const std::vector<std::wstring>& decodeAhead) {
  StartPreparingSkin(DefaultResourceManagerSetup(), decodeAhead);
}

void StartPreparingSkin(const ResourceManagerSetup& setup, const std::vector<std::wstring>& decodeAhead) {
  SkinPreparation& preparation = Preparation();
  if (preparation.worker.joinable() || preparation.manager) return;
  // GDI+ is started and shut down by the program's own thread; only the decoding runs beside it.
  if (!decodeAhead.empty()) preparation.gdiplusToken = StartGdiplus();
  try {
    preparation.worker = WinThread([&preparation, setup, decodeAhead] {
      try {
        preparation.manager.reset(new CResourceManager(setup, CResourceManager::FilesOnly{}));
        preparation.manager->DecodeAhead(std::exchange(preparation.gdiplusToken, 0), decodeAhead);
      } catch (...) {
        // Out of memory: the manager does the work itself later.
      }
      // GDI+ reads PNG through the Windows Imaging Component: loaded here, its start-up is not
      // on the way to the first paint. It stays loaded, as GDI+ would keep it.
      ::LoadLibraryW(L"windowscodecs.dll");
    });
  } catch (...) {
    // No thread: the same.
  }
}

IResourceMgr* CreateResourceManager() {
  SkinPreparation& preparation = Preparation();
  if (preparation.worker.joinable()) {
    preparation.worker.join();
    if (std::unique_ptr<CResourceManager> prepared = std::move(preparation.manager)) {
      return prepared->Finish() ? prepared.release() : nullptr;
    }
  }
  // Nothing prepared: a GDI+ started for it is not needed any more.
  if (preparation.gdiplusToken) Gdiplus::GdiplusShutdown(std::exchange(preparation.gdiplusToken, 0));
  return CreateResourceManager(DefaultResourceManagerSetup());
}

IResourceMgr* CreateResourceManager(const ResourceManagerSetup& setup) {
  try {
    return new CResourceManager(setup);
  } catch (...) {
    return nullptr;
  }
}
