// Worker-thread base, hidden child process and owned mutex handle.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/handles.h"

// Base of every worker thread. Subclasses create the thread suspended in their constructor and
// release it with Start(); a thread that is never released ends with -1 without running its body.
class CVelmorBasedThread {
 public:
  CVelmorBasedThread();
  virtual ~CVelmorBasedThread();
  CVelmorBasedThread(const CVelmorBasedThread&) = delete;
  CVelmorBasedThread& operator=(const CVelmorBasedThread&) = delete;

  virtual uint32_t Run() = 0;

  bool IsRunning() const { return running_.load(); }
  HANDLE ThreadHandle() const { return thread_.get(); }

 protected:
  // Creates the suspended thread; called by the subclass once its own fields are ready.
  void CreateSuspended();
  // Clears the not-started flag and resumes the thread; no effect when creation failed.
  void Start();
  // Waits for the body to end and closes the handle; subclasses call it first in their destructor
  // so that Run() never outlives the subclass part of the object.
  void Join();

 private:
  static unsigned __stdcall Entry(void* self);

  // Written by the owner's thread, read by the worker (and the other way round).
  std::atomic<bool> notStarted_{true};
  std::atomic<bool> running_{true};
  UniqueHandle thread_;
};

// Runs a complete command line as a hidden child process.
class CVelmorBasedProcess {
 public:
  explicit CVelmorBasedProcess(const std::wstring& commandLine);
  virtual ~CVelmorBasedProcess();
  CVelmorBasedProcess(const CVelmorBasedProcess&) = delete;
  CVelmorBasedProcess& operator=(const CVelmorBasedProcess&) = delete;

  // Starts the child once; later calls report success without starting another.
  bool Run();

  HANDLE ProcessHandle() const { return process_.get(); }
  void SetWaitOnDestroy(bool wait) { waitOnDestroy_ = wait ? 1 : 0; }

 private:
  uint8_t waitOnDestroy_ = 1;
  UniqueHandle process_;
  UniqueHandle mainThread_;
  std::wstring commandLine_;
};

// Owns an unnamed mutex handle used as a lock; the owner waits and releases.
class CXMutex {
 public:
  CXMutex() = default;
  explicit CXMutex(HANDLE handle) : handle_(handle) {}
  virtual ~CXMutex() = default;
  CXMutex(const CXMutex&) = delete;
  CXMutex& operator=(const CXMutex&) = delete;

  // Creates an unnamed, not initially owned mutex (closing any earlier one).
  bool Create();
  void Close() { handle_.reset(); }
  HANDLE Handle() const { return handle_.get(); }

 private:
  UniqueHandle handle_;
};

// Holds a CXMutex for one scope: waits without time-out, releases on every path.
class CXMutexLock {
 public:
  explicit CXMutexLock(const CXMutex& mutex) : handle_(mutex.Handle()) {
    if (handle_) ::WaitForSingleObject(handle_, INFINITE);
  }
  ~CXMutexLock() {
    if (handle_) ::ReleaseMutex(handle_);
  }
  CXMutexLock(const CXMutexLock&) = delete;
  CXMutexLock& operator=(const CXMutexLock&) = delete;

 private:
  HANDLE handle_;
};
