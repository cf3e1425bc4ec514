/*
 * Holds each plugged-in function in an atomic pointer. Every call loads the pointer once into a
 * local and calls that copy, so a Set running on another thread cannot null it between the check
 * and the call.
 */
#include "app/event_ports.h"

#include <atomic>

namespace {
std::atomic<OriginSizeProvider> g_originSize{nullptr};
std::atomic<LogReporter> g_logReporter{nullptr};
std::atomic<ActionReporter> g_actionReporter{nullptr};
}  // namespace

void SetOriginSizeProvider(OriginSizeProvider provider) { g_originSize = provider; }
void SetLogReporter(LogReporter reporter) { g_logReporter = reporter; }
void SetActionReporter(ActionReporter reporter) { g_actionReporter = reporter; }

int64_t CurrentOriginSize() {
  if (OriginSizeProvider provider = g_originSize) return provider();
  // With no provider plugged in, the default size stands.
  return kDefaultOriginSize;
}

void ReportLogEvent(const LogEvent& code, const std::string& step, const std::string& message) {
  // With no reporter plugged in, the event is dropped.
  if (LogReporter reporter = g_logReporter) reporter(code.level, code.area, code.event, step, message);
}

void ReportActionEvent(const ActionCode& code) {
  if (ActionReporter reporter = g_actionReporter) reporter(code.page, code.action);
}
