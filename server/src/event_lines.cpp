/*
 * Builds the one-line JSON text printed for stored events, batches and package requests, by hand
 * rather than through a JSON library. Each formatter starts with "{" and appends members through
 * `add`, whose `name` helper puts ", " before every member except the first. Strings go through
 * json_quote, and the int arrays, byte fields and file objects are built inline. Member order is
 * therefore fixed by the code.
 */
#include "event_lines.h"

#include "json_text.h"

namespace talvo::server {
namespace {

// Appends `"name": ` with the separator the output uses between members.
void name(std::string& out, const char* member) {
  // A size of 1 means only "{" has been written, so the first member gets no separator. This also
  // works for each file object, because it is built in a fresh string.
  if (out.size() > 1) out += ", ";
  out += '"';
  out += member;
  out += "\": ";
}

void add(std::string& out, const char* member, std::int64_t value) {
  name(out, member);
  out += std::to_string(value);
}

void add(std::string& out, const char* member, const std::string& value) {
  name(out, member);
  out += json_quote(value);
}

void add(std::string& out, const char* member, bool value) {
  name(out, member);
  out += value ? "true" : "false";
}

}  // namespace

std::string format_event_line(const StoredEvent& event) {
  std::string out = "{";
  add(out, "seq", event.seq);
  add(out, "id", event.id);
  // The int is widened because a plain int would match the int64 and bool overloads equally,
  // making the call ambiguous.
  add(out, "kind", std::int64_t{event.kind});
  add(out, "app_id", event.app_id);
  add(out, "app_name", event.app_name);
  add(out, "mid", event.mid);
  add(out, "time", event.time);
  add(out, "received", event.received);

  name(out, "ints");
  out += '[';
  for (std::size_t i = 0; i < event.ints.size(); ++i) {
    if (i) out += ", ";
    out += '[' + std::to_string(event.ints[i].first) + ", " + std::to_string(event.ints[i].second) +
           ']';
  }
  out += ']';

  name(out, "fields");
  out += '[';
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    if (i) out += ", ";
    // Field bytes are written through json_quote as a JSON string, not as base64.
    out += '[' + std::to_string(event.fields[i].first) + ", " + json_quote(event.fields[i].second) +
           ']';
  }
  out += ']';

  name(out, "files");
  out += '[';
  for (std::size_t i = 0; i < event.files.size(); ++i) {
    const StoredFile& file = event.files[i];
    if (i) out += ", ";
    // Building the object apart keeps `name`'s first-member test local to it, since `out` already
    // holds earlier members.
    std::string object = "{";
    add(object, "key", std::int64_t{file.key});
    add(object, "name", file.name);
    add(object, "size", file.size);
    add(object, "stored", file.stored);
    add(object, "truncated", file.truncated);
    out += object + '}';
  }
  out += "]}";
  return out;
}

// counted_dropped is not among the printed members; only dropped as reported is shown.
std::string format_batch_line(const StoredBatch& batch) {
  std::string out = "{";
  add(out, "seq", batch.seq);
  add(out, "received", batch.received);
  add(out, "app_id", batch.app_id);
  add(out, "mid", batch.mid);
  add(out, "dropped", batch.dropped);
  add(out, "records", batch.records);
  add(out, "new_records", batch.new_records);
  out += '}';
  return out;
}

std::string format_request_line(const StoredPackageRequest& request) {
  std::string out = "{";
  add(out, "seq", request.seq);
  add(out, "received", request.received);
  add(out, "app_id", request.app_id);
  add(out, "version", request.version);
  // code is widened to int64 for the same overload reason as kind.
  add(out, "code", std::int64_t{request.code});
  out += '}';
  return out;
}

}  // namespace talvo::server
