/*
 * Two replaceable hooks, for the origin size and for log reporting, are held as atomic function
 * pointers; when a hook is unset, each call falls back to the package-info or logger instance, and
 * the size falls back to kDefaultOriginSize when that instance is missing too.
 */
#include "seams.h"

#include <atomic>

#include "service/logger_server.h"
#include "service/pkg_info.h"

namespace {
std::atomic<OriginSizeProvider> g_originSize{nullptr};
std::atomic<LogReporter> g_logReporter{nullptr};
}  // namespace

void SetOriginSizeProvider(OriginSizeProvider provider) { g_originSize = provider; }
void SetLogReporter(LogReporter reporter) { g_logReporter = reporter; }

int64_t CurrentOriginSize() {
  // The pointer is read once into a local, so a concurrent Set cannot change it between the test
  // and the call.
  if (OriginSizeProvider provider = g_originSize) return provider();
  if (IPkgInfo* info = PkgInfoInstance()) return info->GetOriginSize();
  return kDefaultOriginSize;
}

void ReportLogEvent(int level, const std::string& area, const std::string& event,
                      const std::string& step, const std::string& message) {
  if (LogReporter reporter = g_logReporter) {
    reporter(level, area, event, step, message);
  } else if (ILoggerServer* logger = GetLoggerServer()) {
    logger->ReportLog(level, area, event, step, message, {});
  }
}
