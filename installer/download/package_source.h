// The package information as the download engine reads it. The package service provides it; the
// engine is handed one and never looks for it itself.
#pragma once

#include <cstdint>

class IPkgInfo {
 public:
  enum State { kWorking = 0, kReady = 1, kFailed = 2 };
  virtual int GetState() = 0;
  virtual int64_t GetSize() = 0;
  virtual int64_t GetOriginSize() = 0;
  virtual const char* GetVersion() = 0;   // null when empty
  virtual uint32_t GetUrlCount() = 0;
  virtual const char* GetUrl(uint32_t index) = 0;  // null when out of range
  virtual const char* GetMd5() = 0;       // null when empty
  // The catalog's id of a URL, for reports; -1 when unknown.
  virtual int32_t GetUrlId(uint32_t /*index*/) { return -1; }

 protected:
  ~IPkgInfo() = default;
};
