/*
 * Tests CDownloadThread, which fetches one byte range of a file over HTTP from a local SocketPeer
 * and writes it through an IRangeSink. Each brace group given to SocketPeer scripts the answer
 * pieces of one connection, and Requests() shows what the thread sent. FileSink holds the file as
 * a string of '.' placeholders, so the tests can see which bytes the thread never wrote.
 * RecordEvent is installed as the log reporter in SetUp and keeps only the step of each report,
 * which the failure tests compare. RunPiece waits on a thread that starts when it is constructed
 * and then reads its final state.
 */
#include "common/win_sync.h"
#include "download/download_thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/event_ports.h"
#include "socket_peer.h"

namespace {

class FileSink : public IRangeSink {
 public:
  // Every byte starts as '.', so comparing the whole string shows exactly which offsets were
  // written.
  explicit FileSink(size_t size) : file_(size, '.') {}
  // A write that would reach past the end is refused and flagged rather than growing the string.
  // For example, with size 10, offset 8 and count 3 gives 11 > 10, so overrun_ is set. refuse_
  // makes every write fail.
  bool WriteAt(int, const char* bytes, uint32_t count, int64_t offset) override {
    // The download thread writes from its own thread while the test reads File(), so both sides
    // take the lock.
    std::lock_guard<SrwMutex> guard(lock_);
    if (refuse_) return false;
    if (offset < 0 || static_cast<size_t>(offset) + count > file_.size()) {
      overrun_ = true;
      return false;
    }
    file_.replace(static_cast<size_t>(offset), count, bytes, count);
    return true;
  }
  // Returns a copy taken under the lock.
  std::string File() {
    std::lock_guard<SrwMutex> guard(lock_);
    return file_;
  }
  bool refuse_ = false;
  bool overrun_ = false;

 private:
  SrwMutex lock_;
  std::string file_;
};

// Reports arrive from the download thread, so the vector is guarded by g_eventsLock.
std::vector<std::string> g_events;
SrwMutex g_eventsLock;
void RecordEvent(int, const std::string&, const std::string&, const std::string& step, const std::string&) {
  std::lock_guard<SrwMutex> guard(g_eventsLock);
  g_events.push_back(step);
}

class DownloadThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    // Clearing here gives each test only the reports made during its own run.
    SetLogReporter(&RecordEvent);
  }
  void TearDown() override { SetLogReporter(nullptr); }

  // Runs one piece to its end and returns the final state.
  int RunPiece(uint16_t port, int64_t first, int64_t last, int64_t fileSize, FileSink& sink, int attempts = 5) {
    // The thread runs from construction. The 30 s wait bounds a hung test, and State() is read
    // afterwards.
    CDownloadThread thread("http://127.0.0.1:" + std::to_string(port) + "/pkg/setup.exe", 2000, attempts, first,
                           last, fileSize, &sink, 0);
    ::WaitForSingleObject(thread.ThreadHandle(), 30000);
    return thread.State();
  }
};

// Builds a 206 answer whose Content-Range echoes the range. For example, Partial(0, 9, 10, body)
// yields "Content-Range: bytes 0-9/10".
std::string Partial(int64_t first, int64_t last, int64_t size, const std::string& body) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(size) + "\r\n\r\n" + body;
}

}  // namespace

// Headers and body arrive in one packet. The exact request text, with its Range of first-last and
// Connection:close, is also pinned.
TEST_F(DownloadThreadTest, HeadersAndBodyInOneReceive) {
  SocketPeer peer({{{Partial(0, 9, 10, "0123456789")}}});
  FileSink sink(10);
  EXPECT_EQ(RunPiece(peer.Port(), 0, 9, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "0123456789");
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0],
            "GET /pkg/setup.exe HTTP/1.1\r\nHost:127.0.0.1\r\nAccept:*/*\r\nRange:bytes=0-9\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nConnection:close\r\n\r\n");
}

// The first connection delivers only 5 of the 10 bytes. The second request must start at first
// plus the bytes already written, which is 0 + 5 = 5.
TEST_F(DownloadThreadTest, ResumesFromTheFirstMissingByte) {
  SocketPeer peer({{{Partial(0, 9, 10, "01234")}, true}, {{Partial(5, 9, 10, "56789")}}});
  FileSink sink(10);
  EXPECT_EQ(RunPiece(peer.Port(), 0, 9, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "0123456789");
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_NE(peer.Requests()[1].find("Range:bytes=5-9\r\n"), std::string::npos);
}

// The packets split a header name and the "\r\n\r\n" terminator itself. The body begins right
// after the final "\n", so only offsets 3 to 9 change.
TEST_F(DownloadThreadTest, HeaderTerminatorSplitAcrossPackets) {
  SocketPeer peer({{{"HTTP/1.1 206 Partial Content\r\nContent-Ra", "nge: bytes 3-9/10\r\n\r", "\n3456", "789"}}});
  FileSink sink(10);
  EXPECT_EQ(RunPiece(peer.Port(), 3, 9, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "...3456789");
}

// The server sends 8 body bytes for the 3-byte range 2-4. Only "234" may land, and the sink must
// never see an out-of-bounds write.
TEST_F(DownloadThreadTest, NeverWritesPastThePiece) {
  SocketPeer peer({{{Partial(2, 4, 10, "234XXXXX")}}});
  FileSink sink(10);
  EXPECT_EQ(RunPiece(peer.Port(), 2, 4, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "..234.....");
  EXPECT_FALSE(sink.overrun_);
}

// Edge case where first equals last: a single byte at the very end of the file.
TEST_F(DownloadThreadTest, OneByteRange) {
  SocketPeer peer({{{Partial(99, 99, 100, "z")}}});
  FileSink sink(100);
  EXPECT_EQ(RunPiece(peer.Port(), 99, 99, 100, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File().back(), 'z');
}

TEST_F(DownloadThreadTest, AnswersOtherThanTheAskedRangeAreNeverWritten) {
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\n\r\n0123456789",              // whole file for a half range
      Partial(4, 8, 10, "45678"),                       // a different range
      "HTTP/1.1 206 Partial Content\r\n\r\n01234",      // no Content-Range at all
      "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nerror",
      "HTTP/1.1 2\r\n\r\n01234",                        // a status line too short to hold a status
  };
  // SetUp runs once for the whole loop, so events are cleared for each answer.
  for (const std::string& answer : answers) {
    g_events.clear();
    SocketPeer peer({{{answer}}});
    FileSink sink(10);
    // Only 3 attempts are allowed, to keep the run short. Each answer must fail, leave the sink
    // untouched and report only "LoopTimes".
    EXPECT_EQ(RunPiece(peer.Port(), 0, 4, 10, sink, 3), CDownloadThread::kFailed) << answer;
    EXPECT_EQ(sink.File(), "..........") << answer;
    EXPECT_EQ(g_events, std::vector<std::string>{"LoopTimes"}) << answer;
  }
}

// Unlike the 200 answer above, a whole-file answer is accepted when the piece spans the whole
// file.
TEST_F(DownloadThreadTest, WholeFileAnswerIsFineForTheWholeRange) {
  SocketPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}}});
  FileSink sink(10);
  EXPECT_EQ(RunPiece(peer.Port(), 0, 9, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "0123456789");
}

// The 302 Location names a second peer. The follow-up request must go there and ask for the new
// path.
TEST_F(DownloadThreadTest, FollowsARedirectToAnotherServer) {
  SocketPeer target({{{Partial(0, 9, 10, "0123456789")}}});
  SocketPeer redirect(
      {{{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.Port()) + "/real.exe\r\n\r\n"}}});
  FileSink sink(10);
  EXPECT_EQ(RunPiece(redirect.Port(), 0, 9, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "0123456789");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].rfind("GET /real.exe HTTP/1.1\r\n", 0), 0u);
}

// A refused write fails the piece and reports only "WriteFile". Then a port with no listener fails
// even with 1000 attempts, reporting only "ConnectTimes".
TEST_F(DownloadThreadTest, RefusedWriteAndRefusedConnections) {
  {
    SocketPeer peer({{{Partial(0, 9, 10, "0123456789")}}});
    FileSink sink(10);
    sink.refuse_ = true;
    EXPECT_EQ(RunPiece(peer.Port(), 0, 9, 10, sink), CDownloadThread::kFailed);
    EXPECT_EQ(g_events, std::vector<std::string>{"WriteFile"});
  }
  // Clears the reports left by the first block.
  g_events.clear();
  FileSink sink(10);
  EXPECT_EQ(RunPiece(UnusedPort(), 0, 9, 10, sink, 1000), CDownloadThread::kFailed);
  EXPECT_EQ(g_events, std::vector<std::string>{"ConnectTimes"});
}

TEST_F(DownloadThreadTest, ATricklingAnswerIsGivenUpAndAskedForAgain) {
  std::vector<std::string> trickle{"HTTP/1.1 206 Partial Content\r\n"};
  for (int i = 0; i < 400; ++i) trickle.push_back("X: 1\r\n");  // about 200 bytes a second for 12 s
  // The first connection never ends its header block, and the second serves the whole piece.
  SocketPeer peer({{trickle, true}, {{Partial(0, 9, 10, "0123456789")}}});
  FileSink sink(10);
  const DWORD start = ::GetTickCount();
  EXPECT_EQ(RunPiece(peer.Port(), 0, 9, 10, sink), CDownloadThread::kComplete);
  EXPECT_EQ(sink.File(), "0123456789");
  EXPECT_EQ(peer.Requests().size(), 2u);
  // The bound is below the trickle's full length, so the thread must abandon it early and ask
  // again.
  EXPECT_LT(::GetTickCount() - start, 9000u);
}

TEST_F(DownloadThreadTest, DestroyingAStalledThreadReturnsPromptly) {
  // The peer sends a status line and then holds the connection open.
  SocketPeer peer({{{"HTTP/1.1 206 Partial Content\r\n"}, false, 5000}});
  FileSink sink(10);
  const DWORD start = ::GetTickCount();
  {
    // A large value is passed as the second argument, and still the destructor must return
    // promptly.
    CDownloadThread thread("http://127.0.0.1:" + std::to_string(peer.Port()) + "/x", 60000, 5, 0, 9, 10, &sink, 0);
    ::Sleep(200);
    // After 200 ms the thread is still working, so destruction happens in the middle of the
    // transfer.
    EXPECT_EQ(thread.State(), CDownloadThread::kWorking);
  }
  // The whole block, including the destructor, must finish within 2 s.
  EXPECT_LT(::GetTickCount() - start, 2000u);
}
