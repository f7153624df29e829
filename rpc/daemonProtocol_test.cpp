/*
 * Reads hand-built frames through the daemon's protocol, directly or by way of the generated
 * readers, and checks both the outcome and how much memory was asked for on the way. The global
 * operator new is replaced for the whole program and keeps its largest request in
 * g_largestAllocation. A test that cares builds its frame first, sets that figure to zero, reads,
 * and then compares. Budget tests attach a counting budget to the protocol before reading and look
 * at what it holds during and after the protocol's life.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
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
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would look like running out of memory, so an empty request
  // asks for one byte.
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
using zusarn_test::frameHeader;
using zusarn_test::fromHex;
using zusarn_test::toHex;

// One frame's payload shown to the daemon's protocol as the server shows it.
struct Frame {
  // The buffer only observes the payload's bytes, so payload has to be initialised before it,
  // which the order of the members ensures. Copying a Frame would leave the copy's buffer pointing
  // into the original's string.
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

// kTransport means that more was announced than the frame holds, kProtocol that the bytes
// themselves were refused.
enum class Failure { kNone, kTransport, kProtocol };

// Other exceptions pass through and fail the calling test.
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
    // None of these counts is negative, so only the bound can refuse them. The 2^28 strings would
    // need at least 4 bytes each and find 5 in all; the billion elements of type 0 have no size on
    // the wire but are counted as one byte each.
    Frame frame(fromHex(c.bytes));
    g_largestAllocation = 0;
    EXPECT_EQ(failureOf([&] { frame.protocol->skip(c.type); }), Failure::kTransport) << c.name;
    EXPECT_LT(g_largestAllocation.load(), 4096u) << c.name;
  }

  // The generated argument reader sizes its list from the count.
  Frame list(fromHex("0f 00 02 0b 10 00 00 00 00"));
  // Field 2 is a list of 2^28 strings with nothing behind its header. Resizing the vector first
  // would ask for gigabytes, which the recorded allocation would show.
  zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args args;
  g_largestAllocation = 0;
  EXPECT_EQ(failureOf([&] { args.read(list.protocol.get()); }), Failure::kTransport);
  EXPECT_LT(g_largestAllocation.load(), 4096u);
}

// A budget that only counts, for the charge tests.
class CountingBudget : public zusarn::DecodeBudget {
 public:
  explicit CountingBudget(uint64_t limit) : limit_(limit) {}
  bool take(uint64_t bytes) override {
    // A refusal leaves held_ as it was, so a refused value is not counted as held.
    if (held_ + bytes > limit_) {
      return false;
    }
    held_ += bytes;
    return true;
  }
  void give(uint64_t bytes) override { held_ -= bytes; }
  uint64_t held() const { return held_; }

 private:
  uint64_t limit_;
  uint64_t held_ = 0;
};

// Field headers and container headers as the binary protocol writes them.
std::string field(uint8_t type, int16_t id) {
  // Braces build the string from single characters, so zero bytes survive. The id goes high byte
  // first: field(15, 2) is 0f 00 02.
  return std::string{static_cast<char>(type), static_cast<char>(id >> 8), static_cast<char>(id)};
}
std::string listHeader(uint8_t elementType, uint32_t count) {
  // frameHeader serves here for its four-byte big-endian number, the form in which counts and
  // string lengths travel too. listHeader(11, 2) is 0b 00 00 00 02.
  return std::string(1, static_cast<char>(elementType)) + frameHeader(count);
}
std::string mapHeader(uint8_t keyType, uint8_t valueType, uint32_t count) {
  return std::string{static_cast<char>(keyType), static_cast<char>(valueType)} + frameHeader(count);
}
std::string repeated(const std::string& bytes, uint32_t count) {
  std::string out;
  out.reserve(bytes.size() * count);
  for (uint32_t i = 0; i < count; ++i) {
    out += bytes;
  }
  return out;
}
// Built by count, since a literal "\0" would be taken as an empty string. One stop byte is also a
// whole struct without fields, and the four zero bytes below can be read as an empty string or as
// the i32 0; the mismatch cases rely on both.
const std::string kStop(1, '\0');
const std::string kEmptyString(4, '\0');
const std::string kEmptyMap = mapHeader(11, 12, 0);

// The generated readers of every record that holds a container.
using Reader = std::function<void(TProtocol*)>;
// Wraps differently typed records in one signature so that they fit in one table. The record dies
// when the reader returns, but what was charged for it stays with the protocol.
template <class Record>
Reader readerOf() {
  return [](TProtocol* protocol) {
    Record record;
    record.read(protocol);
  };
}
// Result readers fill the caller's container.
template <class Result, class Container>
Reader resultReaderOf() {
  return [](TProtocol* protocol) {
    Container container;
    Result result;
    // A presult holds only a pointer to its result, so it must be set before read() fills the
    // container through it.
    result.success = &container;
    result.read(protocol);
  };
}

TEST(DaemonProtocol, ContainersDeclaringOtherElementTypesThanTheFieldAreRefused) {
  using Terminals = std::vector<std::map<std::string, zusarn::Attribute>>;
  // Large enough to show: 65536 strings reserved on the word of 65536 one-byte bools would take 2
  // MiB where a string object is 32 bytes, far above the 4096 allowed below. The bodies are also
  // long enough for the declared types, so the frame bound does not refuse them first.
  constexpr uint32_t kCount = 1 << 16;
  // Each body would read whole as the field's own type, so only the
  // comparison of the declared types refuses it; the "bools" would make the
  // reader reserve a field element for each byte.
  const struct {
    const char* name;
    Reader read;
    std::string bytes;
  } cases[] = {
      {"names declared as i32",
       readerOf<zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args>(),
       field(15, 2) + listHeader(8, kCount) + repeated(kEmptyString, kCount) + kStop},
      {"names declared as bools",
       readerOf<zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args>(),
       field(15, 2) + listHeader(2, kCount) + std::string(kCount, '\0') + kStop},
      {"constraint keys declared as i32", readerOf<zusarn::RouteAttributes>(),
       field(13, 4) + mapHeader(8, 12, kCount) + repeated(kEmptyString + kStop, kCount) + kStop},
      {"modifier values declared as bools", readerOf<zusarn::RouteAttributes>(),
       field(13, 8) + mapHeader(11, 2, kCount) + repeated(kEmptyString + kStop, kCount) + kStop},
      {"terminals declared as structs", readerOf<zusarn::DeviceInfo>(),
       field(15, 2) + listHeader(12, kCount) + repeated(kEmptyMap, kCount) + kStop},
      {"terminal attribute keys declared as bools", readerOf<zusarn::DeviceInfo>(),
       field(15, 2) + listHeader(13, 1) + mapHeader(2, 12, kCount) +
           repeated(kEmptyString + kStop, kCount) + kStop},
      {"device names declared as i32",
       resultReaderOf<zusarn::APIv1_getRoutableDevices_presult, std::vector<std::string>>(),
       field(15, 0) + listHeader(8, kCount) + repeated(kEmptyString, kCount) + kStop},
      {"devices declared as bools",
       resultReaderOf<zusarn::APIv1_getRouteInfo_presult, std::vector<zusarn::DeviceInfo>>(),
       field(15, 0) + listHeader(2, kCount) + repeated(kStop, kCount) + kStop},
      {"terminal maps declared as lists",
       resultReaderOf<zusarn::APIv1_getTerminalNamesAndAttributesForDevice_presult, Terminals>(),
       field(15, 0) + listHeader(15, kCount) + repeated(kEmptyMap, kCount) + kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(c.bytes);
    // Reset only after the frame exists, because its own copy of the payload is larger than the
    // limit checked below.
    g_largestAllocation = 0;
    try {
      c.read(frame.protocol.get());
      ADD_FAILURE() << "read";
    } catch (const TProtocolException& e) {
      // Caught here rather than through failureOf because the kind of protocol error matters, and
      // the text too: it ties the refusal to the comparison of types.
      EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
      EXPECT_NE(std::string(e.what()).find("Container declares elements of type"),
                std::string::npos)
          << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_LT(g_largestAllocation.load(), 4096u);
  }
}

TEST(DaemonProtocol, EmptyContainersAreReadWhateverTypesTheyDeclare) {
  Frame frame(field(15, 2) + listHeader(2, 0) + kStop);
  zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args args;
  // The old entry shows that an empty list replaces what the field held. The list declares bools
  // where strings belong, and the map below i32 keys and bool values; a count of zero makes both
  // acceptable.
  args.attribute_names = {"left over"};
  args.read(frame.protocol.get());
  EXPECT_TRUE(args.__isset.attribute_names);
  EXPECT_TRUE(args.attribute_names.empty());

  Frame map(field(13, 4) + mapHeader(8, 2, 0) + kStop);
  zusarn::RouteAttributes attrs;
  attrs.read(map.protocol.get());
  EXPECT_TRUE(attrs.__isset.constraints);
  EXPECT_TRUE(attrs.constraints.empty());
}

TEST(DaemonProtocol, DecodedValuesAreChargedBeforeTheyExist) {
  using zusarn::heapBlockBytes;
  const std::string text100(100, 't');
  const std::string key20 = frameHeader(20) + std::string(20, 'k');
  // The same sum that readMapInto charges for an entry: 32 bytes of tree links plus the key and
  // value.
  const uint64_t mapNode =
      heapBlockBytes(32 + sizeof(std::pair<const std::string, zusarn::Attribute>));
  // The charge follows what was decoded, not what the record ends up holding. Fifteen characters
  // fit inside a libstdc++ string and cost nothing, while 100 need a block of 101 with the
  // terminator. Both entries of the map case have the same key, so one node remains, yet two nodes
  // and two keys are charged. Of the three terminals, the two empty maps add nothing beyond their
  // place in the vector.
  const struct {
    const char* name;
    Reader read;
    std::string bytes;
    uint64_t charge;
  } cases[] = {
      {"short strings live inside their objects", readerOf<zusarn::APIv1_version_args>(),
       field(11, 1) + frameHeader(15) + std::string(15, 'v') + kStop, 0},
      {"a long string", readerOf<zusarn::APIv1_version_args>(),
       field(11, 1) + frameHeader(100) + text100 + kStop, heapBlockBytes(101)},
      {"a field sent twice is charged twice", readerOf<zusarn::APIv1_version_args>(),
       repeated(field(11, 1) + frameHeader(100) + text100, 2) + kStop, 2 * heapBlockBytes(101)},
      {"skipped strings too", readerOf<zusarn::APIv1_version_args>(),
       field(11, 9) + frameHeader(100) + text100 + kStop, heapBlockBytes(101)},
      {"a list of empty names",
       readerOf<zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args>(),
       field(15, 2) + listHeader(11, 1000) + repeated(kEmptyString, 1000) + kStop,
       heapBlockBytes(1000 * sizeof(std::string))},
      {"map entries and their long keys", readerOf<zusarn::RouteAttributes>(),
       field(13, 4) + mapHeader(11, 12, 2) + repeated(key20 + kStop, 2) + kStop,
       2 * mapNode + 2 * heapBlockBytes(21)},
      {"terminals, their maps and entries", readerOf<zusarn::DeviceInfo>(),
       field(15, 2) + listHeader(13, 3) + kEmptyMap + kEmptyMap + mapHeader(11, 12, 1) +
           kEmptyString + kStop + kStop,
       heapBlockBytes(3 * sizeof(std::map<std::string, zusarn::Attribute>)) + mapNode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Large enough to refuse none of the cases, and declared outside the block because the
    // protocol's destructor still calls it.
    CountingBudget budget(uint64_t{1} << 30);
    {
      Frame frame(c.bytes);
      auto* meter = dynamic_cast<zusarn::DecodedMemoryMeter*>(frame.protocol.get());
      ASSERT_NE(meter, nullptr);
      meter->setDecodeBudget(&budget);
      c.read(frame.protocol.get());
      EXPECT_EQ(budget.held(), c.charge);
      // The first call empties the protocol's tally and the second shows it; the destructor then
      // has nothing to give back.
      EXPECT_EQ(meter->takeDecodedCharge(), c.charge);
      EXPECT_EQ(meter->takeDecodedCharge(), 0u);
    }
    // Taken charges stay with whoever took them.
    EXPECT_EQ(budget.held(), c.charge);
  }
}

TEST(DaemonProtocol, AValueThatWouldPassTheBudgetIsRefusedBeforeItIsAllocated) {
  constexpr uint32_t kCount = 1 << 16;
  const std::string names =
      field(15, 2) + listHeader(11, kCount) + repeated(kEmptyString, kCount) + kStop;
  auto name = [](uint32_t length) {
    return field(11, 1) + frameHeader(length) + std::string(length, 'd');
  };
  // Half of what the list takes.
  const uint64_t limit = kCount * sizeof(std::string) / 2;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a list", names},
      {"a string", name(limit) + kStop},
      {"a list after a string that fits", name(limit / 4) + names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBudget budget(limit);
    {
      Frame frame(c.bytes);
      // The reference form of the cast throws if the protocol is no meter, so no null check is
      // needed.
      dynamic_cast<zusarn::DecodedMemoryMeter&>(*frame.protocol).setDecodeBudget(&budget);
      zusarn::APIv1_getTerminalNamesAndAttributesForDevice_args args;
      g_largestAllocation = 0;
      try {
        args.read(frame.protocol.get());
        ADD_FAILURE() << "read";
      } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
      }
      // The refused value never was: only a string that fitted may have been.
      EXPECT_LT(g_largestAllocation.load(), limit / 2);
    }
    // What the protocol had charged and nobody took goes back with it.
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST(DaemonProtocol, ExactSizesStillRead) {
  // The other side of the bound: asking for just what is left must succeed. The list header finds
  // 9 bytes for two strings of at least 4 each, and the last string has length 0 with nothing left
  // in the frame.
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
  // Text still holds "x" here, so this also shows that a zero length clears the target.
  frame.protocol->readString(text);
  EXPECT_EQ(text, "");
}

TEST(DaemonProtocol, MessageHeaders) {
  // Unversioned headers put the name's length first and the type in a single byte after the name.
  // A length of ff ff ff fe is -2, refused as malformed, while 7f ff ff f0 is positive and fails
  // for want of bytes. The type column counts only in rows that succeed.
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
    // Starts with a type that no row expects, as seqid starts at 0 and not 7, so a header that
    // left them unset would be noticed.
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

  // Writing stays versioned although reading accepts both forms.
  auto out = std::make_shared<TMemoryBuffer>();
  zusarn::makeDaemonProtocolFactory()->getProtocol(out)->writeMessageBegin(
      "f", apache::thrift::protocol::T_REPLY, 9);
  EXPECT_EQ(toHex(out->getBufferAsString()), "80 01 00 02 00 00 00 01 66 00 00 00 09");
}

TEST(DaemonProtocol, NestingLimitIs64WhenSkipping) {
  // n structs, each holding the next as field 1.
  auto nested = [](int n) {
    // The innermost struct is a lone stop byte, so n levels take n - 1 field headers and n stops:
    // 63 and 64 for the depth that fits.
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
  // The type of the error is checked because a malformed body would raise a TProtocolException as
  // well.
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
  // The outer number is the frame's length and counts the four bytes of the inner one, the
  // string's length.
  std::string wire = zusarn_test::frameHeader(length + 4) + zusarn_test::frameHeader(length);
  wire.append(length, 'z');
  auto source = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&wire[0]),
                                                static_cast<uint32_t>(wire.size()));
  // A framed transport is neither a TMemoryBuffer nor a FrameBytesSource, so this read goes
  // through the library's own check of available bytes and through readAll. The configuration
  // passed here is what lets a frame of this size in.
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
