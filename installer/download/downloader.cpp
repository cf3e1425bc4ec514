/*
 * Coordinates a multi-piece installer download. A query thread reports size and sources through
 * OnUrlInfo, which reuses a cached installer or opens the target file, splits it into
 * config_.pieces ranges (or restores ranges recorded by an earlier run) and starts a
 * CDownloadThread per unfinished range. Those threads call back into WriteAt, NextMirror,
 * HasMirrorAfter and TakeConnection, with lock_ guarding pieces_, the stream and counters. Each
 * write saves a resume record and wakes CStreamedMd5, which hashes the file in order up to the
 * first unfinished piece. The caller polls GetState, which detects ended threads, verifies the MD5
 * and either records the installer in the cache record or resets for a retry.
 */
#include "download/downloader.h"

#include <winsock2.h>

#include <algorithm>
#include <vector>

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "app/event_ports.h"
#include "app/strutil.h"
#include "download/cache_record.h"
#include "download/url_text.h"

// An auto-reset event wakes the hasher; frontier_ is called from the hashing thread, and the
// thread starts before the constructor returns.
CStreamedMd5::CStreamedMd5(std::wstring path, int64_t total, std::function<int64_t()> frontier)
    : path_(std::move(path)), total_(total), frontier_(std::move(frontier)) {
  wake_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  CreateSuspended();
  Start();
}

// stop_ is set before the wake so the loop sees it; Run then returns without a digest and done_
// stays false.
CStreamedMd5::~CStreamedMd5() {
  stop_ = true;
  Wake();
  Join();
}

// Hashes strictly in file order, seeking to the hashed count each time the frontier moves. With
// frontier at 300 KiB and nothing hashed, it reads 256 KiB then 44 KiB. An open, seek or read
// failure, or total_ <= 0, ends with done_ set and an empty digest.
uint32_t CStreamedMd5::Run() {
  // Opened for reading beside the writer's handle; the writer may close and reopen its own.
  UniqueFile file(::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  Md5Stream md5;
  bool ok = file.valid() && total_ > 0;
  std::vector<char> block(256 * 1024);
  int64_t hashed = 0;
  while (ok && hashed < total_ && !stop_) {
    const int64_t frontier = std::min(frontier_(), total_);
    if (frontier <= hashed) {
      // Woken by every write; the time-out only bounds a missed wake-up.
      ::WaitForSingleObject(wake_.get(), 100);
      continue;
    }
    LARGE_INTEGER at;
    at.QuadPart = hashed;
    if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) ok = false;
    while (ok && hashed < frontier && !stop_) {
      const DWORD want = static_cast<DWORD>(std::min<int64_t>(static_cast<int64_t>(block.size()), frontier - hashed));
      DWORD got = 0;
      // Bytes below the frontier are expected on disk already, so a short read counts as failure.
      if (!::ReadFile(file.get(), block.data(), want, &got, nullptr) || got != want || !md5.Add(block.data(), got)) {
        ok = false;
        break;
      }
      hashed += got;
      hashed_ = hashed;
    }
  }
  if (stop_) return 1;
  if (ok) digest_ = md5.Finish();
  done_ = true;
  return ok ? 0 : 1;
}

// Winsock 1.1 is started once per downloader and matched by WSACleanup in the destructor. An empty
// folder defaults to the cache folder; the query shares the package info when it has none.
CDownloader::CDownloader(DownloaderConfig config) : config_(std::move(config)) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(1, 1), &data);
  lock_.Create();
  if (config_.folder.empty()) config_.folder = GetCacheFolder() + L"TALVO\\";
  defaultUrl_ = config_.query.defaultUrl;
  if (!config_.query.pkgInfo) config_.query.pkgInfo = config_.pkgInfo;
}

// Teardown order: the query thread ends first so no new OnUrlInfo arrives, then the download
// threads that call WriteAt, then the hasher reading the file, then the stream, then the warm
// sockets; WSACleanup comes last.
CDownloader::~CDownloader() {
  state_ = kDestroying;
  query_.reset();
  StopThreads();
  hash_.reset();
  CloseStream();
  warm_.Reset();
  ::WSACleanup();
}

IPkgInfo* CDownloader::PkgInfo() { return config_.pkgInfo; }
IAppInfo* CDownloader::AppInfo() { return config_.appInfo ? config_.appInfo : AppInfoInstance(); }
CacheRecord& CDownloader::Record() { return config_.cacheRecord ? *config_.cacheRecord : GetCacheRecord(); }

int64_t CDownloader::PieceCurrent(const DownloadPiece& piece) {
  CXMutexLock lock(lock_);
  return piece.current;
}

void CDownloader::CloseStream() {
  CXMutexLock lock(lock_);
  stream_.reset();
}

// Returns true while already running or complete. With pieces from an earlier start it only
// restarts threads; otherwise a query thread is created and its result arrives later through
// OnUrlInfo.
bool CDownloader::Start() {
  const int state = state_.load();
  if (state == kRunning || state == kComplete) return true;
  ReportLogEvent(kLogDownloadStarted);
  if (!pieces_.empty()) {
    const bool started = StartThreads();
    if (started) state_ = kRunning;
    return started;
  }
  query_.reset();
  warm_.Reset();
  query_.reset(new QueryUrlInfoThread(config_.url.c_str(), this, config_.query));
  if (!query_->ThreadHandle()) {
    // No thread, so no result will ever come.
    query_.reset();
    return false;
  }
  state_ = kRunning;
  return true;
}

// Multiplies before dividing: 50 MiB of 200 MiB gives 25.
int CDownloader::GetProgress() {
  CXMutexLock lock(lock_);
  if (total_ <= 0) return 0;
  return static_cast<int>(downloaded_ * 100 / total_);
}

// The returned pointer is valid only while query_ or this object lives.
const char* CDownloader::GetUrl() {
  if (query_) {
    if (!query_->RequestedUrl().empty()) return query_->RequestedUrl().c_str();
    if (query_->IsDone() && !query_->Result().urls.empty()) return query_->Result().urls.front().c_str();
  }
  return defaultUrl_.c_str();
}

std::vector<std::pair<int64_t, int64_t>> CDownloader::PieceRanges() {
  CXMutexLock lock(lock_);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const DownloadPiece& piece : pieces_) ranges.emplace_back(piece.current, piece.last);
  return ranges;
}

// The cache check comes first, so a reusable installer sets kComplete and downloads nothing.
// filePath_ is set only once. Sources without details get id -1 and the full size; with URLs A, B,
// C where only B's size differs, mirrors are A and C. Invalid info may fall back to a cached
// installer, then returns false.
bool CDownloader::OnUrlInfo(const UrlInfo& info) {
  try {
    if (info.size > 0 && !info.urls.empty()) {
      if (ReuseCachedInstaller()) return true;
      total_ = info.size;
      if (filePath_.empty()) filePath_ = config_.folder + info.fileName;
      CreateFolderChain(config_.folder);
      // The sources that are mirrors of this file: the first always, the others when their size
      // agrees.
      mirrors_.clear();
      for (size_t i = 0; i < info.urls.size(); ++i) {
        Mirror m = i < info.mirrors.size() ? info.mirrors[i] : Mirror{info.urls[i], -1, total_, ""};
        if (i == 0 || m.size == total_) mirrors_.push_back(m);
      }
      OpenFileAndPieces();
      const bool started = StartThreads();
      if (!started) warm_.Reset();
      return started;
    }
    warm_.Reset();
    ReportLogEvent(kLogDownloadFailed, kStepThreadParam);
    ReuseCachedOnFailure();
    throw "param error";
  } catch (...) {
    warm_.Reset();
    return false;
  }
}

void CDownloader::OnHeadSent(uint32_t address, uint16_t port) {
  // The first server to be asked is the one the pieces start on.
  warm_.Open(address, port, config_.pieces);
}

void CDownloader::OnHeadAnswered(uint32_t address, uint16_t port, bool usable) {
  if (!usable) warm_.DropFor(address, port);
}

// Waits up to 3000 ms for a matching connection.
SOCKET CDownloader::TakeConnection(uint32_t address, uint16_t port, const std::function<bool()>& cancelled) {
  // A connect still under way began before the HEAD was answered: waiting for it is never slower
  // than starting another.
  return warm_.Take(address, port, 3000, cancelled);
}

// A restorable earlier run wins; otherwise the old resume record is deleted and a new stream sized
// to total_ is opened, throwing on failure. Total 10 with 3 pieces gives size 3, remainder 1:
// ranges 0–2, 3–5, 6–9.
void CDownloader::OpenFileAndPieces() {
  pieces_.clear();
  if (ResumeEarlierRun()) return;
  DropProgress();
  {
    CXMutexLock lock(lock_);
    stream_.reset();
    stream_.reset(OpenFileStream(filePath_));
    if (!stream_->SetSize(total_)) throw "set size failed";
  }
  const int64_t pieceSize = total_ / config_.pieces;
  const int64_t remainder = total_ % config_.pieces;
  for (int i = 0; i < config_.pieces; ++i) {
    DownloadPiece piece;
    piece.url = mirrors_.front().url;
    piece.current = i * pieceSize;
    const int64_t length = pieceSize + (i == config_.pieces - 1 ? remainder : 0);
    piece.last = piece.current + length - 1;
    pieces_.push_back(std::move(piece));
  }
}

// The package's identity for a resume record: version, MD5, size, and the first mirror's URL and
// validator; missing package info gives empty strings.
ResumeRecord CDownloader::CurrentRecord() {
  ResumeRecord record;
  IPkgInfo* info = PkgInfo();
  const char* version = info ? info->GetVersion() : nullptr;
  const char* md5 = info ? info->GetMd5() : nullptr;
  record.version = version ? version : "";
  record.md5 = md5 ? md5 : "";
  record.size = total_;
  if (!mirrors_.empty()) {
    record.url = mirrors_.front().url;
    record.validator = mirrors_.front().validator;
  }
  return record;
}

// Resuming needs the same package, a non-empty validator that the same URL still reports, and
// piece bounds exactly matching this run's split. Total 10, 3 pieces, saved piece (8, 9): start 6,
// last 9, so it resumes from 8 and adds 2 to done. The file on disk must have exactly total_
// bytes.
bool CDownloader::ResumeEarlierRun() {
  ResumeRecord saved;
  if (!ParseResumeRecord(ReadSmallFile(ResumeRecordPath(filePath_), 64 * 1024), &saved)) return false;
  const ResumeRecord now = CurrentRecord();
  // The bytes on disk are only worth keeping for the very same file, which the server vouches
  // for with the validator of the same URL.
  if (saved.version != now.version || saved.size != now.size || saved.md5 != now.md5 || saved.validator.empty())
    return false;
  const Mirror* same = nullptr;
  for (const Mirror& m : mirrors_) {
    if (m.url == saved.url) same = &m;
  }
  if (!same || same->validator != saved.validator) return false;
  if (saved.pieces.size() != static_cast<size_t>(config_.pieces)) return false;
  const int64_t pieceSize = total_ / config_.pieces;
  const int64_t remainder = total_ % config_.pieces;
  std::vector<DownloadPiece> pieces;
  int64_t done = 0;
  for (int i = 0; i < config_.pieces; ++i) {
    DownloadPiece piece;
    const int64_t start = i * pieceSize;
    piece.last = start + pieceSize + (i == config_.pieces - 1 ? remainder : 0) - 1;
    piece.current = saved.pieces[static_cast<size_t>(i)].first;
    if (saved.pieces[static_cast<size_t>(i)].second != piece.last || piece.current < start ||
        piece.current > piece.last + 1)
      return false;
    piece.url = mirrors_.front().url;
    piece.resumed = piece.current > start;
    done += piece.current - start;
    pieces.push_back(std::move(piece));
  }
  ReleasedPtr<IVelmorStream> stream(OpenExistingFileStream(filePath_));
  if (!stream || stream->GetSize() != total_) return false;
  CXMutexLock lock(lock_);
  stream_ = std::move(stream);
  pieces_ = std::move(pieces);
  downloaded_ = done;
  return true;
}

// Without a validator on the first mirror nothing is saved, since a later run could not check the
// bytes. Runs on every WriteAt.
void CDownloader::SaveProgress() {
  if (mirrors_.empty() || mirrors_.front().validator.empty()) return;
  // The data the positions speak of is on the disk before the positions are.
  if (!FlushStream(stream_.get())) return;
  ResumeRecord record = CurrentRecord();
  for (const DownloadPiece& piece : pieces_) record.pieces.emplace_back(piece.current, piece.last);
  WriteFileDurably(ResumeRecordPath(filePath_), FormatResumeRecord(record));
}

void CDownloader::DropProgress() {
  if (!filePath_.empty()) ::DeleteFileW(ResumeRecordPath(filePath_).c_str());
}

// A piece's mirror index only grows, so each piece walks the list once. The log names the mirror
// by its id, or "#n" by one-based position when it has none; logging happens outside the lock.
MirrorChoice CDownloader::NextMirror(int piece) {
  MirrorChoice choice;
  int32_t id = -1;
  size_t index = 0;
  {
    CXMutexLock lock(lock_);
    if (piece < 0 || static_cast<size_t>(piece) >= pieces_.size()) return choice;
    DownloadPiece& p = pieces_[static_cast<size_t>(piece)];
    if (p.mirror + 1 >= mirrors_.size()) return choice;
    index = ++p.mirror;
    p.url = mirrors_[index].url;
    choice.url = p.url;
    choice.validator = mirrors_[index].validator;
    id = mirrors_[index].id;
  }
  ReportLogEvent(kLogMirrorSwitched, id >= 0 ? std::to_string(id) : "#" + std::to_string(index + 1));
  return choice;
}

bool CDownloader::HasMirrorAfter(int piece) {
  CXMutexLock lock(lock_);
  return piece >= 0 && static_cast<size_t>(piece) < pieces_.size() &&
         pieces_[static_cast<size_t>(piece)].mirror + 1 < mirrors_.size();
}

// Example: pieces 0–2 complete (current 3) and 3–5 at current 4 give frontier 4; when every piece
// is complete it is total_.
int64_t CDownloader::HashFrontier() {
  CXMutexLock lock(lock_);
  // Bytes are final in file order up to the first piece that is still missing some.
  int64_t frontier = 0;
  for (const DownloadPiece& piece : pieces_) {
    if (piece.current <= piece.last) return piece.current;
    frontier = piece.last + 1;
  }
  return frontier;
}

void CDownloader::StartHashing() {
  // One hash per file: a download resumed within this run continues the one it has.
  if (hash_ || filePath_.empty() || total_ <= 0) return;
  hash_.reset(new CStreamedMd5(filePath_, total_, [this] { return HashFrontier(); }));
  if (!hash_->ThreadHandle()) hash_.reset();  // the pass at the end does it then
}

// A stale hash gives an empty string, which makes FinalMd5 read the whole file again.
std::string CDownloader::StreamedMd5() {
  {
    CXMutexLock lock(lock_);
    if (hashStale_) return std::string();
  }
  return hash_ ? hash_->Digest() : std::string();
}

std::string CDownloader::FinalMd5() {
  const std::string streamed = StreamedMd5();
  return streamed.empty() ? FileMd5(filePath_) : streamed;
}

// Complete pieces get no thread. Only resumed pieces send a validator, taken from the mirror they
// are on. Any failure stops every thread already started.
bool CDownloader::StartThreads() {
  StartHashing();
  try {
    for (size_t i = 0; i < pieces_.size(); ++i) {
      DownloadPiece& piece = pieces_[i];
      if (piece.current > piece.last) continue;
      const std::string validator =
          piece.resumed && piece.mirror < mirrors_.size() ? mirrors_[piece.mirror].validator : std::string();
      piece.thread.reset(new CDownloadThread(piece.url, config_.socketTimeoutMs, config_.attempts, piece.current,
                                             piece.last, total_, this, static_cast<int>(i), validator));
      if (!piece.thread->ThreadHandle()) throw "CreateThread";
    }
    return true;
  } catch (...) {
    ReportLogEvent(kLogDownloadFailed, kStepCreateThread);
    StopThreads();
    return false;
  }
}

void CDownloader::StopThreads() {
  for (DownloadPiece& piece : pieces_) piece.thread.reset();
}

// Runs on download threads under lock_. An offset other than the piece's current one may overwrite
// bytes already hashed, so the streamed digest is no longer used. Counters advance only after a
// full write.
bool CDownloader::WriteAt(int piece, const char* bytes, uint32_t count, int64_t offset) {
  CXMutexLock lock(lock_);
  if (!stream_ || piece < 0 || static_cast<size_t>(piece) >= pieces_.size()) return false;
  DownloadPiece& p = pieces_[static_cast<size_t>(piece)];
  // A piece only ever extends its own bytes; anything else may change bytes already hashed.
  if (offset != p.current) hashStale_ = true;
  if (stream_->SeekTo(offset) != offset) return false;
  if (stream_->Write(bytes, count) != static_cast<int>(count)) return false;
  downloaded_ += count;
  p.current += count;
  SaveProgress();
  if (hash_) hash_->Wake();
  return true;
}

// Polled by the caller. A piece left unfinished with no thread, or whose thread has ended, fails
// the whole download. When all pieces are done the stream is closed so the bytes are on disk, then
// the MD5 decides between completion and ResetForRetry.
int CDownloader::GetState() {
  if (state_ != kRunning) return state_;
  if (!query_) {
    StopThreads();
    state_ = kFailed;
    return state_;
  }
  if (!query_->IsDone()) return kRunning;
  // OnUrlInfo runs on the query thread and may already have set kComplete by reusing a cached
  // installer.
  if (state_ != kRunning) return state_;  // the query's result settled it (a reused installer)
  if (pieces_.empty()) {
    StopThreads();
    state_ = kFailed;
    return state_;
  }
  bool busy = false;
  for (DownloadPiece& piece : pieces_) {
    if (PieceCurrent(piece) > piece.last) continue;
    if (!piece.thread) {
      StopThreads();
      state_ = kFailed;
      return state_;
    }
    if (piece.thread->ThreadHandle() && ::WaitForSingleObject(piece.thread->ThreadHandle(), 1) == WAIT_TIMEOUT) {
      busy = true;
      continue;
    }
    // The thread has ended; everything it received is written, so the position is final.
    if (PieceCurrent(piece) <= piece.last) {
      StopThreads();
      state_ = kFailed;
      return state_;
    }
  }
  if (busy) return kRunning;
  CloseStream();
  // The last bytes are still being hashed: a moment more.
  if (hash_ && !hash_->Done()) return kRunning;
  const std::string fileMd5 = FinalMd5();
  if (VerifyMd5(fileMd5)) {
    StopThreads();
    ReportLogEvent(kLogDownloadVerified);
    DropProgress();
    SaveCacheRecord(fileMd5);
    state_ = kComplete;
  } else {
    ResetForRetry();
  }
  return state_;
}

// With no expected MD5 in the package info, any file passes.
bool CDownloader::VerifyMd5(const std::string& fileMd5) {
  if (filePath_.empty()) return false;
  IPkgInfo* info = PkgInfo();
  const char* md5 = info ? info->GetMd5() : nullptr;
  if (!md5 || !*md5) return true;
  return EqualsIgnoringAsciiCase(fileMd5, md5);
}

// Leaves state kFailed with pieces rewound to their starts, so a later Start reuses pieces_
// without a new query; each piece keeps its current mirror and URL.
void CDownloader::ResetForRetry() {
  state_ = kFailed;
  StopThreads();
  // The file starts over, and so does its hash.
  hash_.reset();
  DropProgress();
  CXMutexLock lock(lock_);
  hashStale_ = false;
  try {
    stream_.reset();
    stream_.reset(OpenFileStream(filePath_));
    stream_->SetSize(total_);
  } catch (...) {
    stream_.reset();
  }
  const int64_t pieceSize = total_ / config_.pieces;
  for (size_t j = 0; j < pieces_.size(); ++j) {
    pieces_[j].current = static_cast<int64_t>(j) * pieceSize;
    pieces_[j].resumed = false;
  }
  downloaded_ = 0;
}

// Records the package's MD5 when known, else the file's own; passing fileMd5 spares the record a
// second read of the file.
void CDownloader::SaveCacheRecord(const std::string& fileMd5) {
  IPkgInfo* info = PkgInfo();
  const char* packageMd5 = info ? info->GetMd5() : nullptr;
  const std::string md5 = (packageMd5 && *packageMd5) ? std::string(packageMd5) : fileMd5;
  if (!md5.empty() && !filePath_.empty()) Record().SetCacheRecord(AnsiToWide(md5), filePath_, false, fileMd5);
}

// Reuses the cached installer when its product version is not lower than the package version;
// missing version, path or app info means no reuse.
bool CDownloader::ReuseCachedInstaller() {
  try {
    IPkgInfo* info = PkgInfo();
    const char* version = info ? info->GetVersion() : nullptr;
    const std::wstring cached = Record().Path();
    IAppInfo* app = AppInfo();
    if (!version || !*version || cached.empty() || !app) return false;
    if (!IsVersionNotLower(app->GetProductVersion(cached), AnsiToWide(version))) return false;
    filePath_ = cached;
    state_ = kComplete;
    return true;
  } catch (...) {
    return false;
  }
}

// With the product installed, the cached file must be no older than the installed version;
// otherwise any recorded path is used.
bool CDownloader::ReuseCachedOnFailure() {
  try {
    const std::wstring cached = Record().Path();
    IAppInfo* app = AppInfo();
    if (!app) return false;
    bool reuse = false;
    if (!app->InstalledPath().empty()) {
      if (cached.empty()) return false;
      reuse = IsVersionNotLower(app->GetProductVersion(cached), app->ProductVersion());
    } else {
      reuse = !cached.empty();
    }
    if (!reuse) return false;
    filePath_ = cached;
    state_ = kComplete;
    return true;
  } catch (...) {
    return false;
  }
}

// Returns null when construction throws.
IDownloader* CreateDownloader(DownloaderConfig config) {
  try {
    return new CDownloader(std::move(config));
  } catch (...) {
    return nullptr;
  }
}
