// The installer's one top-level window and the controller of its page flow.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "common/handles.h"
#include "ui/base_view.h"
#include "ui/base_window.h"
#include "ui/resource_mgr.h"

class IAppInfo;
class IPkgInfo;

// Where the window learns about the installed product and the package; null: the process-wide ones.
struct MainWindowSources {
  IAppInfo* appInfo = nullptr;
  IPkgInfo* pkgInfo = nullptr;
};

class MainWindow : public IBaseWindow {
 public:
  static constexpr wchar_t kClassName[] = L"VelmorPkg-F62D2A3E-2535-4736-AAF1-0F2F53F5D20F";

  // Creates the window, the skin and the first page. Throws "Create ResMgr error" or
  // "Get DefaultPath error" after telling the user, or "create window error".
  MainWindow();
  explicit MainWindow(const MainWindowSources& sources);
  ~MainWindow() override;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool ShowPage(int page);

  int CurrentPage() const { return currentPage_; }
  // The page object, or null while it was never shown.
  IBaseView* Page(int page) const {
    return page >= 0 && page < static_cast<int>(pages_.size()) ? pages_[static_cast<size_t>(page)].get() : nullptr;
  }
  const std::wstring& InstallFolder() const { return installFolder_; }

 private:
  void Build();
  void ReleasePages();
  IBaseView* CreatePage(int page);
  int ChooseFirstPage();
  IAppInfo* AppInfo() const;
  IPkgInfo* PkgInfo() const;

  MainWindowSources sources_;

  std::wstring installFolder_;
  int currentPage_ = -1;
  IBaseView* currentView_ = nullptr;
  std::array<std::unique_ptr<IBaseView>, 5> pages_;
  ReleasedPtr<IResourceMgr> resources_;
  std::wstring installedPath_;
};
