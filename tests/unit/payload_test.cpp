// The stand-in setup program against the exact command line the installer builds, and its
// uninstaller as the list of installed programs starts it.
#include <gtest/gtest.h>
#include <windows.h>

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "test_support.h"

namespace {

const wchar_t kProductExe[] = L"TalvoPDF\u8f6c\u6362\u5668.exe";
const wchar_t kUninstallTitle[] = L"TalvoPDF\u8f6c\u6362\u5668 \u5378\u8f7d";

std::wstring PayloadExe(const wchar_t* name) { return FixtureExe(L"") + L"..\\..\\payload\\" + name; }

HANDLE StartSetup(const std::wstring& commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring buffer = commandLine;
  if (!::CreateProcessW(nullptr, &buffer[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

DWORD WaitExit(HANDLE process) {
  if (!process) return 0xFFFFFFFF;
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return code;
}

DWORD RunSetup(const std::wstring& commandLine) { return WaitExit(StartSetup(commandLine)); }

DWORD EntryNumber(const wchar_t* name) {
  DWORD value = 99, size = sizeof value;
  ::RegGetValueW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return value;
}

std::wstring EntryText(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  return value;
}

bool EntryExists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

std::wstring Date(const SYSTEMTIME& time) {
  wchar_t text[16];
  swprintf(text, 16, L"%04u%02u%02u", time.wYear, time.wMonth, time.wDay);
  return text;
}

std::wstring SetupLine(const std::wstring& setup, const std::wstring& folder, bool experience) {
  return L"\"" + setup + L"\" /SILENT /VERYSILENT /SP- /noicons " + (experience ? L"" : L"-noexperience ") +
         L"/DIR=\"" + folder + L"\"";
}

// The installed uninstaller hands its work to a copy of itself and ends at once: waits up to 30 s
// for the folder and the entry to go.
bool WaitRemoved(const std::wstring& folder) {
  for (int i = 0; i < 300; ++i) {
    if (!IsFolderExist(folder) && !EntryExists()) return true;
    ::Sleep(100);
  }
  return false;
}

// Waits up to 20 s for the uninstaller's question; returns its box.
HWND WaitQuestion() {
  for (int i = 0; i < 200; ++i) {
    if (HWND box = ::FindWindowW(L"#32770", kUninstallTitle)) return box;
    ::Sleep(100);
  }
  return nullptr;
}

std::wstring DialogText(HWND box) {
  wchar_t text[256] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 256);  // the message box's text control
  return text;
}

}  // namespace

TEST(Payload, InstallsRegistersAndUninstallsQuietly) {
  ScratchFolder dir;
  const std::wstring folder = dir / L"Velmor\\TalvoPDF\u8f6c\u6362\u5668";
  const std::wstring setup = PayloadExe(L"TalvoSetup.exe");
  SYSTEMTIME before;
  ::GetLocalTime(&before);
  ASSERT_EQ(RunSetup(SetupLine(setup, folder, false)), 0u);
  SYSTEMTIME after;
  ::GetLocalTime(&after);
  CAppInfo info;
  EXPECT_EQ(info.InstalledPath(), folder + L"\\" + kProductExe);
  EXPECT_EQ(info.ProductVersion(), Utf8ToWide(TALVO_PAYLOAD_VERSION));
  EXPECT_EQ(info.GetProductVersion(setup), Utf8ToWide(TALVO_PAYLOAD_VERSION));  // the package carries it too
  EXPECT_EQ(EntryNumber(L"Experience"), 0u);

  // What the list of installed programs shows.
  const std::wstring uninstaller = folder + L"\\unins000.exe";
  const uint64_t bytes = GetFileSize64(folder + L"\\" + kProductExe) + GetFileSize64(uninstaller);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(EntryNumber(L"EstimatedSize"), (bytes + 1023) / 1024);
  const std::wstring date = EntryText(L"InstallDate");
  EXPECT_TRUE(date == Date(before) || date == Date(after)) << WideToUtf8(date);
  EXPECT_EQ(EntryNumber(L"NoModify"), 1u);
  EXPECT_EQ(EntryNumber(L"NoRepair"), 1u);
  EXPECT_EQ(EntryText(L"URLInfoAbout"), Utf8ToWide(TALVO_SITE_URL));
  EXPECT_EQ(EntryText(L"UninstallString"), L"\"" + uninstaller + L"\" /uninstall");
  const std::wstring quiet = EntryText(L"QuietUninstallString");
  EXPECT_EQ(quiet, L"\"" + uninstaller + L"\" /uninstall /VERYSILENT");

  ASSERT_EQ(RunSetup(SetupLine(setup, folder, true)), 0u);
  EXPECT_EQ(EntryNumber(L"Experience"), 1u);

  // Run as the list would run it: no question, and the whole folder goes.
  ASSERT_EQ(RunSetup(quiet), 0u);
  EXPECT_TRUE(WaitRemoved(folder));
  EXPECT_TRUE(CAppInfo().InstalledPath().empty());
  EXPECT_TRUE(IsFolderExist(dir / L"Velmor"));  // only the install folder itself
}

// Without a silent switch the uninstaller asks first; its box is answered through its buttons.
TEST(Payload, UninstallAsksFirst) {
  ScratchFolder dir;
  const std::wstring folder = dir / L"Talvo";
  ASSERT_EQ(RunSetup(SetupLine(PayloadExe(L"TalvoSetup.exe"), folder, true)), 0u);
  const std::wstring uninstall = EntryText(L"UninstallString");
  for (const int answer : {IDNO, IDYES}) {
    HANDLE process = StartSetup(uninstall);
    ASSERT_NE(process, nullptr);
    HWND box = WaitQuestion();
    if (!box) ::TerminateProcess(process, 99);
    ASSERT_NE(box, nullptr) << "no question";
    EXPECT_NE(DialogText(box).find(L"TalvoPDF\u8f6c\u6362\u5668"), std::wstring::npos);
    ::PostMessageW(::GetDlgItem(box, answer), BM_CLICK, 0, 0);
    if (answer == IDNO) {
      EXPECT_EQ(WaitExit(process), 1u);
      EXPECT_TRUE(IsFileExist(folder + L"\\" + kProductExe));
      EXPECT_TRUE(EntryExists());
    } else {
      EXPECT_EQ(WaitExit(process), 0u);
      EXPECT_TRUE(WaitRemoved(folder));
    }
  }
}

// Laid out by make_links.sh: tree/ holds a host link to precious/, which Wine shows as a folder
// with the reparse-point attribute (and cannot delete). Removing the install folder must leave
// what the link points to alone.
TEST(Payload, UninstallNeverFollowsALink) {
  const std::wstring root = GetFolderOfPath(FixtureExe(L"") + L"..\\unit\\payload-links\\");
  if (!IsFolderExist(root + L"alias")) GTEST_SKIP() << "host links were not laid out";
  ASSERT_EQ(ReadFileBytes(root + L"tree\\link\\keep.txt"), "keep");
  const std::wstring setup = PayloadExe(L"TalvoSetup.exe");
  ASSERT_EQ(RunSetup(SetupLine(setup, root + L"tree", true)), 0u);

  const DWORD code = RunSetup(L"\"" + setup + L"\" /uninstall /SILENT");
  EXPECT_EQ(code == 0, !IsFolderExist(root + L"tree"));
  EXPECT_FALSE(IsFileExist(root + L"tree\\other.txt"));
  EXPECT_FALSE(IsFileExist(root + L"tree\\" + kProductExe));
  EXPECT_EQ(ReadFileBytes(root + L"precious\\keep.txt"), "keep");
  EXPECT_FALSE(EntryExists());
}

// An entry that names a folder which is not ours (no uninstaller in it) never gets it emptied.
TEST(Payload, UninstallLeavesAForeignFolder) {
  ScratchFolder dir;
  WriteFileBytes(dir / L"keep.txt", "keep");
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  const std::wstring location = dir.Path();
  ::RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                   static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  EXPECT_EQ(RunSetup(L"\"" + PayloadExe(L"TalvoSetup.exe") + L"\" /uninstall /VERYSILENT"), 0u);
  EXPECT_EQ(ReadFileBytes(dir / L"keep.txt"), "keep");
  EXPECT_FALSE(EntryExists());
}

TEST(Payload, RefusesAnyOtherCommandLine) {
  ScratchFolder dir;
  // With no entry, a line wrongly taken for an uninstall would end at once with 0.
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, CAppInfo::kUninstallKey);
  const std::wstring setup = L"\"" + PayloadExe(L"TalvoSetup.exe") + L"\"";
  const std::wstring folder = dir / L"x";
  const std::wstring lines[] = {
      setup,
      setup + L" /SILENT /VERYSILENT /noicons /DIR=\"" + folder + L"\"",
      setup + L" /SILENT /VERYSILENT /SP- /noicons  /DIR=\"" + folder + L"\"",
      setup + L" /SILENT /VERYSILENT /SP- /noicons /DIR=\"" + folder + L"\" ",
      setup + L" /SILENT /VERYSILENT /SP- /noicons /DIR=" + folder,
      setup + L" /SILENT /VERYSILENT /SP- /noicons -noexperience/DIR=\"" + folder + L"\"",
      setup + L" /uninstall ",
      setup + L" /uninstall /QUIET",
      setup + L" /uninstall /SILENT /VERYSILENT",
      setup + L" /uninstall /parent=4",
      setup + L" /uninstall /VERYSILENT /parent=",
      setup + L" /uninstall /VERYSILENT /parent=4x",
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
