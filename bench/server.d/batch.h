// The event batches of the server benchmark: the load generator sends them as upload bodies, the
// bound program stores the same bodies parsed, so both measure the same rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace talvo::bench {

// Record ids are unique per (run, client, batch, index): run tags keep runs on one database apart.
inline std::string record_id(std::uint32_t run, std::uint32_t client, std::uint32_t batch, std::uint32_t index) {
  char id[33];
  std::snprintf(id, sizeof id, "%08x%08x%08x%08x", run, client, batch, index);
  return id;
}

// A batch shaped like the installer's: kind-4 records with two small integers and three short
// text fields (base64), no attached files.
inline std::string batch_body(std::uint32_t run, std::uint32_t client, std::uint32_t batch, int records) {
  std::string body;
  body.reserve(256 + 220 * static_cast<std::size_t>(records));
  char mid[33];
  std::snprintf(mid, sizeof mid, "%08x%024x", run, client);
  body += "{\"app_id\":\"83354750\",\"app_name\":\"win_installer\",\"mid\":\"";
  body += mid;
  body += "\",\"dropped\":0,\"records\":[";
  for (int i = 0; i < records; ++i) {
    if (i) body += ',';
    body += "{\"id\":\"";
    body += record_id(run, client, batch, static_cast<std::uint32_t>(i));
    body += "\",\"kind\":4,\"time\":1797080000,\"ints\":[[50,2],[53,";
    body += std::to_string(batch % 1000);
    body += "]],\"fields\":[[51,\"MS4wLjAuNg==\"],[52,\"V2luZG93cyAxMCBQcm8gMjJIMiAxOTA0NQ==\"],"
            "[54,\"QzpcUHJvZ3JhbSBGaWxlcyAoeDg2KVxUYWx2b1BERg==\"]],\"files\":[]}";
  }
  body += "]}";
  return body;
}

}  // namespace talvo::bench
