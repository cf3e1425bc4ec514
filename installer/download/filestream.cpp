/*
 * Wraps a Win32 file handle as a stream with 64-bit positions for the downloaded package. Every
 * read and write goes through the handle's single file pointer, so each caller must seek before it
 * reads or writes. Seek, Write and SetSize clear the end-of-file flag, and only Read sets it.
 * OpenFileStream creates or empties the file and throws on failure, while OpenExistingFileStream
 * keeps the file's contents and returns null instead.
 */
#include "filestream.h"

IVelmorStream* OpenFileStream(const std::wstring& path) {
  if (path.empty()) throw "filename can't be empty";
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw "VelmorFileCreate failed";
  return new CFileStream(file);
}

IVelmorStream* OpenExistingFileStream(const std::wstring& path) {
  if (path.empty()) return nullptr;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return new CFileStream(file);
}

bool FlushStream(IVelmorStream* stream) {
  // Only a CFileStream has a handle to flush, so any other stream, or a null one, gives false.
  CFileStream* file = dynamic_cast<CFileStream*>(stream);
  return file && file->Flush();
}

int64_t CFileStream::Tell() { return Seek(0, FILE_CURRENT); }

int64_t CFileStream::SeekTo(int64_t offset) { return Seek(offset, FILE_BEGIN); }

int64_t CFileStream::GetSize() {
  const int64_t here = Tell();
  if (here == -1) return -1;
  const int64_t size = Seek(0, FILE_END);
  // The earlier position is restored, so measuring the size does not move later reads or writes.
  Seek(here, FILE_BEGIN);
  return size;
}

bool CFileStream::SetSize(int64_t size) {
  if (Seek(size, FILE_BEGIN) == -1) return false;
  const bool ok = ::SetEndOfFile(file_.get()) != 0;
  // The pointer is left at 0 and not at the new end, so a caller must seek again before writing.
  Seek(0, FILE_BEGIN);
  eof_ = 0;
  return ok;
}

int CFileStream::Read(void* buffer, uint32_t count) {
  if (!buffer || count == 0) return 0;
  DWORD read = 0;
  if (!::ReadFile(file_.get(), buffer, count, &read, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      eof_ = 1;
      return -1;
    }
    return static_cast<int>(read);
  }
  // A synchronous ReadFile at the end of the file succeeds with zero bytes, so this case is also
  // reported as -1 with the flag set.
  if (read == 0) {
    eof_ = 1;
    return -1;
  }
  return static_cast<int>(read);
}

int CFileStream::Write(const void* buffer, uint32_t count) {
  eof_ = 0;
  if (!buffer || count == 0) return 0;
  DWORD written = 0;
  if (!::WriteFile(file_.get(), buffer, count, &written, nullptr)) return -1;
  return static_cast<int>(written);
}

int64_t CFileStream::Seek(int64_t distance, DWORD method) {
  eof_ = 0;
  LONG high = static_cast<LONG>(distance >> 32);
  ::SetLastError(NO_ERROR);
  DWORD low = ::SetFilePointer(file_.get(), static_cast<LONG>(distance & 0xFFFFFFFF), &high, method);
  // SetFilePointer returns the low 32 bits and writes the high ones back through `high`. For
  // example, a distance of 0x100000010 is passed as high 1 and low 0x10. A low part of
  // INVALID_SET_FILE_POINTER can be a real position, so the last error is cleared first and only a
  // set error means failure.
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return -1;
  return (static_cast<int64_t>(high) << 32) | low;
}
