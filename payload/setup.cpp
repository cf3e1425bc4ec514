// The stand-in setup program. It accepts exactly the silent command line the installer builds:
//   "<setup>" /SILENT /VERYSILENT /SP- /noicons [-noexperience ]/DIR="<folder>"
// installs the product exe into the folder and registers its uninstall entry; "<setup>" /uninstall
// removes them again. Exit codes: 0 done, 2 command line not accepted, 3 failed.
#include <windows.h>
#include <shlobj.h>

#include <string>

#define WIDEN_(text) L##text
#define WIDEN(text) WIDEN_(text)

namespace {

const wchar_t kUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{B68066D6-D1CB-4794-93E0-D7A4D3AC7FC1}_is1";
const wchar_t kProductName[] = L"TalvoPDF\u8f6c\u6362\u5668";
const wchar_t kVersion[] = WIDEN(TALVO_PAYLOAD_VERSION);

struct Request {
  bool uninstall = false;
  bool noExperience = false;
  std::wstring folder;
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

bool ParseRequest(const std::wstring& commandLine, Request& request) {
  std::wstring rest = Arguments(commandLine);
  if (rest == L" /uninstall") {
    request.uninstall = true;
    return true;
  }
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

void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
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
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring uninstaller = folder + L"\\unins000.exe";
  if (!::CopyFileW(self, uninstaller.c_str(), FALSE)) return 3;

  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return 3;
  }
  SetText(key, L"DisplayIcon", product);
  SetText(key, L"DisplayName", kProductName);
  SetText(key, L"DisplayVersion", kVersion);
  SetText(key, L"Publisher", L"Velmor");
  SetText(key, L"InstallLocation", folder + L"\\");
  SetText(key, L"UninstallString", L"\"" + uninstaller + L"\" /uninstall");
  const DWORD experience = request.noExperience ? 0 : 1;
  ::RegSetValueExW(key, L"Experience", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&experience), sizeof experience);
  ::RegCloseKey(key);
  return 0;
}

int Uninstall() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  wchar_t location[1024] = {};
  DWORD size = sizeof location - sizeof(wchar_t);
  ::RegQueryValueExW(key, L"InstallLocation", nullptr, nullptr, reinterpret_cast<BYTE*>(location), &size);
  ::RegCloseKey(key);
  const std::wstring folder = WithoutTrailingSeparator(location);
  if (!folder.empty()) {
    ::DeleteFileW((folder + L"\\" + kProductName + L".exe").c_str());
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring uninstaller = folder + L"\\unins000.exe";
    if (_wcsicmp(self, uninstaller.c_str()) == 0) {
      ::MoveFileExW(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    } else {
      ::DeleteFileW(uninstaller.c_str());
    }
    ::RemoveDirectoryW(folder.c_str());
  }
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKey);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  Request request;
  if (!ParseRequest(::GetCommandLineW(), request)) return 2;
  return request.uninstall ? Uninstall() : Install(request);
}
