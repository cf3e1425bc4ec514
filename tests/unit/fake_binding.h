// A service binding built from one of the stand-in libraries carried by the test exe.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/logger_server.h"
#include "test_support.h"

using Lines = std::vector<std::string>;

enum Variant { kFull = 201, kNoHost = 202, kBadKey = 203, kNoCommit = 204, kMinimal = 205, kEmptyOutputs = 206 };
constexpr int kEmptyResource = 207;
constexpr int kMissingResource = 999;

// One binding built from one of the test exe's archive resources into fresh folders.
class Binding {
 public:
  explicit Binding(int resourceId) {
    LoggerServerSetup setup;
    setup.resourceModule = ::GetModuleHandleW(nullptr);
    setup.resourceId = resourceId;
    setup.archiveFolder = work_.Path();
    setup.libraryFolder = library_.Path() + L"Snq\\";
    setup.host = "pkg.test";
    setup.port = 8123;
    server_.reset(new CLoggerServer(setup));
  }
  CLoggerServer* operator->() { return server_.get(); }
  CLoggerServer& get() { return *server_; }
  std::wstring LibraryFolder() const { return library_.Path() + L"Snq\\"; }

  // The calls the stand-in libraries saw since the last look.
  Lines TakeCalls() {
    std::istringstream in(ReadFileBytes(LibraryFolder() + L"calls.log"));
    Lines all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    Lines fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  ScratchFolder work_;
  ScratchFolder library_;
  std::unique_ptr<CLoggerServer> server_;
  size_t seen_ = 0;
};

