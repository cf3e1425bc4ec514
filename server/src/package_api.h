// POST /installer/package/index: the envelope unwrapped, the request recorded, and the catalog
// sealed for the installer. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "event_api.h"

namespace talvo::server {

class EventStore;
class PackageKeys;

inline constexpr char kPackagePath[] = "/installer/package/index";
inline constexpr std::size_t kMaxCatalogBytes = 1u << 20;

// The "code" of the answer.
enum PackageCode : int {
  kPackageOk = 0,
  kPackageNotUnwrapped = 1,        // anything wrong with the envelope, one answer for all
  kPackageCatalogUnavailable = 2,  // the catalog file is missing or not a catalog
  kPackageBadRequestBody = 3,      // the envelope opened but its body is not the request JSON
};

// The file's bytes, unchanged, when they are a JSON object with an "info" object and a "urls"
// array; otherwise nothing and `*why` says what is wrong.
std::optional<std::string> read_catalog(const std::string& path, std::string* why);

// {"code":N,"data":"..."}, compact, in this order.
std::string package_answer_body(int code, std::string_view data);

// Always 200; the outcome is the answer's code. The request is recorded whatever the outcome.
ApiResponse handle_package_request(const PackageKeys& keys, const std::string& catalog_path,
                                   std::string_view body, EventStore& store, std::int64_t received);

}  // namespace talvo::server
