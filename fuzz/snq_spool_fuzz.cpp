// Snq's spool file after a crash or a disk fault, and the record format inside it. The scan must
// account for every byte, keep only whole frames, and give the same records when the writer cuts
// the torn tail off; a record that decodes must encode to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "record.h"
#include "spool_format.h"

namespace {

void check_record_bytes(const std::string& body) {
  snq::Record record;
  if (!snq::DecodeRecord(body.data(), body.size(), &record)) return;
  FUZZ_CHECK(snq::EncodeRecord(record) == body);
}

void check_spool(const std::string& file) {
  const snq::SpoolLayout layout = snq::ScanSpool(file.data(), file.size());
  FUZZ_CHECK(layout.validLength <= file.size());
  std::uint64_t framed = 0;
  std::size_t end = 0, records = 0;
  for (const snq::FrameRef& f : layout.frames) {
    FUZZ_CHECK(f.offset >= end);
    FUZZ_CHECK(f.size > snq::kFrameHeaderSize && f.size <= file.size() - f.offset);
    FUZZ_CHECK(file.compare(f.offset, 4, "SNQR") == 0);
    end = f.offset + f.size;
    framed += f.size;
    if (f.type == snq::kRecordFrame) ++records;
  }
  FUZZ_CHECK(end == layout.validLength);
  FUZZ_CHECK(framed + layout.skippedBytes == file.size());
  FUZZ_CHECK(records == layout.recordFrames);

  const snq::SpoolContents contents = snq::ParseSpool(file.data(), file.size());
  FUZZ_CHECK(contents.records.size() <= layout.recordFrames);
  FUZZ_CHECK(contents.dropped == layout.dropped && contents.validLength == layout.validLength);

  // The writer cuts the file at validLength before it appends: nothing kept may change.
  const std::size_t valid = static_cast<std::size_t>(contents.validLength);
  const snq::SpoolContents cut = snq::ParseSpool(file.data(), valid);
  FUZZ_CHECK(cut.records == contents.records && cut.dropped == contents.dropped);
  FUZZ_CHECK(cut.validLength == contents.validLength);
  FUZZ_CHECK(cut.skippedBytes == contents.skippedBytes - (file.size() - valid));

  // A rewrite holds the same records and count, and nothing is skipped in it.
  const std::string rewritten = snq::EncodeSpool(contents.records, contents.dropped);
  const snq::SpoolContents again = snq::ParseSpool(rewritten.data(), rewritten.size());
  FUZZ_CHECK(again.records == contents.records && again.dropped == contents.dropped);
  FUZZ_CHECK(again.skippedBytes == 0 && again.validLength == rewritten.size());
}

}  // namespace

// The first byte picks what the rest is: a lone record body, or a whole spool file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check_record_bytes(rest);
  } else {
    check_spool(rest);
  }
  return 0;
}
