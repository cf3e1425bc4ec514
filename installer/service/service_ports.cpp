#include "service/service_ports.h"

#include "app/event_ports.h"
#include "service/logger_server.h"
#include "service/pkg_info.h"

namespace {

// Reports go out in the order made; while the binding is still being built they wait behind the
// start records.
void ReportLogToBinding(int level, const std::string& area, const std::string& event, const std::string& step,
                        const std::string& message) {
  PostToLoggerServer([=](ILoggerServer* logger) {
    if (logger) logger->ReportLog(level, area, event, step, message, {});
  });
}

void ReportActionToBinding(const std::string& page, const std::string& action) {
  PostToLoggerServer([=](ILoggerServer* logger) {
    if (logger) logger->ReportAction(page, action, "");
  });
}

int64_t PackageOriginSize() {
  IPkgInfo* info = PkgInfoInstance();
  return info ? info->GetOriginSize() : kDefaultOriginSize;
}

}  // namespace

void ConnectEventReportsToBinding() {
  SetLogReporter(&ReportLogToBinding);
  SetActionReporter(&ReportActionToBinding);
}

void ConnectOriginSizeToPackageInfo() { SetOriginSizeProvider(&PackageOriginSize); }
