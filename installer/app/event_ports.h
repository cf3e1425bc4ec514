// The event-reporting and origin-size ports. Every layer reports usage events and asks for the
// package's unpacked size through here, so that nothing below the package service has to reach up
// to it. The entry point (the composition root) plugs the service in; with nothing plugged in, no
// event goes anywhere and the size is the default. Tests plug in their own.
#pragma once

#include <cstdint>
#include <string>

#include "app/event_codes.h"

using OriginSizeProvider = int64_t (*)();
using LogReporter = void (*)(int level, const std::string& area, const std::string& event,
                             const std::string& step, const std::string& message);
using ActionReporter = void (*)(const std::string& page, const std::string& action);

// Unpacked size of the package when the server named none (or nobody asked it).
constexpr int64_t kDefaultOriginSize = 58990592;

// Null unplugs the port. Safe from any thread; a report already under way finishes with the old one.
void SetOriginSizeProvider(OriginSizeProvider provider);
void SetLogReporter(LogReporter reporter);
void SetActionReporter(ActionReporter reporter);

int64_t CurrentOriginSize();
void ReportLogEvent(const LogEvent& code, const std::string& step = std::string(),
                    const std::string& message = std::string());
void ReportActionEvent(const ActionCode& code);
