// The GUI tests, and a mode that only shows the probe view for the runner's screenshots:
//   ui_gui_tests.exe            runs the tests
//   ui_gui_tests.exe --show     shows the view; prints "ready X Y", then "press X Y" and "click N"
//                               as they happen; clicking F closes it
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "gui_views.h"
#include "test_support.h"
#include "ui_test_support.h"

namespace {

class ShowView : public ProbeView {
 public:
  ShowView(HWND window, IResourceMgr* skin) : ProbeView(window, skin) {
    AddText(RECT{110, 140, 490, 170},
            L"TalvoPDF\u8f6c\u6362\u5668 \u2014 a line far too long for its box, so it ends in an ellipsis", 14,
            0xFF000000, L"\u5b8b\u4f53");
  }

  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_LBUTTONDOWN) Say("press %d %d", LOWORD(lParam), HIWORD(lParam));
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return ProbeView::HandleMessage(message, wParam, lParam);
  }

 protected:
  bool OnElementClick(int index, LPARAM lParam) override {
    Say("click %d", index);
    if (index == kF) {
      ::PostMessageW(Window(), WM_CLOSE, 0, 0);
      return false;
    }
    return ProbeView::OnElementClick(index, lParam);
  }

 private:
  static void Say(const char* format, int a, int b = 0) {
    std::printf(format, a, b);
    std::printf("\n");
    std::fflush(stdout);
  }
};

int Show() {
  ScratchFolder work;
  LogCapture log;
  ResourceManagerSetup setup;
  setup.module = ::GetModuleHandleW(nullptr);
  setup.resourceId = kTestSkinResource;
  setup.workFolder = work.Path();
  CResourceManager skin(setup);
  int status = 0;
  {
    ViewWindow<ShowView> window(L"TalvoUiShow", &skin);
    window.View()->ShowOnTop(window.Handle(), false);
    RECT rect{};
    ::GetWindowRect(window.Handle(), &rect);
    std::printf("ready %ld %ld\n", rect.left, rect.top);
    std::fflush(stdout);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    status = static_cast<int>(msg.wParam);
  }
  std::printf("closed\n");
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--show") == 0) return Show();
  // The tests post their own mouse messages; keep the real pointer off their windows.
  ::SetCursorPos(0, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
