// The package request body and the package server's answer: pure JSON logic, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/event_ports.h"

constexpr int64_t kDefaultPackageSize = 23068672;         // 0x1600000
constexpr int64_t kDefaultPackageOriginSize = kDefaultOriginSize;

struct PackageUrl {
  int32_t id = 0;
  std::string url;
  uint32_t rank = 0;
};

struct PackageInfo {
  std::string package_name;
  std::string version;
  int64_t size = kDefaultPackageSize;
  int64_t origin_size = kDefaultPackageOriginSize;
  std::string md5;
  std::vector<PackageUrl> urls;
};

// The request body, as JsonCpp's StyledWriter writes it.
std::string BuildPackageRequestBody(const std::string& installerVersion);

// The "data" text of the outer answer. Throws "Json parse error" or "member doesn't exit".
std::string UnwrapOuterAnswer(const std::string& body);

// The unwrapped answer. Throws "decrypt data empty", "parse decrypt data error", "member not exist",
// or "invalid package answer" for a member of the wrong type.
PackageInfo ParseInnerAnswer(const std::string& inner);

// Largest rank first; entries of equal rank keep the server's order.
void SortUrlsByRank(std::vector<PackageUrl>& urls);
