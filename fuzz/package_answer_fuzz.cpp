// The installer reading the package server's answer: the outer body and the decrypted inner
// answer. Both document their refusals as thrown C strings (jsoncpp's own exception past its
// nesting limit among them); anything else escaping is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "service/package_answer.h"

namespace {

void check_sort(const std::vector<PackageUrl>& urls) {
  std::vector<PackageUrl> sorted = urls;
  SortUrlsByRank(sorted);
  std::vector<PackageUrl> expected = urls;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const PackageUrl& a, const PackageUrl& b) { return a.rank > b.rank; });
  FUZZ_CHECK(sorted.size() == expected.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    FUZZ_CHECK(sorted[i].id == expected[i].id && sorted[i].url == expected[i].url &&
               sorted[i].rank == expected[i].rank);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    UnwrapOuterAnswer(input);
  } catch (const char*) {
  }
  try {
    const PackageInfo info = ParseInnerAnswer(input);
    FUZZ_CHECK(info.size > 0 && info.origin_size > 0);
    check_sort(info.urls);
  } catch (const char*) {
  }
  return 0;
}
