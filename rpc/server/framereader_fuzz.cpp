// Feeds a byte stream, cut into chunks chosen by the input, to the frame
// reader of the server's read watch and checks each delivered frame against
// a plain parse of the whole stream, and the reader's charge to its memory
// budget against its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "server/FrameReader.h"
#include "testing/fuzzCheck.h"

namespace {

using apache::thrift::server::FrameMemoryBudget;
using apache::thrift::server::FrameReader;

// Small enough that the limit is hit often, big enough to grow the buffer
// past what it keeps once a frame is done.
constexpr uint64_t kMaxFrame = 1 << 17;

uint32_t lengthAt(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  if (size < 2) {
    return 0;
  }
  // The first bytes steer the chunking; the rest is the stream.
  const size_t steer = data[0] % 16 + 1;
  if (size < 1 + steer) {
    return 0;
  }
  const uint8_t* cuts = data + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 1 + steer), size - 1 - steer);

  // Now and then below what a frame of the largest size needs.
  const uint64_t limit = (data[0] & 0x80) ? kMaxFrame / 2 : 2 * kMaxFrame;
  FrameMemoryBudget budget(limit, limit);
  FrameMemoryBudget::Holder share(budget, [] {});
  FrameReader reader(kMaxFrame, &share);
  auto charged = [&] {
    return budget.held() == reader.bufferSize() - FrameReader::kInitialSize &&
           budget.held() <= budget.limit();
  };
  size_t offset = 0;
  size_t cut = 0;
  bool available = false;
  FrameReader::Source source = [&](uint8_t* buffer, size_t len) -> long {
    if (!available) {
      return -1;
    }
    available = false;
    if (offset == stream.size()) {
      return 0;
    }
    size_t n = cuts[cut++ % steer] % 64 + 1;
    if (cuts[cut % steer] & 0x80) {
      n *= 997;
    }
    n = std::min({n, len, stream.size() - offset});
    std::memcpy(buffer, stream.data() + offset, n);
    offset += n;
    return static_cast<long>(n);
  };

  size_t expectedAt = 0;
  for (int step = 0; step < 100000; ++step) {
    available = true;
    try {
      if (!reader.readFrame(source)) {
        FUZZ_CHECK(reader.bufferSize() <=
                   std::max<size_t>(FrameReader::kRetainedSize, 4 * reader.buffered()));
        FUZZ_CHECK(charged());
        continue;
      }
    } catch (const apache::thrift::transport::TTransportException&) {
      FUZZ_CHECK(offset == stream.size());
      return 0;
    } catch (const apache::thrift::protocol::TProtocolException& e) {
      FUZZ_CHECK(expectedAt + 4 <= stream.size());
      // Over the maximum, or growth that the budget cannot take.
      FUZZ_CHECK(lengthAt(stream, expectedAt) > kMaxFrame ||
                 uint64_t{lengthAt(stream, expectedAt)} + 4 - FrameReader::kInitialSize >
                     budget.limit());
      FUZZ_CHECK(charged());
      return 0;
    }
    FUZZ_CHECK(expectedAt + 4 <= stream.size());
    const uint32_t length = lengthAt(stream, expectedAt);
    FUZZ_CHECK(length == reader.frameLength() && expectedAt + 4 + length <= offset);
    FUZZ_CHECK(std::memcmp(reader.frame(), stream.data() + expectedAt + 4, length) == 0);
    FUZZ_CHECK(charged());
    expectedAt += 4 + size_t{length};
    const bool nextComplete = offset >= expectedAt + 4 && offset - expectedAt > 4 &&
                              expectedAt + 4 + size_t{lengthAt(stream, expectedAt)} <= offset;
    FUZZ_CHECK(reader.nextFrameReady() == nextComplete);
    if (step % 2 == 0) {
      reader.release();
    }
  }
  return 0;
}
