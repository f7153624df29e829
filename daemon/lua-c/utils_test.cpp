/*
 * Tests URI splitting and resolving, comparing both the thrown code and the exact JSON payload.
 * Failures are captured by thrownBy as a pair of code and text, so accepted and rejected inputs go
 * through the same checks. Resolving runs against FakeTerminals, an in-memory directory that
 * counts its device lookups.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "status/exception.h"

namespace {

using Json = nlohmann::json;

// The code and payload of a zuerr::ExceptionBase thrown by body.
template <typename Body>
std::pair<int32_t, std::string> thrownBy(Body body) {
  // Only zuerr::ExceptionBase is caught; another exception type escapes to the test framework. A
  // missing payload becomes an empty string, while code 0 with the marker text means that nothing
  // was thrown.
  try {
    body();
  } catch (const zuerr::ExceptionBase& error) {
    return {error.status()->code, error.status()->json ? error.status()->json : ""};
  }
  return {0, "<nothing thrown>"};
}

// The payload is compared as text, so the order of the keys matters as well as their values.
std::string malformedPayload(int line) {
  return "{\"error_constant\":\"zusarn::errors::kErrorInvalidTerm\",\"file\":\"utils\",\"line\":" +
         std::to_string(line) + ",\"component\":\"zusarn\"}";
}

TEST(SplitTerminalUriTest, FormsAndTheirParts) {
  struct Case {
    const char* uri;
    // The number is the line reported in the payload, which tells which of the three form checks
    // rejected the URI.
    int failingLine;  // 0: accepted
    const char* device;
    const char* terminal;
  };
  const Case cases[] = {
      {"", 55, "", ""},          {"x/a", 55, "", ""},
      {"/", 59, "", ""},         {"/dev", 59, "", ""},
      {"/dev/", 67, "dev", ""},  {"//t", 0, "", "t"},
      {"/d/a/b", 0, "d", "a/b"}, {"/Dev1/PFI0", 0, "Dev1", "PFI0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // A preset text tells an output that was never written from one set to empty: "//t" must turn
    // device into "", while "/dev" must leave it alone.
    std::string device = "untouched";
    std::string terminal = "untouched";
    auto thrown = thrownBy([&] { zusarn::splitTerminalUri(c.uri, &device, &terminal); });
    if (c.failingLine == 0) {
      EXPECT_EQ(thrown.first, 0) << thrown.second;
      EXPECT_EQ(device, c.device);
      EXPECT_EQ(terminal, c.terminal);
    } else {
      EXPECT_EQ(thrown.first, -89129);
      EXPECT_EQ(thrown.second, malformedPayload(c.failingLine));
      // The device part is handed out before the terminal part is checked.
      EXPECT_EQ(device, c.failingLine == 67 ? c.device : "untouched");
      EXPECT_EQ(terminal, "untouched");
    }
  }
}

TEST(SplitTerminalUriTest, OutputsAreOptional) {
  std::string terminal;
  zusarn::splitTerminalUri("/d/t", nullptr, &terminal);
  EXPECT_EQ(terminal, "t");
  std::string device;
  zusarn::splitTerminalUri("/d/t", &device, nullptr);
  EXPECT_EQ(device, "d");
}

// Devices by name, terminals by device id; an unknown name throws -88717.
class FakeTerminals : public zusarn::TerminalDirectory {
 public:
  std::string resolveDeviceName(const std::string& deviceName) override {
    // Counted before the lookup, so failed lookups are included and 0 proves that the directory
    // was not asked.
    ++resolves;
    auto found = devices.find(deviceName);
    if (found == devices.end()) {
      zuerr::Exception error;
      zuerr_setCode(error.status(), -88717);
      zuerr::StatusJsonBuilder(error.status())
          .addString("error_constant", "kStatusDeviceNameNotFound");
      throw error;
    }
    return found->second;
  }
  bool hasTerminal(const std::string& deviceId, const std::string& terminal) override {
    // The key pairs the device id, not the visible name, with the terminal, so the caller has to
    // resolve the name first.
    return terminals.count({deviceId, terminal}) != 0;
  }
  std::string getCanonicalTerminalName(const std::string&, const std::string& terminal) override {
    return terminal;
  }

  std::map<std::string, std::string> devices{{"Dev1", "/lib/libra.so(Dev1)"}};
  std::set<std::pair<std::string, std::string>> terminals{{"/lib/libra.so(Dev1)", "PFI0"},
                                                          {"/lib/libra.so(Dev1)", "a/b"}};
  int resolves = 0;
};

TEST(ResolveTerminalUriTest, KnownTerminalGivesItsPartsAndDeviceId) {
  FakeTerminals directory;
  std::string device, terminal, deviceId;
  // The terminal contains a slash, so this also shows that the whole rest "a/b" reaches the
  // directory as one name.
  zusarn::resolveTerminalUri(directory, "/Dev1/a/b", &device, &terminal, &deviceId, -89129);
  EXPECT_EQ(device, "Dev1");
  EXPECT_EQ(terminal, "a/b");
  EXPECT_EQ(deviceId, "/lib/libra.so(Dev1)");
}

TEST(ResolveTerminalUriTest, UnknownTerminalThrowsTheCallersCodeWithTheUri) {
  FakeTerminals directory;
  for (int32_t code : {zusarn::kSourceTerminalNotFound, zusarn::kDestinationTerminalNotFound,
                       zusarn::kInvalidTerminal}) {
    SCOPED_TRACE(code);
    auto thrown = thrownBy([&] {
      // Dev1 resolves but has no PFI9, so the failure comes from the terminal check, the only one
      // that uses the caller's code. Null outputs are allowed.
      zusarn::resolveTerminalUri(directory, "/Dev1/PFI9", nullptr, nullptr, nullptr, code);
    });
    EXPECT_EQ(thrown.first, code);
    EXPECT_EQ(thrown.second,
              "{\"error_constant\":\"errorCodeToUse\",\"file\":\"utils\",\"line\":86,"
              "\"component\":\"zusarn\",\"zusarn_debug\":{\"msg\":\"Terminal not found\","
              "\"uri\":\"/Dev1/PFI9\"}}");
  }
}

TEST(ResolveTerminalUriTest, UriTextIsEscapedInThePayload) {
  FakeTerminals directory;
  // The quote, backslash and newline all need escaping in JSON. Parsing the payload and comparing
  // the value checks the round trip without fixing how each character is escaped.
  const std::string uri = "/Dev1/\"quoted\\\n";
  auto thrown = thrownBy(
      [&] { zusarn::resolveTerminalUri(directory, uri, nullptr, nullptr, nullptr, -89120); });
  Json payload = Json::parse(thrown.second);
  EXPECT_EQ(payload["zusarn_debug"]["uri"], uri);
}

TEST(ResolveTerminalUriTest, FailuresOfSplitAndLookupPassUnchanged) {
  FakeTerminals directory;
  // Malformed: the directory is never asked.
  auto malformed = thrownBy([&] {
    // The code passed in differs from the one expected, which shows that a malformed URI keeps the
    // code of the split.
    zusarn::resolveTerminalUri(directory, "Dev1/PFI0", nullptr, nullptr, nullptr, -89120);
  });
  EXPECT_EQ(malformed.first, -89129);
  EXPECT_EQ(malformed.second, malformedPayload(55));
  EXPECT_EQ(directory.resolves, 0);

  // An empty device part passes the split and fails in the device lookup.
  std::string deviceId = "untouched";
  auto unknown = thrownBy([&] {
    zusarn::resolveTerminalUri(directory, "//PFI0", nullptr, nullptr, &deviceId, -89120);
  });
  EXPECT_EQ(unknown.first, -88717);
  EXPECT_EQ(unknown.second, "{\"error_constant\":\"kStatusDeviceNameNotFound\"}");
  // The outputs are assigned only after every check has passed, so a failed lookup leaves the id
  // as it was.
  EXPECT_EQ(deviceId, "untouched");
}

}  // namespace
