// The built installer carries what it needs to run: the two archives byte for byte, its icon, its
// version and a manifest asking for administrator rights.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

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
}

TEST_F(InstallerExe, IconVersionAndManifest) {
  EXPECT_NE(::FindResourceW(module_, MAKEINTRESOURCEW(102), RT_GROUP_ICON), nullptr);
  EXPECT_EQ(CAppInfo().GetProductVersion(HostPath(TALVO_INSTALLER_EXE)), Utf8ToWide(TALVO_INSTALLER_VERSION));
  const std::string manifest = ResourceBytes(module_, RT_MANIFEST, 1);
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
}
