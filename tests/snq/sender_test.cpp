// The batch sender against a scripted loopback server: what it sends, and what it keeps or
// removes for each kind of answer.
#include <gtest/gtest.h>
#include <json/json.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/win_sync.h"
#include "scripted_server.h"
#include "sender.h"
#include "spool.h"
#include "support.h"
#include "system.h"

using namespace snq;

namespace {

// A 32-character machine id for the sender; the first test checks the batch's "mid" against it.
constexpr char kMid[] = "0123456789abcdef0123456789abcdef";

// The record's single int (key 1) carries n, which lets Numbers tell records apart after a send;
// time is offset by n as well.
Record Numbered(int n) {
  Record r;
  r.id = NewRecordId();
  r.kind = 1;
  r.time = 1797080000 + n;
  r.appId = "83354750";
  r.appName = "win_installer";
  r.ints = {{1, n}};
  return r;
}

// Loads the spool and returns the first int of each record, in the order Load gives them. When
// asked, it also returns the spool's dropped counter.
std::vector<int> Numbers(Spool& spool, uint32_t* dropped = nullptr) {
  SpoolContents c;
  EXPECT_TRUE(spool.Load(&c));
  if (dropped) *dropped = c.dropped;
  std::vector<int> out;
  for (const auto& r : c.records) out.push_back(r.ints.at(0).second);
  return out;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) << text.substr(0, 200);
  return root;
}

// Builds {"acked": ["a", "b"]} with spaces after the colon and the commas, unlike the compact form
// the server's AckAll produces.
std::string AckBody(const std::vector<std::string>& ids) {
  std::string body = "{\"acked\": [";
  for (size_t i = 0; i < ids.size(); ++i) body += (i ? ", \"" : "\"") + ids[i] + "\"";
  return body + "]}";
}

class SenderTest : public ::testing::Test {
 protected:
  // Every test starts with records numbered 0 to 3 spooled in this order, and records_ keeps their
  // ids.
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      records_.push_back(Numbered(i));
      ASSERT_TRUE(spool_.Append(records_.back()));
    }
  }

  // One SendOnce to the scripted server's loopback port, with a 5 s time-out by default and an
  // optional cancel event.
  SendResult SendTo(const ScriptedServer& server, DWORD timeoutMs = 5000, HANDLE cancel = nullptr) {
    return sender_.SendOnce({"127.0.0.1", server.Port()}, cancel, timeoutMs);
  }

  ScratchFolder dir_;
  // Members are built in declaration order: the folder first, then the spool in it, then the
  // sender that takes the spool.
  Spool spool_{dir_.Path()};
  BatchSender sender_{spool_, kMid};
  std::vector<Record> records_;
};

}  // namespace

TEST_F(SenderTest, PostsTheSpoolAsOneBatchAndRemovesOnlyWhatWasAcknowledged) {
  // The third id matches no spooled record and must be ignored, so only records 0 and 2 leave the
  // spool.
  ScriptedServer server({ScriptedServer::Answer(200, AckBody({records_[0].id, records_[2].id, std::string(32, 'e')}))});
  ASSERT_EQ(SendTo(server), SendResult::kSent);
  EXPECT_EQ(Numbers(spool_), (std::vector<int>{1, 3}));

  ASSERT_EQ(server.Heads().size(), 1u);
  const std::string head = server.Heads()[0];
  const std::string body = server.Bodies()[0];
  const std::string requestLine = "POST /snq/v1/events HTTP/1.1\r\n";
  EXPECT_EQ(head.compare(0, requestLine.size(), requestLine), 0) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos);
  Json::Value batch = ParseJson(body);
  EXPECT_EQ(batch["mid"], kMid);
  EXPECT_EQ(batch["app_id"], "83354750");
  EXPECT_EQ(batch["dropped"], 0);
  ASSERT_EQ(batch["records"].size(), 4u);
  for (Json::ArrayIndex i = 0; i < 4; ++i) EXPECT_EQ(batch["records"][i]["id"], records_[i].id);

  // Nothing left to acknowledge but what remains.
  ScriptedServer rest({ScriptedServer::Answer(200, AckBody({records_[1].id, records_[3].id}))});
  // The first call sends and empties the spool. The second finds nothing to send and returns kIdle
  // without connecting, which is why rest records a single body.
  EXPECT_EQ(SendTo(rest), SendResult::kSent);
  EXPECT_EQ(SendTo(rest), SendResult::kIdle);
  EXPECT_EQ(rest.Bodies().size(), 1u);
}

TEST_F(SenderTest, AnswersWithoutAUsableAcknowledgementKeepEverything) {
  const struct {
    const char* what;
    ScriptedServer::Reply reply;
  } cases[] = {
      {"server error", ScriptedServer::Answer(503, "{}")},
      {"not JSON", ScriptedServer::Answer(200, "<html>")},
      {"no list", ScriptedServer::Answer(200, "{\"ok\": true}")},
      {"only unknown ids", ScriptedServer::Answer(200, AckBody({std::string(32, 'e')}))},
      {"closed without answer", ScriptedServer::Close()},
      {"body shorter than announced",
       ScriptedServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"acked\": []}")},
      {"answer over the size cap", ScriptedServer::Answer(200, "{\"acked\": [], \"x\": \"" +
                                                                   std::string(300 * 1024, 'x') + "\"}")},
      {"chunk sizes that wrap around", ScriptedServer::Raw([] {
         // Chunk-size lines of fffffffe are repeated past 262,000 bytes; their running sum would
         // wrap a 32-bit counter. The sender is expected to fail here, not accept the answer.
         std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         while (answer.size() < 262 * 1000) answer += "fffffffe\r\n";
         return answer;
       }())},
  };
  // Each case gets a fresh server, and after every failure records 0 to 3 must all still be
  // spooled.
  for (const auto& c : cases) {
    ScriptedServer server({c.reply});
    EXPECT_EQ(SendTo(server), SendResult::kFailed) << c.what;
    EXPECT_EQ(Numbers(spool_), (std::vector<int>{0, 1, 2, 3})) << c.what;
  }
}

TEST_F(SenderTest, RefusedBatchIsHalvedUntilTheRecordAtFaultIsDroppedAndCounted) {
  // Refuse everything holding record 0; take the rest.
  ScriptedServer server({ScriptedServer::Answer(400, "{\"error\": \"x\"}"), ScriptedServer::Answer(400, "{}"),
                         ScriptedServer::Answer(413, "{}"),
                         ScriptedServer::Answer(200, AckBody({records_[1].id}))});
  // The script answers 400, 400 and 413. The sender halves the batch each time: 4 records (0 to
  // 3), then 2 (0 and 1), then 1 (record 0 alone), which it drops, counting it in dropped.
  EXPECT_EQ(SendTo(server), SendResult::kRejected);  // 4 records
  EXPECT_EQ(SendTo(server), SendResult::kRejected);  // 2
  EXPECT_EQ(SendTo(server), SendResult::kRejected);  // 1: dropped
  uint32_t dropped = 0;
  EXPECT_EQ(Numbers(spool_, &dropped), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(dropped, 1u);

  // The fourth answer acknowledges record 1, the only record in that batch, so records 2 and 3
  // remain.
  EXPECT_EQ(SendTo(server), SendResult::kSent);
  EXPECT_EQ(Numbers(spool_, &dropped), (std::vector<int>{2, 3}));
  // The dropped count travels in the next acknowledged batch (bodies[3] says 1) and is cleared
  // once that batch is accepted.
  EXPECT_EQ(dropped, 0u);  // reported by the acknowledged batch

  const std::vector<std::string> bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const size_t sizes[] = {4, 2, 1, 1};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ParseJson(bodies[i])["records"].size(), sizes[i]) << i;
  EXPECT_EQ(ParseJson(bodies[3])["dropped"], 1);
  EXPECT_EQ(ParseJson(bodies[3])["records"][0]["id"], records_[1].id);
}

TEST_F(SenderTest, ASilentServerCostsNoMoreThanTheTimeOutAndCancelEndsTheWaitAtOnce) {
  ScriptedServer server({ScriptedServer::Stall()});
  ULONGLONG start = ::GetTickCount64();
  // With a 600 ms time-out against a stalled connection, the call must take at least about that
  // long and well under 3 s.
  EXPECT_EQ(SendTo(server, 600), SendResult::kFailed);
  ULONGLONG took = ::GetTickCount64() - start;
  EXPECT_GE(took, 550u);
  EXPECT_LT(took, 3000u);

  // A manual-reset event is set by another thread after 200 ms. Despite the 60 s time-out, the
  // send must return kCancelled within 2 s.
  HANDLE cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WinThread later([cancel] {
    ::Sleep(200);
    ::SetEvent(cancel);
  });
  start = ::GetTickCount64();
  EXPECT_EQ(SendTo(server, 60000, cancel), SendResult::kCancelled);
  took = ::GetTickCount64() - start;
  later.join();
  ::CloseHandle(cancel);
  EXPECT_LT(took, 2000u);
  // Neither the time-out nor the cancel may remove any record.
  EXPECT_EQ(Numbers(spool_), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SenderTest, NobodyListeningIsAFailureThatKeepsTheRecords) {
  int port;
  {
    ScriptedServer closed({ScriptedServer::Close()});
    port = closed.Port();
  }
  EXPECT_EQ(sender_.SendOnce({"127.0.0.1", port}, nullptr, 5000), SendResult::kFailed);
  EXPECT_EQ(sender_.SendOnce({"no-such-host.invalid", 80}, nullptr, 5000), SendResult::kFailed);
  EXPECT_EQ(Numbers(spool_), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SenderTest, LoopWithoutWakeEventEndsOnceTheSpoolIsEmpty) {
  ScriptedServer server({ScriptedServer::AckAll()});
  // These three 900 KiB attachments follow the four small records, and the whole spool must go out
  // in exactly two request bodies.
  for (int i = 4; i < 7; ++i) {  // too big for one batch
    Record big = Numbered(i);
    AttachedFile file;
    file.name = "big.log";
    file.content = std::string(900 * 1024, 'b');
    file.size = file.content.size();
    big.files = {file};
    ASSERT_TRUE(spool_.Append(big));
  }
  SendLoopControl control;
  control.endpoint = [&](Endpoint* e) {
    *e = {"127.0.0.1", server.Port()};
    return true;
  };
  // With no wake event, RunSendLoop returns true once the spool is empty; the 30 s deadline only
  // bounds the test.
  control.deadline = ::GetTickCount64() + 30000;
  EXPECT_TRUE(RunSendLoop(sender_, control));
  EXPECT_TRUE(Numbers(spool_).empty());
  EXPECT_EQ(server.Bodies().size(), 2u);
}

TEST_F(SenderTest, LoopBacksOffBetweenFailuresAndGivesUpAtTheDeadline) {
  ScriptedServer server({ScriptedServer::Answer(503, "{}")});
  SendLoopControl control;
  control.endpoint = [&](Endpoint* e) {
    *e = {"127.0.0.1", server.Port()};
    return true;
  };
  const ULONGLONG start = ::GetTickCount64();
  // Every attempt gets a 503, so the loop must return false at the 4 s deadline. The time it takes
  // and the 3 to 6 attempts reflect the back-off.
  control.deadline = start + 4000;
  EXPECT_FALSE(RunSendLoop(sender_, control));
  const ULONGLONG took = ::GetTickCount64() - start;
  EXPECT_GE(took, 2500u);
  EXPECT_LT(took, 6000u);
  // About 0.5, 1 and 2 s apart, jittered, and one last try before the deadline.
  EXPECT_GE(server.Bodies().size(), 3u);
  EXPECT_LE(server.Bodies().size(), 6u);
  EXPECT_EQ(Numbers(spool_), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SenderTest, StopEndsTheLoopDuringABackOffAndWhileIdle) {
  ScriptedServer server({ScriptedServer::Answer(503, "{}")});
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SendLoopControl control;
  control.stop = stop;
  control.wake = wake;
  // An endpoint callback that returns false means no host is known, so the loop must wait instead
  // of sending.
  bool haveHost = true;
  control.endpoint = [&](Endpoint* e) {
    *e = {"127.0.0.1", server.Port()};
    return haveHost;
  };
  for (bool withHost : {true, false}) {  // backing off after a failure; waiting for a host
    haveHost = withHost;
    ::ResetEvent(stop);
    WinThread later([stop] {
      ::Sleep(1200);
      ::SetEvent(stop);
    });
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_FALSE(RunSendLoop(sender_, control));
    const ULONGLONG took = ::GetTickCount64() - start;
    later.join();
    // Stop fires at 1200 ms, and the loop must notice it during the wait, not after a long
    // back-off.
    EXPECT_GE(took, 1100u) << withHost;
    EXPECT_LT(took, 2500u) << withHost;
  }
  ::CloseHandle(stop);
  ::CloseHandle(wake);
}

// Records that arrive close together wait for each other, up to the linger or the record count,
// and no longer; stop ends a linger at once.
TEST_F(SenderTest, LingerGathersRecordsUntilAQuietTimeCountOrCapAndStopCutsItShort) {
  ScriptedServer server({ScriptedServer::AckAll()});
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SendLoopControl control;
  control.stop = stop;
  control.wake = wake;
  control.endpoint = [&](Endpoint* e) {
    *e = {"127.0.0.1", server.Port()};
    return true;
  };
  // Linger settings: 1.5 s of quiet time, a flush once 5 records are waiting, and 3 s at most from
  // the first record.
  control.lingerMs = 1500;
  control.lingerRecords = 5;
  control.lingerCapMs = 3000;
  bool ended = false;
  // ended is read only after loop.join, and it is true when RunSendLoop returned false.
  WinThread loop([&] { ended = !RunSendLoop(sender_, control); });
  // Milliseconds until the server has `n` bodies, or ~0 after 10 s.
  auto msUntilBodies = [&](size_t n) -> ULONGLONG {
    const ULONGLONG start = ::GetTickCount64();
    while (server.Bodies().size() < n) {
      if (::GetTickCount64() - start > 10000) return ~0ull;
      ::Sleep(5);
    }
    return ::GetTickCount64() - start;
  };
  auto commit = [&](int n) {
    ASSERT_TRUE(spool_.Append(Numbered(n)));
    ::SetEvent(wake);
  };

  // Even the four records spooled at the start wait out the 1.5 s quiet time before they are
  // uploaded.
  const ULONGLONG first = msUntilBodies(1);  // the four found at the start
  EXPECT_GE(first, 1300u);
  EXPECT_LT(first, 3000u);
  commit(10);  // alone: waits out the linger, and no longer
  const ULONGLONG lone = msUntilBodies(2);
  EXPECT_GE(lone, 1300u);
  EXPECT_LT(lone, 3000u);
  // Five commits reach lingerRecords = 5, so this batch of 5 is sent at once, in under 1 s.
  for (int n = 20; n < 25; ++n) commit(n);  // the count is reached: no waiting
  EXPECT_LT(msUntilBodies(3), 1000u);
  // Each record that comes within the quiet time holds the upload on: one burst, one upload.
  for (int n = 40; n < 43; ++n) {
    // Records 40, 41 and 42 arrive 1 s apart, each inside the 1.5 s quiet time, so they leave as
    // one upload of 3.
    commit(n);
    if (n < 42) ::Sleep(1000);
  }
  EXPECT_NE(msUntilBodies(4), ~0ull);
  // A steady trickle is cut at the cap: the record after it goes on its own.
  for (int n = 50; n < 54; ++n) {
    // Records 50 to 53 arrive at 0, 1.2, 2.4 and 3.6 s. The 3 s cap cuts the batch after three
    // records, and 53 lingers alone, so the bodies hold 3 and then 1.
    commit(n);
    if (n < 53) ::Sleep(1200);
  }
  EXPECT_NE(msUntilBodies(6), ~0ull);

  // Record 30 is still lingering when stop is set. The loop must end within 500 ms and leave that
  // record spooled.
  commit(30);
  ::Sleep(200);
  const ULONGLONG stopAt = ::GetTickCount64();
  ::SetEvent(stop);
  loop.join();
  EXPECT_LT(::GetTickCount64() - stopAt, 500u);
  EXPECT_TRUE(ended);

  const std::vector<std::string> bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 6u);
  const size_t sizes[] = {4, 1, 5, 3, 3, 1};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ParseJson(bodies[i])["records"].size(), sizes[i]) << i;
  EXPECT_EQ(Numbers(spool_), std::vector<int>{30});  // still in the spool for whoever sends next
  ::CloseHandle(stop);
  ::CloseHandle(wake);
}

namespace {

// Starts a process from a command line. hProcess is null if the start failed, and the destructor
// terminates the child if it is still running.
struct Child {
  PROCESS_INFORMATION info{};
  explicit Child(std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // commandLine is a by-value copy because CreateProcessW may write into its command-line
    // buffer.
    if (!::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      info.hProcess = nullptr;
  }
  ~Child() {
    if (!info.hProcess) return;
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 5000);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
  }
  // Exit code, or STILL_ACTIVE when it has not ended within ms.
  DWORD WaitExit(DWORD ms) {
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(info.hProcess, ms) == WAIT_OBJECT_0) ::GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

}  // namespace

TEST(SnqExe, SendsOneInstanceAtATimeAndRefusesBadCommandLines) {
  ScratchFolder dir;
  CopyCompanion(dir.Path());
  Spool spool(dir.Path());
  ASSERT_TRUE(spool.Append(Numbered(0)));
  const std::wstring exe = Quote(dir / L"Snq.exe");

  // Each of these must exit with code 2: no --send, a missing host or port, port 0 or 65536, a
  // host holding a space, or --host without --send, or an unknown extra argument.
  for (const wchar_t* args : {L"", L" --send", L" --send --host 127.0.0.1", L" --send --host 127.0.0.1 --port 0",
                              L" --send --host 127.0.0.1 --port 65536", L" --send --host \"a b\" --port 80",
                              L" --host 127.0.0.1 --port 80", L" --send --host 127.0.0.1 --port 80 --extra"}) {
    Child bad(exe + args);
    ASSERT_NE(bad.info.hProcess, nullptr);
    EXPECT_EQ(bad.WaitExit(10000), 2u) << args;
  }

  // The first connection is left stalled and later ones are acknowledged, so the first instance is
  // still busy when the second starts.
  ScriptedServer server({ScriptedServer::Stall(), ScriptedServer::AckAll()});
  const std::wstring send = exe + L" --send --host 127.0.0.1 --port " + std::to_wstring(server.Port());
  Child first(send);
  // Polls for up to 5 s (200 × 25 ms) until the first instance's request arrives.
  for (int i = 0; i < 200 && server.Bodies().empty(); ++i) ::Sleep(25);
  ASSERT_EQ(server.Bodies().size(), 1u);  // the first is waiting for its answer
  Child second(send);
  // While the first instance runs, a second one must exit with 1 without sending anything.
  EXPECT_EQ(second.WaitExit(10000), 1u);  // another instance is at it
  EXPECT_EQ(server.Bodies().size(), 1u);

  // The first one's connection drops; it tries again, is acknowledged and ends with the spool empty.
  server.ReleaseStalled();
  // Once its stalled connection is closed, the first instance retries, gets AckAll, empties the
  // spool and exits with 0.
  EXPECT_EQ(first.WaitExit(20000), 0u);
  SpoolContents contents;
  ASSERT_TRUE(spool.Load(&contents));
  EXPECT_TRUE(contents.records.empty());
}
