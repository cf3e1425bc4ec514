// The main window's own decisions with the installed product and the package scripted: the first
// page and how long it waits for the package, page requests it refuses or ignores, the disk-space
// check before the download, and the install folder an existing installation gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "flow_fixtures.h"
#include "pages/page_logic.h"
#include "pages/pages.h"
#include "program/main_window.h"
#include "ui/messages.h"
#include "window_driving.h"

namespace {

int64_t g_originSize = 0;
int64_t ScriptedOriginSize() { return g_originSize; }

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_download.state = IDownloader::kRunning;
    g_download.created = 0;
    g_download.starts = 0;
    CProgressView::SetDownloaderFactory(&MakeScriptedDownloader);
    g_originSize = 0;
    SetOriginSizeProvider(&ScriptedOriginSize);
  }
  void TearDown() override {
    CProgressView::SetDownloaderFactory(nullptr);
    SetOriginSizeProvider(nullptr);
  }
  EventRecorder events_;
};

}  // namespace

TEST_F(MainWindowTest, FirstPageWaitsAtMostTwoSecondsForThePackage) {
  struct Case {
    const char* what;
    std::wstring installedPath;
    DWORD readyAfterMs;
    bool failed;
    std::string packageVersion;
    int page;
    DWORD minWaitMs, maxWaitMs;  // from the first question about the package to the last
  } cases[] = {
      // An answer after the bound comes too late: the begin page, at the bound.
      {"late answer", L"C:\\Apps\\Talvo\\Talvo.exe", 3000, false, "1.2.3", kPageBegin, 1900, 2700},
      {"same version in time", L"C:\\Apps\\Talvo\\Talvo.exe", 400, false, "1.2.3", kPageReminder, 350, 1500},
      {"newer version in time", L"C:\\Apps\\Talvo\\Talvo.exe", 400, false, "1.2.4", kPageBegin, 350, 1500},
      {"request failed", L"C:\\Apps\\Talvo\\Talvo.exe", INFINITE, true, "", kPageBegin, 0, 100},
      // Nothing installed: the package is not even asked about.
      {"not installed", L"", INFINITE, false, "", kPageBegin, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAppInfo app(c.installedPath, L"1.2.3");
    ScriptedPkgInfo pkg(c.readyAfterMs, c.packageVersion, c.failed);
    const size_t before = events_.Lines().size();
    MainWindow window(MainWindowSources{&app, &pkg});
    EXPECT_EQ(window.CurrentPage(), c.page);
    if (c.installedPath.empty()) {
      EXPECT_EQ(pkg.polls, 0);
      continue;
    }
    const DWORD waited = pkg.lastPollMs - pkg.firstPollMs;
    EXPECT_GE(waited, c.minWaitMs);
    EXPECT_LE(waited, c.maxWaitMs);
    EXPECT_LE(pkg.polls, 41);  // polled every 50 ms, not spun
    const std::vector<std::string> lines = events_.Lines();
    const std::vector<std::string> fresh(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(Contains(fresh, "log 4 0004 0001"), c.page == kPageReminder);
  }
}

TEST_F(MainWindowTest, UnknownPagesAreRefusedAndTheCurrentPageIsNotShownAgain) {
  ScriptedAppInfo app(L"", L"");
  ScriptedPkgInfo pkg(0, "");
  MainWindow window(MainWindowSources{&app, &pkg});
  ASSERT_EQ(window.CurrentPage(), kPageBegin);

  EXPECT_FALSE(window.ShowPage(5));
  EXPECT_FALSE(window.ShowPage(100));
  ::PostMessageW(window.Handle(), UM_SWITCH_PAGE, 7, 0);
  DrainQueue();
  EXPECT_EQ(window.CurrentPage(), kPageBegin);

  // The finished page reloads the installed product each time it is shown, and the progress page
  // starts the download: asking for either while it is current does neither again.
  EXPECT_TRUE(window.ShowPage(kPageFinished));
  EXPECT_EQ(app.loads, 1);
  EXPECT_TRUE(window.ShowPage(kPageFinished));
  ::PostMessageW(window.Handle(), UM_SWITCH_PAGE, kPageFinished, 0);
  DrainQueue();
  EXPECT_EQ(app.loads, 1);

  EXPECT_TRUE(window.ShowPage(kPageProgress));
  EXPECT_EQ(g_download.starts, 1);
  EXPECT_TRUE(window.ShowPage(kPageProgress));
  ::PostMessageW(window.Handle(), UM_SWITCH_PAGE, kPageProgress, 0);
  DrainQueue();
  EXPECT_EQ(g_download.created, 1);
  EXPECT_EQ(g_download.starts, 1);
  EXPECT_EQ(window.CurrentPage(), kPageProgress);
}

TEST_F(MainWindowTest, OnlyThePageOnScreenHoldsDecodedPictures) {
  ScriptedAppInfo app(L"", L"");
  ScriptedPkgInfo pkg(0, "");
  MainWindow window(MainWindowSources{&app, &pkg});
  struct Step {
    int show;
    std::vector<int> held, released;
  };
  const Step steps[] = {
      {kPageCustom, {kPageCustom}, {kPageBegin}},
      {kPageBegin, {kPageBegin}, {kPageCustom}},
      {kPageProgress, {kPageProgress}, {kPageBegin, kPageCustom}},
      {kPageFinished, {kPageFinished}, {kPageBegin, kPageCustom, kPageProgress}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(window.ShowPage(step.show));
    for (int page : step.held) EXPECT_FALSE(window.Page(page)->PicturesReleased()) << step.show << " " << page;
    for (int page : step.released) EXPECT_TRUE(window.Page(page)->PicturesReleased()) << step.show << " " << page;
  }
}

TEST_F(MainWindowTest, TheInstallDriveMustHaveStrictlyMoreSpaceThanThePackageUnpacks) {
  // A drive that is not a fixed drive counts as having no space at all: the boundary is exact.
  ScriptedAppInfo app(L"Q:\\Velmor\\Talvo.exe", L"1.0");
  ScriptedPkgInfo pkg(INFINITE, "", /*failed=*/true);
  struct Case {
    int64_t originSize;
    bool accepted;
  } cases[] = {{0, false}, {-1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.originSize);
    g_originSize = c.originSize;
    g_download.starts = 0;
    MainWindow window(MainWindowSources{&app, &pkg});
    ASSERT_EQ(window.InstallFolder(), L"Q:\\Velmor");
    ASSERT_EQ(GetFreeSpace(window.InstallFolder()), 0);
    const size_t before = events_.Lines().size();
    DialogAnswerer box(L"#32770", {DialogAnswerer::kPressOk}, c.accepted ? 300 : 30000);
    EXPECT_EQ(window.ShowPage(kPageProgress), c.accepted);
    const std::vector<DialogSeen> seen = box.Finish();
    const std::vector<std::string> lines = events_.Lines();
    const std::vector<std::string> fresh(lines.begin() + static_cast<long>(before), lines.end());
    if (c.accepted) {
      EXPECT_EQ(window.CurrentPage(), kPageProgress);
      EXPECT_EQ(g_download.starts, 1);
      EXPECT_TRUE(seen.empty());
      EXPECT_FALSE(Contains(fresh, "log 2 0002 0002"));
    } else {
      EXPECT_EQ(window.CurrentPage(), kPageBegin);
      EXPECT_EQ(g_download.starts, 0);
      EXPECT_EQ(fresh, std::vector<std::string>{"log 2 0002 0002"});
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].owner, window.Handle());
      EXPECT_EQ(seen[0].title, L"\u8def\u5f84\u9519\u8bef");
      bool saidIt = false;
      for (const std::wstring& text : seen[0].texts) {
        saidIt = saidIt || text == L"\u8f6f\u4ef6\u5b89\u88c5\u8def\u5f84\u7684\u78c1\u76d8\u7a7a\u95f4\u4e0d\u8db3";
      }
      EXPECT_TRUE(saidIt);
    }
  }
}

TEST_F(MainWindowTest, AnExistingInstallationGivesTheFolderAndTheCustomPageKeepsIt) {
  struct Case {
    std::wstring installedPath;
    std::wstring folder;
  } cases[] = {
      {L"C:\\Apps\\Talvo\\Talvo.exe", L"C:\\Apps\\Talvo"},
      {L"C:\\Apps\\old\\..\\Talvo\\.\\Talvo.exe", L"C:\\Apps\\Talvo"},
      {L"D:\\\u5de5\u5177\\Talvo.exe", L"D:\\\u5de5\u5177"},
      // Nothing installed: the product's folder under the default place.
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installedPath.begin(), c.installedPath.end()));
    ScriptedAppInfo app(c.installedPath, L"1.0");
    ScriptedPkgInfo pkg(INFINITE, "", /*failed=*/true);
    MainWindow window(MainWindowSources{&app, &pkg});
    const std::wstring expected =
        c.installedPath.empty() ? ProductFolderUnder(GetDefaultInstallPath()) : c.folder;
    EXPECT_EQ(window.InstallFolder(), expected);
    // Through the custom page and back: an installed product's folder is taken as it is, without
    // the product's sub-folder added.
    ASSERT_TRUE(window.ShowPage(kPageCustom));
    ASSERT_TRUE(window.ShowPage(kPageBegin));
    EXPECT_EQ(window.InstallFolder(), expected);
  }
}
