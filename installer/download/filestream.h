// Random-access file with 64-bit positions, used for the downloaded package.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "common/handles.h"

class IVelmorStream {
 public:
  virtual int64_t Tell() = 0;
  virtual int64_t SeekTo(int64_t offset) = 0;
  virtual int64_t GetSize() = 0;
  virtual bool SetSize(int64_t size) = 0;
  virtual int Read(void* buffer, uint32_t count) = 0;
  virtual int Write(const void* buffer, uint32_t count) = 0;
  virtual int64_t Seek(int64_t distance, DWORD method) = 0;
  virtual bool IsEof() = 0;
  virtual void Release() = 0;
  virtual ~IVelmorStream() = default;
};

class CFileStream : public IVelmorStream {
 public:
  explicit CFileStream(HANDLE file) : file_(file) {}

  int64_t Tell() override;
  int64_t SeekTo(int64_t offset) override;
  int64_t GetSize() override;
  bool SetSize(int64_t size) override;
  int Read(void* buffer, uint32_t count) override;
  int Write(const void* buffer, uint32_t count) override;
  int64_t Seek(int64_t distance, DWORD method) override;
  bool IsEof() override { return eof_ != 0; }
  void Release() override { delete this; }
  // Everything written so far reaches the disk before this returns.
  bool Flush() { return ::FlushFileBuffers(file_.get()) != 0; }

 private:
  UniqueFile file_;
  uint8_t eof_ = 0;
};

// Creates (or empties) the file for reading and writing. Throws "filename can't be empty" or
// "VelmorFileCreate failed".
IVelmorStream* OpenFileStream(const std::wstring& path);

// Opens an existing file for reading and writing without emptying it; null when there is none.
IVelmorStream* OpenExistingFileStream(const std::wstring& path);

// Makes what was written to a stream durable; false when that failed or it is no file stream.
bool FlushStream(IVelmorStream* stream);
