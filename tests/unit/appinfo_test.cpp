/*
 * Tests that CAppInfo takes the installed program's path from the DisplayIcon value of the
 * uninstall key under HKEY_LOCAL_MACHINE, and that program's product version. UninstallEntry
 * deletes that key when built and when destroyed, so each test starts and ends with no
 * registration. SetDisplayIcon changes the value between reads. A CAppInfo reads the registry when
 * constructed and again on Load.
 */
#include "app/appinfo.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "app/fsutil.h"
#include "test_support.h"

namespace {

// Writes (or, with an empty value, deletes) the product's uninstall entry in this process's view.
class UninstallEntry {
 public:
  UninstallEntry() { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey); }
  ~UninstallEntry() { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey); }
  // The byte count covers the terminating null: a 5-character path is stored as 6 wide characters,
  // 12 bytes.
  void SetDisplayIcon(const std::wstring& value) {
    HKEY key = nullptr;
    // ASSERT_EQ inside a void helper returns only from this method, so a failed create leaves the
    // test running.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, L"DisplayIcon", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
};

}  // namespace

TEST(AppInfo, ReadsTheRegisteredProgramAndItsVersion) {
  UninstallEntry entry;
  // Built while the key is absent, so both getters start empty until Load.
  CAppInfo info;
  EXPECT_EQ(info.InstalledPath(), L"");
  EXPECT_EQ(info.ProductVersion(), L"");

  // Installed later: Load picks the new registration up.
  const std::wstring versioned = FixtureExe(L"versioned_fixture.exe");
  entry.SetDisplayIcon(versioned);
  EXPECT_TRUE(info.Load());
  EXPECT_EQ(info.InstalledPath(), versioned);
  EXPECT_EQ(info.ProductVersion(), L"3.2.1.9");  // found under \StringFileInfo\080404b0\ProductVersion
}

TEST(AppInfo, MissingFilesAndIconIndexesCountAsNotInstalled) {
  UninstallEntry entry;
  const std::wstring versioned = FixtureExe(L"versioned_fixture.exe");
  struct Case {
    std::wstring displayIcon;
    std::wstring path, version;
  } cases[] = {
      {versioned + L",0", L"", L""},
      {L"C:\\Program Files (x86)\\Velmor\\gone.exe", L"", L""},
      {L"", L"", L""},
      // No version resource: the path stays, the version is empty.
      {FixtureExe(L"test_child.exe"), FixtureExe(L"test_child.exe"), L""},
  };
  // A fresh CAppInfo per case, because its constructor reads the value just written.
  for (const Case& c : cases) {
    entry.SetDisplayIcon(c.displayIcon);
    CAppInfo info;
    EXPECT_EQ(info.InstalledPath(), c.path) << WideToUtf8(c.displayIcon);
    EXPECT_EQ(info.ProductVersion(), c.version) << WideToUtf8(c.displayIcon);
  }
}

TEST(AppInfo, GetProductVersionOfFiles) {
  CAppInfo info;
  EXPECT_EQ(info.GetProductVersion(FixtureExe(L"versioned_fixture.exe")), L"3.2.1.9");
  EXPECT_EQ(info.GetProductVersion(FixtureExe(L"test_child.exe")), L"");
  EXPECT_EQ(info.GetProductVersion(L"C:\\missing.exe"), L"");
  EXPECT_EQ(info.GetProductVersion(L""), L"");  // this test program carries no version resource
  EXPECT_NE(AppInfoInstance(), nullptr);
  EXPECT_EQ(AppInfoInstance(), AppInfoInstance());
}
