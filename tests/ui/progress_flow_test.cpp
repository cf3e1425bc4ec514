// The progress page as a state machine, on the real main window with a scripted downloader and a
// real stand-in setup program whose exit codes the test chooses: failures and their dialogs,
// retries from the kept download, the reminder after the third failure, and the notification area.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "flow_fixtures.h"
#include "pages/dialogs.h"
#include "pages/pages.h"
#include "program/main_window.h"
#include "test_support.h"
#include "ui/messages.h"
#include "window_driving.h"

namespace {

// Installed by SetUp through SetOriginSizeProvider, so every test sees a size of 0; TearDown puts
// the provider back to null.
int64_t NoSpaceNeeded() { return 0; }

std::wstring ScriptedSetupExe() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return GetFolderOfPath(self) + L"scripted_setup.exe";
}

// A NIM_MODIFY that changes nothing succeeds only when an icon for this window with ID 0 is
// registered, so it works as a probe for whether the icon is shown.
bool TrayIconShown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 0;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// The window keeps its object under the WndClassPtr property; dynamic_cast gives null when that
// object is not of the asked type, which the dialog callbacks check before reading the view.
template <typename Window>
Window* WindowObject(HWND window) {
  return dynamic_cast<Window*>(static_cast<IBaseWindow*>(::GetPropW(window, L"WndClassPtr")));
}

// g_download is state shared with the scripted downloader: tests set its state and read back how
// many downloaders were created and started.
class ProgressFlow : public ::testing::Test {
 protected:
  // Order matters: the g_download script and the downloader factory must be in place before the
  // progress page is shown, because showing it creates the downloader, as the last assertion
  // checks. kRunning keeps the download unfinished until a test sets kComplete.
  void SetUp() override {
    g_download.state = IDownloader::kRunning;
    g_download.failEveryStart = false;
    g_download.created = 0;
    g_download.starts = 0;
    setup_ = work_ / L"setup.exe";
    ASSERT_TRUE(::CopyFileW(ScriptedSetupExe().c_str(), setup_.c_str(), FALSE));
    g_download.filePath = setup_;
    CProgressView::SetDownloaderFactory(&MakeScriptedDownloader);
    SetOriginSizeProvider(&NoSpaceNeeded);
    window_.reset(new MainWindow(MainWindowSources{&app_, &pkg_}));
    ::ShowWindow(window_->Handle(), SW_SHOW);
    ASSERT_TRUE(window_->ShowPage(kPageProgress));
    ASSERT_EQ(g_download.created, 1);
  }
  void TearDown() override {
    // The window goes first, while the factory and provider it was built with are still installed;
    // the process-wide hooks are then cleared for the next test.
    window_.reset();
    CProgressView::SetDownloaderFactory(nullptr);
    SetOriginSizeProvider(nullptr);
  }

  HWND Main() const { return window_->Handle(); }
  void SetExitCodes(const std::string& codes) { WriteFileBytes(setup_ + L".codes", codes); }
  // The setup program's command lines, one per run.
  std::vector<std::string> Runs() const {
    std::istringstream in(ReadFileBytes(setup_ + L".runs"));
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  std::vector<std::string> EventsSince(size_t from) const {
    const std::vector<std::string> lines = events_.Lines();
    // from is clamped to the size, so an index past the end gives an empty list: from 7 over 5
    // lines yields nothing.
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  }
  // The hide button's click is posted and the queue drained so it is handled before the checks; a
  // failed ASSERT ends only this helper, not the calling test.
  void HideToTray() {
    ::PostMessageW(Main(), UM_ELEMENT_CLICK, CProgressView::kHideButton, 0);
    DrainQueue();
    ASSERT_FALSE(::IsWindowVisible(Main()));
    ASSERT_TRUE(TrayIconShown(Main()));
  }

  ScratchFolder work_;
  EventRecorder events_;
  ScriptedAppInfo app_{L"", L""};
  ScriptedPkgInfo pkg_{INFINITE, "", /*failed=*/true};
  std::wstring setup_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace

TEST_F(ProgressFlow, ASetupFailureIsRetriedFromTheKeptDownload) {
  // The reminder comes on the third failure, so with two already counted this test's one failure
  // would open it instead of the error dialog.
  ASSERT_LT(CProgressView::SetupFailures(), 2) << "the failure counters are process-wide; run this test alone";
  const int failuresBefore = CProgressView::SetupFailures();
  // The first run fails with 3; the retry reads 0 and succeeds.
  SetExitCodes("3\n0\n");
  FailureKind kind = FailureKind::kDownload;
  // Answers the one error dialog with its left button and records which kind of failure the dialog
  // showed.
  DialogAnswerer retry(L"ProgressChildCloseWnd", {ErrorView::kLeftButton}, 30000, [&kind](HWND dialog) {
    if (ErrorWindow* window = WindowObject<ErrorWindow>(dialog)) kind = window->GetView()->failureKind;
  });
  g_download.state = IDownloader::kComplete;
  ASSERT_TRUE(PumpUntil([&] { return window_->CurrentPage() == kPageFinished; }, 30000));

  const std::vector<DialogSeen> seen = retry.Finish();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(kind, FailureKind::kSetup);
  // The dialog is owned by the main window and placed at its top-left corner.
  EXPECT_EQ(seen[0].owner, Main());
  RECT main{};
  ::GetWindowRect(Main(), &main);
  EXPECT_EQ(seen[0].rect.left, main.left);
  EXPECT_EQ(seen[0].rect.top, main.top);
  EXPECT_EQ(CProgressView::SetupFailures(), failuresBefore + 1);
  // The same downloader was started again; being complete, it gave the same file to launch.
  EXPECT_EQ(g_download.created, 1);
  EXPECT_EQ(g_download.starts, 2);
  const std::vector<std::string> runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0].find(" /SILENT /VERYSILENT /SP- /noicons /DIR=\"" + WideToUtf8(window_->InstallFolder()) + "\""),
            std::string::npos)
      << runs[0];
  EXPECT_TRUE(InOrder(events_.Lines(), {"log 4 0003 0003", "log 2 0004 0001 3", "action 0008 0001",
                                        "log 4 0003 0003", "log 4 0003 0004"}));
}

TEST_F(ProgressFlow, TheThirdSetupFailureOpensTheSetupReminder) {
  // The counter is process-wide: the error dialogs still to come before the reminder.
  const size_t errorDialogs = static_cast<size_t>(std::max(0, 2 - CProgressView::SetupFailures()));
  std::string codes;
  // One failing code per run: the retried failures plus the third. With a fresh counter that is 2
  // dialogs and codes 3, 3, 3; with 1 already counted, 1 dialog and two codes.
  for (size_t i = 0; i <= errorDialogs; ++i) codes += "3\n";
  SetExitCodes(codes);
  DialogAnswerer retries(L"ProgressChildCloseWnd", std::vector<int>(errorDialogs, ErrorView::kLeftButton));
  std::wstring reminderPath = L"(not set)";
  // The path of the setup program the reminder offers is recorded for the comparison with setup_.
  DialogAnswerer reminder(L"ProgressIReminderWnd", {InstallReminderView::kLeftButton}, 60000, [&](HWND dialog) {
    if (InstallReminderWindow* window = WindowObject<InstallReminderWindow>(dialog)) {
      reminderPath = window->GetView()->setupPath;
    }
  });
  g_download.state = IDownloader::kComplete;
  int quits = 0;
  ASSERT_TRUE(PumpUntil([&] { return quits > 0; }, 60000, &quits)) << "the installer did not end";

  EXPECT_EQ(retries.Finish().size(), errorDialogs);
  ASSERT_EQ(reminder.Finish().size(), 1u);
  EXPECT_EQ(reminderPath, setup_);
  EXPECT_GE(CProgressView::SetupFailures(), 3);
  EXPECT_EQ(g_download.created, 1);
  // Its yes starts the downloaded setup program with its own user interface: no silent switches.
  ASSERT_TRUE(PumpUntil([&] { return Runs().size() == errorDialogs + 2; }, 15000));
  const std::vector<std::string> runs = Runs();
  // Every run before the last is a silent retry; with 2 dialogs there are 4 runs, three silent and
  // the reminder's last.
  for (size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_NE(runs[i].find("/VERYSILENT"), std::string::npos) << runs[i];
  EXPECT_EQ(runs.back().find("/VERYSILENT"), std::string::npos) << runs.back();
  EXPECT_NE(runs.back().find("setup.exe"), std::string::npos) << runs.back();
  std::vector<std::string> expected;
  for (size_t i = 0; i < errorDialogs; ++i) {
    expected.push_back("log 2 0004 0001 3");
    expected.push_back("action 0008 0001");
  }
  expected.push_back("log 2 0004 0001 3");
  expected.push_back("action 0011 0001");
  EXPECT_TRUE(InOrder(events_.Lines(), expected));
  EXPECT_EQ(window_->CurrentPage(), kPageProgress);
}

TEST_F(ProgressFlow, FinishingWhileHiddenInTheTrayShowsTheWindowOnTheFinishedPage) {
  SetExitCodes("0\n");
  // Hidden first, so finishing must show the window again and remove the tray icon.
  HideToTray();
  g_download.state = IDownloader::kComplete;
  ASSERT_TRUE(PumpUntil([&] { return window_->CurrentPage() == kPageFinished; }, 30000));
  EXPECT_TRUE(::IsWindowVisible(Main()));
  EXPECT_FALSE(TrayIconShown(Main()));
  EXPECT_EQ(Runs().size(), 1u);
  const std::vector<std::string> lines = events_.Lines();
  EXPECT_TRUE(InOrder(lines, {"action 0003 0001", "log 4 0003 0003", "log 4 0003 0004"}));
  // Being shown again by finishing is not reported as a return from the notification area.
  EXPECT_FALSE(Contains(lines, "action 0003 0002"));
}

TEST_F(ProgressFlow, TheTrayIconAndASecondStartBringTheHiddenWindowBack) {
  struct Case {
    const char* what;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool restores;
    bool reported;  // "0003 0002": brought back from the notification area
  } cases[] = {
      {"left click on the icon", UM_TRAY_CALLBACK, 0, WM_LBUTTONUP, true, true},
      {"right click on the icon", UM_TRAY_CALLBACK, 0, WM_RBUTTONUP, true, true},
      {"pointer over the icon", UM_TRAY_CALLBACK, 0, WM_MOUSEMOVE, false, false},
      {"press on the icon", UM_TRAY_CALLBACK, 0, WM_LBUTTONDOWN, false, false},
      {"another icon", UM_TRAY_CALLBACK, 1, WM_LBUTTONUP, false, false},
      {"a second start", UM_BRING_TO_FRONT, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::SetWindowPos(Main(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Each case starts from a visible, non-topmost window hidden to the tray; the reset makes the
    // WS_EX_TOPMOST check reflect this case's message only.
    HideToTray();
    const size_t before = events_.Lines().size();
    ::PostMessageW(Main(), c.message, c.wParam, c.lParam);
    DrainQueue();
    EXPECT_EQ(::IsWindowVisible(Main()) != FALSE, c.restores);
    EXPECT_EQ(TrayIconShown(Main()), !c.restores);
    const std::vector<std::string> fresh = EventsSince(before);
    EXPECT_EQ(Contains(fresh, "action 0003 0002"), c.reported);
    if (c.message == UM_BRING_TO_FRONT) {
      EXPECT_TRUE(::GetWindowLongW(Main(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    }
    // A case that left the window hidden brings it back, so the next HideToTray starts from a
    // visible window.
    if (!c.restores) {
      ::PostMessageW(Main(), UM_BRING_TO_FRONT, 0, 0);
      DrainQueue();
      ASSERT_TRUE(::IsWindowVisible(Main()));
    }
  }
  // The download went on all the while.
  EXPECT_EQ(g_download.starts, 1);
  EXPECT_EQ(window_->CurrentPage(), kPageProgress);
}
