// The library's slots, strings, properties and reference counts, called the
// way the daemon calls them, against description files written by the tests.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/describedSystem.h"

namespace {

using namespace sysapi_test;
using ::testing::ElementsAre;

// The two devices differ on purpose. The first has no "private" member, a secondName with a
// surrogate pair and two provided buses; the second is private, has one connected bus and lacks
// both optional names. Several tests rely on this order and on these gaps.
const char kTwoDevices[] = R"({
  "name": "test",
  "devices": [
    {"deviceName": "Chassis", "adaptor": "/opt/ra/libchassis.so",
     "userVisibleName": "Chassis 1", "secondName": "Stra\u00dfe \ud834\udd1e",
     "providedBuses": [{"type": "PXI_Star", "name": "Star"}, {"type": "PXI_Trig", "name": "Trig"}],
     "terminals": [{"name": "ignored"}]},
    {"deviceName": "Slot2", "adaptor": "libslot.so", "terminals": [], "private": true,
     "connectedBuses": [{"type": "PXI_Trig", "name": "Trig"}]}
  ]
})";

// Encodes zero-terminated UTF-32 as UTF-8, so that strings can be compared with ordinary literals.
// The text must not be null. The number of bytes follows from the size of the code point: U+00DF
// lies below 0x800 and becomes 0xC3 0x9F, while U+1D11E needs four bytes, 0xF0 0x9D 0x84 0x9E.
std::string utf8(const char32_t* text) {
  std::string out;
  for (; *text; ++text) {
    const char32_t c = *text;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A slot reached through the object's table by index, as a caller compiled
// against another declaration of the interface reaches it.
template <class Fn>
Fn slot(void* object, int index) {
  // The first word of the object is the pointer to its function table. The entry is a plain
  // function, so the caller has to pass the object again as the first argument. Nothing checks the
  // index or the signature: both must match the real slot.
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Fn>(table[index]);
}

using NoArgumentSlot = zusys::Result (*)(void*);
using PropertyTestSlot = zusys::Result (*)(void*, uint32_t);
using BoolReadSlot = zusys::Result (*)(void*, uint32_t, int32_t*);
using U32ReadSlot = zusys::Result (*)(void*, uint32_t, uint32_t*);
using StringReadSlot = zusys::Result (*)(void*, uint32_t, char32_t**);
using EnumerateSlot = zusys::Result (*)(void*, const char32_t*, IqoSysEnumerator**);
using SetHandlerSlot = zusys::Result (*)(void*, const char32_t*, IqoSysNotificationHandler*,
                                         uint32_t);
using NextSlot = zusys::Result (*)(void*, uint32_t, IqoSysItem**, uint32_t*);

// The test controls and the count of live objects belong to the whole process, so they are reset
// on both sides of each test. The Ref variables in a test body are destroyed before TearDown runs,
// which is why the count can be expected to be zero there.
class ZusysapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zusysapi_test_reset();
    // A fatal failure here keeps the test body from running, so objects left by an earlier test
    // cannot distort its own counts.
    ASSERT_EQ(zusysapi_test_liveObjects(), 0);
  }
  void TearDown() override {
    zusysapi_test_reset();
    // Every framework, enumerator and item the test took was freed.
    EXPECT_EQ(zusysapi_test_liveObjects(), 0);
  }

  // Returns the items in the order of the enumeration. Anything but kOk from enumerate gives an
  // empty vector, so an empty system and a failed enumeration look alike; tests that care about
  // the difference call enumerate themselves.
  std::vector<Ref<IqoSysItem>> enumerateAll(IqoSysFramework* framework) {
    std::vector<Ref<IqoSysItem>> items;
    Ref<IqoSysEnumerator> enumerator;
    if (framework->enumerate(kLocalhost, enumerator.out()) != zusys::kOk) return items;
    Ref<IqoSysItem> item;
    // Fetching one at a time needs no count of fetched items. release() hands the reference over
    // to the Ref in the vector, so each item keeps exactly one reference and outlives the
    // enumerator.
    while (enumerator->next(1, item.out(), nullptr) == zusys::kOk)
      items.emplace_back(item.release());
    return items;
  }

  // The string property as UTF-8, or "<absent>" with the read's result.
  std::string readString(IqoSysItem* item, uint32_t id) {
    // The pointer starts as a value that is not null, so the check below shows that a failing read
    // stores null itself and does not merely leave the variable alone.
    char32_t* text = reinterpret_cast<char32_t*>(1);
    const zusys::Result result = item->getStringProperty(id, &text);
    if (result != zusys::kOk) {
      EXPECT_EQ(text, nullptr);
      return "<absent " + std::to_string(result) + ">";
    }
    std::string out = utf8(text);
    // The text is copied before it is freed, because the caller owns the block that the read
    // returned.
    zusys::freeString(text);
    return out;
  }

  // Constructed before SetUp and destroyed after TearDown. It already names the path to read, but
  // no file exists there until a test calls write.
  DescriptionFile file;
};

// Lists the dynamic symbols with nm and sorts out each name that is neither the entry point nor a
// test control. Names are collected in a set first, so a failure reports all unexpected ones
// together.
TEST_F(ZusysapiTest, ExportsOnlyTheEntryPointAndTestControlsUnderItsSoname) {
  const std::string command = std::string("nm -D --defined-only '") + ZUSYSAPI_LIBRARY + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char type[8], name[400];
    // A line of nm holds address, type and name; the address is skipped. The widths 7 and 399
    // leave room for the terminating zero in the buffers of 8 and 400 bytes.
    if (std::sscanf(line, "%*s %7s %399s", type, name) == 2) exported.insert(name);
  }
  // A failing nm would leave the set empty or incomplete, so its exit status is checked before the
  // names are judged.
  ASSERT_EQ(::pclose(pipe), 0);
  std::set<std::string> unexpected;
  for (const std::string& name : exported) {
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    if (name != "zusysInstantiateFramework" && name.rfind("zusysapi_test_", 0) != 0) {
      unexpected.insert(name);
    }
  }
  EXPECT_TRUE(exported.count("zusysInstantiateFramework"));
  EXPECT_THAT(unexpected, ::testing::IsEmpty());

  // The daemon links against the SONAME, so that name must load.
  void* handle = ::dlopen("libzusysapi.so.1", RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing: it gives a handle only if a library known by this name is already
  // in the process. A null handle therefore means that the test was linked against a different
  // name, not that a file is missing.
  ASSERT_NE(handle, nullptr) << "the test links the library under another name";
  EXPECT_NE(::dlsym(handle, "zusysInstantiateFramework"), nullptr);
  ::dlclose(handle);
}

// Runs the same reference arithmetic on a framework, an enumerator and an item. It depends on each
// being held exactly once, by its Ref, when the loop starts.
TEST_F(ZusysapiTest, EachObjectAnswersQueryInterfaceAndCountsItsReferences) {
  file.write(kTwoDevices);
  Ref<IqoSysFramework> framework = instantiate();
  Ref<IqoSysEnumerator> enumerator;
  ASSERT_EQ(framework->enumerate(kLocalhost, enumerator.out()), zusys::kOk);
  Ref<IqoSysItem> item;
  ASSERT_EQ(enumerator->next(1, item.out(), nullptr), zusys::kOk);

  struct Case {
    const char* what;
    IUnknown* object;
    const ZuGuid* own;
  };
  const ZuGuid unknownIid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (const Case& c : {Case{"framework", framework.get(), &IID_IqoSysFramework},
                        Case{"enumerator", enumerator.get(), &IID_IqoSysEnumerator},
                        Case{"item", item.get(), &IID_IqoSysItem}}) {
    SCOPED_TRACE(c.what);
    void* asUnknown = nullptr;
    void* asOwn = nullptr;
    // Each successful query adds a reference that has to be given back. With the one held by the
    // Ref and the AddRef below, the count is 1 + 2 + 1 = 4, and the three Release calls bring it
    // back to 1.
    ASSERT_EQ(c.object->QueryInterface(IID_IUnknown, &asUnknown), zusys::kOk);
    ASSERT_EQ(c.object->QueryInterface(*c.own, &asOwn), zusys::kOk);
    // Both queries must return the very address the object is already known by, so identity can be
    // tested by comparing pointers.
    EXPECT_EQ(asUnknown, static_cast<void*>(c.object));
    EXPECT_EQ(asOwn, static_cast<void*>(c.object));
    // One reference of the test, two of the queries.
    EXPECT_EQ(c.object->AddRef(), 4u);
    EXPECT_EQ(c.object->Release(), 3u);
    EXPECT_EQ(c.object->Release(), 2u);
    EXPECT_EQ(c.object->Release(), 1u);

    // The preset value shows that a refused query stores null.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.object->QueryInterface(unknownIid, &other), zusys::kNoInterface);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(c.object->QueryInterface(IID_IqoSysNotificationHandler, &other), zusys::kNoInterface);
    EXPECT_EQ(c.object->QueryInterface(IID_IUnknown, nullptr), zusys::kPointer);
    // Getting 2 here proves that none of the three failed queries took a reference.
    EXPECT_EQ(c.object->AddRef(), 2u);
    EXPECT_EQ(c.object->Release(), 1u);
  }
  // The count is of objects, not of references: one framework, one enumerator and one item.
  EXPECT_EQ(zusysapi_test_liveObjects(), 3);
}

// Pins the binary layout: a method inserted or moved in the interfaces would still compile for
// callers that use the C++ declaration, but would fail here. Each slot is called through its index
// and must behave as the method expected there.
TEST_F(ZusysapiTest, SlotsSitAtTheirIndexesAndReservedSlotsRefuse) {
  file.write(kTwoDevices);
  Ref<IqoSysFramework> framework = instantiate();

  Ref<IqoSysEnumerator> enumerator;
  ASSERT_EQ(slot<EnumerateSlot>(framework.get(), 3)(framework.get(), kLocalhost, enumerator.out()),
            zusys::kOk);
  Ref<IqoSysItem> item;
  ASSERT_EQ(slot<NextSlot>(enumerator.get(), 3)(enumerator.get(), 1, item.out(), nullptr),
            zusys::kOk);

  EXPECT_EQ(slot<PropertyTestSlot>(item.get(), 4)(item.get(), zusys::kPropertyDeviceName),
            zusys::kOk);
  // The preset 7 differs from the expected 0, so a slot that returns kOk without writing is
  // noticed. The same holds for the count below.
  int32_t flag = 7;
  EXPECT_EQ(slot<BoolReadSlot>(item.get(), 15)(item.get(), zusys::kPropertyIsPrivate, &flag),
            zusys::kOk);
  EXPECT_EQ(flag, 0);
  uint32_t count = 7;
  EXPECT_EQ(slot<U32ReadSlot>(item.get(), 17)(item.get(), zusys::kPropertyProvidedBusCount, &count),
            zusys::kOk);
  EXPECT_EQ(count, 2u);
  char32_t* name = nullptr;
  ASSERT_EQ(slot<StringReadSlot>(item.get(), 20)(item.get(), zusys::kPropertyDeviceName, &name),
            zusys::kOk);
  EXPECT_EQ(utf8(name), "Chassis");
  zusys::freeString(name);

  CountingHandler handler;
  EXPECT_EQ(slot<SetHandlerSlot>(framework.get(), 8)(framework.get(), kLocalhost, &handler, 0),
            zusys::kOk);
  // Registering takes one reference on the handler and registering null drops it, which also shows
  // that slot 8 really is the handler slot.
  EXPECT_EQ(handler.references, 1);
  EXPECT_EQ(slot<SetHandlerSlot>(framework.get(), 8)(framework.get(), kLocalhost, nullptr, 0),
            zusys::kOk);
  EXPECT_EQ(handler.references, 0);

  // Framework slots 3 and 8 are in use, which leaves 4 to 7 between them. These are called with
  // the object alone and have to refuse.
  for (int index : {4, 5, 6, 7}) {
    SCOPED_TRACE("framework slot " + std::to_string(index));
    EXPECT_EQ(slot<NoArgumentSlot>(framework.get(), index)(framework.get()),
              zusys::kNotImplemented);
  }
  // Of the item slots 3 to 20, the four called above (4, 15, 17 and 20) are implemented; the other
  // 14 must refuse.
  for (int index : {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19}) {
    SCOPED_TRACE("item slot " + std::to_string(index));
    EXPECT_EQ(slot<NoArgumentSlot>(item.get(), index)(item.get()), zusys::kNotImplemented);
  }
}

// Checks each property by three views that must agree: the typed read, hasProperty, and the error
// given for a missing property or a wrong type.
TEST_F(ZusysapiTest, ItemsCarryTheDescribedPropertiesAndLackTheOthers) {
  file.write(kTwoDevices);
  Ref<IqoSysFramework> framework = instantiate();
  std::vector<Ref<IqoSysItem>> items = enumerateAll(framework.get());
  ASSERT_EQ(items.size(), 2u);
  // Spelled just as readString reports a failed read, so one table can hold both present and
  // absent properties, and the exact error code is compared too.
  const std::string absent = "<absent " + std::to_string(zusys::kPropertyNotFound) + ">";

  struct StringCase {
    size_t item;
    uint32_t id;
    std::string expected;
  };
  // Bus names and types are addressed as base id plus position. The first device has two provided
  // buses, so + 0 and + 1 exist and + 2 is already absent. The last row uses an id that belongs to
  // no property.
  const StringCase strings[] = {
      {0, zusys::kPropertyAdaptorLibraryPath, "/opt/ra/libchassis.so"},
      {0, zusys::kPropertyDeviceName, "Chassis"},
      {0, zusys::kPropertyUserVisibleName, "Chassis 1"},
      {0, zusys::kPropertySecondName,
       "Stra\xC3\x9F"
       "e \xF0\x9D\x84\x9E"},
      {0, zusys::kPropertyProvidedBusName + 0, "Star"},
      {0, zusys::kPropertyProvidedBusType + 0, "PXI_Star"},
      {0, zusys::kPropertyProvidedBusName + 1, "Trig"},
      {0, zusys::kPropertyProvidedBusType + 1, "PXI_Trig"},
      {0, zusys::kPropertyProvidedBusName + 2, absent},
      {0, zusys::kPropertyConnectedBusName + 0, absent},
      {1, zusys::kPropertyAdaptorLibraryPath, "libslot.so"},
      {1, zusys::kPropertyDeviceName, "Slot2"},
      {1, zusys::kPropertyUserVisibleName, absent},
      {1, zusys::kPropertySecondName, absent},
      {1, zusys::kPropertyConnectedBusName + 0, "Trig"},
      {1, zusys::kPropertyConnectedBusType + 0, "PXI_Trig"},
      {1, zusys::kPropertyConnectedBusType + 1, absent},
      {1, zusys::kPropertyProvidedBusName + 0, absent},
      {1, 0x12345678, absent},
  };
  for (const StringCase& c : strings) {
    SCOPED_TRACE("item " + std::to_string(c.item) + " property " + std::to_string(c.id));
    EXPECT_EQ(readString(items[c.item].get(), c.id), c.expected);
    // hasProperty answers with kFalse for an absent property, not with an error code as the read
    // does.
    EXPECT_EQ(items[c.item]->hasProperty(c.id), c.expected == absent ? zusys::kFalse : zusys::kOk);
  }

  struct NumberCase {
    size_t item;
    uint32_t id;
    bool isBool;
    uint32_t expected;
  };
  // The private flag and both bus counts are present even where the file says nothing about them:
  // they then read as 0. Unlike an optional name, they are never absent.
  const NumberCase numbers[] = {
      {0, zusys::kPropertyIsPrivate, true, 0},
      {1, zusys::kPropertyIsPrivate, true, 1},
      {0, zusys::kPropertyConnectedBusCount, false, 0},
      {0, zusys::kPropertyProvidedBusCount, false, 2},
      {1, zusys::kPropertyConnectedBusCount, false, 1},
      {1, zusys::kPropertyProvidedBusCount, false, 0},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE("item " + std::to_string(c.item) + " property " + std::to_string(c.id));
    EXPECT_EQ(items[c.item]->hasProperty(c.id), zusys::kOk);
    if (c.isBool) {
      int32_t value = 7;
      EXPECT_EQ(items[c.item]->getBoolProperty(c.id, &value), zusys::kOk);
      EXPECT_EQ(value, static_cast<int32_t>(c.expected));
    } else {
      uint32_t value = 7;
      EXPECT_EQ(items[c.item]->getU32Property(c.id, &value), zusys::kOk);
      EXPECT_EQ(value, c.expected);
    }
  }

  // A read through the wrong slot fails and leaves the out value as preset.
  int32_t flag = 0;
  uint32_t number = 0;
  char32_t* text = nullptr;
  // The type is judged by the slot used: the properties exist, but each is read as something else.
  // That is a mismatch, which callers can tell apart from not found.
  EXPECT_EQ(items[0]->getBoolProperty(zusys::kPropertyDeviceName, &flag),
            zusys::kPropertyTypeMismatch);
  EXPECT_EQ(items[0]->getU32Property(zusys::kPropertyIsPrivate, &number),
            zusys::kPropertyTypeMismatch);
  EXPECT_EQ(items[0]->getStringProperty(zusys::kPropertyConnectedBusCount, &text),
            zusys::kPropertyTypeMismatch);
  // A single property has no neighbours: the id after it is unknown, so the result is not found
  // and not a type mismatch.
  EXPECT_EQ(items[0]->getU32Property(zusys::kPropertyUserVisibleName + 1, &number),
            zusys::kPropertyNotFound);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(items[0]->getBoolProperty(zusys::kPropertyIsPrivate, nullptr), zusys::kPointer);
  EXPECT_EQ(items[0]->getStringProperty(zusys::kPropertyDeviceName, nullptr), zusys::kPointer);
}

// Fixes the memory layout of returned strings, which callers depend on when they free them: a
// block that begins with a four-byte length, then the characters, then a zero. The pointer handed
// out is that of the first character.
TEST_F(ZusysapiTest, StringsAreUtf32WithTheirByteLengthInFrontAndFreeAtFourBytesBefore) {
  file.write(R"({"devices": [{"deviceName": "D", "adaptor": "a.so", "terminals": [],
                 "userVisibleName": "A\u00df\u20ac\ud834\udd1e", "secondName": ""}]})");
  Ref<IqoSysFramework> framework = instantiate();
  std::vector<Ref<IqoSysItem>> items = enumerateAll(framework.get());
  ASSERT_EQ(items.size(), 1u);

  struct Case {
    uint32_t id;
    std::u32string expected;
  };
  // Both strings have four code points, so both prefixes are 16. The first one shows that
  // characters of one to four UTF-8 bytes each take one char32_t, and that the surrogate pair in
  // the JSON becomes a single one.
  for (const Case& c : {Case{zusys::kPropertyUserVisibleName, U"A\u00DF\u20AC\U0001D11E"},
                        Case{zusys::kPropertyAdaptorLibraryPath, U"a.so"}}) {
    char32_t* text = nullptr;
    ASSERT_EQ(items[0]->getStringProperty(c.id, &text), zusys::kOk);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u32string(text), c.expected);
    EXPECT_EQ(text[c.expected.size()], U'\0');
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
    // The prefix counts bytes, not characters, and leaves out the terminating zero.
    EXPECT_EQ(prefix, c.expected.size() * 4);
    // The daemon's way; AddressSanitizer flags any other block start.
    std::free(reinterpret_cast<char*>(text) - 4);
  }
  // The file cannot tell an empty name from none, and an empty one is none.
  EXPECT_EQ(items[0]->hasProperty(zusys::kPropertySecondName), zusys::kFalse);
}

// Parses the example file a second time with a JSON library and compares each device with what the
// items report, so the expectations follow the file when it is edited.
TEST_F(ZusysapiTest, TheExampleSystemIsServedAsItsFileDescribesIt) {
  const std::string example = std::string(ZUSARN_SOURCE_DIR) + "/platform/systems/pxi-chassis.json";
  ::setenv("ZUSYSAPI_SYSTEM_FILE", example.c_str(), 1);
  std::ifstream in(example);
  const nlohmann::json described = nlohmann::json::parse(in);
  Ref<IqoSysFramework> framework = instantiate();
  std::vector<Ref<IqoSysItem>> items = enumerateAll(framework.get());
  // This has to be fatal, since the loop below uses one index for both lists. The check after it
  // keeps an empty example from passing without a comparison.
  ASSERT_EQ(items.size(), described["devices"].size());
  ASSERT_FALSE(items.empty());

  for (size_t i = 0; i < items.size(); ++i) {
    const nlohmann::json& device = described["devices"][i];
    IqoSysItem* item = items[i].get();
    SCOPED_TRACE(device["deviceName"].get<std::string>());
    EXPECT_EQ(readString(item, zusys::kPropertyDeviceName), device["deviceName"]);
    EXPECT_EQ(readString(item, zusys::kPropertyAdaptorLibraryPath), device["adaptor"]);
    for (const auto& [member, id] :
         {std::make_pair("userVisibleName", zusys::kPropertyUserVisibleName),
          std::make_pair("secondName", zusys::kPropertySecondName)}) {
      // A missing name and an empty one both become the empty string here, and the library must
      // treat both as absent.
      const std::string name = device.value(member, "");
      EXPECT_EQ(item->hasProperty(id), name.empty() ? zusys::kFalse : zusys::kOk) << member;
      if (!name.empty()) {
        EXPECT_EQ(readString(item, id), name);
      }
    }
    // Starts at -1 so that neither valid answer, 0 or 1, can be left over from the preset.
    int32_t isPrivate = -1;
    EXPECT_EQ(item->getBoolProperty(zusys::kPropertyIsPrivate, &isPrivate), zusys::kOk);
    EXPECT_EQ(isPrivate, device.value("private", false) ? 1 : 0);

    struct BusList {
      const char* member;
      uint32_t count, name, type;
    };
    for (const BusList& list :
         {BusList{"connectedBuses", zusys::kPropertyConnectedBusCount,
                  zusys::kPropertyConnectedBusName, zusys::kPropertyConnectedBusType},
          BusList{"providedBuses", zusys::kPropertyProvidedBusCount,
                  zusys::kPropertyProvidedBusName, zusys::kPropertyProvidedBusType}}) {
      // A device without the list is compared with an empty array, so its count has to be 0.
      const nlohmann::json buses = device.value(list.member, nlohmann::json::array());
      uint32_t count = 0;
      EXPECT_EQ(item->getU32Property(list.count, &count), zusys::kOk);
      // Fatal because the loop indexes the JSON array up to the count the library gave.
      ASSERT_EQ(count, buses.size()) << list.member;
      for (uint32_t b = 0; b < count; ++b) {
        EXPECT_EQ(readString(item, list.name + b), buses[b]["name"]);
        EXPECT_EQ(readString(item, list.type + b), buses[b]["type"]);
      }
      // The id right after the last bus must be absent; with no buses this is the base id itself.
      EXPECT_EQ(item->hasProperty(list.name + count), zusys::kFalse);
    }
  }
}

// A signal sent to the process goes to some thread that does not block it. The watcher therefore
// has to block these signals, or it could receive one meant for the threads of the host program.
// The framework stays alive during the scan so that its watcher exists.
TEST_F(ZusysapiTest, TheWatcherThreadLeavesSignalsToTheProcess) {
  Ref<IqoSysFramework> framework = instantiate();
  int watchers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Threads are told apart by the name the kernel keeps for them. It holds at most 15
    // characters, and this one has 14.
    if (name != "zusysapi watch") continue;
    ++watchers;
    std::ifstream status(task.path() / "status");
    std::string line;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      // The mask is hexadecimal with signal n at bit n - 1: SIGINT, number 2, is 0x2, and SIGTERM,
      // number 15, is 0x4000.
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) {
      EXPECT_TRUE(blocked & (1ull << (signal - 1))) << "signal " << signal;
    }
  }
  // Without this count the test would pass when no thread of that name was found and no mask was
  // looked at.
  EXPECT_EQ(watchers, 1);
}

// The two files differ in their number of devices, so the size of the result tells which variable
// was followed.
TEST_F(ZusysapiTest, ItsOwnVariableNamesTheFileBeforeTheSimulatedAdaptorsOne) {
  file.write(kTwoDevices);
  DescriptionFile other;  // points ZUSYSAPI_SYSTEM_FILE at itself
  other.write(R"({"devices": [{"deviceName": "Only", "adaptor": "a.so", "terminals": []}]})");
  ::setenv("ZUSARN_SIMPXI_SYSTEM", file.path().c_str(), 1);
  // With both variables set, the single device of the other file is served. The temporary
  // framework lives until the end of the full expression, long enough for the enumeration.
  EXPECT_EQ(enumerateAll(instantiate().get()).size(), 1u);
  ::unsetenv("ZUSYSAPI_SYSTEM_FILE");
  // With the first variable gone, the second one is used and leads to the two devices of the
  // fixture's file.
  EXPECT_EQ(enumerateAll(instantiate().get()).size(), 2u);
  ::unsetenv("ZUSARN_SIMPXI_SYSTEM");
}

// Runs one framework through many kinds of unusable input. Each must give kFalse, the answer for a
// system without devices, and a null enumerator, not an error.
TEST_F(ZusysapiTest, MissingEmptyAndMalformedFilesAreAnEmptySystem) {
  const std::string manyBuses = [] {
    std::string buses;
    // The loop includes the maximum itself, so the list has one bus more than the ids of a bus
    // property can number.
    for (uint32_t i = 0; i <= zusys::kMaximumBusCount; ++i) {
      buses += std::string(i ? "," : "") + R"({"type":"T","name":"B)" + std::to_string(i) + "\"}";
    }
    return R"({"devices":[{"deviceName":"D","adaptor":"a","terminals":[],"connectedBuses":[)" +
           buses + "]}]}";
  }();
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"no devices", R"({"devices": []})"},
      {"empty file", ""},
      {"cut short", R"({"devices": [{"deviceName": "D", "adaptor": "a.so", "terminals": []})"},
      {"not an object", R"([{"deviceName": "D", "adaptor": "a.so", "terminals": []}])"},
      {"no device list", R"({"name": "x"})"},
      {"device without adaptor", R"({"devices": [{"deviceName": "D"}]})"},
      {"empty device name",
       R"({"devices": [{"deviceName": "", "adaptor": "a.so", "terminals": []}]})"},
      {"number as name", R"({"devices": [{"deviceName": 5, "adaptor": "a.so", "terminals": []}]})"},
      {"private as text",
       R"({"devices": [{"deviceName": "D", "adaptor": "a", "terminals": [], "private": "yes"}]})"},
      {"bus without type", R"({"devices": [{"deviceName": "D", "adaptor": "a", "terminals": [],
                                            "providedBuses": [{"name": "B"}]}]})"},
      {"NUL in a name",
       R"({"devices": [{"deviceName": "D\u0000E", "adaptor": "a", "terminals": []}]})"},
      {"invalid UTF-8", "{\"devices\": [{\"deviceName\": \"D\xFF\", \"adaptor\": \"a\"}]}"},
      {"more buses than ids", manyBuses},
  };
  Ref<IqoSysFramework> framework = instantiate();
  IqoSysEnumerator* enumerator = reinterpret_cast<IqoSysEnumerator*>(1);
  EXPECT_EQ(framework->enumerate(kLocalhost, &enumerator), zusys::kFalse) << "no file";
  EXPECT_EQ(enumerator, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file.write(c.text);
    // Set again for each case, since the previous call has stored null and would hide a call that
    // stores nothing.
    enumerator = reinterpret_cast<IqoSysEnumerator*>(1);
    EXPECT_EQ(framework->enumerate(kLocalhost, &enumerator), zusys::kFalse);
    EXPECT_EQ(enumerator, nullptr);
  }
  // The file has to go before a directory can take its path, and the directory has to go before
  // the file can be written again.
  file.remove();
  std::filesystem::create_directory(file.path());
  EXPECT_EQ(framework->enumerate(kLocalhost, &enumerator), zusys::kFalse) << "a directory";
  std::filesystem::remove(file.path());

  // Every enumeration reads the file again, so a mended file is served at once.
  file.write(kTwoDevices);
  // The same framework is used that has just served only empty results, which shows that no
  // failure sticks to it.
  EXPECT_EQ(enumerateAll(framework.get()).size(), 2u);

  // A directory that does not exist cannot be watched, but is still an empty system.
  const std::string nowhere = file.directory() + "/absent/system.json";
  ::setenv("ZUSYSAPI_SYSTEM_FILE", nowhere.c_str(), 1);
  Ref<IqoSysFramework> unwatched = instantiate();
  // Instantiation itself must succeed even so; only the enumeration shows that there is nothing to
  // serve.
  EXPECT_EQ(unwatched->enumerate(kLocalhost, &enumerator), zusys::kFalse);
  EXPECT_EQ(enumerator, nullptr);
}

// Takes away the file's contents, the framework and the enumerator one after another, and checks
// that what was handed out before stays usable.
TEST_F(ZusysapiTest, EnumerationKeepsItsSnapshotAndItemsOutliveTheirFramework) {
  file.write(kTwoDevices);
  Ref<IqoSysFramework> framework = instantiate();
  Ref<IqoSysEnumerator> enumerator;
  ASSERT_EQ(framework->enumerate(kLocalhost, enumerator.out()), zusys::kOk);
  // The enumerator already exists, so it must still deliver both devices, although the file now
  // lists none.
  file.write(R"({"devices": []})");
  framework.reset();

  IqoSysItem* batch[3] = {};
  uint32_t fetched = 9;
  // Asking for more than one item needs the out count, as the caller could not tell otherwise how
  // many came. The refused call must not use up items: the next one still gets both.
  EXPECT_EQ(enumerator->next(2, batch, nullptr), zusys::kInvalidArgument);
  // Three are asked for and two remain: the result is kFalse, yet the two items delivered are
  // valid and owned by the caller. The count, not the result, says how many to release.
  EXPECT_EQ(enumerator->next(3, batch, &fetched), zusys::kFalse);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(batch[2], nullptr);
  // The Refs take over the references that next put into the array.
  Ref<IqoSysItem> first(batch[0]), second(batch[1]);
  enumerator.reset();
  EXPECT_EQ(readString(second.get(), zusys::kPropertyDeviceName), "Slot2");

  IqoSysItem* none = reinterpret_cast<IqoSysItem*>(1);
  Ref<IqoSysFramework> again = instantiate();
  // The file still lists no devices, so this gives no enumerator; one is obtained only after the
  // file is written again.
  ASSERT_EQ(again->enumerate(kLocalhost, enumerator.out()), zusys::kFalse);
  file.write(kTwoDevices);
  ASSERT_EQ(again->enumerate(kLocalhost, enumerator.out()), zusys::kOk);
  // A request for zero items succeeds with a count of 0. Neither this call nor the one with a null
  // array moves the position, as both items can still be fetched below.
  EXPECT_EQ(enumerator->next(0, &none, &fetched), zusys::kOk);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(enumerator->next(1, nullptr, nullptr), zusys::kPointer);
  Ref<IqoSysItem> item;
  ASSERT_EQ(enumerator->next(1, item.out(), nullptr), zusys::kOk);
  ASSERT_EQ(enumerator->next(1, item.out(), nullptr), zusys::kOk);
  // The end stays the end.
  EXPECT_EQ(enumerator->next(1, item.out(), nullptr), zusys::kFalse);
  EXPECT_EQ(enumerator->next(1, item.out(), nullptr), zusys::kFalse);
  EXPECT_EQ(item.get(), nullptr);
}

// The host name is compared without regard to case but in full: "local" is only its beginning and
// "localhost2" goes beyond it, so both are refused.
TEST_F(ZusysapiTest, OnlyLocalhostIsServed) {
  file.write(kTwoDevices);
  Ref<IqoSysFramework> framework = instantiate();
  Ref<IqoSysEnumerator> enumerator;
  CountingHandler handler;
  EXPECT_EQ(framework->enumerate(U"LocalHost", enumerator.out()), zusys::kOk);
  for (const char32_t* host : {U"", U"localhost2", U"local", U"otherhost"}) {
    EXPECT_EQ(framework->enumerate(host, enumerator.out()), zusys::kUnknownHost);
    EXPECT_EQ(framework->setNotificationHandler(host, &handler, 0), zusys::kUnknownHost);
  }
  EXPECT_EQ(framework->enumerate(nullptr, enumerator.out()), zusys::kPointer);
  EXPECT_EQ(framework->enumerate(kLocalhost, nullptr), zusys::kPointer);
  // Here the host is valid and the last argument is what is refused: it has to be 0.
  EXPECT_EQ(framework->setNotificationHandler(kLocalhost, &handler, 1), zusys::kInvalidArgument);
  // None of the refused registrations may keep a reference to the handler.
  EXPECT_EQ(handler.references, 0);
  EXPECT_EQ(zusysInstantiateFramework(nullptr), zusys::kPointer);
}

// Exercises the switches that other tests use to provoke failures, and checks that each can be
// turned off again. The order matters: an injected instantiation failure has to be cleared before
// the framework is created.
TEST_F(ZusysapiTest, TestControlsFailInstantiationEnumerationAndChosenReadsAndRepeatItems) {
  file.write(kTwoDevices);
  zusysapi_test_failInstantiation(zusys::kOutOfMemory);
  IqoSysFramework* none = reinterpret_cast<IqoSysFramework*>(1);
  EXPECT_EQ(zusysInstantiateFramework(&none), zusys::kOutOfMemory);
  EXPECT_EQ(none, nullptr);
  zusysapi_test_failInstantiation(0);
  Ref<IqoSysFramework> framework = instantiate();

  Ref<IqoSysEnumerator> enumerator;
  zusysapi_test_failEnumeration(zusys::kFail);
  EXPECT_EQ(framework->enumerate(kLocalhost, enumerator.out()), zusys::kFail);
  EXPECT_EQ(enumerator.get(), nullptr);
  // kFalse can be injected as well, which imitates an empty system although the file lists two
  // devices.
  zusysapi_test_failEnumeration(zusys::kFalse);
  EXPECT_EQ(framework->enumerate(kLocalhost, enumerator.out()), zusys::kFalse);
  zusysapi_test_failEnumeration(0);

  const zusys::Result denied = static_cast<zusys::Result>(0x80070005u);
  // This failure is tied to one device and one property, while the null name below applies to all
  // devices.
  zusysapi_test_failPropertyRead("Slot2", zusys::kPropertyAdaptorLibraryPath, denied);
  zusysapi_test_failPropertyRead(nullptr, zusys::kPropertyProvidedBusCount, zusys::kFail);
  std::vector<Ref<IqoSysItem>> items = enumerateAll(framework.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(readString(items[0].get(), zusys::kPropertyAdaptorLibraryPath),
            "/opt/ra/libchassis.so");
  EXPECT_EQ(readString(items[1].get(), zusys::kPropertyAdaptorLibraryPath),
            "<absent " + std::to_string(denied) + ">");
  // Only the read fails; the item still says it has the property, so callers meet a property that
  // exists but cannot be read.
  EXPECT_EQ(items[1]->hasProperty(zusys::kPropertyAdaptorLibraryPath), zusys::kOk);
  uint32_t count = 0;
  for (const Ref<IqoSysItem>& item : items) {
    EXPECT_EQ(item->getU32Property(zusys::kPropertyProvidedBusCount, &count), zusys::kFail);
  }
  // The result 0 removes just this failure. It takes effect on items already handed out, so the
  // controls are consulted at each read.
  zusysapi_test_failPropertyRead("Slot2", zusys::kPropertyAdaptorLibraryPath, 0);
  EXPECT_EQ(readString(items[1].get(), zusys::kPropertyAdaptorLibraryPath), "libslot.so");
  zusysapi_test_reset();
  EXPECT_EQ(items[0]->getU32Property(zusys::kPropertyProvidedBusCount, &count), zusys::kOk);
  EXPECT_EQ(count, 2u);

  // Enumerates anew on each call, so it shows the repeat settings in force at that moment.
  auto names = [&] {
    std::vector<std::string> listed;
    for (const Ref<IqoSysItem>& item : enumerateAll(framework.get())) {
      listed.push_back(readString(item.get(), zusys::kPropertyDeviceName));
    }
    return listed;
  };
  // The number counts extra copies: 2 makes the device appear three times, directly after one
  // another. A name that matches no device changes nothing.
  zusysapi_test_repeatItem("Chassis", 2);
  zusysapi_test_repeatItem("NoSuchDevice", 1);
  EXPECT_THAT(names(), ElementsAre("Chassis", "Chassis", "Chassis", "Slot2"));
  // Zero ends the repetition of this device only; each device has its own setting.
  zusysapi_test_repeatItem("Chassis", 0);
  zusysapi_test_repeatItem("Slot2", 1);
  EXPECT_THAT(names(), ElementsAre("Chassis", "Slot2", "Slot2"));
  zusysapi_test_reset();
  EXPECT_THAT(names(), ElementsAre("Chassis", "Slot2"));
}

}  // namespace
