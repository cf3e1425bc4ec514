#include "threads.h"

#include <process.h>

#include <vector>

CVelmorBasedThread::CVelmorBasedThread() = default;

CVelmorBasedThread::~CVelmorBasedThread() { Join(); }

void CVelmorBasedThread::CreateSuspended() {
  notStarted_ = 1;
  running_ = 1;
  thread_ = reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &CVelmorBasedThread::Entry, this, CREATE_SUSPENDED, nullptr));
}

void CVelmorBasedThread::Start() {
  if (!thread_) return;
  notStarted_ = 0;
  ::ResumeThread(thread_);
}

void CVelmorBasedThread::Join() {
  if (!thread_) return;
  // A thread never released is woken only to end at once with -1.
  if (notStarted_) ::ResumeThread(thread_);
  ::WaitForSingleObject(thread_, INFINITE);
  ::CloseHandle(thread_);
  thread_ = nullptr;
}

unsigned __stdcall CVelmorBasedThread::Entry(void* arg) {
  auto* self = static_cast<CVelmorBasedThread*>(arg);
  uint32_t code = static_cast<uint32_t>(-1);
  if (!self->notStarted_) {
    try {
      code = self->Run();
    } catch (...) {
      // An exception must never leave a thread; the body reports its own failures.
      code = static_cast<uint32_t>(-1);
    }
  }
  self->running_ = 0;
  _endthreadex(code);
  return code;
}

CVelmorBasedProcess::CVelmorBasedProcess(const std::wstring& commandLine) : commandLine_(commandLine) {}

CVelmorBasedProcess::~CVelmorBasedProcess() {
  if (process_) {
    if (waitOnDestroy_) ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    if (mainThread_) ::CloseHandle(mainThread_);
    process_ = mainThread_ = nullptr;
  }
}

bool CVelmorBasedProcess::Run() {
  if (process_) return true;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoW(&startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  // CreateProcessW may write into the command line, so it gets a private, terminated copy.
  std::vector<wchar_t> buffer(commandLine_.begin(), commandLine_.end());
  buffer.push_back(L'\0');
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return false;
  }
  process_ = info.hProcess;
  mainThread_ = info.hThread;
  return true;
}

CXMutex::~CXMutex() { Close(); }

bool CXMutex::Create() {
  Close();
  handle_ = ::CreateMutexW(nullptr, FALSE, nullptr);
  return handle_ != nullptr;
}

void CXMutex::Close() {
  if (handle_) {
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }
}
