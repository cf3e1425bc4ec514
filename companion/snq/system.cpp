/*
 * Wraps the Windows services the library needs: the folder of the module holding this code,
 * per-folder object names, BCrypt randomness and record ids, Unix time, a hashed machine id,
 * code-page conversions and a size-capped read of a file a field names. The functions are
 * independent of one another. MachineId is the only one with shared state: its value is computed
 * once under InitOnce and kept in a static buffer that every later call returns.
 */
#include "system.h"

#include <bcrypt.h>

#include <vector>

#include "common/handles.h"
#include "bytes.h"

namespace snq {

namespace {

struct AlgorithmTraits {
  using Handle = BCRYPT_ALG_HANDLE;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::BCryptCloseAlgorithmProvider(h, 0); }
};

struct HashTraits {
  using Handle = BCRYPT_HASH_HANDLE;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::BCryptDestroyHash(h); }
};

// Opens a new SHA-256 provider on each call; any BCrypt failure gives false, and `digest` may then
// be partly written.
bool Sha256(const void* data, size_t size, unsigned char digest[32]) {
  BCRYPT_ALG_HANDLE rawAlg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&rawAlg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
  ScopedHandle<AlgorithmTraits> alg(rawAlg);
  BCRYPT_HASH_HANDLE rawHash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg.get(), &rawHash, nullptr, 0, nullptr, 0, 0))) return false;
  // Declared after `alg`, so it leaves scope first and the hash is released before its provider.
  ScopedHandle<HashTraits> hash(rawHash);
  return BCRYPT_SUCCESS(::BCryptHashData(hash.get(), static_cast<PUCHAR>(const_cast<void*>(data)),
                                         static_cast<ULONG>(size), 0)) &&
         BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest, 32, 0));
}

// Two passes: the first call sizes the output and the second fills it. An empty input and a failed
// conversion both give an empty string.
std::wstring MultiByteToWide(UINT codePage, const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

INIT_ONCE g_machineIdOnce = INIT_ONCE_STATIC_INIT;
// 32 hex digits plus the NUL. It stays all zeros when the computation fails, which MachineId turns
// into null.
char g_machineId[33];

// Always returns TRUE, so the once counts as done even on failure and is never retried.
BOOL CALLBACK ComputeMachineId(PINIT_ONCE, PVOID, PVOID*) {
  HKEY rawKey = nullptr;
  // The 64-bit view: a 32-bit process would otherwise read the Wow6432Node copy, which may differ.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &rawKey) != ERROR_SUCCESS)
    return TRUE;
  UniqueRegKey key(rawKey);
  wchar_t value[128] = {};
  // One wchar_t is held back, so the zeroed buffer stays NUL-terminated even if the stored string
  // has no terminator.
  DWORD type = 0, bytes = sizeof value - sizeof(wchar_t);
  if (::RegQueryValueExW(key.get(), L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return TRUE;
  std::string guid = WideToUtf8(value);
  unsigned char digest[32];
  if (guid.empty() || !Sha256(guid.data(), guid.size(), digest)) return TRUE;
  // Only the first 16 digest bytes become hex: 32 digits, and copying 33 bytes takes the NUL too.
  std::string hex = HexLower(digest, 16);
  memcpy(g_machineId, hex.c_str(), 33);
  return TRUE;
}

}  // namespace

std::wstring ModuleFolder() {
  HMODULE self = nullptr;
  // Looks up the module that contains this function's own address, so a DLL gets its own folder
  // and not the host's. The reference count is left unchanged, so nothing has to be freed.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModuleFolder), &self))
    return std::wstring();
  std::vector<wchar_t> buffer(MAX_PATH);
  // A result equal to the buffer size means truncation. The buffer doubles from MAX_PATH (260,
  // 520, … 33280), and the loop gives up once a try of 32768 or more characters is still
  // truncated.
  for (;;) {
    DWORD n = ::GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) {
      std::wstring path(buffer.data(), n);
      size_t slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    }
    if (buffer.size() >= 32768) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring FolderObjectName(const wchar_t* prefix, const std::wstring& folder) {
  std::wstring lower = folder;
  // Lowercased so that folders differing only in case share one name. FNV-1a runs over the UTF-16
  // bytes.
  if (!lower.empty()) ::CharLowerBuffW(&lower[0], static_cast<DWORD>(lower.size()));
  uint64_t h = Fnv1a64(lower.data(), lower.size() * sizeof(wchar_t));
  std::string hex = HexLower(&h, sizeof h);
  return std::wstring(prefix) + L"-" + std::wstring(hex.begin(), hex.end());
}

bool RandomBytes(void* buffer, size_t size) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

uint32_t RandomU32() {
  uint32_t v = 0;
  if (!RandomBytes(&v, sizeof v)) v = ::GetTickCount() * 2654435761u;  // jitter only
  return v;
}

std::string NewRecordId() {
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return std::string();
  return HexLower(bytes, sizeof bytes);
}

int64_t UnixNow() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100-ns ticks since 1601. Dividing by 10^7 gives seconds, and subtracting the
  // offset moves the epoch to 1970.
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

const char* MachineId() {
  ::InitOnceExecuteOnce(&g_machineIdOnce, ComputeMachineId, nullptr, nullptr);
  return g_machineId[0] ? g_machineId : nullptr;
}

std::wstring AnsiToWide(const std::string& text) { return MultiByteToWide(CP_ACP, text); }
std::wstring Utf8ToWide(const std::string& text) { return MultiByteToWide(CP_UTF8, text); }

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

bool ReadAttachedFile(const std::string& pathBytes, size_t maxBytes, AttachedFile* file) {
  // Callers often count the terminating NUL into the field's length.
  std::string trimmed = pathBytes.substr(0, pathBytes.find('\0'));
  std::wstring path = AnsiToWide(trimmed);
  if (path.empty()) return false;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; devices are turned away below.
  UniqueFile in(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(in.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(in.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // At most `maxBytes` are read, whatever the file's size.
  size_t want = size < maxBytes ? static_cast<size_t>(size) : maxBytes;
  std::string content(want, '\0');
  size_t got = 0;
  while (got < want) {
    DWORD n = 0;
    // Reads in pieces of at most 1 MiB, so each request fits a DWORD.
    DWORD ask = static_cast<DWORD>(want - got < (1u << 20) ? want - got : (1u << 20));
    if (!::ReadFile(in.get(), &content[got], ask, &n, nullptr)) return false;
    if (n == 0) break;  // shrank while we read
    got += n;
  }
  content.resize(got);
  // The name starts after the last backslash, slash or colon, so "C:log.txt" gives "log.txt".
  size_t slash = path.find_last_of(L"\\/:");
  file->key = kFileFieldKey;
  file->name = WideToUtf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
  file->size = size;
  // `size` is the length at open time, so `truncated` is set both when `maxBytes` capped the read
  // and when the file shrank during it.
  file->truncated = got < size;
  file->content.swap(content);
  return true;
}

}  // namespace snq
