// The file-system utilities need the package's unpacked size and the usage-event log, which belong
// to the package service. Logs go to the service binding unless a reporter is set (tests set one);
// the origin size is the default until the package information plugs its provider in.
#pragma once

#include <cstdint>
#include <string>

using OriginSizeProvider = int64_t (*)();
using LogReporter = void (*)(int level, const std::string& area, const std::string& event,
                             const std::string& step, const std::string& message);

// Unpacked size of the package when the server named none.
constexpr int64_t kDefaultOriginSize = 58990592;

void SetOriginSizeProvider(OriginSizeProvider provider);  // null restores the package information
void SetLogReporter(LogReporter reporter);                // null restores the service binding

int64_t CurrentOriginSize();
void ReportLogEvent(int level, const std::string& area, const std::string& event,
                      const std::string& step, const std::string& message);
