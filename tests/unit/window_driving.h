// Driving windows from a test: running this thread's queue until something holds, answering the
// modal dialogs and message boxes the code under test opens, and the usage events it reports.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/win_sync.h"

// Dispatches this thread's messages until `done` holds or `timeoutMs` passes; true when it held.
// A WM_QUIT met on the way is counted in `quits` (when given) and the pumping goes on.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, int* quits = nullptr);
// Dispatches what is queued now; returns the WM_QUITs met.
int DrainQueue();

// What an answer saw of the window it answered.
struct DialogSeen {
  HWND window = nullptr;
  HWND owner = nullptr;
  RECT rect{};
  std::wstring title;
  std::vector<std::wstring> texts;  // its child windows' texts (a message box's message)
};

// On a thread of its own, waits for visible windows of one class of this process and answers each
// appearance in turn with the next of `answers`: an element index that is posted as UM_ELEMENT_CLICK
// (what a button-up on that element posts), or, with kPressOk, IDOK as a message box's button.
// `inspect` runs on the answering thread, before the answer, with the window.
class DialogAnswerer {
 public:
  static constexpr int kPressOk = -1;
  DialogAnswerer(std::wstring className, std::vector<int> answers, DWORD timeoutMs = 30000,
                 std::function<void(HWND)> inspect = nullptr);
  ~DialogAnswerer();
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  // How many appearances were answered so far.
  size_t Answered() const { return answered_.load(); }
  // Ends the waiting (at the latest at the time-out) and returns what was answered.
  std::vector<DialogSeen> Finish();

 private:
  void Run();
  std::wstring className_;
  std::vector<int> answers_;
  DWORD timeoutMs_;
  std::function<void(HWND)> inspect_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::vector<DialogSeen> seen_;
  WinThread thread_;
};

// The usage events reported through the ports while it lives, one line each:
//   "log <level> <area> <event>[ <step>]"   and   "action <page> <action>".
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  std::vector<std::string> Lines() const;
};

// `expected` occurs in `lines` in this order, other lines may lie between.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
bool Contains(const std::vector<std::string>& lines, const std::string& line);
