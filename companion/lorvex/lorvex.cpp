// Lorvex.dll: starts a program as the logged-on user. An elevated process hands the start to the
// desktop shell (Explorer runs unelevated), so the program does not inherit the elevation.
#include <windows.h>
#include <exdisp.h>
#include <objbase.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <string>
#include <type_traits>

#include "common/handles.h"
#include "common/snq_exports.h"

namespace {

// Owns one COM interface pointer and releases it when it goes; Out and OutVoid hand the empty slot
// to a call that fills it, and nothing here copies or moves it.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

class ComApartment {
 public:
  // A thread already in a multithreaded apartment gets RPC_E_CHANGED_MODE here; it holds no
  // reference then, so the destructor calls CoUninitialize only after a success, S_FALSE included.
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  // A caller's thread already in another apartment can still make the calls.
  bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

// The string is allocated with its explicit length, so text with embedded nulls keeps them; the
// BSTR is freed when the wrapper goes.
class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// The first call counts the terminator too: "open" gives n = 5, so five characters are converted
// and the result is cut back to 4. An empty or unconvertible text gives an empty string.
std::wstring AnsiToWide(const char* text) {
  int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A token that cannot be opened or queried counts as not elevated, so the caller takes the plain
// ShellExecute path.
bool IsElevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// The desktop's Shell.Application object, reached through the shell window of the desktop.
bool ShellExecuteThroughDesktop(const std::wstring& operation, const std::wstring& file) {
  ComApartment apartment;
  if (!apartment.Usable()) return false;
  ComPtr<IShellWindows> windows;
  if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                windows.OutVoid())))
    return false;
  // Location names the desktop folder; root stays VT_EMPTY, and SWC_DESKTOP asks for the desktop's
  // own shell window.
  VARIANT location, root;
  ::VariantInit(&location);
  ::VariantInit(&root);
  V_VT(&location) = VT_I4;
  V_I4(&location) = CSIDL_DESKTOP;
  LONG hwnd = 0;
  ComPtr<IDispatch> desktop;
  // Only S_OK with a dispatch pointer counts: any other success code also ends the chain.
  if (windows->FindWindowSW(&location, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.Out()) != S_OK ||
      !desktop.get())
    return false;
  // From the desktop window to its top-level browser, the active view, the view's background
  // object and the Shell.Application behind it; each step that fails returns false so the caller
  // falls back.
  ComPtr<IServiceProvider> services;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, services.OutVoid()))) return false;
  ComPtr<IShellBrowser> browser;
  if (FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.OutVoid()))) return false;
  ComPtr<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.Out())) || !view.get()) return false;
  ComPtr<IDispatch> background;
  if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.OutVoid()))) return false;
  ComPtr<IShellFolderViewDual> folderView;
  if (FAILED(background->QueryInterface(IID_IShellFolderViewDual, folderView.OutVoid()))) return false;
  ComPtr<IDispatch> application;
  if (FAILED(folderView->get_Application(application.Out())) || !application.get()) return false;
  ComPtr<IShellDispatch2> shell;
  if (FAILED(application->QueryInterface(IID_IShellDispatch2, shell.OutVoid()))) return false;

  Bstr fileText(file), operationText(operation);
  // Arguments and folder stay VT_EMPTY, leaving them out; verb borrows the BSTR that operationText
  // owns and frees.
  VARIANT arguments, folder, verb, show;
  ::VariantInit(&arguments);
  ::VariantInit(&folder);
  ::VariantInit(&verb);
  ::VariantInit(&show);
  V_VT(&verb) = VT_BSTR;
  V_BSTR(&verb) = operationText.get();
  V_VT(&show) = VT_I4;
  V_I4(&show) = SW_SHOWNORMAL;
  return SUCCEEDED(shell->ShellExecute(fileText.get(), arguments, folder, verb, show));
}

bool PlainShellExecute(const std::wstring& operation, const std::wstring& file) {
  ComApartment apartment;  // some shell handlers need COM on the calling thread
  HINSTANCE result = ::ShellExecuteW(nullptr, operation.c_str(), file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value above 32; the values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace

// The three integers are reserved; callers pass 0.
extern "C" __cdecl int ShellExecAsUser(const char* operation, const char* file, int, int, int) {
  // Null or empty text, or text that converts to nothing, returns 0 without starting anything.
  if (!operation || !*operation || !file || !*file) return 0;
  const std::wstring op = AnsiToWide(operation), path = AnsiToWide(file);
  if (op.empty() || path.empty()) return 0;
  // When the desktop route fails, an elevated caller still starts the program, through the plain
  // call and with its own elevation.
  if (IsElevated() && ShellExecuteThroughDesktop(op, path)) return 1;
  return PlainShellExecute(op, path) ? 1 : 0;
}

// The installer binds the export through this type; a definition that drifts from it fails here,
// not at run time.
static_assert(std::is_same<decltype(&ShellExecAsUser), PfnShellExecAsUser>::value, "ShellExecAsUser");
