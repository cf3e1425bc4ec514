// Real windows under an X server: creation, message routing, retirement, and a view driven by the
// mouse messages a user's pointer would produce.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui_views.h"
#include "test_support.h"
#include "ui/base_window.h"
#include "ui_test_support.h"

namespace {

// A private message the object answers with 42 itself, so a 42 from SendMessageW shows the call
// reached RecordingWindow::WindowProc and not only the default handling.
constexpr UINT kAnswer = WM_USER + 1;
// A private message on which the object throws, to see where the exception stops.
constexpr UINT kThrow = WM_USER + 2;

// What reached a window object; it outlives the object so that retirement can be checked.
struct Trace {
  std::vector<UINT> messages;
  bool Saw(UINT message) const {
    for (UINT m : messages) {
      if (m == message) return true;
    }
    return false;
  }
};

// Records every message that reaches the object, then throws on kThrow, answers 42 on kAnswer and
// passes everything else to DefWindowProcW.
class RecordingWindow : public IBaseWindow {
 public:
  RecordingWindow(const wchar_t* className, HWND owner, std::shared_ptr<Trace> trace)
      : IBaseWindow(className, owner), trace_(std::move(trace)) {}
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    // Recorded before the throw, so a message that threw still shows as received.
    trace_->messages.push_back(message);
    if (message == kThrow) throw std::runtime_error("thrown inside a window procedure");
    if (message == kAnswer) return 42;
    return ::DefWindowProcW(hwnd_, message, wParam, lParam);
  }

 private:
  std::shared_ptr<Trace> trace_;
};

// Dispatches only what is queued at this moment and returns at the first empty peek; messages that
// arrive a little later are left for Settle.
void Pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// Runs the queue until it stays empty for a while: paints and X events arrive a little later.
void Settle() {
  // quiet counts consecutive empty peeks and any message resets it to zero, so the loop ends only
  // after three empty 15 ms waits in a row; a message found on the second peek starts the count
  // again.
  for (int quiet = 0; quiet < 3;) {
    MSG msg;
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      Pump();
      quiet = 0;
    } else {
      ::Sleep(15);
      ++quiet;
    }
  }
}

// Titles longer than the 256-character buffer come back cut short.
std::wstring WindowText(HWND hwnd) {
  wchar_t text[256] = {};
  ::GetWindowTextW(hwnd, text, 256);
  return text;
}

}  // namespace

// Construction alone must give a live, still hidden window at the first position, with the fixed
// class, styles and property checked below.
TEST(BaseWindow, CreatesAHiddenFixedPopupAtItsFirstPosition) {
  auto trace = std::make_shared<Trace>();
  RecordingWindow window(L"TalvoTestWindowA", nullptr, trace);
  HWND hwnd = window.Handle();
  ASSERT_TRUE(::IsWindow(hwnd));
  // Nothing sent during creation reached the object: it was not attached yet.
  EXPECT_TRUE(trace->messages.empty());
  EXPECT_FALSE(::IsWindowVisible(hwnd));

  RECT area{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(window.WorkArea().right, area.right);
  EXPECT_EQ(window.WorkArea().bottom, area.bottom);
  // The expected corner comes from the same work area that was read from the system just above.
  const POINT first = FirstWindowPosition(&area);
  RECT rect{};
  ::GetWindowRect(hwnd, &rect);
  EXPECT_EQ(rect.left, first.x);
  EXPECT_EQ(rect.top, first.y);
  EXPECT_EQ(rect.right - rect.left, 610);
  EXPECT_EQ(rect.bottom - rect.top, 410);

  // WS_CLIPSIBLINGS is masked out, so every other style bit must match a bare WS_POPUP.
  EXPECT_EQ(static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE)) & ~WS_CLIPSIBLINGS, static_cast<DWORD>(WS_POPUP));
  const DWORD exStyle = static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_EXSTYLE));
  // An unowned window is an application window; it is not a tool window, and it is not layered
  // before anything has painted it.
  EXPECT_EQ(exStyle & (WS_EX_APPWINDOW | WS_EX_TOOLWINDOW | WS_EX_LAYERED), static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(WindowText(hwnd), L"TalvoTestWindowA");
  // The property holds the object's address as an IBaseWindow, which is the pointer the shared
  // procedure gets back from the window.
  EXPECT_EQ(::GetPropW(hwnd, L"WndClassPtr"), static_cast<HANDLE>(static_cast<IBaseWindow*>(&window)));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  ASSERT_TRUE(::GetClassInfoExW(::GetModuleHandleW(nullptr), L"TalvoTestWindowA", &wc));
  // Every window of the class enters through the one static procedure, which then hands each
  // message to its object.
  EXPECT_EQ(wc.lpfnWndProc, &IBaseWindow::SharedWindowProc);
  EXPECT_EQ(wc.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
  EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(16));
  EXPECT_EQ(wc.hCursor, ::LoadCursorW(nullptr, IDC_ARROW));
  EXPECT_EQ(wc.cbClsExtra, 0);
  EXPECT_EQ(wc.cbWndExtra, 0);

  // A 42 here proves that messages sent after construction reach the object.
  EXPECT_EQ(::SendMessageW(hwnd, kAnswer, 0, 0), 42);
  EXPECT_TRUE(trace->Saw(kAnswer));
}

// The owned window reuses the class the owner registered, and having an owner turns it into a tool
// window instead of an application window.
TEST(BaseWindow, AnOwnedWindowOfTheSameClassIsAToolWindow) {
  auto trace = std::make_shared<Trace>();
  RecordingWindow owner(L"TalvoTestWindowB", nullptr, trace);
  RecordingWindow owned(L"TalvoTestWindowB", owner.Handle(), trace);
  ASSERT_TRUE(::IsWindow(owned.Handle()));
  EXPECT_NE(owned.Handle(), owner.Handle());
  EXPECT_EQ(::GetWindow(owned.Handle(), GW_OWNER), owner.Handle());
  const DWORD exStyle = static_cast<DWORD>(::GetWindowLongW(owned.Handle(), GWL_EXSTYLE));
  EXPECT_EQ(exStyle & (WS_EX_APPWINDOW | WS_EX_TOOLWINDOW), static_cast<DWORD>(WS_EX_TOOLWINDOW));
  EXPECT_EQ(::SendMessageW(owned.Handle(), kAnswer, 0, 0), 42);
}

TEST(BaseWindow, AWindowThatCannotBeCreatedFailsConstruction) {
  // An owner that is no window makes CreateWindowExW fail. (A class name too long to register
  // would be the other road, but Wine's heap does not survive one.)
  HWND noWindow = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7ff0));
  ASSERT_FALSE(::IsWindow(noWindow));
  // Construction throws a bare C string, not a std::exception; any other type would escape this
  // catch and fail the test.
  const char* thrown = nullptr;
  try {
    RecordingWindow window(L"TalvoTestWindowE", noWindow, std::make_shared<Trace>());
  } catch (const char* text) {
    thrown = text;
  }
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "create window error");
}

// Resetting the object destroys its window, yet neither destroy message is recorded, so the object
// is cut off from its window before the window is destroyed.
TEST(BaseWindow, DestroyingTheObjectRetiresItsWindowWithoutReachingIt) {
  auto trace = std::make_shared<Trace>();
  auto window = std::make_unique<RecordingWindow>(L"TalvoTestWindowC", nullptr, trace);
  HWND hwnd = window->Handle();
  window.reset();
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(trace->Saw(WM_DESTROY));
  EXPECT_FALSE(trace->Saw(WM_NCDESTROY));
}

// Here the window dies first, through DefWindowProcW's WM_CLOSE handling, while the object lives
// on; deleting the object afterwards must add no messages.
TEST(BaseWindow, AWindowClosedByItsDefaultHandlingLeavesAnObjectThatCanGo) {
  auto trace = std::make_shared<Trace>();
  auto window = std::make_unique<RecordingWindow>(L"TalvoTestWindowC", nullptr, trace);
  HWND hwnd = window->Handle();
  ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  Pump();
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_TRUE(trace->Saw(WM_DESTROY));
  EXPECT_TRUE(trace->Saw(WM_NCDESTROY));
  const size_t seen = trace->messages.size();
  window.reset();
  EXPECT_EQ(trace->messages.size(), seen);
}

// A sent message whose handler throws returns 0, the exception does not leave SendMessageW, and
// the window keeps answering; a posted one that throws during Pump also leaves the window alive.
TEST(BaseWindow, AnExceptionStopsAtTheSharedWindowProcedure) {
  auto trace = std::make_shared<Trace>();
  RecordingWindow window(L"TalvoTestWindowD", nullptr, trace);
  EXPECT_EQ(::SendMessageW(window.Handle(), kThrow, 0, 0), 0);  // DefWindowProcW's answer
  EXPECT_TRUE(trace->Saw(kThrow));
  EXPECT_EQ(::SendMessageW(window.Handle(), kAnswer, 0, 0), 42);
  ::PostMessageW(window.Handle(), kThrow, 0, 0);
  Pump();
  EXPECT_TRUE(::IsWindow(window.Handle()));
}

// Each test gets a view on the test skin, shown and settled, so that its start-up paints are
// already counted in paints_ before the test begins.
class ViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResourceManagerSetup setup;
    setup.module = ::GetModuleHandleW(nullptr);
    setup.resourceId = kTestSkinResource;
    setup.workFolder = work_.Path();
    skin_ = std::make_unique<CResourceManager>(setup);
    window_ = std::make_unique<ViewWindow<ProbeView>>(L"TalvoTestViewWindow", skin_.get());
    view_ = window_->View();
    view_->ShowOnTop(window_->Handle(), false);
    Settle();
    paints_ = view_->paints;
  }
  // The window, and with it the view that was given skin_.get(), goes before the skin.
  void TearDown() override {
    window_.reset();
    skin_.reset();
  }

  // Coordinates are client coordinates; only a press carries MK_LBUTTON, and settling after each
  // post lets the paints it causes be counted.
  void Post(UINT message, int x, int y) {
    ::PostMessageW(window_->Handle(), message, message == WM_LBUTTONDOWN ? MK_LBUTTON : 0, MAKELPARAM(x, y));
    Settle();
  }
  // Paints since the last look.
  int NewPaints() {
    // With paints at 3 and a last look at 2 this returns 1 and moves the last look to 3.
    const int fresh = view_->paints - paints_;
    paints_ = view_->paints;
    return fresh;
  }
  // Only elements that are buttons are listed, in index order: A, B, C, E, F and G, leaving out
  // the background and the hidden image.
  std::vector<int> States() {
    std::vector<int> states;
    for (int i = 0; i < view_->ElementCount(); ++i) {
      if (CButtonResource* button = view_->ButtonAt(i)) states.push_back(button->State());
    }
    return states;
  }

  ScratchFolder work_;
  LogCapture log_;
  std::unique_ptr<CResourceManager> skin_;
  std::unique_ptr<ViewWindow<ProbeView>> window_;
  ProbeView* view_ = nullptr;
  int paints_ = 0;
};

// Short names so the expected state lists stay readable.
constexpr int N = kButtonNormal, H = kButtonHover, C = kButtonClick;

// SetUp has already painted at least once; each paint leaves the window layered, and one repaint
// request gives exactly one paint.
TEST_F(ViewWindowTest, EveryPaintMakesTheWindowLayered) {
  EXPECT_GE(paints_, 1);
  EXPECT_TRUE(::GetWindowLongW(window_->Handle(), GWL_EXSTYLE) & WS_EX_LAYERED);
  view_->RequestRepaint();
  Settle();
  EXPECT_EQ(NewPaints(), 1);
}

// A spans 150..230 x 100..130 and B 300..380 x 100..130; a paint happens only when the hovered
// element changes, not on each move.
TEST_F(ViewWindowTest, HoverFollowsTheMouseAndRepaintsOnlyOnTransitions) {
  Post(WM_MOUSEMOVE, 190, 115);  // onto A
  EXPECT_EQ(view_->HoverIndex(), ProbeView::kA);
  EXPECT_EQ(States(), (std::vector<int>{H, N, N, N, N, N}));
  EXPECT_EQ(NewPaints(), 1);
  Post(WM_MOUSEMOVE, 200, 120);  // within A
  EXPECT_EQ(NewPaints(), 0);
  Post(WM_MOUSEMOVE, 320, 110);  // onto B
  EXPECT_EQ(States(), (std::vector<int>{N, H, N, N, N, N}));
  EXPECT_EQ(NewPaints(), 1);
  Post(WM_MOUSEMOVE, 120, 300);  // onto the background
  EXPECT_EQ(States(), (std::vector<int>{N, N, N, N, N, N}));
  EXPECT_EQ(view_->HoverIndex(), 0);
  EXPECT_EQ(NewPaints(), 1);
  Post(WM_MOUSEMOVE, 130, 310);
  Post(WM_MOUSEMOVE, 5, 5);  // uncovered: still the background's index
  EXPECT_EQ(NewPaints(), 0);
  EXPECT_TRUE(view_->clicks.empty());
}

// G, at 420..500 x 300..330, has no hover image: its state stays normal, yet entering it still
// costs one paint, and moves inside it cost none.
TEST_F(ViewWindowTest, AButtonWithoutAHoverImageKeepsItsPictureButCountsAsAChange) {
  Post(WM_MOUSEMOVE, 430, 310);
  EXPECT_EQ(view_->HoverIndex(), ProbeView::kG);
  EXPECT_EQ(view_->ButtonAt(ProbeView::kG)->State(), kButtonNormal);
  EXPECT_EQ(NewPaints(), 1);
  // Within the element nothing is updated, so this attempted change is not repeated.
  Post(WM_MOUSEMOVE, 440, 315);
  Post(WM_MOUSEMOVE, 499, 329);
  EXPECT_EQ(NewPaints(), 0);
}

// Two paints: one for the hover onto A and one for the press. The click goes to the button under
// the release and carries the release's lParam.
TEST_F(ViewWindowTest, PressOnOneButtonAndReleaseOverAnotherClicksTheSecond) {
  Post(WM_MOUSEMOVE, 190, 115);
  Post(WM_LBUTTONDOWN, 190, 115);
  EXPECT_EQ(States(), (std::vector<int>{C, N, N, N, N, N}));
  EXPECT_EQ(NewPaints(), 2);
  Post(WM_MOUSEMOVE, 320, 110);
  EXPECT_EQ(States(), (std::vector<int>{N, H, N, N, N, N}));
  Post(WM_LBUTTONUP, 320, 110);
  ASSERT_EQ(view_->clicks, std::vector<int>{ProbeView::kB});
  EXPECT_EQ(view_->clickLParams, std::vector<LPARAM>{MAKELPARAM(320, 110)});
  // The click returned the clicked button to normal.
  EXPECT_EQ(States(), (std::vector<int>{N, N, N, N, N, N}));
}

// The press is not preceded by a move, and a release on the background clicks nothing and leaves
// every button normal.
TEST_F(ViewWindowTest, ReleaseOffEveryButtonClicksNothing) {
  Post(WM_LBUTTONDOWN, 190, 115);
  Post(WM_MOUSEMOVE, 120, 300);
  Post(WM_LBUTTONUP, 120, 300);
  EXPECT_TRUE(view_->clicks.empty());
  EXPECT_EQ(States(), (std::vector<int>{N, N, N, N, N, N}));
}

// 200,220 lies in both the hidden image (150..230 x 200..230) and C (170..250 x 210..240); the
// image's lower index wins, and it is not a button, so nothing is clicked. 240,235 is past the
// image's right edge, so only C is hit.
TEST_F(ViewWindowTest, AHiddenElementIsStillHit) {
  Post(WM_MOUSEMOVE, 200, 220);  // over C and the hidden image below it: the image is found
  EXPECT_EQ(view_->HoverIndex(), ProbeView::kHidden);
  EXPECT_EQ(States(), (std::vector<int>{N, N, N, N, N, N}));
  Post(WM_LBUTTONDOWN, 200, 220);
  Post(WM_LBUTTONUP, 200, 220);
  EXPECT_TRUE(view_->clicks.empty());
  Post(WM_LBUTTONDOWN, 240, 235);  // C alone
  Post(WM_LBUTTONUP, 240, 235);
  EXPECT_EQ(view_->clicks, std::vector<int>{ProbeView::kC});
}

// 360,220 lies in E (300..380 x 200..230) and F (340..420 x 215..245); E's index is lower, so E is
// hovered, pressed and clicked.
TEST_F(ViewWindowTest, OverlappingButtonsTheLowerIndexTakesTheClick) {
  Post(WM_MOUSEMOVE, 360, 220);  // E and F overlap here; F is drawn on top
  EXPECT_EQ(view_->HoverIndex(), ProbeView::kE);
  Post(WM_LBUTTONDOWN, 360, 220);
  EXPECT_EQ(States(), (std::vector<int>{N, N, N, C, N, N}));
  Post(WM_LBUTTONUP, 360, 220);
  EXPECT_EQ(view_->clicks, std::vector<int>{ProbeView::kE});
}

// A press on a disabled button goes to OnPressOutsideButton with the button's index and leaves its
// state disabled.
TEST_F(ViewWindowTest, ADisabledButtonIsNeitherPressedNorClicked) {
  view_->ButtonAt(ProbeView::kB)->SwitchTo(kButtonDisabled);
  Post(WM_LBUTTONDOWN, 320, 110);
  EXPECT_EQ(view_->ButtonAt(ProbeView::kB)->State(), kButtonDisabled);
  EXPECT_EQ(view_->pressesOutside, std::vector<int>{ProbeView::kB});
  Post(WM_LBUTTONUP, 320, 110);
  EXPECT_TRUE(view_->clicks.empty());
}

// For each point the pointer is moved there, since WM_SETCURSOR carries no coordinates, and the
// arrow is set first, so a hand afterwards can only come from the view's handling.
TEST_F(ViewWindowTest, TheHandShowsOverWhatAClickActsOn) {
  view_->ButtonAt(ProbeView::kB)->SwitchTo(kButtonDisabled);
  const HCURSOR hand = ::LoadCursorW(nullptr, IDC_HAND);
  const struct {
    const char* what;
    int x, y;
    bool hand;
  } cases[] = {
      {"button A", 190, 115, true},       {"button E under F", 360, 220, true},
      {"background", 120, 300, false},    {"hidden image", 200, 220, false},
      {"disabled button B", 320, 110, false},
  };
  for (const auto& c : cases) {
    POINT at{c.x, c.y};
    ::ClientToScreen(window_->Handle(), &at);
    ASSERT_TRUE(::SetCursorPos(at.x, at.y));
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    ::SendMessageW(window_->Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(window_->Handle()),
                   MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(::GetCursor() == hand, c.hand) << c.what;
  }
}
