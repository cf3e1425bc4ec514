#include "service/service_ports.h"

#include "app/event_ports.h"
#include "service/logger_server.h"
#include "service/pkg_info.h"

namespace {

void ReportLogToBinding(int level, const std::string& area, const std::string& event, const std::string& step,
                        const std::string& message) {
  if (ILoggerServer* logger = GetLoggerServer()) logger->ReportLog(level, area, event, step, message, {});
}

void ReportActionToBinding(const std::string& page, const std::string& action) {
  if (ILoggerServer* logger = GetLoggerServer()) logger->ReportAction(page, action, "");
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
