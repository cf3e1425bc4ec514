// The stand-in setup program. It accepts exactly the silent command line the installer builds:
//   "<setup>" /SILENT /VERYSILENT /SP- /noicons [-noexperience ]/DIR="<folder>"
// installs the product exe and a copy of itself (unins000.exe) into the folder and registers its
// uninstall entry. "<setup>" /uninstall [/SILENT|/VERYSILENT] removes them again, asking first
// unless silent. Exit codes: 0 done, 1 the user declined, 2 command line not accepted, 3 failed.
#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <cwchar>
#include <string>

#define WIDEN_(text) L##text
#define WIDEN(text) WIDEN_(text)

namespace {

const wchar_t kUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{B68066D6-D1CB-4794-93E0-D7A4D3AC7FC1}_is1";
const wchar_t kProductName[] = L"TalvoPDF\u8f6c\u6362\u5668";
const wchar_t kVersion[] = WIDEN(TALVO_PAYLOAD_VERSION);
const wchar_t kSiteUrl[] = WIDEN(TALVO_SITE_URL);
const wchar_t kUninstallerName[] = L"unins000.exe";
// The question an uninstall asks unless silent, and its title.
const wchar_t kUninstallQuestion[] =
    L"\u60a8\u786e\u5b9a\u8981\u5b8c\u5168\u79fb\u9664 TalvoPDF\u8f6c\u6362\u5668 \u53ca\u5176\u6240\u6709\u7ec4\u4ef6\u5417\uff1f";
const wchar_t kUninstallTitle[] = L"TalvoPDF\u8f6c\u6362\u5668 \u5378\u8f7d";

struct Request {
  bool uninstall = false;
  bool silent = false;
  bool noExperience = false;
  std::wstring folder;
  // Set in the uninstaller's temporary copy: the process it waits for before removing the folder.
  HANDLE parent = nullptr;
};

// The text after the program path, which may be quoted.
std::wstring Arguments(const std::wstring& commandLine) {
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const size_t close = commandLine.find(L'"', 1);
    return close == std::wstring::npos ? std::wstring() : commandLine.substr(close + 1);
  }
  const size_t blank = commandLine.find(L' ');
  return blank == std::wstring::npos ? std::wstring() : commandLine.substr(blank);
}

bool Consume(std::wstring& text, const std::wstring& prefix) {
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  text.erase(0, prefix.size());
  return true;
}

bool ParseUninstall(std::wstring rest, Request& request) {
  request.uninstall = true;
  if (rest.empty()) return true;
  if (rest == L" /SILENT" || rest == L" /VERYSILENT") {
    request.silent = true;
    return true;
  }
  // The temporary copy's own line: " /VERYSILENT /parent=<inherited process handle>".
  if (!Consume(rest, L" /VERYSILENT /parent=") || rest.empty() ||
      rest.find_first_not_of(L"0123456789") != std::wstring::npos) {
    return false;
  }
  request.silent = true;
  request.parent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(rest)));
  return true;
}

bool ParseRequest(const std::wstring& commandLine, Request& request) {
  std::wstring rest = Arguments(commandLine);
  if (Consume(rest, L" /uninstall")) return ParseUninstall(rest, request);
  if (!Consume(rest, L" /SILENT /VERYSILENT /SP- /noicons ")) return false;
  request.noExperience = Consume(rest, L"-noexperience ");
  if (!Consume(rest, L"/DIR=\"")) return false;
  if (rest.size() < 2 || rest.back() != L'"') return false;
  request.folder = rest.substr(0, rest.size() - 1);
  // An absolute folder, and nothing after its closing quote.
  return request.folder.find(L'"') == std::wstring::npos && request.folder.size() >= 3 && request.folder[1] == L':';
}

std::wstring WithoutTrailingSeparator(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring SelfPath() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return self;
}

bool WriteProduct(const std::wstring& path) {
  HRSRC resource = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!resource) return false;
  HGLOBAL loaded = ::LoadResource(nullptr, resource);
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  const DWORD size = ::SizeofResource(nullptr, resource);
  if (!bytes || size == 0) return false;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, bytes, size, &written, nullptr) && written == size;
  ::CloseHandle(file);
  return ok;
}

ULONGLONG FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void SetNumber(HKEY key, const wchar_t* name, DWORD value) {
  ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Today as yyyymmdd, the form the list of installed programs reads.
std::wstring Today() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t text[16];
  swprintf(text, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  return text;
}

int Install(const Request& request) {
#ifdef TALVO_SETUP_FAILS
  return static_cast<int>(TALVO_SETUP_FAILS);
#endif
  const std::wstring folder = WithoutTrailingSeparator(request.folder);
  const int made = ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) return 3;
  const std::wstring product = folder + L"\\" + kProductName + L".exe";
  if (!WriteProduct(product)) return 3;
  const std::wstring uninstaller = folder + L"\\" + kUninstallerName;
  if (!::CopyFileW(SelfPath().c_str(), uninstaller.c_str(), FALSE)) return 3;
  // What the product takes on disk, in KiB.
  const DWORD sizeKb = static_cast<DWORD>((FileSize(product) + FileSize(uninstaller) + 1023) / 1024);

  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return 3;
  }
  SetText(key, L"DisplayIcon", product);
  SetText(key, L"DisplayName", kProductName);
  SetText(key, L"DisplayVersion", kVersion);
  SetText(key, L"Publisher", L"Velmor");
  SetText(key, L"URLInfoAbout", kSiteUrl);
  SetText(key, L"InstallLocation", folder + L"\\");
  SetText(key, L"InstallDate", Today());
  SetText(key, L"UninstallString", L"\"" + uninstaller + L"\" /uninstall");
  SetText(key, L"QuietUninstallString", L"\"" + uninstaller + L"\" /uninstall /VERYSILENT");
  SetNumber(key, L"EstimatedSize", sizeKb);
  SetNumber(key, L"NoModify", 1);
  SetNumber(key, L"NoRepair", 1);
  SetNumber(key, L"Experience", request.noExperience ? 0 : 1);
  ::RegCloseKey(key);
  return 0;
}

// Removes a folder and everything in it. A link (symbolic link or junction) is removed itself and
// never followed, so nothing outside the folder is touched.
bool RemoveTree(const std::wstring& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          RemoveTree(path);
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          ::RemoveDirectoryW(path.c_str());
        } else {
          ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(path.c_str());
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
  }
  return ::RemoveDirectoryW(folder.c_str()) != 0;
}

// The uninstaller runs from the folder it removes, and Windows keeps a running exe's file. So it
// hands the work to a copy of itself in the temporary folder, which waits for it to end.
int HandOver() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring copy = std::wstring(temp) + L"talvo-unins-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
  if (!::CopyFileW(SelfPath().c_str(), copy.c_str(), FALSE)) return 3;
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                         TRUE, 0)) {
    return 3;
  }
  std::wstring line = L"\"" + copy + L"\" /uninstall /VERYSILENT /parent=" +
                      std::to_wstring(reinterpret_cast<uintptr_t>(self));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, temp, &startup, &info)) {
    ::DeleteFileW(copy.c_str());
    return 3;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

int Uninstall(const Request& request) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  wchar_t location[1024] = {};
  DWORD size = sizeof location - sizeof(wchar_t);
  ::RegQueryValueExW(key, L"InstallLocation", nullptr, nullptr, reinterpret_cast<BYTE*>(location), &size);
  ::RegCloseKey(key);
  const std::wstring folder = WithoutTrailingSeparator(location);

  if (!request.silent && ::MessageBoxW(nullptr, kUninstallQuestion, kUninstallTitle,
                                       MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) != IDYES) {
    return 1;
  }
  const std::wstring self = SelfPath();
  if (!folder.empty() && _wcsicmp(FolderOf(self).c_str(), folder.c_str()) == 0) return HandOver();

  if (request.parent) {
    ::WaitForSingleObject(request.parent, 30000);
    ::CloseHandle(request.parent);
    // This copy in the temporary folder goes at the next start of Windows.
    ::MoveFileExW(self.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  bool removed = true;
  // Only a folder that holds our uninstaller is removed whole: a damaged entry naming a drive root
  // or some other folder must not empty it.
  if (folder.size() > 3 && ::GetFileAttributesW((folder + L"\\" + kUninstallerName).c_str()) != INVALID_FILE_ATTRIBUTES) {
    removed = RemoveTree(folder);
  } else if (!folder.empty()) {
    ::DeleteFileW((folder + L"\\" + kProductName + L".exe").c_str());
  }
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKey);
  return removed ? 0 : 3;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  Request request;
  if (!ParseRequest(::GetCommandLineW(), request)) return 2;
  return request.uninstall ? Uninstall(request) : Install(request);
}
