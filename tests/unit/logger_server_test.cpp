/*
 * Tests CLoggerServer through a Binding built from a numbered resource. Each check reads back the
 * ordered calls the loaded library logged, using TakeCalls, which also clears them so the next
 * check sees only new calls. The tests cover which tables load for each resource and the order of
 * the setup calls. They also check that each report becomes a record line, its numbered fields,
 * then commit and free, and that Uninit and Init toggle the service handle. The remaining tests
 * show that operations return false or empty, without library calls, when a table, export or
 * output is absent.
 */
#include "service/logger_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "talvo_config.h"
#include "fake_binding.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// True only if GetModuleHandleW finds the module already in this process; the call neither loads
// it nor adds a reference.
bool IsLoaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

// Returns the C string Init throws, or an empty string when Init returns normally, so one
// EXPECT_EQ can check both outcomes.
std::string InitThrows(CLoggerServer& server) {
  try {
    server.Init();
  } catch (const char* text) {
    return text;
  }
  return "";
}

}  // namespace

TEST(LoggerServer, LoadsUnpacksAndInitialisesInOrder) {
  Binding binding(kFull);
  EXPECT_TRUE(binding->HasCoreTable());
  EXPECT_TRUE(binding->HasRecordTable());
  EXPECT_TRUE(binding->HasDataTable());
  EXPECT_TRUE(binding->HasRunAsUser());
  EXPECT_NE(binding->ServiceHandle(), 0u);
  // The service library is unpacked as Snq.dll directly into the binding's library folder.
  EXPECT_EQ(binding->ServiceLibraryPath(), binding.LibraryFolder() + L"Snq.dll");
  EXPECT_TRUE(IsLoaded(binding->RunAsUserLibraryPath()));
  const std::string handle = std::to_string(binding->ServiceHandle());
  // Setup creates the service with the same handle read back above, then runs applykey, appinfo,
  // host, pubkey and prikey, and enables crashreport last.
  EXPECT_EQ(binding.TakeCalls(), (Lines{"create " + handle, "applykey 83354750 5e0c7a2b9d14f3e68a0b2c4d6e8f1a3b",
                                        "appinfo win_installer 0 0", "host pkg.test 8123", "pubkey 392",
                                        "prikey 1588", "crashreport"}));
}

TEST(LoggerServer, RecordsCarryTheirKindsAndKeys) {
  Binding binding(kFull);
  // Discards the setup calls so the expected list below holds only the record calls.
  binding.TakeCalls();
  const std::string h = std::to_string(binding->ServiceHandle());
  ScratchFolder files;
  WriteFileBytes(files / L"report.dmp", "dump");
  const std::string dump = WideToAnsi(files / L"report.dmp");

  // Empty strings add no data fields, so only the integer field 1 sits between the record line and
  // commit/free.
  EXPECT_TRUE(binding->ReportActive(1, "", "", ""));
  EXPECT_TRUE(binding->ReportAction("0001", "0002", ""));
  EXPECT_TRUE(binding->ReportAction("", "", ""));  // still a record, just without fields
  // Of the four paths, only the existing file shows up as field 55; the missing file, the empty
  // string and the folder are dropped, and the empty fifth argument adds no field 54.
  EXPECT_TRUE(binding->ReportLog(2, "0003", "0002", "NetWork", "",
                                 {WideToAnsi(files / L"missing.dmp"), "", WideToAnsi(files.Path()), dump}));
  EXPECT_EQ(binding.TakeCalls(),
            (Lines{"record " + h + " 1", "int 1 1", "commit", "free",                                    //
                   "record " + h + " 2", "data 10 0001", "data 11 0002", "commit", "free",                //
                   "record " + h + " 2", "commit", "free",                                              //
                   "record " + h + " 4", "int 50 2", "data 51 0003", "data 52 0002", "data 53 NetWork",  //
                   "data 55 " + dump, "commit", "free"}));
}

TEST(LoggerServer, UninitStopsRecordsUntilInit) {
  Binding binding(kFull);
  const uint32_t first = binding->ServiceHandle();
  binding.TakeCalls();
  // The first Uninit frees the service once and zeroes the handle, and the report after it fails
  // without reaching the library.
  EXPECT_TRUE(binding->Uninit());
  EXPECT_EQ(binding->ServiceHandle(), 0u);
  EXPECT_FALSE(binding->ReportAction("0002", "0006", ""));
  EXPECT_TRUE(binding->Uninit());  // again: nothing more to free
  EXPECT_EQ(binding.TakeCalls(), Lines{"free-service " + std::to_string(first)});

  // Init after Uninit repeats the full setup with a new create, so the log starts with create and
  // ends with the free of the action record.
  binding->Init();
  EXPECT_NE(binding->ServiceHandle(), 0u);
  EXPECT_TRUE(binding->ReportAction("0002", "0007", ""));
  const Lines calls = binding.TakeCalls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[0].rfind("create ", 0), 0u);
  EXPECT_EQ(calls.back(), "free");
}

TEST(LoggerServer, DataCallsCopyAndFreeLibraryBuffers) {
  Binding binding(kFull);
  binding.TakeCalls();
  // The body and the expected text carry an embedded NUL, so both lengths are explicit: 3 bytes in
  // and 4 + 24 + 1 + 3 = 32 bytes out.
  EXPECT_EQ(binding->BuildHttpData("/installer/package/index", std::string("{\0}", 3)),
            std::string("REQ /installer/package/index {\0}", 32));
  EXPECT_EQ(binding->DecryptData("abc"), "abc");
  EXPECT_EQ(binding->GetMachineId(), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(binding->OpenUrl(""));
  EXPECT_TRUE(binding->OpenUrl("http://127.0.0.1/license-agreement?_mid=1"));
  EXPECT_EQ(binding->ShellExecAsUser("", "C:\\p.exe", 0, 0, 0), 0);
  EXPECT_EQ(binding->ShellExecAsUser("open", "", 0, 0, 0), 0);
  EXPECT_EQ(binding->ShellExecAsUser("open", "C:\\p.exe", 0, 0, 0), 42);
  // The OpenUrl and ShellExecAsUser calls with an empty argument leave no line in the log; only
  // the full exec reaches the library and returns 42.
  EXPECT_EQ(binding.TakeCalls(), (Lines{"datafree", "datafree", "openurl http://127.0.0.1/license-agreement?_mid=1",
                                        "exec open C:\\p.exe 0 0 0"}));
}

TEST(LoggerServer, CrashReportSendsTheDumpThenTheExit) {
  Binding binding(kFull);
  ScratchFolder files;
  WriteFileBytes(files / L"crash.dmp", "MDMP");
  binding.TakeCalls();
  // The crash hook is an export of the loaded service library, found by name and called with the
  // dump path.
  HMODULE library = ::GetModuleHandleW(binding->ServiceLibraryPath().c_str());
  auto trigger = reinterpret_cast<void(__cdecl*)(const wchar_t*)>(
      reinterpret_cast<void*>(::GetProcAddress(library, "fakeTriggerCrash")));
  ASSERT_NE(trigger, nullptr);
  trigger((files / L"crash.dmp").c_str());
  const std::string h = std::to_string(binding->ServiceHandle());
  // The crash gives two kind-4 records: integer 50 = 1 with the dump path as field 55, then
  // integer 50 = 4 with no dump field.
  EXPECT_EQ(binding.TakeCalls(),
            (Lines{"record " + h + " 4", "int 50 1", "data 51 0001", "data 52 0001",
                   "data 55 " + WideToAnsi(files / L"crash.dmp"), "commit", "free",  //
                   "record " + h + " 4", "int 50 4", "data 51 0001", "data 52 0002", "commit", "free"}));
}

TEST(LoggerServer, WhatLoadsDependsOnTheLibrary) {
  struct Case {
    int resource;
    bool core, records, data, runAsUser;
  } cases[] = {
      {kNoHost, false, false, false, false},
      {kBadKey, false, false, false, false},
      {kNoCommit, true, false, true, true},
      {kMinimal, true, true, true, true},
      {kEmptyResource, false, false, false, false},
      {kMissingResource, false, false, false, false},
  };
  // Each row names a resource and the four tables it must yield; a missing table makes its
  // operations answer false, empty or, for Init without the core table, the thrown text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    Binding binding(c.resource);
    EXPECT_EQ(binding->HasCoreTable(), c.core);
    EXPECT_EQ(binding->HasRecordTable(), c.records);
    EXPECT_EQ(binding->HasDataTable(), c.data);
    EXPECT_EQ(binding->HasRunAsUser(), c.runAsUser);
    // The run-as-user library is loaded exactly when HasRunAsUser is true.
    EXPECT_EQ(IsLoaded(binding.LibraryFolder() + L"Lorvex.dll"), c.runAsUser);
    // Whatever is missing, every operation answers quietly.
    EXPECT_EQ(binding->ReportLog(4, "0001", "0001", "", "", {}), c.records);
    EXPECT_EQ(binding->BuildHttpData("/x", "body").empty(), !c.data);
    EXPECT_EQ(InitThrows(binding.get()), c.core ? "" : "SNQ not init");
  }
}

TEST(LoggerServer, NoCommitExportMeansNoRecordButTheRestWorks) {
  Binding binding(kNoCommit);
  binding.TakeCalls();
  // The record table is absent, so ReportAction fails before any record call and the log stays
  // empty.
  EXPECT_FALSE(binding->ReportAction("0001", "0001", ""));
  EXPECT_EQ(binding.TakeCalls(), Lines{});
  EXPECT_FALSE(binding->BuildHttpData("/p", "b").empty());
}

TEST(LoggerServer, OptionalExportsMayBeMissing) {
  Binding binding(kMinimal);
  const Lines calls = binding.TakeCalls();
  EXPECT_EQ(calls.back(), "prikey 1588");  // no crash report to enable
  const uint32_t handle = binding->ServiceHandle();
  // Without a free-service export, Uninit still returns true.
  EXPECT_TRUE(binding->Uninit());
  EXPECT_EQ(binding->ServiceHandle(), handle);  // nothing to free it with
}

TEST(LoggerServer, EmptyOutputsGiveEmptyResultsAndAreNotFreed) {
  Binding binding(kEmptyOutputs);
  binding.TakeCalls();
  // Empty outputs from the library become empty strings and cause no datafree call.
  EXPECT_EQ(binding->GetMachineId(), "");
  EXPECT_EQ(binding->BuildHttpData("/p", "b"), "");
  EXPECT_EQ(binding->DecryptData("b"), "");
  EXPECT_EQ(binding.TakeCalls(), Lines{});
}

TEST(LoggerServer, ExistingLibraryFolderIsReusedAndOverwritten) {
  ScratchFolder work, library;
  const std::wstring folder = library.Path() + L"Snq\\";
  ASSERT_TRUE(CreateFolderChain(folder));
  WriteFileBytes(folder + L"Snq.dll", "not a library");
  WriteFileBytes(folder + L"keep.txt", "mine");
  LoggerServerSetup setup;
  setup.resourceModule = ::GetModuleHandleW(nullptr);
  setup.resourceId = kFull;
  setup.archiveFolder = work.Path();
  setup.libraryFolder = folder;
  setup.host = TALVO_PKG_HOST;
  setup.port = TALVO_PKG_PORT;
  // An existing library folder is reused: the archive goes to the work folder, the bogus Snq.dll
  // is replaced so the core table loads, and keep.txt is untouched.
  CLoggerServer server(setup);
  EXPECT_TRUE(server.HasCoreTable());
  EXPECT_TRUE(IsFileExist(work / L"Snq.zip"));
  EXPECT_EQ(ReadFileBytes(folder + L"keep.txt"), "mine");
}
