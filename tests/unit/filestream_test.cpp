/*
 * Tests OpenFileStream, which returns an IVelmorStream or throws a C string naming the failure.
 * Stream wraps each result so that Release is called when the test scope ends. The tests cover
 * opening, size changes, seeking, reading, writing and the EOF flag, including positions beyond 32
 * bits.
 */
#include "download/filestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "test_support.h"

namespace {
struct StreamDeleter {
  // Streams are given back through Release, never deleted directly.
  void operator()(IVelmorStream* s) const { s->Release(); }
};
using Stream = std::unique_ptr<IVelmorStream, StreamDeleter>;

// Returns the thrown text, or an empty string when the open succeeds; a stream that did open is
// released at the end of the try block.
std::string ThrownText(const std::wstring& path) {
  try {
    Stream s(OpenFileStream(path));
  } catch (const char* text) {
    return text;
  }
  return "";
}
}  // namespace

TEST(FileStream, OpenFailuresThrowTheirTexts) {
  EXPECT_EQ(ThrownText(L""), "filename can't be empty");
  EXPECT_EQ(ThrownText(L"C:\\no\\such\\folder\\file.bin"), "VelmorFileCreate failed");
}

// Opening an existing file truncates it to 0 bytes.
TEST(FileStream, OpeningEmptiesAnExistingFile) {
  ScratchFolder dir;
  WriteFileBytes(dir / L"old.bin", "previous content");
  Stream s(OpenFileStream(dir / L"old.bin"));
  EXPECT_EQ(s->GetSize(), 0);
}

TEST(FileStream, SizePositionsReadWriteAndEof) {
  ScratchFolder dir;
  Stream s(OpenFileStream(dir / L"data.bin"));
  EXPECT_TRUE(s->SetSize(1000));
  EXPECT_EQ(s->GetSize(), 1000);
  EXPECT_EQ(s->Tell(), 0);

  // Writing 10 bytes at 990 ends exactly at the size, so the size stays 1000.
  EXPECT_EQ(s->SeekTo(990), 990);
  EXPECT_EQ(s->Write("0123456789", 10), 10);
  EXPECT_EQ(s->Tell(), 1000);
  EXPECT_EQ(s->GetSize(), 1000);
  EXPECT_EQ(s->Tell(), 1000);  // GetSize keeps the position

  char buffer[16] = {};
  // A read at the end returns -1, not 0, and sets the EOF flag. Seeking back clears the flag
  // again.
  EXPECT_EQ(s->Read(buffer, sizeof buffer), -1);
  EXPECT_TRUE(s->IsEof());
  EXPECT_EQ(s->Seek(-10, FILE_CURRENT), 990);
  EXPECT_FALSE(s->IsEof());
  EXPECT_EQ(s->Read(buffer, 10), 10);
  EXPECT_EQ(std::memcmp(buffer, "0123456789", 10), 0);

  // A null buffer or a zero count transfers nothing and returns 0.
  EXPECT_EQ(s->Read(nullptr, 10), 0);
  EXPECT_EQ(s->Read(buffer, 0), 0);
  EXPECT_EQ(s->Write(nullptr, 3), 0);
  // This read at the end sets EOF again, so the write below can show that writing clears it.
  s->Read(buffer, 1);
  EXPECT_TRUE(s->IsEof());
  EXPECT_EQ(s->Write("x", 1), 1);
  EXPECT_FALSE(s->IsEof());

  EXPECT_TRUE(s->SetSize(4));  // shrinking works too
  EXPECT_EQ(s->GetSize(), 4);
}

TEST(FileStream, PositionsAbove4GiBPassWhole) {
  ScratchFolder dir;
  Stream s(OpenFileStream(dir / L"big.bin"));
  // Shifting 5 left by 30 gives 5 GiB, which is above 32 bits, so any truncation of positions
  // would show.
  const int64_t size = (int64_t{5} << 30) + 123;  // sparse on file systems that allow it
  // Skips rather than fails where the file system cannot hold a file this large.
  if (!s->SetSize(size)) GTEST_SKIP() << "the file system refused a 5 GiB sparse file";
  EXPECT_EQ(s->GetSize(), size);
  EXPECT_EQ(s->Tell(), 0);
  EXPECT_EQ(s->SeekTo(size - 4), size - 4);
  EXPECT_EQ(s->Write("tail", 4), 4);
  EXPECT_EQ(s->Tell(), size);
  EXPECT_EQ(s->Seek(-4, FILE_END), size - 4);
  char buffer[4] = {};
  EXPECT_EQ(s->Read(buffer, 4), 4);
  EXPECT_EQ(std::memcmp(buffer, "tail", 4), 0);
  // 1 << 32 is 4294967296, which would read back as 0 if the seek were cut to 32 bits.
  EXPECT_EQ(s->SeekTo(int64_t{1} << 32), int64_t{1} << 32);
}
