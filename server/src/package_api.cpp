/*
 * Answers the installer's package request. The envelope is unwrapped and its body checked to be a
 * JSON object with a short string "version". The catalog file is read and checked, then sealed
 * under the request's own key. One record per request goes to the store, whatever the outcome. The
 * catalog is read from disk on each request, so a changed file takes effect without a restart.
 * Every outcome is a 200 answer whose body carries a code and, only on success, the sealed data.
 */
#include "package_api.h"

#include <json/json.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "event_store.h"
#include "json_text.h"
#include "package_envelope.h"

namespace talvo::server {
namespace {

constexpr std::size_t kMaxVersionBytes = 255;

// Returns nothing on any parse failure instead of passing errors on.
std::optional<Json::Value> parse_strict(std::string_view text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode because strictMode writes its own stackLimit; reversing the two lines
  // would undo this limit.
  builder.settings_["stackLimit"] = 64;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // nesting past the limit
  }
  return root;
}

// The installer's version from the request body, or nothing when the body is not the request.
std::optional<std::string> request_version(std::string_view body) {
  const std::optional<Json::Value> root = parse_strict(body);
  if (!root || !root->isObject()) return std::nullopt;
  // Const operator[] yields a null value for a missing member, so a missing version fails isString
  // rather than throwing.
  const Json::Value& version = (*root)["version"];
  if (!version.isString() || version.asString().size() > kMaxVersionBytes) return std::nullopt;
  return version.asString();
}

}  // namespace

std::optional<std::string> read_catalog(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path;
    return std::nullopt;
  }
  // Asking for one byte more than the limit is how an oversized file is detected without reading
  // all of it.
  std::string text(kMaxCatalogBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Reaching end of file before the buffer fills sets failbit but not badbit, so only bad() counts
  // as a read failure.
  if (in.bad()) {
    *why = "cannot read " + path;
    return std::nullopt;
  }
  if (text.size() > kMaxCatalogBytes) {
    *why = path + " is larger than " + std::to_string(kMaxCatalogBytes) + " bytes";
    return std::nullopt;
  }
  const std::optional<Json::Value> root = parse_strict(text);
  if (!root || !root->isObject()) {
    *why = path + " is not a JSON object";
  } else if (!(*root)["info"].isObject()) {
    *why = path + ": info is not an object";
  } else if (!(*root)["urls"].isArray()) {
    *why = path + ": urls is not an array";
  } else {
    // The checked bytes are returned as read, not re-serialized from the parsed tree.
    return text;
  }
  return std::nullopt;
}

std::string package_answer_body(int code, std::string_view data) {
  // data goes through json_quote, so even an empty string or arbitrary bytes yield a valid JSON
  // literal; code is written as a bare number.
  return "{\"code\":" + std::to_string(code) + ",\"data\":" + json_quote(data) + "}";
}

ApiResponse handle_package_request(const PackageKeys& keys, const std::string& catalog_path,
                                   std::string_view body, EventStore& store,
                                   std::int64_t received) {
  // The app id is copied even when unwrapping fails, so a failed request is still recorded under
  // the id it claimed.
  const UnwrappedRequest request = unwrap_request(keys, kPackagePath, body);
  StoredPackageRequest record;
  record.received = received;
  record.app_id = request.app_id;
  std::string data;
  if (!request.ok) {
    // In this branch and the bad-body branch, data stays empty and the answer carries "data":"".
    record.code = kPackageNotUnwrapped;
  } else if (std::optional<std::string> version = request_version(request.body); !version) {
    record.code = kPackageBadRequestBody;
  } else {
    record.version = std::move(*version);
    std::string why;
    if (std::optional<std::string> catalog = read_catalog(catalog_path, &why)) {
      // The answer is sealed with the key from the request's own envelope, under the same path.
      data = seal_answer(request.key, kPackagePath, *catalog);
      record.code = kPackageOk;
    } else {
      std::cerr << "server: catalog unavailable: " << why << std::endl;
      record.code = kPackageCatalogUnavailable;
    }
  }
  try {
    store.record_package_request(record);
  } catch (const StoreError& e) {
    // The installer's answer does not depend on the record; losing one is only logged.
    std::cerr << "server: recording a package request failed: " << e.what() << std::endl;
  }
  return {200, package_answer_body(record.code, data)};
}

}  // namespace talvo::server
