/*
 * Drives FrameReader from an in-memory source in place of a socket and checks how frames are
 * split, joined, refused and paid for. header and frame build the wire bytes, ChunkSource hands
 * them out and counts the reads, and delivered copies the payload out for comparison. Readers are
 * built afresh for each case, so no state leaks between cases; the budget test alone lets several
 * readers share one budget.
 */
#include "server/FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::server::FrameMemoryBudget;
using apache::thrift::server::FrameReader;
using apache::thrift::transport::TTransportException;

// The casts keep the low byte of each shifted value, so 1025 becomes 00 00 04 01, the order
// readLength expects.
std::string header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame(const std::string& payload) {
  return header(static_cast<uint32_t>(payload.size())) + payload;
}

// Hands out queued chunks as a socket would: a chunk arrives whole or in
// part; nothing queued means "nothing yet"; kEof means the peer closed.
class ChunkSource {
 public:
  static constexpr const char* kEof = "\x01<eof>";

  void push(std::string chunk) { chunks_.push_back(std::move(chunk)); }

  // The returned function holds a pointer to this object, which must outlive it. A chunk longer
  // than len keeps its tail at the front of the queue for the next read.
  FrameReader::Source source() {
    return [this](uint8_t* buffer, size_t len) -> long {
      // Counted before the outcome is known, so reads that find nothing count too.
      ++reads_;
      if (chunks_.empty()) {
        return -1;
      }
      // The marker is compared by content and stays queued, so later reads report end of stream
      // again.
      if (chunks_.front() == kEof) {
        return 0;
      }
      std::string& chunk = chunks_.front();
      const size_t n = std::min(len, chunk.size());
      std::memcpy(buffer, chunk.data(), n);
      chunk.erase(0, n);
      if (chunk.empty()) {
        chunks_.pop_front();
      }
      return static_cast<long>(n);
    };
  }
  int reads() const { return reads_; }

 private:
  std::deque<std::string> chunks_;
  int reads_ = 0;
};

std::string delivered(const FrameReader& reader) {
  return std::string(reinterpret_cast<const char*>(reader.frame()), reader.frameLength());
}

// Each readiness event makes one chunk available and calls readFrame once.
struct SplitCase {
  const char* name;
  // May be shorter than frames: the calls beyond it run with nothing new queued.
  std::vector<std::string> chunks;
  // What each readFrame call delivers; "" entries are calls that return false.
  std::vector<std::string> frames;
  size_t bufferSizeAfter;
};

TEST(FrameReaderTest, AssemblesFramesAcrossReadinessEvents) {
  // With the 4 header bytes, 1020 fills the initial 1024 exactly, while 1021 needs 1025. The
  // second read of the same call then fetches the last byte, and because growth is capped at the
  // frame the buffer ends at 1025, not 5120.
  const std::string p1020(1020, 'a');
  const std::string p1021(1021, 'b');
  const std::vector<SplitCase> cases = {
      {"header in pieces", {std::string("\0", 1), header(3).substr(1) + "xyz"}, {"", "xyz"}, 1024},
      {"body in pieces", {header(6) + "ab", "cd", "ef"}, {"", "", "abcdef"}, 1024},
      {"fills the first buffer exactly", {frame(p1020)}, {p1020}, 1024},
      {"one byte more grows to fit", {frame(p1021)}, {p1021}, 1025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(0x10000000);
    ChunkSource chunks;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      if (i < c.chunks.size()) {
        chunks.push(c.chunks[i]);
      }
      const bool complete = reader.readFrame(chunks.source());
      ASSERT_EQ(complete, !c.frames[i].empty()) << "call " << i;
      if (complete) {
        EXPECT_EQ(delivered(reader), c.frames[i]);
        EXPECT_EQ(reader.state(), FrameReader::kDelivered);
      }
    }
    EXPECT_EQ(reader.bufferSize(), c.bufferSizeAfter);
  }
}

TEST(FrameReaderTest, LooksAheadForASecondBufferedFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    bool nextReady;
  };
  // The first frame takes 9 bytes. Cutting the second to 7 leaves 16 buffered where 9 + 4 + 6 = 19
  // are needed. In the last case 15 are buffered, and a 32-bit sum of 9 + 4 + 0xFFFFFFFC would
  // come to 9.
  const std::vector<Case> cases = {
      {"two whole frames", frame("first") + frame("second"), true},
      {"second frame cut short", frame("first") + frame("second").substr(0, 7), false},
      {"bare zero-length frame behind", frame("first") + header(0), false},
      // A 32-bit sum would wrap to a small number and claim a ready frame.
      {"length near 2^32 behind", frame("first") + header(0xFFFFFFFCu) + "zz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(0xFFFFFFFFu);
    ChunkSource chunks;
    chunks.push(c.bytes);
    ASSERT_TRUE(reader.readFrame(chunks.source()));
    EXPECT_EQ(delivered(reader), "first");
    EXPECT_EQ(reader.nextFrameReady(), c.nextReady);
  }
}

TEST(FrameReaderTest, ServesTheBufferedSecondFrameWithoutReading) {
  FrameReader reader(0x10000000);
  ChunkSource chunks;
  chunks.push(frame("one") + frame("two") + frame("three"));
  ASSERT_TRUE(reader.readFrame(chunks.source()));
  // The three frames are 23 bytes together, so the first read takes them in one go and the count
  // must stay put from here on.
  const int readsAfterFirst = chunks.reads();
  for (const char* expected : {"two", "three"}) {
    ASSERT_TRUE(reader.readFrame(chunks.source()));
    EXPECT_EQ(delivered(reader), expected);
  }
  EXPECT_EQ(chunks.reads(), readsAfterFirst);
  EXPECT_FALSE(reader.nextFrameReady());
}

TEST(FrameReaderTest, EnforcesTheMaximumFrameSize) {
  const uint32_t max = 4096;
  {
    FrameReader reader(max);
    ChunkSource chunks;
    chunks.push(frame(std::string(max, 'm')));
    bool complete = false;
    // The bound on the calls turns a reader that makes no progress into a failed test instead of a
    // hang.
    for (int i = 0; i < 20 && !complete; ++i) {
      complete = reader.readFrame(chunks.source());
    }
    ASSERT_TRUE(complete);
    EXPECT_EQ(reader.frameLength(), max);
  }
  {
    FrameReader reader(max);
    ChunkSource chunks;
    // The four header bytes are enough for the refusal; no payload has to arrive.
    chunks.push(header(max + 1));
    try {
      reader.readFrame(chunks.source());
      FAIL() << "a frame above the maximum was accepted";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
      EXPECT_STREQ(e.what(), "Giant frame\n");
    }
  }
}

TEST(FrameReaderTest, HugeAnnouncedFrameCostsOnlyWhatArrived) {
  // The first two lengths still fit 32 bits after the header is added; the last would wrap to 3
  // there and look complete.
  for (uint32_t announced : {0x0FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(announced);
    FrameReader reader(0xFFFFFFFFu);
    ChunkSource chunks;
    chunks.push(header(announced) + std::string(3000, 'x'));
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(reader.readFrame(chunks.source()));
    }
    EXPECT_EQ(reader.buffered(), 3004u);
    // The buffer goes from 1024 to 5120 and then has room for all 3004 bytes, well within the
    // bound of 12016.
    EXPECT_LE(reader.bufferSize(), 4 * reader.buffered());
    EXPECT_EQ(reader.state(), FrameReader::kBody);
  }
}

TEST(FrameReaderTest, BufferGrowsInStepWithWhatArrivesAndNeverPastTheFrame) {
  struct Case {
    const char* name;
    uint32_t announced;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"a part of a huge frame", 0x0FFFFFFFu, 3 << 20},
      {"a whole frame", 3 << 20, 3 << 20},
      {"a frame a little above the first buffer", 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(0x10000000);
    ChunkSource chunks;
    chunks.push(header(c.announced));
    for (size_t sent = 0; sent < c.sent; sent += 65536) {
      chunks.push(std::string(std::min<size_t>(65536, c.sent - sent), 'x'));
    }
    for (int i = 0; i < 1000 && !reader.readFrame(chunks.source()); ++i) {
      // A buffer grows only when full, by a quarter or 4096, so its free part cannot exceed the
      // larger of the two.
      EXPECT_LE(reader.bufferSize(), reader.buffered() + reader.buffered() / 4 + 4096);
    }
    EXPECT_EQ(reader.buffered(), c.sent + 4);
    // For the 5000-byte frame the cap is 5004, which is less than the 5120 that a plain growth
    // step would give.
    EXPECT_LE(reader.bufferSize(),
              std::min<size_t>(size_t{c.announced} + 4, reader.buffered() * 5 / 4 + 4096));
  }
}

TEST(FrameReaderTest, ReadersChargeTheirSharesAndAPartialFrameInTheWayIsCutOff) {
  FrameMemoryBudget budget(256 * 1024, 256 * 1024, std::chrono::hours(1));
  const std::string part(60 * 1024, 'x');
  struct Reader {
    // Declaration order matters: reader is destroyed before share, so its destructor can still
    // give back the charge, and cutOff exists before the callback that sets it.
    explicit Reader(FrameMemoryBudget& budget)
        : share(budget, [this] { cutOff = true; }), reader(0x10000000, &share) {}
    bool cutOff = false;
    FrameMemoryBudget::Holder share;
    FrameReader reader;
  };
  auto feed = [&](Reader& r, const std::string& bytes) {
    ChunkSource chunks;
    chunks.push(bytes);
    // Far more calls than the bytes need; once the chunk is used up the source answers -1 and the
    // reader stays as it is.
    for (int i = 0; i < 100; ++i) {
      r.reader.readFrame(chunks.source());
    }
    return r.reader.buffered();
  };
  auto first = std::make_unique<Reader>(budget);
  EXPECT_EQ(feed(*first, header(0x01000000) + part), part.size() + 4);
  auto second = std::make_unique<Reader>(budget);
  EXPECT_EQ(feed(*second, header(0x01000000) + part + part), 2 * part.size() + 4);
  // The buffers end at 66406 and 129697 bytes, so 194055 are charged after the two free initial
  // sizes. A third reader fed like the second needs 128673 more, which would pass 262144.
  EXPECT_EQ(budget.held(), first->reader.bufferSize() + second->reader.bufferSize() -
                               2 * FrameReader::kInitialSize);
  // A third would pass the budget: the larger partial frame in its way goes.
  Reader third(budget);
  EXPECT_EQ(feed(third, header(0x01000000) + part + part), 2 * part.size() + 4);
  EXPECT_FALSE(first->cutOff);
  EXPECT_TRUE(second->cutOff);
  EXPECT_LE(budget.held(), budget.limit());
  // Cut off, it may not grow again: refused as an over-long frame is.
  try {
    // The second buffer still has 6813 free bytes, so the first read succeeds and the refusal
    // comes when it is full and has to grow.
    feed(*second, part);
    FAIL() << "a partial frame grew after it was cut off";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
  }
  // Destroying both readers returns their charges, which leaves the third one's buffer as the
  // whole of what is held.
  second.reset();
  first.reset();
  EXPECT_EQ(budget.held(), third.reader.bufferSize() - FrameReader::kInitialSize);
}

TEST(FrameReaderTest, GivesBackABigBufferOnceItsFrameIsDone) {
  const std::string big(1 << 20, 'B');
  FrameReader reader(0x10000000);
  ChunkSource chunks;
  chunks.push(frame(big) + frame("small"));
  bool complete = false;
  for (int i = 0; i < 100 && !complete; ++i) {
    complete = reader.readFrame(chunks.source());
  }
  ASSERT_TRUE(complete);
  EXPECT_EQ(delivered(reader), big);
  EXPECT_GE(reader.bufferSize(), big.size());
  // Growth stopped at the big frame's 1048580 bytes, so nothing of the small one has been read
  // yet. With no bytes left over, release shrinks the buffer to kRetainedSize.
  reader.release();
  EXPECT_LE(reader.bufferSize(), FrameReader::kRetainedSize);
  complete = false;
  for (int i = 0; i < 3 && !complete; ++i) {
    complete = reader.readFrame(chunks.source());
  }
  ASSERT_TRUE(complete);
  EXPECT_EQ(delivered(reader), "small");
}

TEST(FrameReaderTest, EndOfStreamThrowsInEveryState) {
  // The prefixes stop the reader before a header, inside a header and inside a body; the last one
  // has taken 7 of 14 bytes.
  for (const std::string& before : {std::string(), std::string("\0\0", 2), header(10) + "abc"}) {
    SCOPED_TRACE(before.size());
    FrameReader reader(0x10000000);
    ChunkSource chunks;
    if (!before.empty()) {
      chunks.push(before);
      EXPECT_FALSE(reader.readFrame(chunks.source()));
    }
    chunks.push(ChunkSource::kEof);
    try {
      reader.readFrame(chunks.source());
      FAIL() << "end of stream went unnoticed";
    } catch (const TTransportException& e) {
      EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE);
      EXPECT_STREQ(e.what(), "No more data to read.");
    }
  }
}

}  // namespace
