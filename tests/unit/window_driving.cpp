/*
 * Implements the test helpers declared in window_driving.h. PumpUntil and DrainQueue run this
 * thread's message queue until a condition holds. DialogAnswerer answers dialogs of one window
 * class from its own thread. EventRecorder installs log and action reporters that append to a
 * global list guarded by a lock, and InOrder and Contains then check that list.
 */
#include "window_driving.h"

#include <sstream>

#include "app/event_ports.h"
#include "ui/messages.h"

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, int* quits) {
  // Unsigned DWORD subtraction keeps the elapsed time right even when GetTickCount wraps around.
  const DWORD start = ::GetTickCount();
  for (;;) {
    const int seen = DrainQueue();
    if (quits) *quits += seen;
    // The condition is checked after each drain, so a state set by a dispatched message is seen
    // before the next wait.
    if (done()) return true;
    if (::GetTickCount() - start >= timeoutMs) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

int DrainQueue() {
  int quits = 0;
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // WM_QUIT is counted and skipped instead of ending the loop, so a quit posted by the code
    // under test does not end the test's own pumping.
    if (message.message == WM_QUIT) {
      ++quits;
      continue;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return quits;
}

namespace {

struct Search {
  const std::wstring* className;
  HWND found;
};

// Skips windows of other processes and hidden ones, then compares the class name exactly. It
// returns FALSE to stop EnumWindows at the first match.
BOOL CALLBACK FindVisibleOfClass(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  if (process != ::GetCurrentProcessId() || !::IsWindowVisible(window)) return TRUE;
  wchar_t name[256] = {};
  ::GetClassNameW(window, name, 255);
  // The buffer holds at most 255 characters plus its zeroed terminator.
  if (*search->className != name) return TRUE;
  search->found = window;
  return FALSE;
}

// Texts longer than 511 characters are cut.
std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 511);
  return text;
}

BOOL CALLBACK CollectText(HWND child, LPARAM param) {
  reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(TextOf(child));
  return TRUE;
}

}  // namespace

// thread_ is the last member, so every other field is set before Run starts on the new thread.
DialogAnswerer::DialogAnswerer(std::wstring className, std::vector<int> answers, DWORD timeoutMs,
                               std::function<void(HWND)> inspect)
    : className_(std::move(className)), answers_(std::move(answers)), timeoutMs_(timeoutMs),
      inspect_(std::move(inspect)), thread_([this] { Run(); }) {}

DialogAnswerer::~DialogAnswerer() { Finish(); }

// Setting stop_ ends Run's waits at their next check, about 10 ms later. seen_ is returned only
// after the join, so the answering thread no longer writes it.
std::vector<DialogSeen> DialogAnswerer::Finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return seen_;
}

void DialogAnswerer::Run() {
  const DWORD start = ::GetTickCount();
  // Both loops share one deadline counted from the start of Run, so timeoutMs_ limits all answers
  // together, not each one.
  auto waiting = [&] { return !stop_ && ::GetTickCount() - start < timeoutMs_; };
  for (int answer : answers_) {
    Search search{&className_, nullptr};
    while (waiting()) {
      ::EnumWindows(&FindVisibleOfClass, reinterpret_cast<LPARAM>(&search));
      if (search.found) break;
      ::Sleep(10);
    }
    // If no window appears in time, the remaining answers are dropped, and Finish returns only
    // what was seen.
    if (!search.found) return;
    const HWND window = search.found;
    DialogSeen seen;
    seen.window = window;
    seen.owner = ::GetWindow(window, GW_OWNER);
    ::GetWindowRect(window, &seen.rect);
    seen.title = TextOf(window);
    ::EnumChildWindows(window, &CollectText, reinterpret_cast<LPARAM>(&seen.texts));
    if (inspect_) inspect_(window);
    seen_.push_back(seen);
    // Posting rather than sending keeps this thread from blocking on the thread that owns the
    // dialog.
    if (answer == kPressOk) {
      ::PostMessageW(window, WM_COMMAND, IDOK, 0);
    } else {
      ::PostMessageW(window, UM_ELEMENT_CLICK, static_cast<WPARAM>(answer), 0);
    }
    ++answered_;
    // The next appearance is another window: wait until this one is gone or hidden.
    while (waiting() && ::IsWindow(window) && ::IsWindowVisible(window)) ::Sleep(10);
  }
}

namespace {

SrwMutex g_eventsLock;
std::vector<std::string> g_events;

// The last parameter is ignored, and a step is added only when it is non-empty.
void RecordLog(int level, const std::string& area, const std::string& event, const std::string& step,
               const std::string&) {
  std::string line = "log " + std::to_string(level) + " " + area + " " + event;
  if (!step.empty()) line += " " + step;
  std::lock_guard<SrwMutex> guard(g_eventsLock);
  g_events.push_back(line);
}

void RecordAction(const std::string& page, const std::string& action) {
  std::lock_guard<SrwMutex> guard(g_eventsLock);
  g_events.push_back("action " + page + " " + action);
}

}  // namespace

// Clearing first means Lines shows only events from this recorder's lifetime. The list is global,
// so two recorders alive at once share it.
EventRecorder::EventRecorder() {
  {
    std::lock_guard<SrwMutex> guard(g_eventsLock);
    g_events.clear();
  }
  SetLogReporter(&RecordLog);
  SetActionReporter(&RecordAction);
}

EventRecorder::~EventRecorder() {
  SetLogReporter(nullptr);
  SetActionReporter(nullptr);
}

std::vector<std::string> EventRecorder::Lines() const {
  std::lock_guard<SrwMutex> guard(g_eventsLock);
  return g_events;
}

::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Matches greedily: each expected line is taken at its first occurrence after the previous
  // match, so ["a","b"] passes for "a x b" but not for "b a".
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < expected.size() && line == expected[next]) ++next;
  }
  if (next == expected.size()) return ::testing::AssertionSuccess();
  std::ostringstream out;
  // next indexes the first expected line that was not found in order.
  out << "missing \"" << expected[next] << "\" (in order) among:";
  for (const std::string& line : lines) out << "\n  " << line;
  return ::testing::AssertionFailure() << out.str();
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}
