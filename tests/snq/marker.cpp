// Leaves "<own path>.ran" so a test can tell that it was started.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  FILE* f = _wfopen((std::wstring(self) + L".ran").c_str(), L"wb");
  if (!f) return 1;
  std::fputs("ran", f);
  std::fclose(f);
  return 0;
}
