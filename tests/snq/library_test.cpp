// Snq.dll and Lorvex.dll through their exports, as a caller that has only the DLLs sees them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scripted_server.h"
#include "snq_abi.h"
#include "spool.h"
#include "support.h"
#include "system.h"

using namespace snq;

namespace {

// One copy of the library per test exe: its state is process-wide, like the installer's.
class Library : public ::testing::Test {
 protected:
  // The one loaded copy is shared by every Library test. Settings one test makes, such as the
  // application identity, are still in place for the tests that run after it.
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    CopyCompanion(folder_->Path());
    ASSERT_TRUE(api_.Load(folder_->Path() + L"Snq.dll"));
  }
  // The module is released before the folder holding its copy of the DLL is deleted.
  static void TearDownTestSuite() {
    ::FreeLibrary(api_.module);
    delete folder_;
  }

  // Reads and parses the spool file beside the shared copy of the DLL. Tests compare counts before
  // and after their own commits, since earlier tests may already have spooled records.
  static SpoolContents Spooled() {
    std::string bytes = ReadFileBytes(folder_->Path() + kSpoolFileName);
    return ParseSpool(bytes.data(), bytes.size());
  }

  static SnqApi api_;
  static ScratchFolder* folder_;
};

SnqApi Library::api_;
ScratchFolder* Library::folder_ = nullptr;

// Polls every 50 ms and checks once more after the loop, so a file that appears during the last
// sleep still counts. With ms = 1000 that is 20 polls plus the final check.
bool WaitForFile(const std::wstring& path, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 50) {
    if (FileExists(path)) return true;
    ::Sleep(50);
  }
  return FileExists(path);
}

}  // namespace

// Every call in the table runs while the array is built, in order, before any expectation is
// checked. Nonzero means refused. 65536 and -1 fall outside the 16-bit port range, and the short
// key has 31 characters.
TEST_F(Library, ArgumentsThatNameNothingAreRefused) {
  const std::string key(32, 'a');
  const struct {
    const char* what;
    int result;
  } calls[] = {
      {"host null", api_.SetHostInfo(nullptr, 80)},
      {"host empty", api_.SetHostInfo("", 80)},
      {"host with space", api_.SetHostInfo("a b", 80)},
      {"port 0", api_.SetHostInfo("127.0.0.1", 0)},
      {"port 65536", api_.SetHostInfo("127.0.0.1", 65536)},
      {"port -1", api_.SetHostInfo("127.0.0.1", -1)},
      {"app id null", api_.SetApplyKey(nullptr, key.c_str())},
      {"app id empty", api_.SetApplyKey("", key.c_str())},
      {"key null", api_.SetApplyKey(kAppId, nullptr)},
      {"key empty", api_.SetApplyKey(kAppId, "")},
      {"key short", api_.SetApplyKey(kAppId, key.substr(1).c_str())},
      {"key not hex", api_.SetApplyKey(kAppId, std::string(32, 'g').c_str())},
      {"name null", api_.SetAppInfo(nullptr, 0, 0)},
      {"name empty", api_.SetAppInfo("", 0, 0)},
      {"public null", api_.SetPubCertificate(nullptr)},
      {"public empty", api_.SetPubCertificate("")},
      {"public not base64", api_.SetPubCertificate("-----BEGIN")},
      {"private null", api_.SetPriCcertificate(nullptr)},
      {"url version null", api_.SetURLVersion(nullptr)},
      {"crash callback null", api_.EnableCrashReport(nullptr, nullptr)},
      {"create null", api_.Create(nullptr)},
      {"free unknown", api_.Free(0xdeadbeef)},
      {"record of unknown service", [] {
         // An immediately invoked lambda supplies the out-parameter that CLTCreate needs.
         uint32_t r;
         return api_.CLTCreate(0xdeadbeef, 1, &r);
       }()},
      {"write to unknown record", api_.CLTWriteInt(0xdeadbeef, 1, 1)},
      {"commit unknown record", api_.CLTCommit(0xdeadbeef)},
      {"free unknown record", api_.CLTFree(0xdeadbeef)},
  };
  for (const auto& c : calls) EXPECT_NE(c.result, 0) << c.what;

  // After the refusals, valid values are accepted. This leaves the shared library with its
  // identity set for later tests, and DataFree must return quietly on null.
  EXPECT_EQ(api_.SetApplyKey(kAppId, kAppKey), 0);
  EXPECT_EQ(api_.SetAppInfo(kAppName, 0, 0), 0);
  EXPECT_EQ(api_.SetURLVersion("1"), 0);
  EXPECT_EQ(api_.EnableSandbox(1), 0);
  EXPECT_EQ(api_.SetNetProtocol(1), 0);
  api_.DataFree(nullptr);
}

TEST_F(Library, RecordsTakeKnownKindsAndRefuseChangesAfterCommit) {
  uint32_t service = 0, record = 0;
  ASSERT_EQ(api_.Create(&service), 0);
  EXPECT_NE(service, 0u);
  // Kinds 0, 3, 5 and -1 are refused. Kind 1 is accepted here, and kinds 2 and 4 are accepted in
  // the disk test.
  for (int kind : {0, 3, 5, -1}) EXPECT_NE(api_.CLTCreate(service, kind, &record), 0) << kind;
  EXPECT_NE(api_.CLTCreate(service, 1, nullptr), 0);

  ASSERT_EQ(api_.CLTCreate(service, 1, &record), 0);
  EXPECT_NE(record, 0u);
  // Null data with a nonzero length is refused, but null with length 0 is accepted as an empty
  // entry.
  EXPECT_NE(api_.CLTWriteData(record, 51, nullptr, 4), 0);
  EXPECT_EQ(api_.CLTWriteData(record, 51, nullptr, 0), 0);
  // The data limit is exactly 64 KiB: 65537 bytes are refused and 65536 accepted.
  const std::string tooLong(64 * 1024 + 1, 'x');
  EXPECT_NE(api_.CLTWriteData(record, 51, tooLong.data(), static_cast<uint32_t>(tooLong.size())), 0);
  EXPECT_EQ(api_.CLTWriteData(record, 51, tooLong.data(), 64 * 1024), 0);
  // Ints and data share one limit of 256 entries. Two data entries are already stored (the empty
  // one and the 64 KiB one), and i = 2..255 adds 254 ints for 256 in all. The next int and the
  // next data write are therefore both refused.
  for (int i = 2; i < 256; ++i) ASSERT_EQ(api_.CLTWriteInt(record, 50, i), 0) << i;
  EXPECT_NE(api_.CLTWriteInt(record, 50, 256), 0);  // 256 entries a record
  EXPECT_NE(api_.CLTWriteData(record, 51, "x", 1), 0);

  // The identity is set first because a commit is refused without it.
  ASSERT_EQ(api_.SetApplyKey(kAppId, kAppKey), 0);
  ASSERT_EQ(api_.SetAppInfo(kAppName, 0, 0), 0);
  ASSERT_EQ(api_.CLTCommit(record), 0);
  // A committed record takes no second commit and no further writes. Freeing a record or a service
  // works once, and a second free is refused.
  EXPECT_NE(api_.CLTCommit(record), 0);
  EXPECT_NE(api_.CLTWriteInt(record, 1, 1), 0);
  EXPECT_EQ(api_.CLTFree(record), 0);
  EXPECT_NE(api_.CLTFree(record), 0);
  EXPECT_EQ(api_.Free(service), 0);
  EXPECT_NE(api_.Free(service), 0);
}

// A copy of its own, so that no earlier test has given it an identity.
TEST(LibraryIdentity, CommitWaitsForTheApplicationIdentity) {
  ScratchFolder dir;
  CopyCompanion(dir.Path());
  SnqApi api;
  // A separate folder and load give a copy whose identity has not been set by any earlier test.
  ASSERT_TRUE(api.Load(dir / L"Snq.dll"));
  uint32_t service = 0, record = 0;
  ASSERT_EQ(api.Create(&service), 0);
  ASSERT_EQ(api.CLTCreate(service, 1, &record), 0);
  // The commit is refused with neither value set, and still refused with only the key. It succeeds
  // once the name is set too, so a refused commit leaves the record usable.
  EXPECT_NE(api.CLTCommit(record), 0);  // the server would refuse it
  ASSERT_EQ(api.SetApplyKey(kAppId, kAppKey), 0);
  EXPECT_NE(api.CLTCommit(record), 0);
  ASSERT_EQ(api.SetAppInfo(kAppName, 0, 0), 0);
  EXPECT_EQ(api.CLTCommit(record), 0);
  EXPECT_EQ(api.Free(service), 0);
  ::FreeLibrary(api.module);
}

TEST_F(Library, CommittedRecordIsOnDiskWithIdTimeIdentityAndFileWhenCommitReturns) {
  ASSERT_EQ(api_.SetApplyKey(kAppId, kAppKey), 0);
  ASSERT_EQ(api_.SetAppInfo(kAppName, 0, 0), 0);
  ScratchFolder files;
  // "MDMP" plus 3000 bytes makes a 3004-byte file that should be attached whole.
  const std::string dump = "MDMP" + std::string(3000, '\x7f');
  WriteFileBytes(files / L"crash.dmp", dump);
  const std::string dumpPath = Narrow(files / L"crash.dmp");
  const std::string missingPath = Narrow(files / L"missing.dmp");

  uint32_t service = 0;
  ASSERT_EQ(api_.Create(&service), 0);
  const size_t before = Spooled().records.size();
  const int64_t start = UnixNow();
  std::vector<uint32_t> records;
  for (int kind : {1, 2, 4}) {
    uint32_t record = 0;
    ASSERT_EQ(api_.CLTCreate(service, kind, &record), 0);
    ASSERT_EQ(api_.CLTWriteInt(record, 50, kind), 0);
    ASSERT_EQ(api_.CLTWriteData(record, 51, "0001", 4), 0);
    ASSERT_EQ(api_.CLTWriteInt(record, 50, -kind), 0);
    if (kind == 4) {
      // Field 55 names a file to attach. The first path is written with its terminating NUL (size
      // + 1) and the second without it, and both fields are stored byte for byte.
      ASSERT_EQ(api_.CLTWriteData(record, 55, dumpPath.c_str(), static_cast<uint32_t>(dumpPath.size() + 1)), 0);
      ASSERT_EQ(api_.CLTWriteData(record, 55, missingPath.c_str(), static_cast<uint32_t>(missingPath.size())), 0);
    }
    ASSERT_EQ(api_.CLTCommit(record), 0);
    // Durable as the commit returns: already in the file.
    ASSERT_EQ(Spooled().records.size(), before + records.size() + 1);
    records.push_back(record);
  }
  const int64_t end = UnixNow();

  SpoolContents spooled = Spooled();
  std::set<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    const Record& r = spooled.records[before + i];
    // Indexes 0, 1 and 2 map to the kinds 1, 2 and 4 committed above.
    const int kind = i == 0 ? 1 : i == 1 ? 2 : 4;
    SCOPED_TRACE(kind);
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.id.size(), 32u);
    // Each id is 32 lowercase hex characters. Collecting the ids into a set lets the test check
    // below that all three differ.
    EXPECT_EQ(r.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(r.id);
    // The record time is in Unix seconds, taken between the first and last commit.
    EXPECT_GE(r.time, start);
    EXPECT_LE(r.time, end);
    EXPECT_EQ(r.appId, kAppId);
    EXPECT_EQ(r.appName, kAppName);
    // Both ints under key 50 are kept, in the order written.
    EXPECT_EQ(r.ints, (std::vector<std::pair<int32_t, int32_t>>{{50, kind}, {50, -kind}}));
    if (kind != 4) {
      EXPECT_EQ(r.fields, (std::vector<std::pair<int32_t, std::string>>{{51, "0001"}}));
      EXPECT_TRUE(r.files.empty());
      continue;
    }
    // The three fields are 51 "0001" followed by the two field-55 paths.
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[1], std::make_pair(55, dumpPath + std::string(1, '\0')));
    EXPECT_EQ(r.fields[2], std::make_pair(55, missingPath));
    ASSERT_EQ(r.files.size(), 1u);  // the missing file is named but not attached
    EXPECT_EQ(r.files[0].name, "crash.dmp");
    // The attached file keeps its full 3004 bytes and is not marked truncated.
    EXPECT_EQ(r.files[0].size, dump.size());
    EXPECT_FALSE(r.files[0].truncated);
    EXPECT_EQ(r.files[0].content, dump);
  }
  EXPECT_EQ(ids.size(), 3u);
  for (uint32_t record : records) EXPECT_EQ(api_.CLTFree(record), 0);
  EXPECT_EQ(api_.Free(service), 0);
}

TEST_F(Library, MachineIdIsHashedStableAndKeptByTheLibrary) {
  const char* mid = api_.Mid();
  ASSERT_NE(mid, nullptr);
  const std::string text = mid;
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call returns the same pointer, so the string lives inside the library rather than
  // being rebuilt for each call.
  EXPECT_EQ(api_.Mid(), mid);

  // Another process computes the same.
  const std::wstring probe = Quote(TestProgram(L"snq_probe.exe")) + L" mid " + Quote(folder_->Path() + L"Snq.dll");
  // The probe prints the id followed by a newline. Equality shows a separate process derives the
  // same value.
  EXPECT_EQ(RunAndCapture(probe), text + "\n");

  // Not the raw value in any spelling.
  HKEY key = nullptr;
  // MachineGuid is read from the 64-bit registry view, then lowercased with its hyphens removed to
  // give its 32 hex digits. The id must not equal those digits.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  char guid[128] = {};
  DWORD size = sizeof guid - 1;
  ASSERT_EQ(::RegQueryValueExA(key, "MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(guid), &size),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  std::string digits;
  for (const char* p = guid; *p; ++p)
    if (*p != '-') digits += static_cast<char>(::tolower(*p));
  EXPECT_NE(text, digits.substr(0, 32));
}

// The copied marker program is the thing that must not start. A file named marker.exe.ran is taken
// as the sign that it ran.
TEST_F(Library, OpenUrlStartsNothingForAnythingButHttpOrHttps) {
  ScratchFolder dir;
  const std::wstring marker = dir / L"marker.exe";
  ASSERT_TRUE(::CopyFileW(TestProgram(L"snq_marker.exe").c_str(), marker.c_str(), FALSE));
  std::string markerPath = Narrow(marker);
  // The file URL uses forward slashes throughout.
  std::string fileUrl = "file:///" + markerPath;
  for (char& c : fileUrl)
    if (c == '\\') c = '/';
  // All are refused: a bare path, a file URL, a quoted path and an empty string. So are an ftp
  // URL, "http:/" with one slash, and an http URL behind a leading space.
  for (const std::string& url : {markerPath, fileUrl, std::string("\"") + markerPath + "\"", std::string(""),
                                 std::string("ftp://127.0.0.1/"), std::string("http:/") + markerPath,
                                 std::string(" http://127.0.0.1/")})
    EXPECT_NE(api_.OpenUrl(url.c_str()), 0) << url;
  EXPECT_NE(api_.OpenUrl(nullptr), 0);
  // A full second passes with no marker file.
  EXPECT_FALSE(WaitForFile(marker + L".ran", 1000));
}

TEST(Lorvex, StartsTheProgramAndIgnoresEmptyRequests) {
  ScratchFolder dir;
  CopyCompanion(dir.Path());
  HMODULE lorvex = ::LoadLibraryW((dir / L"Lorvex.dll").c_str());
  ASSERT_NE(lorvex, nullptr);
  auto shellExecAsUser =
      reinterpret_cast<ShellExecAsUserFn>(reinterpret_cast<void*>(::GetProcAddress(lorvex, "ShellExecAsUser")));
  ASSERT_NE(shellExecAsUser, nullptr);
  const std::wstring marker = dir / L"marker.exe";
  ASSERT_TRUE(::CopyFileW(TestProgram(L"snq_marker.exe").c_str(), marker.c_str(), FALSE));
  const std::string path = Narrow(marker);

  // A null or empty verb or file returns 0 and starts nothing. Here 0 means nothing was started,
  // unlike the Snq exports where 0 means success.
  EXPECT_EQ(shellExecAsUser(nullptr, path.c_str(), 0, 0, 0), 0);
  EXPECT_EQ(shellExecAsUser("", path.c_str(), 0, 0, 0), 0);
  EXPECT_EQ(shellExecAsUser("open", nullptr, 0, 0, 0), 0);
  EXPECT_EQ(shellExecAsUser("open", "", 0, 0, 0), 0);
  EXPECT_FALSE(WaitForFile(marker + L".ran", 500));

  // Under Wine the process is elevated, so this goes the desktop shell's way.
  EXPECT_NE(shellExecAsUser("open", path.c_str(), 0, 0, 0), 0);
  // A real launch may take a while, so the wait here is up to 10 s.
  EXPECT_TRUE(WaitForFile(marker + L".ran", 10000));
  ::FreeLibrary(lorvex);
}

TEST(CrashReport, DumpLandsBesideTheLibraryAndTheCallbackGetsItsPath) {
  ScratchFolder dir;
  CopyCompanion(dir.Path());
  unsigned exitCode = 0;
  const std::string out = RunAndCapture(
      Quote(TestProgram(L"snq_probe.exe")) + L" crash " + Quote(dir / L"Snq.dll"), &exitCode);
  // 0xC0000005 is the access-violation status, so the probe really crashed.
  EXPECT_EQ(exitCode, 0xC0000005u);
  const std::string prefix = "callback dump ";  // the ctx given at installation comes back
  ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  // The dump path is the text after the prefix, up to the first newline.
  const std::string path = out.substr(prefix.size(), out.find('\n') - prefix.size());
  const std::wstring wide = Utf8ToWide(path);
  // The path must start with the folder path and contain no further backslash, so the dump sits
  // directly in the folder.
  EXPECT_EQ(wide.compare(0, dir.Path().size(), dir.Path()), 0) << path;
  EXPECT_EQ(wide.find(L'\\', dir.Path().size()), std::wstring::npos);
  EXPECT_EQ(wide.substr(wide.size() - 4), L".dmp");
  // The dump file must begin with the minidump signature "MDMP".
  EXPECT_EQ(ReadFileBytes(wide).substr(0, 4), "MDMP");
}

// Two probe processes each commit 150 records to the same spool at the same time.
TEST(SpoolAcrossProcesses, TwoProcessesCommittingAtOnceLoseNothing) {
  ScratchFolder dir;
  CopyCompanion(dir.Path());
  const std::wstring commandLine = Quote(TestProgram(L"snq_probe.exe")) + L" local " + Quote(dir / L"Snq.dll") + L" 150";
  std::vector<PROCESS_INFORMATION> children(2);
  for (auto& child : children) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring buffer = commandLine;
    // CreateProcessW may write into the command line, so it gets a writable copy.
    ASSERT_TRUE(::CreateProcessW(nullptr, &buffer[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  }
  for (auto& child : children) {
    ::WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, 0u);
    ::CloseHandle(child.hProcess);
    ::CloseHandle(child.hThread);
  }
  const std::string bytes = ReadFileBytes(dir / kSpoolFileName);
  SpoolContents spooled = ParseSpool(bytes.data(), bytes.size());
  // All 300 records parse with no skipped bytes, so no two frames were interleaved or torn.
  EXPECT_EQ(spooled.records.size(), 300u);
  EXPECT_EQ(spooled.skippedBytes, 0u);
  std::set<std::string> ids;
  std::vector<int> perIndex(150);
  for (const auto& r : spooled.records) {
    ids.insert(r.id);
    // The first int of each record carries its index, 0..149; at() throws if an index falls
    // outside that range. Each index must appear exactly twice, once from each process.
    ++perIndex.at(r.ints.at(0).second);
  }
  EXPECT_EQ(ids.size(), 300u);
  for (int count : perIndex) EXPECT_EQ(count, 2);
}

namespace {

// A fresh copy of the library with its identity set and its host on a scripted server that
// acknowledges everything; `free` hands the rest over to Snq.exe as the installer's exit does.
class Uploads {
 public:
  // Loaded becomes false as soon as any step fails, because of short-circuit evaluation, and the
  // later steps are then not run.
  Uploads() : server_({ScriptedServer::AckAll()}) {
    CopyCompanion(dir_.Path());
    loaded_ = api_.Load(dir_ / L"Snq.dll") && api_.Create(&service_) == 0 && api_.SetApplyKey(kAppId, kAppKey) == 0 &&
              api_.SetAppInfo(kAppName, 0, 0) == 0 && api_.SetHostInfo("127.0.0.1", server_.Port()) == 0;
  }
  ~Uploads() {
    // The service is freed here only if Free() has not already freed it.
    if (service_) api_.Free(service_);
    ::FreeLibrary(api_.module);
  }
  bool Loaded() const { return loaded_; }

  // Writes the index as the int under key 1, commits, and frees the record handle straight away.
  bool Commit(int index) {
    uint32_t record = 0;
    return api_.CLTCreate(service_, 1, &record) == 0 && api_.CLTWriteInt(record, 1, index) == 0 &&
           api_.CLTCommit(record) == 0 && api_.CLTFree(record) == 0;
  }
  // Clearing service_ stops the destructor from freeing the same service again.
  void Free() {
    api_.Free(service_);
    service_ = 0;
  }
  // The record indexes of each upload so far.
  std::vector<std::vector<int>> Received() {
    // Each request body is parsed as JSON and each record's ints[0][1] is taken as its index. This
    // keeps the order within each upload and the order of the uploads.
    std::vector<std::vector<int>> out;
    for (const std::string& body : server_.Bodies()) {
      Json::Value batch;
      std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
      EXPECT_TRUE(reader->parse(body.data(), body.data() + body.size(), &batch, nullptr));
      out.emplace_back();
      for (const Json::Value& r : batch["records"]) out.back().push_back(r["ints"][0][1].asInt());
    }
    return out;
  }
  // Returns the total number of records across all uploads received so far.
  size_t ReceivedRecords() {
    size_t n = 0;
    for (const auto& upload : Received()) n += upload.size();
    return n;
  }

 private:
  ScratchFolder dir_;
  ScriptedServer server_;
  SnqApi api_;
  uint32_t service_ = 0;
  bool loaded_ = false;
};

}  // namespace

// The installer's happy road: its start events together, a pause until the install click, then
// the click, download start and end, setup launch and finish within a few hundred ms, a pause on
// the finished page, and the last click with the exit event just before snqFree (Snq.exe takes
// what is left). Each pause is longer than the linger.
TEST(LibraryUploads, HappyRoadGoesOutInAtMostThreeUploadsEachRecordOnceInCommitOrder) {
  Uploads uploads;
  ASSERT_TRUE(uploads.Loaded());
  // The pauses come before commits 4 (1500 ms), 6 and 8 (150 ms) and 9 (2000 ms). That gives the
  // groups 0-3, 4-8 and 9-10, hence at most three uploads.
  const DWORD pauseBefore[11] = {0, 0, 0, 0, 1500, 0, 150, 0, 150, 2000, 0};
  for (int i = 0; i < 11; ++i) {
    ::Sleep(pauseBefore[i]);
    ASSERT_TRUE(uploads.Commit(i)) << i;
  }
  uploads.Free();
  // The test polls every 50 ms for up to 30 s until all 11 records have arrived.
  for (int waited = 0; waited < 30000 && uploads.ReceivedRecords() < 11; waited += 50) ::Sleep(50);
  ::Sleep(1000);  // nothing more comes

  const std::vector<std::vector<int>> received = uploads.Received();
  std::vector<int> all;
  std::string shape;
  for (const auto& upload : received) {
    all.insert(all.end(), upload.begin(), upload.end());
    shape += " " + std::to_string(upload.size());
  }
  std::printf("happy road: %u uploads of%s records\n", static_cast<unsigned>(received.size()), shape.c_str());
  EXPECT_LE(received.size(), 3u) << shape;
  // Concatenated in upload order, the indexes must be 0..10, each once.
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A record committed alone is not held for company longer than the linger (plus the request).
TEST(LibraryUploads, LoneRecordGoesOutWithinTheLinger) {
  Uploads uploads;
  ASSERT_TRUE(uploads.Loaded());
  ::Sleep(1500);  // the sender has found the spool empty and waits
  const ULONGLONG start = ::GetTickCount64();
  ASSERT_TRUE(uploads.Commit(0));
  while (uploads.ReceivedRecords() < 1 && ::GetTickCount64() - start < 10000) ::Sleep(5);
  const ULONGLONG took = ::GetTickCount64() - start;
  std::printf("lone record uploaded after %u ms\n", static_cast<unsigned>(took));
  EXPECT_EQ(uploads.Received(), (std::vector<std::vector<int>>{{0}}));
  // The record must arrive in under 1200 ms from the commit.
  EXPECT_LT(took, 1200u);
}
