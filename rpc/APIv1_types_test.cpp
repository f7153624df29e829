/*
 * Pins down how the API's Thrift structs look as binary protocol bytes, as printed text and after
 * copying. Some tests build a struct, serialize it and compare it with literal hex; others feed
 * hand-written hex to the reader and inspect the fields and their __isset flags. Those flags tell
 * a field that was set or received from one that merely holds its default. Each test builds its
 * own values, so their order does not matter. The bytes follow the usual layout: a type byte, a
 * two-byte id, the value, and a zero byte closing each struct.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "APIv1_types.h"
#include "testing/WireBytes.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using zusarn::Attribute;
using zusarn::AttributeType;
using zusarn::DeviceInfo;
using zusarn::RouteAttributes;
using zusarn::RouteLifetime;
using zusarn::ThriftStatus;
using zusarn_test::deserialize;
using zusarn_test::deserializeInto;
using zusarn_test::fromHex;
using zusarn_test::serialize;
using zusarn_test::toHex;

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// attr_type is assigned directly because its flag is already up on a fresh Attribute. The string
// goes through __set_str_attr, which raises the flag too; a plain assignment would leave the field
// off the wire and out of the printed text.
Attribute stringAttribute(const std::string& text) {
  Attribute attribute;
  attribute.attr_type = AttributeType::STRING;
  attribute.__set_str_attr(text);
  return attribute;
}

// The setter raises the flag even for false, so false is still sent: the golden bytes below show
// it as 02 00 03 00.
Attribute boolAttribute(bool value) {
  Attribute attribute;
  attribute.attr_type = AttributeType::BOOL;
  attribute.__set_bool_attr(value);
  return attribute;
}

TEST(IdlTypesWire, WritesGoldenBytes) {
  // Plain assignment leaves the __isset flags of this status clear, yet both fields are expected
  // in the bytes. The code -89110 goes out as big-endian two's complement, ff fe a3 ea.
  ThriftStatus unsetStatus;
  unsetStatus.code = -89110;
  unsetStatus.description = "{}";
  RouteAttributes emptyConstraints;
  // A map that was set but is empty must differ on the wire from one never set: the first gives 0d
  // 00 04, key type 0b, value type 0c and a count of 0, the second gives nothing.
  emptyConstraints.__set_constraints({});
  RouteAttributes full;
  full.__set_lifetime(RouteLifetime::IMMEDIATE);
  full.__set_force_multi_device_route(true);
  full.__set_owner_name("me");
  // Listed as b, a but expected as a, b, because the map iterates by key. The golden bytes
  // therefore do not depend on insertion order.
  full.__set_required_modifiers({{"b", boolAttribute(false)}, {"a", stringAttribute("x")}});
  DeviceInfo device;
  device.deviceName = "D";
  device.terminals = {{{"t", Attribute()}}};

  // Serialization runs while the table is filled, before the loop compares anything. The golden
  // text is matched character by character, so a row split over several literals needs a space at
  // the end of each piece but the last.
  const struct {
    const char* name;
    std::string bytes;
    const char* golden;
  } cases[] = {
      {"attribute with optional fields clear", serialize(Attribute()), "08 00 01 00 00 00 00 00"},
      {"default route attributes", serialize(RouteAttributes()), "00"},
      {"status with flags clear writes both fields", serialize(ThriftStatus()),
       "08 00 01 00 00 00 00 0b 00 02 00 00 00 00 00"},
      {"status code and description", serialize(unsetStatus),
       "08 00 01 ff fe a3 ea 0b 00 02 00 00 00 02 7b 7d 00"},
      {"set empty map writes a header with count 0", serialize(emptyConstraints),
       "0d 00 04 0b 0c 00 00 00 00 00"},
      {"every kind of route attribute field, map entries in key order", serialize(full),
       "08 00 01 00 00 00 01 02 00 02 01 0b 00 03 00 00 00 02 6d 65 "
       "0d 00 08 0b 0c 00 00 00 02 "
       "00 00 00 01 61 08 00 01 00 00 00 01 0b 00 02 00 00 00 01 78 00 "
       "00 00 00 01 62 08 00 01 00 00 00 02 02 00 03 00 00 00"},
      {"device info", serialize(device),
       "0b 00 01 00 00 00 01 44 0f 00 02 0d 00 00 00 01 0b 0c 00 00 00 01 "
       "00 00 00 01 74 08 00 01 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(c.bytes), c.golden) << c.name;
  }
}

TEST(IdlTypesWire, DefaultsAndFlagsSurviveARoundTrip) {
  // The type is sent as 0 although nothing assigned it, and comes back with its flag up. The two
  // optional fields are absent from the bytes and come back as defaults with clear flags.
  Attribute attribute = deserialize<Attribute>(serialize(Attribute()));
  EXPECT_EQ(attribute.attr_type, AttributeType::UNKNOWN);
  EXPECT_TRUE(attribute.__isset.attr_type);
  EXPECT_EQ(attribute.str_attr, "");
  EXPECT_FALSE(attribute.__isset.str_attr);
  EXPECT_FALSE(attribute.bool_attr);
  EXPECT_FALSE(attribute.__isset.bool_attr);

  // attr_type counts as set from construction on, before anything is read.
  EXPECT_TRUE(Attribute().__isset.attr_type);

  // A lone stop byte is a complete struct, so this must read without error and raise no flag.
  RouteAttributes attrs = deserialize<RouteAttributes>(fromHex("00"));
  EXPECT_EQ(attrs, RouteAttributes());
  EXPECT_FALSE(attrs.__isset.lifetime || attrs.__isset.force_multi_device_route ||
               attrs.__isset.owner_name || attrs.__isset.constraints ||
               attrs.__isset.source_constraints || attrs.__isset.destination_constraints ||
               attrs.__isset.optional_modifiers || attrs.__isset.required_modifiers);
}

// The reader has to consume the value of a field it does not take, or it would look for the next
// header in the middle of that value. Here it passes over four bytes for id 9 and five for id 1 (a
// length of 1 plus one character), and owner_name still arrives intact.
TEST(IdlTypesWire, SkipsUnknownIdsAndWrongWireTypes) {
  // id 9 (i32), lifetime sent as a string, then owner_name and stop.
  RouteAttributes attrs = deserialize<RouteAttributes>(
      fromHex("08 00 09 00 00 00 05  0b 00 01 00 00 00 01 78  0b 00 03 00 00 00 02 6d 65  00"));
  // The id matches, but wire type 0b is not the 08 of an enumeration, so the field counts as not
  // received and keeps its default.
  EXPECT_FALSE(attrs.__isset.lifetime);
  EXPECT_EQ(attrs.lifetime, RouteLifetime::SESSION);
  EXPECT_TRUE(attrs.__isset.owner_name);
  EXPECT_EQ(attrs.owner_name, "me");
}

// The integer goes into the enumeration without a range check, so code that switches on lifetime
// after a read has to expect values outside the named ones.
TEST(IdlTypesWire, EnumerationOutOfRangeIsKept) {
  RouteAttributes attrs = deserialize<RouteAttributes>(fromHex("08 00 01 00 00 00 07 00"));
  EXPECT_TRUE(attrs.__isset.lifetime);
  EXPECT_EQ(static_cast<int>(attrs.lifetime), 7);
}

// The map header announces 2 entries but one results. The second struct is read over the first:
// attr_type goes from 1 to 2, while str_attr, absent the second time, keeps "v" and its flag.
TEST(IdlTypesWire, RepeatedMapKeyReadsIntoTheSameEntry) {
  // constraints: two entries under "k"; the second carries attr_type alone.
  RouteAttributes attrs = deserialize<RouteAttributes>(
      fromHex("0d 00 04 0b 0c 00 00 00 02 "
              "00 00 00 01 6b 08 00 01 00 00 00 01 0b 00 02 00 00 00 01 76 00 "
              "00 00 00 01 6b 08 00 01 00 00 00 02 00 "
              "00"));
  // An ASSERT, because at("k") below would throw on an empty map.
  ASSERT_EQ(attrs.constraints.size(), 1u);
  const Attribute& entry = attrs.constraints.at("k");
  EXPECT_EQ(entry.attr_type, AttributeType::BOOL);
  EXPECT_TRUE(entry.__isset.str_attr);
  EXPECT_EQ(entry.str_attr, "v");
}

// Reading into an object already filled treats its fields in two ways. A container that arrives is
// replaced, so three maps become two and "stale" is gone. A field that does not arrive keeps its
// old value.
TEST(IdlTypesWire, ReadReplacesContainersAndKeepsMissingFields) {
  DeviceInfo device;
  device.deviceName = "kept";
  device.terminals.resize(3);
  device.terminals[0]["stale"] = Attribute();
  // terminals alone: two maps, the first with one entry, the second empty.
  deserializeInto(device, fromHex("0f 00 02 0d 00 00 00 02 "
                                  "0b 0c 00 00 00 01 00 00 00 01 61 08 00 01 00 00 00 01 00 "
                                  "0b 0c 00 00 00 00 "
                                  "00"));
  // Stops the test on a wrong size, since the indexing below has no bounds check.
  ASSERT_EQ(device.terminals.size(), 2u);
  EXPECT_EQ(device.terminals[0].size(), 1u);
  EXPECT_EQ(device.terminals[0].count("a"), 1u);
  EXPECT_TRUE(device.terminals[1].empty());
  EXPECT_EQ(device.deviceName, "kept");
  // The name was assigned without its setter and is absent from the input, so the flag stays clear
  // although a value is there. After a read, the flag and not the value tells whether a field was
  // received.
  EXPECT_FALSE(device.__isset.deviceName);

  ThriftStatus status = deserialize<ThriftStatus>(
      fromHex("08 00 01 00 00 00 01 08 00 01 00 00 00 02 00"));  // code twice: the later stays
  EXPECT_EQ(status.code, 2);
}

// Each row breaks the input in a different place. Id 2 is a bool field, so the string of size -1
// (ff ff ff ff) is met while skipping, whereas id 4 really is a map and its negative size is met
// while reading it.
TEST(IdlTypesWire, MalformedInputFails) {
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"ends early", "08 00 01 00 00"},
      {"no stop byte", "08 00 01 00 00 00 01"},
      {"negative string size", "0b 00 02 ff ff ff ff 00"},
      {"unknown wire type while skipping", "13 00 09 00"},
      {"negative map size", "0d 00 04 0b 0c ff ff ff ff 00"},
  };
  for (const auto& c : cases) {
    // Converted outside the checked block, so that an exception from the hex conversion cannot
    // pass for the expected failure.
    const std::string bytes = fromHex(c.bytes);
    // EXPECT_THROW accepts one type, but bad input may surface as a protocol or a transport
    // exception. Both are turned into std::runtime_error so that either passes, while a
    // std::bad_alloc from an absurd size would not.
    EXPECT_THROW(
        {
          try {
            deserialize<RouteAttributes>(bytes);
          } catch (const TProtocolException&) {
            throw std::runtime_error("protocol");
          } catch (const TTransportException&) {
            throw std::runtime_error("transport");
          }
        },
        std::runtime_error)
        << c.name;
  }
}

// A protocol whose depth counters already stand at `depth`, as if the
// structure were nested that deep inside others.
struct NestedProtocol {
  // Raises the input and output counters alike, so an instance can serve either direction. For
  // writing, empty bytes are passed and the buffer starts out empty.
  explicit NestedProtocol(const std::string& bytes, int depth)
      : buffer(std::make_shared<TMemoryBuffer>()), protocol(buffer) {
    buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<uint32_t>(bytes.size()));
    for (int i = 0; i < depth; ++i) {
      protocol.incrementInputRecursionDepth();
      protocol.incrementOutputRecursionDepth();
    }
  }
  // Must stay declared before protocol: members are initialized in declaration order, and protocol
  // is built from this pointer.
  std::shared_ptr<TMemoryBuffer> buffer;
  TBinaryProtocol protocol;
};

TEST(IdlTypesWire, RecursionLimitIs64) {
  // RouteAttributes holding an Attribute: two levels.
  RouteAttributes attrs;
  attrs.__set_constraints({{"k", stringAttribute("v")}});
  const std::string bytes = serialize(attrs);

  // Each struct takes one level. From 62, the two structs end exactly at 64 and pass; from 63, the
  // outer one reaches 64 and the Attribute inside it would be the 65th, which must fail in both
  // directions.
  for (int depth : {62, 63}) {
    const bool fits = depth + 2 <= 64;
    NestedProtocol reading(bytes, depth);
    RouteAttributes read;
    NestedProtocol writing("", depth);
    if (fits) {
      EXPECT_NO_THROW(read.read(&reading.protocol));
      EXPECT_EQ(read, attrs);
      EXPECT_NO_THROW(attrs.write(&writing.protocol));
      continue;
    }
    // Caught by hand because the exception type alone is not enough: getType() must name the depth
    // limit. ADD_FAILURE is reached if the read returns normally, and it lets the write check
    // below run as well.
    try {
      read.read(&reading.protocol);
      ADD_FAILURE() << "read at depth " << depth + 2;
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
    }
    try {
      attrs.write(&writing.protocol);
      ADD_FAILURE() << "write at depth " << depth + 2;
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
    }
  }
}

// Enumerations and bools print as numbers, and strings print without quotes or escaping. An
// optional field prints its value just when its flag is up, but the status prints both fields
// although their flags are clear here.
TEST(IdlTypesPrinting, PrintsRawValues) {
  ThriftStatus status;
  status.code = -89110;
  status.description = "{\"a\":1}";
  RouteAttributes emptyConstraints;
  emptyConstraints.__set_constraints({});
  RouteAttributes full;
  full.__set_lifetime(RouteLifetime::IMMEDIATE);
  full.__set_force_multi_device_route(false);
  full.__set_owner_name("me");
  full.__set_source_constraints({{"b", boolAttribute(true)}, {"a", stringAttribute("x")}});
  Attribute unknownType;
  unknownType.attr_type = static_cast<AttributeType::type>(9);
  DeviceInfo device;
  device.deviceName = "Dev1";
  device.terminals = {{{"t1", stringAttribute("PFI0")}}, {}};

  const struct {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"status", printed(status), "ThriftStatus(code=-89110, description={\"a\":1})"},
      {"default attribute", printed(Attribute()),
       "Attribute(attr_type=0, str_attr=<null>, bool_attr=<null>)"},
      {"bool attribute", printed(boolAttribute(true)),
       "Attribute(attr_type=2, str_attr=<null>, bool_attr=1)"},
      {"enumeration value outside the names", printed(unknownType),
       "Attribute(attr_type=9, str_attr=<null>, bool_attr=<null>)"},
      {"default route attributes", printed(RouteAttributes()),
       "RouteAttributes(lifetime=<null>, force_multi_device_route=<null>, owner_name=<null>, "
       "constraints=<null>, source_constraints=<null>, destination_constraints=<null>, "
       "optional_modifiers=<null>, required_modifiers=<null>)"},
      {"set empty map", printed(emptyConstraints),
       "RouteAttributes(lifetime=<null>, force_multi_device_route=<null>, owner_name=<null>, "
       "constraints={}, source_constraints=<null>, destination_constraints=<null>, "
       "optional_modifiers=<null>, required_modifiers=<null>)"},
      {"route attributes with values", printed(full),
       "RouteAttributes(lifetime=1, force_multi_device_route=0, owner_name=me, "
       "constraints=<null>, source_constraints={a: Attribute(attr_type=1, str_attr=x, "
       "bool_attr=<null>), b: Attribute(attr_type=2, str_attr=<null>, bool_attr=1)}, "
       "destination_constraints=<null>, optional_modifiers=<null>, required_modifiers=<null>)"},
      {"device info", printed(device),
       "DeviceInfo(deviceName=Dev1, terminals=[{t1: Attribute(attr_type=1, str_attr=PFI0, "
       "bool_attr=<null>)}, {}])"},
      {"status what", status.what(),
       "TException - service has thrown: ThriftStatus(code=-89110, description={\"a\":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.name;
  }
}

// Like the daemon's command exception: more state than a ThriftStatus.
struct RichStatus : virtual ThriftStatus {
  std::string extra = "not copied";
};

TEST(IdlTypesCopy, StatusCopyKeepsCodeDescriptionAndFlagsOnly) {
  RichStatus rich;
  rich.code = -5;
  // Raising one flag and not the other lets the checks below tell copied flags from flags that are
  // all set or all cleared.
  rich.__isset.code = true;
  rich.description = "{}";
  // Called before copying, so any text what() keeps inside the object already exists by then. The
  // std::string holds its own copy for the last comparison.
  const std::string richWhat = rich.what();

  // Seen through the base reference, both the construction and the assignment below take the
  // ThriftStatus part alone and leave extra behind.
  const ThriftStatus& asStatus = rich;
  ThriftStatus copy(asStatus);
  EXPECT_EQ(copy.code, -5);
  EXPECT_EQ(copy.description, "{}");
  EXPECT_TRUE(copy.__isset.code);
  EXPECT_FALSE(copy.__isset.description);

  ThriftStatus assigned;
  assigned.description = "old";
  // Raised beforehand to show that assignment overwrites the flags and does not merge them: the
  // source has this one clear, so it must end up clear.
  assigned.__isset.description = true;
  assigned = asStatus;
  EXPECT_EQ(assigned.code, -5);
  EXPECT_FALSE(assigned.__isset.description);

  // what() reflects the copy's own fields, not text built for the original.
  copy.code = 7;
  EXPECT_EQ(std::string(copy.what()),
            "TException - service has thrown: ThriftStatus(code=7, description={})");
  EXPECT_EQ(std::string(rich.what()), richWhat);
}

}  // namespace
