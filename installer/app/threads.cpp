/*
 * Thread base, child process and mutex on raw system handles. A worker thread is created
 * suspended, released by Start and ended by Join; Entry runs the subclass's Run only when Start
 * came first. The process class starts one hidden child, keeps its handles, and waits for it on
 * destruction unless told not to.
 */
#include "threads.h"

#include <process.h>

#include <vector>

CVelmorBasedThread::CVelmorBasedThread() = default;

CVelmorBasedThread::~CVelmorBasedThread() { Join(); }

void CVelmorBasedThread::CreateSuspended() {
  // Both flags are set before the thread exists; if creation fails the handle stays invalid, and
  // Start and Join do nothing.
  notStarted_ = true;
  running_ = true;
  thread_.reset(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &CVelmorBasedThread::Entry, this, CREATE_SUSPENDED, nullptr)));
}

void CVelmorBasedThread::Start() {
  if (!thread_) return;
  // Cleared before the resume, so Entry, which reads it only once running, takes the body.
  notStarted_ = false;
  ::ResumeThread(thread_.get());
}

void CVelmorBasedThread::Join() {
  if (!thread_) return;
  // A thread never released is woken only to end at once with -1.
  if (notStarted_) ::ResumeThread(thread_.get());
  ::WaitForSingleObject(thread_.get(), INFINITE);
  // Resetting the handle makes a second Join return at once.
  thread_.reset();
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
  // Cleared before the thread ends, so IsRunning reads false by the time the handle is signalled.
  self->running_ = false;
  _endthreadex(code);
  return code;
}

CVelmorBasedProcess::CVelmorBasedProcess(const std::wstring& commandLine) : commandLine_(commandLine) {}

CVelmorBasedProcess::~CVelmorBasedProcess() {
  if (process_ && waitOnDestroy_) ::WaitForSingleObject(process_.get(), INFINITE);
}

bool CVelmorBasedProcess::Run() {
  if (process_) return true;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoW(&startup);
  // This replaces every flag copied from this process's startup info with STARTF_USESHOWWINDOW
  // alone.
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
  process_.reset(info.hProcess);
  mainThread_.reset(info.hThread);
  return true;
}

bool CXMutex::Create() {
  handle_.reset(::CreateMutexW(nullptr, FALSE, nullptr));
  return handle_.valid();
}
