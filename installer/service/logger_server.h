// Binding to the maker's service library (Snq.dll) and run-as-user library (Lorvex.dll).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/threads.h"
#include "common/snq_exports.h"

class ILoggerServer {
 public:
  virtual bool ReportAction(const std::string& page, const std::string& action, const std::string& third) = 0;
  virtual bool ReportLog(int level, const std::string& area, const std::string& event, const std::string& step,
                         const std::string& message, std::vector<std::string> files) = 0;
  virtual bool ReportActive(int32_t value, const std::string& text1, const std::string& text2,
                            const std::string& text3) = 0;
  virtual std::string BuildHttpData(const char* path, const std::string& body) = 0;
  virtual std::string DecryptData(const std::string& body) = 0;
  virtual std::string GetMachineId() = 0;
  virtual void Init() = 0;
  virtual bool Uninit() = 0;
  virtual bool OpenUrl(const char* url) = 0;
  virtual int ShellExecAsUser(const char* operation, const char* file, int a, int b, int c) = 0;

 protected:
  ~ILoggerServer() = default;  // never deleted through the interface
};

class CLoggerServer;

struct SnqCoreTable {
  uint32_t handle;
  PfnSnqCreate snqCreate;
  PfnSnqSetApplyKey snqSetApplyKey;
  PfnSnqSetAppInfo snqSetAppInfo;
  PfnSnqSetCertificate snqSetPubCertificate;
  PfnSnqSetCertificate snqSetPriCcertificate;
  PfnSnqEnableSandbox snqEnableSandbox;
  PfnSnqEnableCrashReport snqEnableCrashReport;
  PfnSnqFree snqFree;
  PfnSnqSetHostInfo snqSetHostInfo;
  PfnSnqSetNetProtocol snqSetNetProtocol;
  PfnSnqSetURLVersion snqSetURLVersion;
  CLoggerServer* owner;  // lets the crash callback find its binding from the context word
};

struct SnqRecordTable {
  PfnSnqCLTCreate snqCLTCreate;
  PfnSnqCLTWriteInt snqCLTWriteInt;
  PfnSnqCLTWriteData snqCLTWriteData;
  PfnSnqCLTCommit snqCLTCommit;
  PfnSnqCLTFree snqCLTFree;
};

struct SnqDataTable {
  PfnSnqBuildHttpData snqBuildHttpData;
  PfnSnqDecryptData snqDecryptData;
  PfnSnqDataFree snqDataFree;
  PfnSnqMid snqMid;
  PfnSnqOpenUrl snqOpenUrl;
};

struct LorvexHolder {
  PfnShellExecAsUser shellExecAsUser;
};

// Where the binding takes its archive from and where it puts the libraries.
struct LoggerServerSetup {
  HMODULE resourceModule = nullptr;  // module carrying the archive resource
  int resourceId = 105;
  std::wstring archiveFolder;  // receives "Snq.zip" (the run's work folder)
  std::wstring libraryFolder;  // the libraries are extracted here and loaded from here
  std::string host;            // package and event server
  int port = 80;
};

// The setup of the installer itself: its own resource, the work folder, the cache's "Snq\".
LoggerServerSetup DefaultLoggerServerSetup();

class CLoggerServer : public ILoggerServer {
 public:
  // Never throws: whatever could not be loaded is simply missing afterwards.
  explicit CLoggerServer(const LoggerServerSetup& setup);
  ~CLoggerServer();
  CLoggerServer(const CLoggerServer&) = delete;
  CLoggerServer& operator=(const CLoggerServer&) = delete;

  bool ReportAction(const std::string& page, const std::string& action, const std::string& third) override;
  bool ReportLog(int level, const std::string& area, const std::string& event, const std::string& step,
                 const std::string& message, std::vector<std::string> files) override;
  bool ReportActive(int32_t value, const std::string& text1, const std::string& text2,
                    const std::string& text3) override;
  std::string BuildHttpData(const char* path, const std::string& body) override;
  std::string DecryptData(const std::string& body) override;
  std::string GetMachineId() override;
  void Init() override;
  bool Uninit() override;
  bool OpenUrl(const char* url) override;
  int ShellExecAsUser(const char* operation, const char* file, int a, int b, int c) override;

  bool HasCoreTable() const { return core_ != nullptr; }
  bool HasRecordTable() const { return records_ != nullptr; }
  bool HasDataTable() const { return data_ != nullptr; }
  bool HasRunAsUser() const { return runAsUser_ != nullptr; }
  uint32_t ServiceHandle() const { return core_ ? core_->handle : 0; }
  const std::wstring& ServiceLibraryPath() const { return servicePath_; }
  const std::wstring& RunAsUserLibraryPath() const { return runAsUserPath_; }

  // Handed to the service library: reports the crash file, then the exit.
  static void __cdecl OnCrashReport(void* context, const wchar_t* dumpPath);

 private:
  void Load(const LoggerServerSetup& setup);
  void UnpackArchive(const LoggerServerSetup& setup);
  SnqCoreTable* ResolveCoreTable(HMODULE library);
  void Initialise(SnqCoreTable* core);
  SnqRecordTable* ResolveRecordTable(HMODULE library);
  SnqDataTable* ResolveDataTable(HMODULE library);
  // Creates, fills and commits one record under the mutex.
  bool WriteRecord(int kind, bool hasInt, int intKey, int32_t intValue,
                   const std::vector<std::pair<int, const std::string*>>& texts,
                   const std::vector<std::string>* files);
  std::string CopyLibraryBuffer(void* buffer, uint32_t length);

  std::wstring servicePath_;
  std::wstring runAsUserPath_;
  CXMutex mutex_;
  SnqCoreTable* core_ = nullptr;
  SnqRecordTable* records_ = nullptr;
  SnqDataTable* data_ = nullptr;
  LorvexHolder* runAsUser_ = nullptr;
  std::string host_;
  int port_ = 80;
};

// The process-wide binding, built on first use; null only if building it failed outright. While
// StartLoggerServer's thread is still building it, waits for that.
ILoggerServer* GetLoggerServer();

// Builds the process-wide binding on a thread of its own, so that unpacking and loading the
// libraries does not hold up the window; `first` runs on that thread as soon as the binding exists
// (or failed: then with null) and before any report posted in the meantime.
void StartLoggerServer(void (*first)(ILoggerServer* logger));
// Runs `report` with the binding: now, or, while StartLoggerServer's thread is still building it,
// on that thread afterwards, in the order posted.
void PostToLoggerServer(std::function<void(ILoggerServer* logger)> report);
// Waits at most `timeoutMs` for StartLoggerServer's thread to have built the binding and run what
// was posted; true when it has (or was never started).
bool WaitForLoggerServer(DWORD timeoutMs);
