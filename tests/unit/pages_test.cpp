// The pages' own rules, on real windows, with the stand-in service library this exe carries as
// its resource 105 (so the process-wide binding is the stand-in and its calls.log shows every
// usage event).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "pages/page_logic.h"
#include "pages/pages.h"
#include "service/logger_server.h"
#include "service/service_ports.h"
#include "test_support.h"
#include "ui/base_window.h"
#include "window_driving.h"

namespace {

// A hidden window of our own that hands its messages to the page under test.
class PageHost : public IBaseWindow {
 public:
  PageHost() : IBaseWindow(L"TalvoPageTestHost", nullptr) {}
  ~PageHost() override { RetireWindow(); }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (view) return view->HandleMessage(message, wParam, lParam);
    return ::DefWindowProcW(Handle(), message, wParam, lParam);
  }
  IBaseView* view = nullptr;
};

// Usage events the stand-in library saw, as "record N" / "data K V" lines, since the last look.
class EventLog {
 public:
  EventLog() { Take(); }
  std::vector<std::string> Take() {
    std::istringstream in(ReadFileBytes(GetCacheFolder() + L"Snq\\calls.log"));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::vector<std::string> fresh;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i].rfind("data 1", 0) == 0 || all[i].rfind("data 5", 0) == 0) fresh.push_back(all[i]);
    }
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

// Runs the messages already queued for the host (posted clicks, page requests).
std::vector<MSG> Pump(HWND window) {
  std::vector<MSG> seen;
  MSG message;
  while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
    seen.push_back(message);
    ::DispatchMessageW(&message);
  }
  return seen;
}

bool Posted(const std::vector<MSG>& messages, UINT id, WPARAM wParam) {
  for (const MSG& m : messages) {
    if (m.message == id && m.wParam == wParam) return true;
  }
  return false;
}

// calls.log's lines of one kind ("openurl", "exec") since a position.
std::vector<std::string> CallsSince(size_t& seen, const std::string& kind) {
  std::istringstream in(ReadFileBytes(GetCacheFolder() + L"Snq\\calls.log"));
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::vector<std::string> fresh;
  for (size_t i = seen; i < all.size(); ++i) {
    if (all[i].rfind(kind + " ", 0) == 0) fresh.push_back(all[i]);
  }
  seen = all.size();
  return fresh;
}

size_t CallCount() {
  size_t seen = 0;
  CallsSince(seen, "");
  return seen;
}

// The test is the composition root here: clicks go to the process-wide binding (the stand-in),
// sizes come from a fixed provider, so no page test ever starts a package request.
int64_t g_originSize = 0;
int64_t FixedOriginSize() { return g_originSize; }

class Pages : public ::testing::Test {
 protected:
  void SetUp() override { ConnectEventReportsToBinding(); }
  void TearDown() override {
    SetLogReporter(nullptr);
    SetActionReporter(nullptr);
    SetOriginSizeProvider(nullptr);
  }
};

}  // namespace

TEST_F(Pages, UntickedLicenceDisablesInstallAndItsClicks) {
  ASSERT_NE(GetLoggerServer(), nullptr);
  PageHost host;
  CBeginView page(host.Handle(), nullptr);  // no skin: the elements are still built
  host.view = &page;
  EventLog events;

  // The stand-in skin has no images, so elements have empty rectangles; drive clicks directly.
  ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, 4, 0);
  Pump(host.Handle());
  EXPECT_FALSE(page.LicenceAccepted());
  EXPECT_TRUE(page.ButtonAt(2)->IsDisabled() || page.ButtonAt(2)->StateImage(kButtonDisabled) == nullptr);
  EXPECT_TRUE(page.Element(7)->IsVisible());
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"data 10 0001", "data 11 0003"}));

  ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, 4, 0);
  Pump(host.Handle());
  EXPECT_TRUE(page.LicenceAccepted());
  EXPECT_FALSE(page.Element(7)->IsVisible());
  EXPECT_EQ(page.ButtonAt(2)->State(), kButtonNormal);

  ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, 2, 0);
  const std::vector<MSG> after = Pump(host.Handle());
  EXPECT_TRUE(Posted(after, UM_SWITCH_PAGE, kPageProgress));
}

TEST_F(Pages, CustomPathAppendsTheProductFolderAndResetsTheFlagEveryTime) {
  g_originSize = 3 * 1024 * 1024;
  SetOriginSizeProvider(&FixedOriginSize);
  PageHost host;
  CCustomeView page(host.Handle(), nullptr);
  host.view = &page;
  page.ClearAppendFlag();
  page.SetInstallPath(L"C:\\Tools");
  EXPECT_EQ(page.InstallPath(), L"C:\\Tools");  // taken unchanged once, from an existing install
  // The main window clears the flag on every trip from the begin page; a trip that changes nothing
  // must not leave it cleared for the folder the user picks next.
  page.ClearAppendFlag();
  page.SetInstallPath(L"C:\\Tools");
  EXPECT_EQ(page.InstallPath(), L"C:\\Tools");
  page.SetInstallPath(L"D:\\");
  EXPECT_EQ(page.InstallPath(), L"D:\\Velmor\\TalvoPDF\u8f6c\u6362\u5668");
  page.SetInstallPath(L"C:\\Tools");
  EXPECT_EQ(page.InstallPath(), L"C:\\Tools\\Velmor\\TalvoPDF\u8f6c\u6362\u5668");
  EXPECT_EQ(page.TextAt(7)->Text(), page.InstallPath());
  EXPECT_EQ(page.TextAt(11)->Text(), L"3.0 MB");
  EXPECT_EQ(page.TextAt(12)->Text(), FormatSizeText(GetFreeSpace(L"C:\\Tools")));
  EXPECT_TRUE(page.EnoughSpace());
  page.SetInstallPath(L"Q:\\not-a-fixed-drive");
  EXPECT_FALSE(page.EnoughSpace());
  ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, 0, 0);  // any button update catches up
  Pump(host.Handle());
  EXPECT_TRUE(page.ButtonAt(4)->IsDisabled() || page.ButtonAt(4)->StateImage(kButtonDisabled) == nullptr);
  EXPECT_TRUE(page.Element(13)->IsVisible());
}

TEST_F(Pages, ExperienceOptionStopsAndRestartsTheServiceLibrary) {
  PageHost host;
  CCustomeView page(host.Handle(), nullptr);
  host.view = &page;
  EventLog events;
  auto* binding = static_cast<CLoggerServer*>(GetLoggerServer());
  for (int i = 0; i < 4; ++i) {
    ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, 15, 0);
    Pump(host.Handle());
    EXPECT_EQ(page.Experience(), i % 2 == 1);
    EXPECT_EQ(binding->ServiceHandle() != 0, i % 2 == 1);
  }
  // "0006" is sent before the library stops; "0007" after it has started again.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"data 10 0002", "data 11 0006", "data 10 0002", "data 11 0007",
                                                     "data 10 0002", "data 11 0006", "data 10 0002",
                                                     "data 11 0007"}));
  EXPECT_TRUE(page.CheckboxAt(15)->IsSelected());
}

TEST_F(Pages, FinishedPageEndsTheRunEvenWithoutAProgram) {
  PageHost host;
  CFinishedView page(host.Handle(), nullptr);
  host.view = &page;
  EventLog events;
  size_t calls = CallCount();
  ::ShowWindow(host.Handle(), SW_SHOW);
  ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, 2, 0);
  const std::vector<MSG> seen = Pump(host.Handle());
  EXPECT_FALSE(::IsWindowVisible(host.Handle()));
  MSG quit;
  EXPECT_TRUE(Posted(seen, WM_QUIT, 0) || ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // The start event is sent; the binding refuses the empty program, so nothing is started.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"data 10 0004", "data 11 0002"}));
  EXPECT_TRUE(CallsSince(calls, "exec").empty());
}

TEST_F(Pages, CloseConfirmationFromTheCustomPageReportsItsOwnCode) {
  struct Case {
    int button;
    const char* action;
    bool ends;
  } cases[] = {{WarnView::kRightButton, "0002", false}, {WarnView::kLeftButton, "0001", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    PageHost host;
    CCustomeView page(host.Handle(), nullptr);
    host.view = &page;
    ::ShowWindow(host.Handle(), SW_SHOW);
    EventLog events;
    DialogAnswerer answer(L"CustomeChildCloseWnd", {c.button});
    ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, CCustomeView::kCloseButton, 0);
    int quits = 0;
    PumpUntil([&] { return answer.Answered() == 1; }, 30000, &quits);
    quits += DrainQueue();
    EXPECT_EQ(answer.Finish().size(), 1u);
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"data 10 0002", "data 11 0001", "data 10 0006",
                                                       std::string("data 11 ") + c.action}));
    EXPECT_EQ(quits > 0, c.ends);
    EXPECT_EQ(::IsWindowVisible(host.Handle()) != FALSE, !c.ends);
  }
}

TEST_F(Pages, DownloadReminderYesOpensTheAddressInTheBrowserAndEnds) {
  PageHost host;
  DownloadReminderWindow dialog(host.Handle(), nullptr);
  dialog.GetView()->downloadAddress = "http://dl.test/pkg/TalvoSetup.exe";
  EventLog events;
  size_t seen = CallCount();
  DialogAnswerer answer(L"ProgressDReminderWnd", {DownloadReminderView::kLeftButton});
  RunModal(dialog, host.Handle(), nullptr);  // returns once the dialog ended its loop
  EXPECT_EQ(answer.Finish().size(), 1u);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"data 10 0010", "data 11 0001"}));
  EXPECT_EQ(CallsSince(seen, "openurl"), std::vector<std::string>{"openurl http://dl.test/pkg/TalvoSetup.exe"});
}

TEST_F(Pages, AlreadyInstalledPageOpenStartsTheProductAsTheUserAndCloseJustEnds) {
  struct Case {
    int button;
    const char* action;
    bool starts;
  } cases[] = {{CReminderView::kOpenButton, "0002", true}, {CReminderView::kCloseButton, "0001", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    PageHost host;
    CReminderView page(host.Handle(), nullptr);
    host.view = &page;
    page.SetInstalledPath(L"C:\\Apps\\Talvo\\Talvo.exe");
    ::ShowWindow(host.Handle(), SW_SHOW);
    EventLog events;
    size_t seen = CallCount();
    ::PostMessageW(host.Handle(), UM_ELEMENT_CLICK, static_cast<WPARAM>(c.button), 0);
    int quits = 0;
    EXPECT_TRUE(PumpUntil([&] { return quits > 0; }, 5000, &quits));
    EXPECT_FALSE(::IsWindowVisible(host.Handle()));
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"data 10 0009", std::string("data 11 ") + c.action}));
    const std::vector<std::string> started = CallsSince(seen, "exec");
    if (c.starts) {
      EXPECT_EQ(started, std::vector<std::string>{"exec open C:\\Apps\\Talvo\\Talvo.exe 0 0 0"});
    } else {
      EXPECT_TRUE(started.empty());
    }
  }
}
