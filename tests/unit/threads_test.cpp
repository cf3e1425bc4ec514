/*
 * Tests the thread, process and mutex wrappers. CountingThread starts its thread suspended and
 * keeps a duplicated handle, so a test can read the exit code after the object is gone. The
 * process tests run the test_child fixture and check its side effects. The mutex test has two
 * threads raise a shared counter under the lock.
 */
#include "app/threads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/win_sync.h"
#include "test_support.h"

namespace {

class CountingThread : public CVelmorBasedThread {
 public:
  CountingThread(std::atomic<int>& runs, bool release) : runs_(runs) {
    // Creating the thread suspended lets the release flag decide whether Start is ever called.
    CreateSuspended();
    ::DuplicateHandle(::GetCurrentProcess(), ThreadHandle(), ::GetCurrentProcess(), &observer_, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    if (release) Start();
  }
  ~CountingThread() override { Join(); }
  uint32_t Run() override {
    ++runs_;
    // 7 is the exit code the released-thread test reads back.
    return 7;
  }
  // A second handle on the thread, still valid after the object has closed its own.
  HANDLE Observer() const { return observer_; }

 private:
  std::atomic<int>& runs_;
  HANDLE observer_ = nullptr;
};

DWORD ExitCodeOf(HANDLE thread) {
  DWORD code = 0;
  ::GetExitCodeThread(thread, &code);
  return code;
}

}  // namespace

TEST(Threads, NeverReleasedThreadEndsWithMinusOneWithoutRunning) {
  std::atomic<int> runs{0};
  HANDLE observer;
  {
    CountingThread thread(runs, false);
    observer = thread.Observer();
    ::Sleep(50);
    // A suspended thread still counts as running.
    EXPECT_TRUE(thread.IsRunning());
  }
  EXPECT_EQ(::WaitForSingleObject(observer, 0), WAIT_OBJECT_0);
  // A thread that was never released ends with exit code 0xFFFFFFFF when the object is destroyed,
  // and Run is never called.
  EXPECT_EQ(ExitCodeOf(observer), 0xFFFFFFFFu);
  EXPECT_EQ(runs, 0);
  ::CloseHandle(observer);
}

TEST(Threads, ReleasedThreadRunsItsBodyOnce) {
  std::atomic<int> runs{0};
  HANDLE observer;
  {
    CountingThread thread(runs, true);
    observer = thread.Observer();
    ::WaitForSingleObject(observer, INFINITE);
    // Once the thread has ended, IsRunning is false even though the object still exists.
    EXPECT_FALSE(thread.IsRunning());
  }
  EXPECT_EQ(ExitCodeOf(observer), 7u);
  EXPECT_EQ(runs, 1);
  ::CloseHandle(observer);
}

TEST(Processes, RunTwiceStartsOneChild) {
  ScratchFolder dir;
  const std::wstring marker = dir / L"runs.txt";
  {
    CVelmorBasedProcess process(L"\"" + FixtureExe(L"test_child.exe") + L"\" append \"" + marker + L"\"");
    EXPECT_TRUE(process.Run());
    HANDLE first = process.ProcessHandle();
    // A second Run on the same object reports success and keeps the first handle, and the marker
    // file shows a single append.
    EXPECT_TRUE(process.Run());
    EXPECT_EQ(process.ProcessHandle(), first);
  }
  EXPECT_EQ(ReadFileBytes(marker), "run\n");
}

TEST(Processes, DestroyingARunningProcessObjectWaitsForTheChild) {
  HANDLE observer = nullptr;
  {
    CVelmorBasedProcess process(L"\"" + FixtureExe(L"test_child.exe") + L"\" sleep 800");
    ASSERT_TRUE(process.Run());
    ::DuplicateHandle(::GetCurrentProcess(), process.ProcessHandle(), ::GetCurrentProcess(), &observer, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    // The child sleeps 800 ms, so it is still alive right after Run.
    EXPECT_EQ(::WaitForSingleObject(observer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  // Leaving the scope waited for the child, so the handle is signalled at once.
  EXPECT_EQ(::WaitForSingleObject(observer, 0), WAIT_OBJECT_0);
  ::CloseHandle(observer);
}

TEST(Processes, MissingProgramFailsAndStoresNoHandle) {
  CVelmorBasedProcess process(L"\"C:\\no\\such\\program.exe\" /SILENT");
  EXPECT_FALSE(process.Run());
  // A failed start leaves the handle null.
  EXPECT_EQ(process.ProcessHandle(), nullptr);
}

TEST(Mutex, LockSerialisesTwoThreads) {
  CXMutex mutex;
  ASSERT_TRUE(mutex.Create());
  volatile long counter = 0;
  auto worker = [&] {
    for (int i = 0; i < 20000; ++i) {
      CXMutexLock lock(mutex);
      // The read and the write of counter are split apart, so unlocked switches between them would
      // lose increments and the total would fall short of 40000.
      long v = counter;
      if ((i & 255) == 0) ::Sleep(0);  // invite a switch inside the locked section
      counter = v + 1;
    }
  };
  WinThread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  mutex.Close();
  // Close resets the handle to null.
  EXPECT_EQ(mutex.Handle(), nullptr);
}
