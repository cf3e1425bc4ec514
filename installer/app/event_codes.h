// The usage-event codes the installer sends. They are the contract with the maker's server and
// its install funnel report: a code never changes meaning, and no call site spells one out.
#pragma once

// ReportLog levels.
enum EventLevel : int {
  kLevelCrash = 1,      // a crash report, with the crash file attached
  kLevelFailure = 2,
  kLevelMilestone = 4,
};

// ReportLog areas.
constexpr char kAreaProgram[] = "0001";   // start, exit, crash, the skin
constexpr char kAreaFolders[] = "0002";   // skin milestones, cache and install folders
constexpr char kAreaDownload[] = "0003";  // package query, download, setup launch
constexpr char kAreaSetup[] = "0004";     // setup outcome, installed version

struct LogEvent {
  EventLevel level;
  const char* area;
  const char* event;
};

constexpr LogEvent kLogStart{kLevelMilestone, kAreaProgram, "0001"};
constexpr LogEvent kLogExit{kLevelMilestone, kAreaProgram, "0002"};  // also after each crash report
constexpr LogEvent kLogCrash{kLevelCrash, kAreaProgram, "0001"};
constexpr LogEvent kLogSkinNoWorkFolder{kLevelFailure, kAreaProgram, "0001"};
constexpr LogEvent kLogSkinExtractFailed{kLevelFailure, kAreaProgram, "0002"};
constexpr LogEvent kLogSkinIndexFailed{kLevelFailure, kAreaProgram, "0003"};
constexpr LogEvent kLogSkinPreparing{kLevelMilestone, kAreaFolders, "0001"};
constexpr LogEvent kLogSkinExtracted{kLevelMilestone, kAreaFolders, "0002"};
constexpr LogEvent kLogNoCacheFolder{kLevelFailure, kAreaFolders, "0001"};  // step: the drive tried
constexpr LogEvent kLogInstallSpaceShort{kLevelFailure, kAreaFolders, "0002"};
constexpr LogEvent kLogDownloadStarted{kLevelMilestone, kAreaDownload, "0001"};
constexpr LogEvent kLogDownloadVerified{kLevelMilestone, kAreaDownload, "0002"};
constexpr LogEvent kLogDownloadFailed{kLevelFailure, kAreaDownload, "0001"};
constexpr LogEvent kLogUrlQueryFailed{kLevelFailure, kAreaDownload, "0002"};
constexpr LogEvent kLogSetupLaunched{kLevelMilestone, kAreaDownload, "0003"};
constexpr LogEvent kLogSetupSucceeded{kLevelMilestone, kAreaDownload, "0004"};
constexpr LogEvent kLogSetupFailed{kLevelFailure, kAreaSetup, "0001"};  // step: the exit code
constexpr LogEvent kLogPackageNotNewer{kLevelMilestone, kAreaSetup, "0001"};
// A piece of the download left a mirror for the next catalog URL; step: that URL's catalog id.
constexpr LogEvent kLogMirrorSwitched{kLevelFailure, kAreaDownload, "0003"};

// ReportLog step names, by the event that carries them.
// kLogSkinNoWorkFolder
constexpr char kStepGetMaxPath[] = "GetMaxPath";
// kLogSkinExtractFailed
constexpr char kStepFindRes[] = "FindRes";
constexpr char kStepGetSize[] = "GetSize";
constexpr char kStepLoadRes[] = "LoadRes";
constexpr char kStepLockRes[] = "LockRes";
constexpr char kStepSeparateRes[] = "SeparateRes";
constexpr char kStepDecompression[] = "Decompression";
// kLogSkinIndexFailed
constexpr char kStepResNotAll[] = "ResNotAll";
constexpr char kStepResEmpty[] = "ResEmpty";
constexpr char kStepGetImage[] = "GetImage";
constexpr char kStepGetImagePtr[] = "GetImageptr";
constexpr char kStepImagePath[] = "ImagePath";
// kLogDownloadFailed
constexpr char kStepThreadParam[] = "ThreadParam";
constexpr char kStepCreateThread[] = "CreateThread";
constexpr char kStepConnectTimes[] = "ConnectTimes";
constexpr char kStepLoopTimes[] = "LoopTimes";
constexpr char kStepWriteFile[] = "WriteFile";
// kLogDownloadFailed and kLogUrlQueryFailed: the proxy refused to pass a request on, by its status.
constexpr char kStepProxy403[] = "Proxy403";
constexpr char kStepProxy407[] = "Proxy407";
constexpr char kStepProxy502[] = "Proxy502";
// kLogUrlQueryFailed
constexpr char kStepGetPkgInfo[] = "GetPkgInfo";
constexpr char kStepNetWork[] = "NetWork";
constexpr char kStepHeaders[] = "Headers";
constexpr char kStepRetryTimes[] = "RetryTimes";
// kLogSetupFailed: the exit code as decimal text, or this when nothing could be started.
constexpr char kStepSetupNotStarted[] = "-1";

// ReportActive at start-up: this value and three empty texts.
constexpr int kActiveStarted = 1;

// ReportAction: a page (or dialog) code and an action code; the third text is always empty.
struct ActionCode {
  const char* page;
  const char* action;
};

constexpr ActionCode kActBeginClose{"0001", "0001"};
constexpr ActionCode kActBeginInstall{"0001", "0002"};
constexpr ActionCode kActBeginLicenceToggled{"0001", "0003"};
constexpr ActionCode kActBeginUserAgreement{"0001", "0004"};
constexpr ActionCode kActBeginCustomInstall{"0001", "0005"};

constexpr ActionCode kActCustomClose{"0002", "0001"};
constexpr ActionCode kActCustomBack{"0002", "0002"};
constexpr ActionCode kActCustomPathField{"0002", "0003"};
constexpr ActionCode kActCustomBrowse{"0002", "0004"};
constexpr ActionCode kActCustomInstall{"0002", "0005"};
constexpr ActionCode kActCustomExperienceCleared{"0002", "0006"};
constexpr ActionCode kActCustomExperienceSet{"0002", "0007"};

constexpr ActionCode kActProgressToTray{"0003", "0001"};
constexpr ActionCode kActProgressFromTray{"0003", "0002"};

constexpr ActionCode kActFinishedClose{"0004", "0001"};
constexpr ActionCode kActFinishedStartProduct{"0004", "0002"};

constexpr ActionCode kActInstalledClose{"0009", "0001"};
constexpr ActionCode kActInstalledOpenProduct{"0009", "0002"};
constexpr ActionCode kActInstalledInstallAgain{"0009", "0003"};

// The two-button dialogs: the left button (yes, retry now) is action 0001, the right one
// (cancel, later) 0002.
struct DialogActions {
  ActionCode left;
  ActionCode right;
};

constexpr DialogActions kActCloseConfirmFromBegin{{"0005", "0001"}, {"0005", "0002"}};
constexpr DialogActions kActCloseConfirmFromOther{{"0006", "0001"}, {"0006", "0002"}};
constexpr DialogActions kActDownloadErrorDialog{{"0007", "0001"}, {"0007", "0002"}};
constexpr DialogActions kActSetupErrorDialog{{"0008", "0001"}, {"0008", "0002"}};
constexpr DialogActions kActDownloadReminder{{"0010", "0001"}, {"0010", "0002"}};
constexpr DialogActions kActInstallReminder{{"0011", "0001"}, {"0011", "0002"}};
