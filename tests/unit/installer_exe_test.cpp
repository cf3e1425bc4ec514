// The built installer carries what it needs to run: the two archives byte for byte, its icon, its
// version and a manifest asking for administrator rights and the current common controls.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "test_support.h"

namespace {

// A host path as the Windows side sees it.
std::wstring HostPath(const char* path) {
  std::wstring wide = L"Z:" + Utf8ToWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

std::string ResourceBytes(HMODULE module, const wchar_t* type, int id) {
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!resource) return std::string();
  HGLOBAL loaded = ::LoadResource(module, resource);
  const char* bytes = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
  return bytes ? std::string(bytes, ::SizeofResource(module, resource)) : std::string();
}

// Where the comctl32.dll that the active activation context gives lives (lower case); empty if none
// loads. Version 6 is a side-by-side assembly: its file lies in the assembly's own folder.
std::wstring ComctlPath() {
  HMODULE comctl = ::LoadLibraryW(L"comctl32.dll");
  if (!comctl) return std::wstring();
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(comctl, path, MAX_PATH);
  ::FreeLibrary(comctl);
  std::wstring lower = path;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  return lower;
}
const wchar_t kCommonControls6[] = L"\\x86_microsoft.windows.common-controls_6595b64144ccf1df_6.";

class InstallerExe : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(HostPath(TALVO_INSTALLER_EXE).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

}  // namespace

TEST_F(InstallerExe, CarriesBothArchivesByteForByte) {
  const std::string skin = ResourceBytes(module_, L"BinarySystem", 103);
  const std::string snq = ResourceBytes(module_, L"BinarySystem", 105);
  ASSERT_FALSE(skin.empty());
  ASSERT_FALSE(snq.empty());
  EXPECT_EQ(skin, ReadFileBytes(HostPath(TALVO_SKIN_ZIP)));
  EXPECT_EQ(snq, ReadFileBytes(HostPath(TALVO_SNQ_ZIP)));
  // The skin is stored in Chinese (Simplified).
  EXPECT_NE(::FindResourceExW(module_, L"BinarySystem", MAKEINTRESOURCEW(103),
                              MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)),
            nullptr);
}

TEST_F(InstallerExe, IconHasEverySize) {
  // The icon group: a 6-byte header, then 14 bytes per image; a width byte of 0 means 256.
  const std::string group = ResourceBytes(module_, RT_GROUP_ICON, 102);
  ASSERT_GE(group.size(), 6u);
  const unsigned count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
  ASSERT_EQ(group.size(), 6 + 14 * count);
  std::set<unsigned> sizes;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned width = static_cast<unsigned char>(group[6 + 14 * i]);
    const unsigned height = static_cast<unsigned char>(group[6 + 14 * i + 1]);
    EXPECT_EQ(width, height);
    sizes.insert(width == 0 ? 256 : width);
  }
  EXPECT_EQ(sizes, (std::set<unsigned>{16, 24, 32, 48, 256}));
  // Windows picks the image for a size itself; each one must load as an icon of that size.
  for (int size : {16, 24, 32, 48, 256}) {
    HICON icon = static_cast<HICON>(::LoadImageW(module_, MAKEINTRESOURCEW(102), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }
}

TEST(InstallerVersion, ChineseStringsBesideTheVersions) {
  const std::wstring exe = HostPath(TALVO_INSTALLER_EXE);
  EXPECT_EQ(CAppInfo().GetProductVersion(exe), Utf8ToWide(TALVO_INSTALLER_VERSION));
  DWORD ignored = 0;
  std::vector<char> block(::GetFileVersionInfoSizeW(exe.c_str(), &ignored));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
  WORD* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0804);
  EXPECT_EQ(translation[1], 1200);
  const std::wstring version = Utf8ToWide(TALVO_INSTALLER_VERSION);
  const struct {
    const wchar_t* name;
    std::wstring value;
  } expected[] = {
      {L"CompanyName", L"Velmor"},
      {L"FileDescription", L"TalvoPDF\u8f6c\u6362\u5668 \u5728\u7ebf\u5b89\u88c5\u7a0b\u5e8f"},
      {L"LegalCopyright", L"\u00a9 2026 Velmor\u3002\u4fdd\u7559\u6240\u6709\u6743\u5229\u3002"},
      {L"ProductName", L"TalvoPDF\u8f6c\u6362\u5668"},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"OriginalFilename", L"TalvoWebInstaller.exe"},
  };
  for (const auto& value : expected) {
    wchar_t* text = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + value.name;
    ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length))
        << WideToUtf8(value.name);
    EXPECT_EQ(std::wstring(text), value.value) << WideToUtf8(value.name);
  }
}

TEST_F(InstallerExe, ManifestAsksForAdministratorAndCommonControls6) {
  const std::string manifest = ResourceBytes(module_, RT_MANIFEST, 1);
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
  // The assembly's version is the file's.
  EXPECT_NE(manifest.find("name=\"Velmor.TalvoWebInstaller\" version=\"" TALVO_INSTALLER_VERSION "\""), std::string::npos);
  for (const char* os : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                         "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
    EXPECT_NE(manifest.find(os), std::string::npos) << os;
  }

  // What the loader makes of it: an activation context in which comctl32 is version 6, where this
  // test exe (which has no manifest) gets the old one.
  EXPECT_EQ(ComctlPath().find(kCommonControls6), std::wstring::npos) << WideToUtf8(ComctlPath());
  const std::wstring exe = HostPath(TALVO_INSTALLER_EXE);
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = exe.c_str();
  request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
  HANDLE context = ::CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << ::GetLastError();
  ULONG_PTR cookie = 0;
  ASSERT_TRUE(::ActivateActCtx(context, &cookie));
  EXPECT_NE(ComctlPath().find(kCommonControls6), std::wstring::npos) << WideToUtf8(ComctlPath());
  ::DeactivateActCtx(0, cookie);
  ::ReleaseActCtx(context);
}
