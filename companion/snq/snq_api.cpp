// Snq.dll: the exports. Identity and host are kept here; records are built in memory until they
// are committed, then appended to the spool, which a sender thread drains to the server.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

#include "args.h"
#include "common/snq_exports.h"
#include "common/win_sync.h"
#include "crash.h"
#include "envelope.h"
#include "record.h"
#include "sender.h"
#include "spool.h"
#include "system.h"

#define SNQ_API extern "C" __cdecl

namespace {

using namespace snq;

enum Status : int {
  kOk = 0,
  kInvalidArgument = 1,
  kUnknownHandle = 2,
  kAlreadyCommitted = 3,
  kLimitReached = 4,
  kSpoolFailed = 5,
  kSystemFailed = 6,
  kNotReady = 7,  // no application identity yet (snqSetApplyKey, snqSetAppInfo)
};

// No C++ exception may cross into the caller, which cannot catch one: a failed allocation in a
// usage-event library must not end the installer. Every export runs its body through this and
// answers with its usual failure value instead.
template <typename R, typename F>
R Guarded(R onFailure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

// Records wait until none has come for this long, this many are waiting or the cap has passed,
// for others to share their upload.
constexpr DWORD kLingerMs = 500;
constexpr size_t kLingerRecords = 64;
constexpr DWORD kLingerCapMs = 3000;

// How long snqFree waits for the sender to let go; after that Snq.exe carries on.
constexpr DWORD kSenderStopTimeoutMs = 2000;

struct PendingRecord {
  uint32_t service = 0;
  int32_t kind = 0;
  std::vector<std::pair<int32_t, int32_t>> ints;
  std::vector<std::pair<int32_t, std::string>> fields;
  size_t fieldBytes = 0;
  bool committed = false;
};

// Events shared by the sender thread and whoever controls it; a thread that outlives a timed-out
// stop still owns valid handles.
struct SenderSignals {
  UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle wake{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

struct State {
  SrwMutex lock;
  std::string appId, appKey, appName, urlVersion;
  int sandbox = 0, netProtocol = 0;
  std::string host;
  int port = 0;
  std::set<uint32_t> services;
  uint32_t nextService = 0;
  std::map<uint32_t, PendingRecord> records;
  uint32_t nextRecord = 0;
  std::shared_ptr<SenderSignals> sender;
  UniqueHandle senderThread;
};

// Never destroyed: at process exit the sender thread has been killed wherever it stood, possibly
// inside this state.
State& TheState() {
  static State* state = new State;
  return *state;
}

// Its own lock: the RSA work of a package request does not hold up the sender or the recorders.
PackageEnvelope& TheEnvelope() {
  static PackageEnvelope* envelope = new PackageEnvelope;
  return *envelope;
}

// A copy on the process heap, which snqDataFree gives back; one spare zero byte so that a caller
// may also read it as text.
void* HandOut(const std::string& bytes, uint32_t* outLen) {
  void* buffer = ::HeapAlloc(::GetProcessHeap(), 0, bytes.size() + 1);
  if (!buffer) return nullptr;
  std::memcpy(buffer, bytes.data(), bytes.size());
  static_cast<char*>(buffer)[bytes.size()] = '\0';
  *outLen = static_cast<uint32_t>(bytes.size());
  return buffer;
}

Spool& TheSpool() {
  static Spool* spool = new Spool(ModuleFolder());
  return *spool;
}

DWORD WINAPI SenderMain(void* param) {
  std::unique_ptr<std::shared_ptr<SenderSignals>> owned(static_cast<std::shared_ptr<SenderSignals>*>(param));
  std::shared_ptr<SenderSignals> signals = *owned;
  owned.reset();
  {
    BatchSender sender(TheSpool(), BatchMachineId());
    SendLoopControl control;
    control.stop = signals->stop.get();
    control.wake = signals->wake.get();
    control.lingerMs = kLingerMs;
    control.lingerRecords = kLingerRecords;
    control.lingerCapMs = kLingerCapMs;
    control.endpoint = [](Endpoint* endpoint) {
      State& s = TheState();
      std::lock_guard<SrwMutex> guard(s.lock);
      if (s.host.empty()) return false;
      endpoint->host = s.host;
      endpoint->port = s.port;
      return true;
    };
    try {
      RunSendLoop(sender, control);
    } catch (...) {
      // Out of memory, say: what is unsent stays in the spool for Snq.exe.
    }
  }
  signals.reset();
  // The thread holds a reference on the library (taken when it was started), so an unload while
  // it runs cannot pull the code from under it.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&SenderMain), &self);
  ::FreeLibraryAndExitThread(self, 0);
  return 0;
}

// Caller holds the state lock.
void StartSenderLocked(State& s) {
  if (s.sender) {
    ::SetEvent(s.sender->wake.get());
    return;
  }
  auto signals = std::make_shared<SenderSignals>();
  if (!signals->stop || !signals->wake) return;
  HMODULE pin = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&SenderMain), &pin))
    return;
  auto* param = new std::shared_ptr<SenderSignals>(signals);
  HANDLE thread = ::CreateThread(nullptr, 0, SenderMain, param, 0, nullptr);
  if (!thread) {
    delete param;
    ::FreeLibrary(pin);
    return;
  }
  s.sender = std::move(signals);
  s.senderThread.reset(thread);
}

void StopSender(std::shared_ptr<SenderSignals> signals, UniqueHandle thread) {
  if (!signals) return;
  ::SetEvent(signals->stop.get());
  if (thread) ::WaitForSingleObject(thread.get(), kSenderStopTimeoutMs);
}

// Starts Snq.exe from the library's folder, detached and hidden, to send what is left.
bool StartHelperUnguarded(const std::string& host, int port) {
  const std::wstring folder = ModuleFolder();
  const std::wstring exe = folder + L"Snq.exe";
  DWORD attributes = ::GetFileAttributesW(exe.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The host passed IsValidHost: no spaces or quotes to escape.
  // std::to_wstring would format through the C99 wide printf (about 20 KB of libmingwex).
  const std::string portText = std::to_string(port);
  std::wstring commandLine = L"\"" + exe + L"\" --send --host " + std::wstring(host.begin(), host.end()) +
                             L" --port " + std::wstring(portText.begin(), portText.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  // Out of the host's job if it may, so that closing the job does not end the sending.
  BOOL started = ::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(), &startup, &info);
  if (!started)
    started = ::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags, nullptr, folder.c_str(),
                               &startup, &info);
  if (!started) return false;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

bool StartHelper(const std::string& host, int port) {
  return Guarded(false, [&] { return StartHelperUnguarded(host, port); });
}

// Whether the spool may hold records. Only the file's size, without the spool's lock, so that
// it never waits; an empty-looking spool that is not costs Snq.exe a quick look.
bool SpoolMayHoldRecords() {
  return Guarded(true, [] {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(TheSpool().Path().c_str(), GetFileExInfoStandard, &data)) return false;
    return data.nFileSizeLow != 0 || data.nFileSizeHigh != 0;
  });
}

// The last handle is gone: stop the sender quickly and leave what remains to Snq.exe.
void ShutDown(State& s, std::unique_lock<SrwMutex>& guard) {
  std::shared_ptr<SenderSignals> signals = std::move(s.sender);
  UniqueHandle thread(s.senderThread.release());
  const std::string host = s.host;
  const int port = s.port;
  guard.unlock();
  StopSender(std::move(signals), std::move(thread));
  if (!host.empty() && SpoolMayHoldRecords()) StartHelper(host, port);
}

// The process is ending without snqFree: every other thread is already gone and the loader lock
// is held. No waiting and no lock a dead thread might own; a look at the spool's size and, if
// records may remain, one process start.
void HandOverAtExit() {
  State& s = TheState();
  std::unique_lock<SrwMutex> guard(s.lock, std::try_to_lock);
  if (!guard || !s.sender || s.host.empty()) return;
  s.sender.reset();
  if (SpoolMayHoldRecords()) StartHelper(s.host, s.port);
}

// The process is about to end from an unhandled exception, with no snqFree and no orderly exit to
// follow: Snq.exe takes what the crash callback committed. Other threads may be stopped anywhere,
// so nothing here waits for them.
void HandOverAfterCrash() {
  State& s = TheState();
  std::unique_lock<SrwMutex> guard(s.lock, std::try_to_lock);
  if (!guard || s.host.empty()) return;
  s.sender.reset();  // the exit path, should there be one, need not start it again
  if (SpoolMayHoldRecords()) StartHelper(s.host, s.port);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // On FreeLibrary (reserved == null) there is nothing to do: a running sender thread pins the
  // library, so it can only be unloaded after snqFree or before any sending began.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    Guarded(0, [] {
      HandOverAtExit();
      return 0;
    });
  }
  return TRUE;
}

SNQ_API int snqCreate(uint32_t* handle) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!handle) return kInvalidArgument;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    do ++s.nextService;
    while (s.nextService == 0 || s.services.count(s.nextService));
    s.services.insert(s.nextService);
    *handle = s.nextService;
    return kOk;
  });
}

SNQ_API int snqSetApplyKey(const char* appId, const char* appKey) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!IsValidAppId(appId) || !IsValidAppKey(appKey)) return kInvalidArgument;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    s.appId = appId;
    s.appKey = appKey;
    return kOk;
  });
}

SNQ_API int snqSetAppInfo(const char* appName, int, int) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!IsValidAppName(appName)) return kInvalidArgument;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    s.appName = appName;
    return kOk;
  });
}

// The server's RSA public key, Base64 of a DER SubjectPublicKeyInfo.
SNQ_API int snqSetPubCertificate(const char* base64) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    std::string der;
    if (!DecodeCertificateText(base64, &der)) return kInvalidArgument;
    return TheEnvelope().SetServerKey(der) ? kOk : kInvalidArgument;
  });
}

// The installer's RSA private key, Base64 of a DER PKCS#1 RSAPrivateKey.
SNQ_API int snqSetPriCcertificate(const char* base64) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    std::string der;
    if (!DecodeCertificateText(base64, &der)) return kInvalidArgument;
    const bool set = TheEnvelope().SetInstallerKey(der);
    Wipe(&der);
    return set ? kOk : kInvalidArgument;
  });
}

SNQ_API int snqEnableSandbox(int enable) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    s.sandbox = enable;
    return kOk;
  });
}

SNQ_API int snqEnableCrashReport(void(__cdecl* callback)(void* ctx, const wchar_t* path), void* ctx) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!callback) return kInvalidArgument;
    InstallCrashReport(callback, ctx, HandOverAfterCrash);
    return kOk;
  });
}

SNQ_API int snqFree(uint32_t handle) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    State& s = TheState();
    std::unique_lock<SrwMutex> guard(s.lock);
    if (!s.services.erase(handle)) return kUnknownHandle;
    for (auto it = s.records.begin(); it != s.records.end();)
      it = it->second.service == handle ? s.records.erase(it) : std::next(it);
    if (s.services.empty()) ShutDown(s, guard);
    return kOk;
  });
}

SNQ_API int snqSetHostInfo(const char* host, int port) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!IsValidHost(host) || !IsValidPort(port)) return kInvalidArgument;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    s.host = host;
    s.port = port;
    // Records left by an earlier run go out too.
    StartSenderLocked(s);
    return kOk;
  });
}

SNQ_API int snqSetNetProtocol(int protocol) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    s.netProtocol = protocol;
    return kOk;
  });
}

SNQ_API int snqSetURLVersion(const char* version) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!version || !*version) return kInvalidArgument;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    s.urlVersion = version;
    return kOk;
  });
}

SNQ_API int snqCLTCreate(uint32_t handle, int kind, uint32_t* record) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!record || !IsKnownKind(kind)) return kInvalidArgument;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    if (!s.services.count(handle)) return kUnknownHandle;
    do ++s.nextRecord;
    while (s.nextRecord == 0 || s.records.count(s.nextRecord));
    PendingRecord& pending = s.records[s.nextRecord];
    pending.service = handle;
    pending.kind = kind;
    *record = s.nextRecord;
    return kOk;
  });
}

SNQ_API int snqCLTWriteInt(uint32_t record, int key, int32_t value) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    auto it = s.records.find(record);
    if (it == s.records.end()) return kUnknownHandle;
    PendingRecord& pending = it->second;
    if (pending.committed) return kAlreadyCommitted;
    if (pending.ints.size() + pending.fields.size() >= kMaxEntriesPerRecord) return kLimitReached;
    pending.ints.emplace_back(key, value);
    return kOk;
  });
}

SNQ_API int snqCLTWriteData(uint32_t record, int key, const void* bytes, uint32_t len) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!bytes && len > 0) return kInvalidArgument;
    if (len > kMaxFieldBytes) return kLimitReached;
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    auto it = s.records.find(record);
    if (it == s.records.end()) return kUnknownHandle;
    PendingRecord& pending = it->second;
    if (pending.committed) return kAlreadyCommitted;
    if (pending.ints.size() + pending.fields.size() >= kMaxEntriesPerRecord ||
        pending.fieldBytes + len > kMaxFieldBytesPerRecord)
      return kLimitReached;
    pending.fields.emplace_back(key, std::string(static_cast<const char*>(bytes), len));
    pending.fieldBytes += len;
    return kOk;
  });
}

SNQ_API int snqCLTCommit(uint32_t record) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    State& s = TheState();
    Record committed;
    {
      std::lock_guard<SrwMutex> guard(s.lock);
      auto it = s.records.find(record);
      if (it == s.records.end()) return kUnknownHandle;
      if (it->second.committed) return kAlreadyCommitted;
      // The server refuses a batch without them; better to say so now than to lose the record later.
      if (s.appId.empty() || s.appName.empty()) return kNotReady;
      it->second.committed = true;  // claimed: a second commit racing this one fails
      committed.kind = it->second.kind;
      committed.ints = it->second.ints;
      committed.fields = it->second.fields;
      committed.appId = s.appId;
      committed.appName = s.appName;
    }
    auto unclaim = [&] {
      std::lock_guard<SrwMutex> guard(s.lock);
      auto it = s.records.find(record);
      if (it != s.records.end()) it->second.committed = false;
    };

    // A failure past the claim gives the record back, so that the caller may commit it again.
    try {
      committed.id = NewRecordId();
      if (committed.id.empty()) {
        unclaim();
        return kSystemFailed;
      }
      committed.time = UnixNow();
      size_t fileBudget = kMaxFileBytesPerRecord;
      for (const auto& field : committed.fields) {
        if (field.first != kFileFieldKey) continue;
        AttachedFile file;
        size_t cap = fileBudget < kMaxFileBytes ? fileBudget : kMaxFileBytes;
        if (!ReadAttachedFile(field.second, cap, &file)) continue;
        fileBudget -= file.content.size();
        committed.files.push_back(std::move(file));
      }
      if (!TheSpool().Append(committed)) {
        unclaim();
        return kSpoolFailed;
      }
    } catch (...) {
      unclaim();
      throw;
    }

    std::lock_guard<SrwMutex> guard(s.lock);
    StartSenderLocked(s);
    return kOk;
  });
}

SNQ_API int snqCLTFree(uint32_t record) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    State& s = TheState();
    std::lock_guard<SrwMutex> guard(s.lock);
    return s.records.erase(record) ? kOk : kUnknownHandle;
  });
}

// The whole HTTP request carrying `body` to `path` in a package envelope, or null.
SNQ_API void* snqBuildHttpData(const char* path, const void* body, uint32_t len, uint32_t* outLen, int, int) {
  return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
    if (!outLen) return nullptr;
    *outLen = 0;
    if (!path || (!body && len > 0)) return nullptr;
    EnvelopeTarget target;
    {
      State& s = TheState();
      std::lock_guard<SrwMutex> guard(s.lock);
      target.appId = s.appId;
      target.host = s.host;
      target.port = s.port;
    }
    std::string request;
    if (!TheEnvelope().Build(target, path, std::string(static_cast<const char*>(body), len), &request)) return nullptr;
    return HandOut(request, outLen);
  });
}

// The inner answer sealed in an answer's "data" text, or null when no recent request's key opens it.
SNQ_API void* snqDecryptData(const void* data, uint32_t len, uint32_t* outLen) {
  return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
    if (!outLen) return nullptr;
    *outLen = 0;
    if (!data) return nullptr;
    std::string answer;
    if (!TheEnvelope().Open(std::string(static_cast<const char*>(data), len), &answer)) return nullptr;
    void* buffer = HandOut(answer, outLen);
    Wipe(&answer);
    return buffer;
  });
}

// Buffers handed out by this library come from the process heap. Nothing here can throw.
SNQ_API void snqDataFree(void* buffer) {
  if (buffer) ::HeapFree(::GetProcessHeap(), 0, buffer);
}

SNQ_API const char* snqMid(void) {
  return Guarded(static_cast<const char*>(nullptr), [] { return MachineId(); });
}

SNQ_API int snqOpenUrl(const char* url) {
  return Guarded<int>(kSystemFailed, [&]() -> int {
    if (!IsOpenableUrl(url)) return kInvalidArgument;
    std::wstring wide(url, url + std::strlen(url));  // printable ASCII only
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) ::CoUninitialize();
    return reinterpret_cast<INT_PTR>(result) > 32 ? kOk : kSystemFailed;
  });
}

// Each export against the type the installer binds it through (common/snq_exports.h): a definition
// that drifts from it fails here, not at run time.
#define SNQ_EXPORT_IS(name, type) static_assert(std::is_same<decltype(&name), type>::value, #name)
SNQ_EXPORT_IS(snqCreate, PfnSnqCreate);
SNQ_EXPORT_IS(snqSetApplyKey, PfnSnqSetApplyKey);
SNQ_EXPORT_IS(snqSetAppInfo, PfnSnqSetAppInfo);
SNQ_EXPORT_IS(snqSetPubCertificate, PfnSnqSetCertificate);
SNQ_EXPORT_IS(snqSetPriCcertificate, PfnSnqSetCertificate);
SNQ_EXPORT_IS(snqEnableSandbox, PfnSnqEnableSandbox);
SNQ_EXPORT_IS(snqEnableCrashReport, PfnSnqEnableCrashReport);
SNQ_EXPORT_IS(snqFree, PfnSnqFree);
SNQ_EXPORT_IS(snqSetHostInfo, PfnSnqSetHostInfo);
SNQ_EXPORT_IS(snqSetNetProtocol, PfnSnqSetNetProtocol);
SNQ_EXPORT_IS(snqSetURLVersion, PfnSnqSetURLVersion);
SNQ_EXPORT_IS(snqCLTCreate, PfnSnqCLTCreate);
SNQ_EXPORT_IS(snqCLTWriteInt, PfnSnqCLTWriteInt);
SNQ_EXPORT_IS(snqCLTWriteData, PfnSnqCLTWriteData);
SNQ_EXPORT_IS(snqCLTCommit, PfnSnqCLTCommit);
SNQ_EXPORT_IS(snqCLTFree, PfnSnqCLTFree);
SNQ_EXPORT_IS(snqBuildHttpData, PfnSnqBuildHttpData);
SNQ_EXPORT_IS(snqDecryptData, PfnSnqDecryptData);
SNQ_EXPORT_IS(snqDataFree, PfnSnqDataFree);
SNQ_EXPORT_IS(snqMid, PfnSnqMid);
SNQ_EXPORT_IS(snqOpenUrl, PfnSnqOpenUrl);
#undef SNQ_EXPORT_IS
