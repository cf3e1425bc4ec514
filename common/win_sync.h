// A lock and a joinable thread on the system's own primitives. The Windows side is built with the
// win32 thread model, whose standard library has no std::mutex or std::thread; these stand in
// where one is needed, and std::lock_guard / std::unique_lock take SrwMutex as they would a mutex.
#pragma once

#include <windows.h>
#include <process.h>

#include <functional>
#include <memory>
#include <utility>

// A slim reader/writer lock used exclusively: no handle, nothing to free, usable from static
// storage before any constructor ran (the initial value is all zero bits).
class SrwMutex {
 public:
  SrwMutex() = default;
  SrwMutex(const SrwMutex&) = delete;
  SrwMutex& operator=(const SrwMutex&) = delete;

  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// A thread that runs one callable and must be joined before it goes, as std::thread.
class WinThread {
 public:
  WinThread() = default;
  template <typename Fn, typename... Args>
  explicit WinThread(Fn&& fn, Args&&... args) {
    auto body = std::make_unique<std::function<void()>>(
        std::bind(std::forward<Fn>(fn), std::forward<Args>(args)...));
    const uintptr_t handle = ::_beginthreadex(nullptr, 0, &WinThread::Entry, body.get(), 0, nullptr);
    if (handle == 0) throw "thread creation failed";
    body.release();
    handle_ = reinterpret_cast<HANDLE>(handle);
  }
  WinThread(WinThread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WinThread& operator=(WinThread&& other) noexcept {
    if (this != &other) {
      Detach();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  WinThread(const WinThread&) = delete;
  WinThread& operator=(const WinThread&) = delete;
  // Unlike std::thread, a thread still joinable here is left to run rather than ending the process.
  ~WinThread() { Detach(); }

  bool joinable() const { return handle_ != nullptr; }
  void join() {
    if (!handle_) return;
    ::WaitForSingleObject(handle_, INFINITE);
    Detach();
  }
  void detach() { Detach(); }

 private:
  static unsigned __stdcall Entry(void* context) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
    (*body)();
    return 0;
  }
  void Detach() {
    if (handle_) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

  HANDLE handle_ = nullptr;
};
