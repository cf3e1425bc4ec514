// What goes over the wire to the event server: batch bodies, acknowledgements, the HTTP/1.1
// request and the parsing of its response. Pure functions of bytes; the socket code lives in
// http_client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "record.h"

namespace snq {

constexpr const char kEventsPath[] = "/snq/v1/events";
// Well under the server's 1000 records and 8 MiB a batch; a single record is always sent alone.
constexpr size_t kBatchMaxRecords = 500;
constexpr size_t kBatchMaxPayloadBytes = 2 * 1024 * 1024;
// An acknowledgement of 1000 ids is ~36 KiB.
constexpr size_t kMaxResponseBytes = 256 * 1024;

// Indexes of the records the next batch carries: the oldest record and, after it in order, those
// of the same application, within the count and size limits (always at least one).
std::vector<size_t> SelectBatch(const std::vector<Record>& records, size_t maxRecords = kBatchMaxRecords,
                                size_t maxPayloadBytes = kBatchMaxPayloadBytes);

struct BatchHeader {
  std::string appId;
  std::string appName;
  std::string mid;
  uint32_t dropped = 0;
};

std::string BuildBatchBody(const BatchHeader& header, const std::vector<const Record*>& records);

// The ids of a 200 answer's "acked" list; false when the body is not such an answer.
bool ParseAckBody(const std::string& body, std::vector<std::string>* acked);

std::string BuildPostRequest(const std::string& host, int port, const char* path, const std::string& body);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

enum class HttpParse { kIncomplete, kComplete, kInvalid };

// Parses what has arrived so far; `closed` tells that the peer has closed, so a body without a
// length ends here and anything short of a declared length is invalid.
HttpParse ParseHttpResponse(const std::string& data, bool closed, HttpResponse* out);

}  // namespace snq
