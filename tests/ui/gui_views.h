// A window that owns one view, and the views the GUI tests drive.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "ui/base_view.h"
#include "ui/base_window.h"

// Built the way the dialogs are: the window owns its view and hands it every message but the
// background erase.
template <typename V>
class ViewWindow : public IBaseWindow {
 public:
  ViewWindow(const wchar_t* className, IResourceMgr* skin)
      : IBaseWindow(className, nullptr), view_(std::make_unique<V>(hwnd_, skin)) {}
  ~ViewWindow() override { RetireWindow(); }  // before the view goes

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_ERASEBKGND) return 0;
    if (view_) return view_->HandleMessage(message, wParam, lParam);
    return ::DefWindowProcW(hwnd_, message, wParam, lParam);
  }
  V* View() const { return view_.get(); }

 private:
  std::unique_ptr<V> view_;
};

// Buttons side by side, a button over a hidden image, two overlapping buttons and one without a
// hover image, on a background that leaves a transparent margin in the window.
class ProbeView : public IBaseView {
 public:
  enum : int { kBackground, kA, kB, kHidden, kC, kE, kF, kG };

  ProbeView(HWND window, IResourceMgr* skin) : IBaseView(window, skin) {
    AddImage(100, 50, L"bg.png");  // 100..500 x 50..350
    AddFullButton(150, 100);       // A: 150..230 x 100..130
    AddFullButton(300, 100);       // B: 300..380 x 100..130
    AddImage(150, 200, L"btn_normal.png")->SetVisible(false);  // 150..230 x 200..230
    AddFullButton(170, 210);       // C: 170..250 x 210..240, over the hidden image
    AddFullButton(300, 200);       // E: 300..380 x 200..230
    AddFullButton(340, 215);       // F: 340..420 x 215..245, over E
    AddButton(420, 300, L"btn_normal.png", nullptr, L"btn_click.png", nullptr);  // G: 420..500 x 300..330
  }

  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_PAINT) ++paints;
    return HandleCommonMessage(message, wParam, lParam);
  }

  int paints = 0;
  std::vector<int> clicks;
  std::vector<LPARAM> clickLParams;
  std::vector<int> pressesOutside;

 protected:
  bool OnElementClick(int index, LPARAM lParam) override {
    clicks.push_back(index);
    clickLParams.push_back(lParam);
    return true;
  }
  void OnPressOutsideButton(int index) override {
    pressesOutside.push_back(index);
    IBaseView::OnPressOutsideButton(index);
  }

 private:
  void AddFullButton(int left, int top) {
    AddButton(left, top, L"btn_normal.png", L"btn_hover.png", L"btn_click.png", L"btn_disable.png");
  }
};
