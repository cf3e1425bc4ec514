// The download engine's face to the progress page: start, poll, and take the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/threads.h"
#include "download/cache_record.h"
#include "download/download_thread.h"
#include "download/filestream.h"
#include "download/url_info.h"

class IPkgInfo;
class IAppInfo;

class IDownloader {
 public:
  enum State { kIdle = 0, kRunning = 1, kDestroying = 3, kComplete = 4, kFailed = 5 };
  virtual bool Start() = 0;
  virtual bool Reserved1() = 0;
  virtual bool Reserved2() = 0;
  virtual bool Reserved3() = 0;
  virtual int GetProgress() = 0;
  virtual int GetState() = 0;
  virtual void Release() = 0;
  virtual const wchar_t* GetFilePath() = 0;
  virtual const char* GetUrl() = 0;

 protected:
  virtual ~IDownloader() = default;
};

struct DownloaderConfig {
  IPkgInfo* pkgInfo = nullptr;        // the package to fetch; null: the default URL, no MD5
  IAppInfo* appInfo = nullptr;        // null: the process-wide application information
  CacheRecord* cacheRecord = nullptr; // null: the process-wide record
  std::wstring folder;                // where the file goes (the cache folder's "TALVO\")
  std::string url;                    // empty: the package's URLs
  QueryConfig query = QueryConfig::Default();
  int pieces = 2;
  int socketTimeoutMs = 2000;
  int attempts = 1000;
};

// Hashes the file in file order as its bytes become final, on a thread of its own: the bytes up to
// `frontier()` (the first piece's position, then the next piece's once it is complete, and so on)
// are read back from the file, most likely still in the system's cache. Its digest is ready
// moments after the last byte lands, instead of after a pass over the whole file.
class CStreamedMd5 : public CVelmorBasedThread {
 public:
  CStreamedMd5(std::wstring path, int64_t total, std::function<int64_t()> frontier);
  ~CStreamedMd5() override;
  uint32_t Run() override;
  void Wake() { ::SetEvent(wake_.get()); }
  // The whole file is hashed, or hashing failed.
  bool Done() const { return done_.load(); }
  int64_t Hashed() const { return hashed_.load(); }
  // The digest of the whole file once Done(); empty when hashing failed.
  std::string Digest() const { return Done() ? digest_ : std::string(); }

 private:
  std::wstring path_;
  int64_t total_;
  std::function<int64_t()> frontier_;
  UniqueHandle wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int64_t> hashed_{0};
  std::string digest_;
};

struct DownloadPiece {
  std::string url;
  size_t mirror = 0;      // index of `url` among the downloader's mirrors
  bool resumed = false;   // holds bytes of an earlier run
  std::unique_ptr<CDownloadThread> thread;
  int64_t current = 0;
  int64_t last = 0;
};

class CDownloader : public IDownloader, public IUrlInfoSink, public IRangeSink {
 public:
  explicit CDownloader(DownloaderConfig config);
  ~CDownloader() override;

  bool Start() override;
  bool Reserved1() override { return false; }
  bool Reserved2() override { return false; }
  bool Reserved3() override { return false; }
  int GetProgress() override;
  int GetState() override;
  void Release() override { delete this; }
  const wchar_t* GetFilePath() override { return filePath_.c_str(); }
  const char* GetUrl() override;

  bool OnUrlInfo(const UrlInfo& info) override;
  void OnHeadSent(uint32_t address, uint16_t port) override;
  void OnHeadAnswered(uint32_t address, uint16_t port, bool usable) override;
  bool WriteAt(int piece, const char* bytes, uint32_t count, int64_t offset) override;
  MirrorChoice NextMirror(int piece) override;
  bool HasMirrorAfter(int piece) override;
  SOCKET TakeConnection(uint32_t address, uint16_t port, const std::function<bool()>& cancelled) override;
  // Connections opened ahead and not taken yet.
  size_t WarmConnections() { return warm_.Held(); }

  int64_t Total() const { return total_; }
  // The digest hashed while the file was written, once it covers the whole file; empty while it
  // does not, or when it cannot be trusted (bytes it had hashed were written again).
  std::string StreamedMd5();
  std::vector<std::pair<int64_t, int64_t>> PieceRanges();

 private:
  bool StartThreads();
  void StopThreads();
  bool VerifyMd5(const std::string& fileMd5);
  void ResetForRetry();
  void SaveCacheRecord(const std::string& fileMd5);
  // The file's MD5: the streamed one, or a pass over the file when there is none to trust.
  std::string FinalMd5();
  int64_t HashFrontier();
  void StartHashing();
  bool ReuseCachedInstaller();
  bool ReuseCachedOnFailure();
  IPkgInfo* PkgInfo();
  IAppInfo* AppInfo();
  CacheRecord& Record();
  void CloseStream();
  int64_t PieceCurrent(const DownloadPiece& piece);
  // Opens the file and lays out the pieces, continuing an earlier run's when its record is
  // still good; otherwise the file starts over.
  void OpenFileAndPieces();
  bool ResumeEarlierRun();
  void SaveProgress();  // under lock_
  void DropProgress();
  ResumeRecord CurrentRecord();

  std::atomic<int> state_{kIdle};
  DownloaderConfig config_;
  CWarmConnections warm_;
  CXMutex lock_;
  std::wstring filePath_;
  int64_t total_ = 0;
  int64_t downloaded_ = 0;
  ReleasedPtr<IVelmorStream> stream_;
  std::unique_ptr<QueryUrlInfoThread> query_;
  std::vector<DownloadPiece> pieces_;
  std::vector<Mirror> mirrors_;  // the sources of this file, in catalog order
  std::string defaultUrl_;
  std::unique_ptr<CStreamedMd5> hash_;
  bool hashStale_ = false;  // under lock_: a write landed where the hash may already have been
};

// The installer's downloader; null when it cannot be made.
IDownloader* CreateDownloader(DownloaderConfig config);
