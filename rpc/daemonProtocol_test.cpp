#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "APIv1.h"
#include "daemonProtocol.h"
#include "testing/WireBytes.h"

// The largest single allocation, to show that announced sizes are not
// allocated before their bytes are there.
static std::atomic<size_t> g_largestAllocation{0};

void* operator new(size_t size) {
  size_t seen = g_largestAllocation.load();
  while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Both operators are replaced together, so malloc and free do pair up.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using zusarn_test::fromHex;
using zusarn_test::toHex;

// One frame's payload shown to the daemon's protocol as the server shows it.
struct Frame {
  explicit Frame(const std::string& bytes)
      : payload(bytes),
        buffer(std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(&payload[0]), static_cast<uint32_t>(payload.size()),
            TMemoryBuffer::OBSERVE, zusarn::makeDaemonConfiguration())),
        protocol(zusarn::makeDaemonProtocolFactory()->getProtocol(buffer)) {}
  std::string payload;
  std::shared_ptr<TMemoryBuffer> buffer;
  std::shared_ptr<TProtocol> protocol;
};

enum class Failure { kNone, kTransport, kProtocol };

template <class Read>
Failure failureOf(Read read) {
  try {
    read();
  } catch (const TTransportException&) {
    return Failure::kTransport;
  } catch (const TProtocolException&) {
    return Failure::kProtocol;
  }
  return Failure::kNone;
}

TEST(DaemonProtocol, AnnouncedSizesAreBoundedByTheFrame) {
  const struct {
    const char* name;
    const char* bytes;
    TType type;  // what the reader skips or reads
  } cases[] = {
      {"string of 2 GiB", "7f ff ff ff 61 62 63", apache::thrift::protocol::T_STRING},
      {"string one byte longer than the frame", "00 00 00 04 61 62 63",
       apache::thrift::protocol::T_STRING},
      {"list of 2^28 strings", "0b 10 00 00 00 00 00 00 01 61", apache::thrift::protocol::T_LIST},
      {"list of a billion empty elements", "00 3b 9a ca 00", apache::thrift::protocol::T_LIST},
      {"map of 2^30 entries", "0b 0c 40 00 00 00 00", apache::thrift::protocol::T_MAP},
      {"set of 2^29 bools", "02 20 00 00 00 01", apache::thrift::protocol::T_SET},
  };
  for (const auto& c : cases) {
    Frame frame(fromHex(c.bytes));
    g_largestAllocation = 0;
    EXPECT_EQ(failureOf([&] { frame.protocol->skip(c.type); }), Failure::kTransport) << c.name;
    EXPECT_LT(g_largestAllocation.load(), 4096u) << c.name;
  }

  // The generated argument reader sizes its list from the count.
  Frame list(fromHex("0f 00 02 0b 10 00 00 00 00"));
  zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args args;
  g_largestAllocation = 0;
  EXPECT_EQ(failureOf([&] { args.read(list.protocol.get()); }), Failure::kTransport);
  EXPECT_LT(g_largestAllocation.load(), 4096u);
}

TEST(DaemonProtocol, ExactSizesStillRead) {
  Frame frame(fromHex("00 00 00 03 61 62 63  0b 00 00 00 02 00 00 00 01 78 00 00 00 00"));
  std::string text;
  frame.protocol->readString(text);
  EXPECT_EQ(text, "abc");
  TType elemType;
  uint32_t size = 0;
  frame.protocol->readListBegin(elemType, size);
  EXPECT_EQ(elemType, apache::thrift::protocol::T_STRING);
  EXPECT_EQ(size, 2u);
  frame.protocol->readString(text);
  EXPECT_EQ(text, "x");
  frame.protocol->readString(text);
  EXPECT_EQ(text, "");
}

TEST(DaemonProtocol, MessageHeaders) {
  const struct {
    const char* name;
    const char* bytes;
    Failure failure;
    TMessageType type;
  } cases[] = {
      {"strict", "80 01 00 01 00 00 00 01 66 00 00 00 07", Failure::kNone,
       apache::thrift::protocol::T_CALL},
      {"unversioned", "00 00 00 01 66 04 00 00 00 07", Failure::kNone,
       apache::thrift::protocol::T_ONEWAY},
      {"bad version word", "80 02 00 01 00 00 00 01 66 00 00 00 07", Failure::kProtocol,
       apache::thrift::protocol::T_CALL},
      {"name longer than the frame", "80 01 00 01 7f ff ff ff 66", Failure::kTransport,
       apache::thrift::protocol::T_CALL},
      {"unversioned name longer than the frame", "7f ff ff f0 66", Failure::kTransport,
       apache::thrift::protocol::T_CALL},
      {"negative name length", "80 01 00 01 ff ff ff fe", Failure::kProtocol,
       apache::thrift::protocol::T_CALL},
  };
  for (const auto& c : cases) {
    Frame frame(fromHex(c.bytes));
    std::string name;
    TMessageType type = apache::thrift::protocol::T_EXCEPTION;
    int32_t seqid = 0;
    g_largestAllocation = 0;
    EXPECT_EQ(failureOf([&] { frame.protocol->readMessageBegin(name, type, seqid); }), c.failure)
        << c.name;
    EXPECT_LT(g_largestAllocation.load(), 4096u) << c.name;
    if (c.failure == Failure::kNone) {
      EXPECT_EQ(name, "f") << c.name;
      EXPECT_EQ(type, c.type) << c.name;
      EXPECT_EQ(seqid, 7) << c.name;
    }
  }

  auto out = std::make_shared<TMemoryBuffer>();
  zusarn::makeDaemonProtocolFactory()->getProtocol(out)->writeMessageBegin(
      "f", apache::thrift::protocol::T_REPLY, 9);
  EXPECT_EQ(toHex(out->getBufferAsString()), "80 01 00 02 00 00 00 01 66 00 00 00 09");
}

TEST(DaemonProtocol, NestingLimitIs64WhenSkipping) {
  // n structs, each holding the next as field 1.
  auto nested = [](int n) {
    std::string bytes;
    for (int i = 1; i < n; ++i) {
      bytes += fromHex("0c 00 01");
    }
    return bytes + std::string(static_cast<size_t>(n), '\0');
  };
  Frame fits(nested(64));
  EXPECT_EQ(failureOf([&] { fits.protocol->skip(apache::thrift::protocol::T_STRUCT); }),
            Failure::kNone);
  Frame tooDeep(nested(65));
  try {
    tooDeep.protocol->skip(apache::thrift::protocol::T_STRUCT);
    ADD_FAILURE() << "65 levels were skipped";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
}

TEST(DaemonProtocol, FramesBeyondTheLibraryDefaultsWork) {
  // Larger than the library's default frame limit (16384000 bytes).
  const uint32_t length = 17 * 1000 * 1000;
  std::string wire = zusarn_test::frameHeader(length + 4) + zusarn_test::frameHeader(length);
  wire.append(length, 'z');
  auto source = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&wire[0]),
                                                static_cast<uint32_t>(wire.size()));
  auto framed = std::make_shared<TFramedTransport>(source, zusarn::makeDaemonConfiguration());
  auto protocol = zusarn::makeDaemonProtocolFactory()->getProtocol(framed);
  std::string text;
  protocol->readString(text);
  EXPECT_EQ(text.size(), length);

  const auto config = zusarn::makeDaemonConfiguration();
  EXPECT_GE(static_cast<uint32_t>(config->getMaxFrameSize()), zusarn::kMaxFrameSize);
  EXPECT_GE(static_cast<uint32_t>(config->getMaxMessageSize()), zusarn::kMaxFrameSize);
  EXPECT_EQ(config->getRecursionLimit(), 64);
}

}  // namespace
