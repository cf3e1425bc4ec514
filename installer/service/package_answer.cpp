#include "service/package_answer.h"

#include <json/json.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>

#include "app/strutil.h"

namespace {

bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Past its nesting limit the reader throws instead of failing; to us that is a malformed text.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

// A size member: its text read as "%lld"; anything not positive keeps the default.
int64_t SizeMember(const Json::Value& value, int64_t fallback) {
  int64_t parsed = 0;
  if (value.isString()) {
    parsed = ParseInt64(value.asString());
  } else if (value.isIntegral()) {
    parsed = value.asLargestInt();
  } else if (value.isDouble()) {
    const double d = value.asDouble();
    if (d > 0 && d < 9.2e18) parsed = static_cast<int64_t>(d);
  } else {
    throw "invalid package answer";
  }
  return parsed > 0 ? parsed : fallback;
}

std::string TextMember(const Json::Value& value) {
  if (!value.isString()) throw "invalid package answer";
  return value.asString();
}

}  // namespace

std::string BuildPackageRequestBody(const std::string& installerVersion) {
  Json::Value seed(Json::objectValue);
  seed["dependency"] = "";
  seed["hardware"] = "";
  seed["network"] = "";
  seed["system"] = "";
  Json::Value root(Json::objectValue);
  root["app_id"] = "83354750";
  root["seed"] = seed;
  root["version"] = installerVersion.empty() ? "0.9.0.1" : installerVersion;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(root);
#pragma GCC diagnostic pop
}

std::string UnwrapOuterAnswer(const std::string& body) {
  Json::Value root;
  if (!ParseJson(body, root)) throw "Json parse error";
  if (!root.isObject() || !root.isMember("code") || !root.isMember("data")) throw "member doesn't exit";
  const Json::Value& code = root["code"];
  if (!code.isNumeric() || code.asDouble() != 0.0) throw "member doesn't exit";
  if (!root["data"].isString()) throw "member doesn't exit";
  return root["data"].asString();
}

PackageInfo ParseInnerAnswer(const std::string& inner) {
  if (inner.empty()) throw "decrypt data empty";
  Json::Value root;
  if (!ParseJson(inner, root)) throw "parse decrypt data error";
  if (!root.isObject() || !root.isMember("info") || !root.isMember("urls")) throw "member not exist";
  const Json::Value& info = root["info"];
  const Json::Value& urls = root["urls"];
  if (!info.isObject() || !urls.isArray()) throw "member not exist";

  PackageInfo result;
  for (const Json::Value& entry : urls) {
    if (!entry.isObject()) throw "invalid package answer";
    PackageUrl url;
    if (entry.isMember("id")) {
      if (!entry["id"].isInt()) throw "invalid package answer";
      url.id = entry["id"].asInt();
    }
    if (entry.isMember("url")) url.url = TextMember(entry["url"]);
    if (entry.isMember("rank")) {
      if (!entry["rank"].isUInt()) throw "invalid package answer";
      url.rank = entry["rank"].asUInt();
    }
    result.urls.push_back(url);
  }
  if (info.isMember("package_name")) result.package_name = TextMember(info["package_name"]);
  if (info.isMember("version")) result.version = TextMember(info["version"]);
  if (info.isMember("size")) result.size = SizeMember(info["size"], kDefaultPackageSize);
  if (info.isMember("origin_size")) result.origin_size = SizeMember(info["origin_size"], kDefaultPackageOriginSize);
  if (info.isMember("md5")) result.md5 = TextMember(info["md5"]);
  return result;
}

void SortUrlsByRank(std::vector<PackageUrl>& urls) {
  std::stable_sort(urls.begin(), urls.end(), [](const PackageUrl& a, const PackageUrl& b) { return a.rank > b.rank; });
}
