// One HTTP/1.1 POST over a plain WinSock connection, bounded in time and in response size and
// abandoned as soon as `cancel` is signalled.
#pragma once

#include <windows.h>

#include <string>

#include "wire.h"

namespace snq {

struct Endpoint {
  std::string host;
  int port = 0;
};

enum class PostResult { kAnswered, kFailed, kCancelled };

PostResult HttpPost(const Endpoint& endpoint, const char* path, const std::string& body, HANDLE cancel,
                    DWORD timeoutMs, HttpResponse* response);

}  // namespace snq
