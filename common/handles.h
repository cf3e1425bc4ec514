// Small owners for system handles: one template, one traits type per handle kind, every traits
// type built on the same base. Shared by the installer, the companion libraries and the tests.
#pragma once

#include <windows.h>

#include <memory>

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ScopedHandle() { reset(); }

  Handle get() const { return handle_; }
  bool valid() const { return Traits::IsValid(handle_); }
  explicit operator bool() const { return valid(); }

  Handle release() {
    Handle handle = handle_;
    handle_ = Traits::Invalid();
    return handle;
  }

  void reset(Handle handle = Traits::Invalid()) {
    if (Traits::IsValid(handle_)) Traits::Close(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = Traits::Invalid();
};

// The base of every traits type: the handle type, null meaning absent. A kind adds its Close, and
// replaces Invalid and IsValid only where the system uses another value for "none".
template <typename H>
struct HandleTraitsBase {
  using Handle = H;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
};

// Kernel handles: some calls answer null, others INVALID_HANDLE_VALUE; neither is ever closed.
struct KernelTraitsBase : HandleTraitsBase<HANDLE> {
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// Thread, process, mutex and event handles: null when absent.
struct KernelHandleTraits : KernelTraitsBase {
  static void Close(Handle h) { ::CloseHandle(h); }
};

// File handles: INVALID_HANDLE_VALUE when absent.
struct FileHandleTraits : KernelTraitsBase {
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};

struct FindHandleTraits : KernelTraitsBase {
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::FindClose(h); }
};

struct VolumeFindTraits : KernelTraitsBase {
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::FindVolumeClose(h); }
};

struct RegKeyTraits : HandleTraitsBase<HKEY> {
  static void Close(Handle h) { ::RegCloseKey(h); }
};

struct ModuleTraits : HandleTraitsBase<HMODULE> {
  static void Close(Handle h) { ::FreeLibrary(h); }
};

using UniqueHandle = ScopedHandle<KernelHandleTraits>;
using UniqueFile = ScopedHandle<FileHandleTraits>;
using UniqueFind = ScopedHandle<FindHandleTraits>;
using UniqueVolumeFind = ScopedHandle<VolumeFindTraits>;
using UniqueRegKey = ScopedHandle<RegKeyTraits>;
using UniqueModule = ScopedHandle<ModuleTraits>;

// Objects that free themselves through Release() (our interfaces and COM's alike).
struct ReleaseDeleter {
  template <typename T>
  void operator()(T* object) const {
    if (object) object->Release();
  }
};
template <typename T>
using ReleasedPtr = std::unique_ptr<T, ReleaseDeleter>;
