// The stand-in setup program against the exact command line the installer builds.
#include <gtest/gtest.h>
#include <windows.h>

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "test_support.h"

namespace {

const wchar_t kProductExe[] = L"TalvoPDF\u8f6c\u6362\u5668.exe";

std::wstring PayloadExe(const wchar_t* name) { return FixtureExe(L"") + L"..\\..\\payload\\" + name; }

DWORD RunSetup(const std::wstring& commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring buffer = commandLine;
  if (!::CreateProcessW(nullptr, &buffer[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return 0xFFFFFFFF;
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  return code;
}

DWORD ExperienceValue() {
  DWORD value = 99, size = sizeof value;
  ::RegGetValueW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey, L"Experience", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return value;
}

std::wstring SetupLine(const std::wstring& setup, const std::wstring& folder, bool experience) {
  return L"\"" + setup + L"\" /SILENT /VERYSILENT /SP- /noicons " + (experience ? L"" : L"-noexperience ") +
         L"/DIR=\"" + folder + L"\"";
}

}  // namespace

TEST(Payload, InstallsRegistersAndUninstalls) {
  ScratchFolder dir;
  const std::wstring folder = dir / L"Velmor\\TalvoPDF\u8f6c\u6362\u5668";
  const std::wstring setup = PayloadExe(L"TalvoSetup.exe");
  ASSERT_EQ(RunSetup(SetupLine(setup, folder, false)), 0u);
  CAppInfo info;
  EXPECT_EQ(info.InstalledPath(), folder + L"\\" + kProductExe);
  EXPECT_EQ(info.ProductVersion(), Utf8ToWide(TALVO_PAYLOAD_VERSION));
  EXPECT_EQ(info.GetProductVersion(setup), Utf8ToWide(TALVO_PAYLOAD_VERSION));  // the package carries it too
  EXPECT_EQ(ExperienceValue(), 0u);

  ASSERT_EQ(RunSetup(SetupLine(setup, folder, true)), 0u);
  EXPECT_EQ(ExperienceValue(), 1u);

  ASSERT_EQ(RunSetup(L"\"" + folder + L"\\unins000.exe\" /uninstall"), 0u);
  EXPECT_FALSE(IsFileExist(folder + L"\\" + kProductExe));
  EXPECT_TRUE(CAppInfo().InstalledPath().empty());
}

TEST(Payload, RefusesAnyOtherCommandLine) {
  ScratchFolder dir;
  const std::wstring setup = L"\"" + PayloadExe(L"TalvoSetup.exe") + L"\"";
  const std::wstring folder = dir / L"x";
  const std::wstring lines[] = {
      setup,
      setup + L" /SILENT /VERYSILENT /noicons /DIR=\"" + folder + L"\"",
      setup + L" /SILENT /VERYSILENT /SP- /noicons  /DIR=\"" + folder + L"\"",
      setup + L" /SILENT /VERYSILENT /SP- /noicons /DIR=\"" + folder + L"\" ",
      setup + L" /SILENT /VERYSILENT /SP- /noicons /DIR=" + folder,
      setup + L" /SILENT /VERYSILENT /SP- /noicons -noexperience/DIR=\"" + folder + L"\"",
  };
  for (const std::wstring& line : lines) EXPECT_EQ(RunSetup(line), 2u) << WideToUtf8(line);
  EXPECT_FALSE(IsFolderExist(folder));
}

TEST(Payload, FailingVariantInstallsNothing) {
  ScratchFolder dir;
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey);
  EXPECT_EQ(RunSetup(SetupLine(PayloadExe(L"TalvoSetupFail.exe"), dir / L"y", true)), 3u);
  EXPECT_FALSE(IsFolderExist(dir / L"y"));
  EXPECT_TRUE(CAppInfo().InstalledPath().empty());
}
