// The calculation's texts are read and written without a tree, yet exactly
// as the JSON library would read and write them: what it refuses is refused,
// the last of equal members counts, and strings come back byte for byte.
#include "simExchange.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/exchangeAgreement.h"

namespace {

using simexchange_testing::Json;

// The table holds no expected results: byExchange and byLibrary each answer for the same text and
// the two answers must be equal. A new case therefore needs only its text, whether it is to be
// accepted or refused.
TEST(SimExchange, AcceptsAndRefusesWhatTheLibraryDoes) {
  const std::string cases[] = {
      "",
      " ",
      "[]",
      " [ ] ",
      "{}",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "[\"a\"]x",
      "[true,false,null]",
      "[tru]",
      "[nul]",
      // Byte order marks: whole, broken, late.
      "\xEF\xBB\xBF[1]",
      "\xEF\xBB[1]",
      "\xEF",
      " \xEF\xBB\xBF[1]",
      // Numbers.
      "[0,-0,1,-1,01,-01,1.,.5,1e,1e+,1E5,1e-5,-1.5E+3,+1]",
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1e308,1e309,-1e309,1e-400,123456789012345678901234567890]",
      "[-]",
      "[0x10]",
      // Strings: escapes, surrogates, control bytes, UTF-8 of every length.
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20AC","\ud83d\ude00","\u0000"])",
      R"(["\ud83d"])",
      R"(["\ude00"])",
      R"(["\ud83d\u0041"])",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\u12G4"])",
      "[\"a\x01\"]",
      "[\"a\x7F\"]",
      "[\"\xC2\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]",
      "[\"\xC0\xAF\"]",
      "[\"\xC1\xBF\"]",
      "[\"\xE0\x80\xAF\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xF0\x80\x80\xAF\"]",
      "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF5\x80\x80\x80\"]",
      "[\"\xE2\x82\"]",
      "[\"\x80\"]",
      "[\"abc",
      "[\"abc\\",
      // Nesting far deeper than any stack frame per level would survive.
      std::string(200000, '[') + std::string(200000, ']'),
      std::string(200000, '[') + std::string(199999, ']'),
      "[" + std::string(100000, '{') + "}",
  };
  for (const std::string& text : cases) {
    // The nesting cases run to 400000 characters, so a failure shows only the first 80 of them.
    SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
    EXPECT_EQ(simexchange_testing::byExchange(text.c_str()),
              simexchange_testing::byLibrary(text.c_str()));
  }
}

// Every expected text is held against two results, the library's tree and readSeeds. A mistake in
// the table thus fails the tree check as well, while a fault in the reader alone fails only the
// second one.
TEST(SimExchange, SeedsAreReadAsTheTreeShowsThem) {
  // The expected text has one part per array element, each closed by a semicolon, which names the
  // terminal, the cost and the constraints or says "no" for a member that is absent or of another
  // type. A text that is not a JSON array gives "malformed" as a whole.
  struct Case {
    const char* label;
    const char* text;
    std::string expected;
  };
  // A later member replaces an earlier one even when its type is wrong: cost 1 followed by cost
  // "2" gives "no cost", not 1. Constraints are replaced whole, so {"x":1} followed by {"y":2}
  // leaves only y. Their names come out sorted. For the cost, 18446744073709551615 is the largest
  // 64-bit unsigned value; one more is read as a floating-point number and no longer counts, just
  // as 1.0 and 1e2 do not.
  const Case cases[] = {
      {"the daemon's form",
       R"([{"terminal":"PFI0","cost":2,"srcDeviceToken":"x","constraints":{"inversionNeeded":true}}])",
       R"(terminal PFI0 cost 2 {"inversionNeeded":true};)"},
      {"members in any order, others skipped whole",
       R"([{"constraints":{},"x":{"terminal":"no","cost":[1]},"cost":0,"terminal":"T"}])",
       "terminal T cost 0 {};"},
      {"the last of equal members",
       R"([{"terminal":"a","terminal":"b","cost":1,"cost":"2","constraints":{"x":1},"constraints":{"y":2}}])",
       R"(terminal b no cost {"y":2};)"},
      {"a later member of another type",
       R"([{"terminal":"a","terminal":{"n":"b"},"constraints":{"x":1},"constraints":[{"y":2}]}])",
       "no terminal no cost no constraints;"},
      {"constraints of every kind of value, equal names within",
       R"([{"terminal":"t","constraints":{"a":null,"b":false,"c":"s","d":-1,"e":1.5,
           "f":{"g":[1,{"h":true}],"g":[2]},"f":[3],"i":[[]],"a":7}}])",
       R"(terminal t no cost {"a":7,"b":false,"c":"s","d":-1,"e":1.5,"f":[3],"i":[[]]};)"},
      {"costs that are no unsigned integer",
       R"([{"terminal":"t","cost":-1},{"terminal":"t","cost":1.0},{"terminal":"t","cost":1e2},
           {"terminal":"t","cost":18446744073709551616},{"terminal":"t","cost":18446744073709551615}])",
       "terminal t no cost no constraints;terminal t no cost no constraints;"
       "terminal t no cost no constraints;terminal t no cost no constraints;"
       "terminal t cost 18446744073709551615 no constraints;"},
      {"elements that are no object", R"([1,"t",[{"terminal":"t"}],null,{}])",
       "not an object;not an object;not an object;not an object;no terminal no cost no "
       "constraints;"},
      {"not an array", R"({"terminal":"t"})", "malformed"},
      {"not JSON", R"([{"terminal":"t"})", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // With exceptions turned off, a text that is not JSON gives a discarded value instead of
    // throwing, so the malformed cases reach the comparison too.
    const Json tree = Json::parse(c.text, nullptr, false);
    EXPECT_EQ(simexchange_testing::seedsFromTree(tree), c.expected);
    EXPECT_EQ(simexchange_testing::seedsFromExchange(zusarn::simadaptor::readSeeds(c.text)),
              c.expected);
  }
}

// Here the tree's answer is itself the expectation. In the mixed array only "a" and "e" are
// strings at the top level; the four elements between them are not, and the strings nested in two
// of those, "b" and "d", must not pass for destinations.
TEST(SimExchange, DestinationsAreReadAsTheTreeShowsThem) {
  const char* const cases[] = {
      R"(["PXI_Trig0","AI/StartTrigger"])",
      R"(["a",1,["b"],{"c":"d"},null,"e"])",
      "[]",
      R"({"a":"b"})",
      R"("a")",
      R"(["a")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(
        simexchange_testing::destinationsFromExchange(zusarn::simadaptor::readDestinations(text)),
        simexchange_testing::destinationsFromTree(Json::parse(text, nullptr, false)));
  }
}

// The cases move the flag through the places where it counts and where it does not: under
// "required" or "optional", under another name, at the top level, inside an array, or one object
// too deep. With equal names the last decides, so true followed by false gives false, and a later
// empty "optional" undoes an earlier one that had the flag set. The last text lacks its closing
// brace, so it is malformed although the flag has been read by then.
TEST(SimExchange, ResourcesAreReadAsTheTreeShowsThem) {
  const char* const cases[] = {
      "{}",
      "[]",
      R"({"optional":{"calculateIgnoresReservations":true}})",
      R"({"required":{"calculateIgnoresReservations":true}})",
      R"({"required":{"x":1},"optional":{"useTriggerBusType":"PXI_Trig",
          "calculateIgnoresReservations":true}})",
      R"({"optional":{"calculateIgnoresReservations":1}})",
      R"({"optional":{"calculateIgnoresReservations":"true"}})",
      R"({"optional":{"calculateIgnoresReservations":true,"calculateIgnoresReservations":false}})",
      R"({"optional":{"calculateIgnoresReservations":false,"calculateIgnoresReservations":true}})",
      R"({"optional":{"calculateIgnoresReservations":true},"optional":{}})",
      R"({"optional":{"calculateIgnoresReservations":true},"optional":[]})",
      R"({"optional":{"calculateIgnoresReservations":{"a":true}}})",
      R"({"optional":[{"calculateIgnoresReservations":true}]})",
      R"({"other":{"calculateIgnoresReservations":true}})",
      R"({"calculateIgnoresReservations":true})",
      R"({"optional":{"calculateIgnoresReservations":true})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(simexchange_testing::resourcesFromExchange(zusarn::simadaptor::readResources(text)),
              simexchange_testing::resourcesFromTree(Json::parse(text, nullptr, false)));
  }
}

TEST(SimExchange, StringsAreWrittenAsTheLibraryWritesThem) {
  // Holds the 127 ASCII characters from 1 to 0x7F, among them the control characters, the quote
  // and the backslash, which JSON strings must escape. NUL has a case of its own below.
  std::string everyByte;
  for (int c = 1; c < 0x80; ++c) everyByte += static_cast<char>(c);
  // The NUL case gives its length, 12, because a string built from the bare literal would end
  // after "nul ". The last case has UTF-8 sequences of two, three and four bytes; all cases are
  // valid UTF-8, as appendJsonString requires.
  const std::string cases[] = {
      "",
      "PXI_Trig0",
      "AI/StartTrigger",
      "quote \" backslash \\ slash /",
      everyByte,
      std::string("nul \0 inside", 12),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(simexchange_testing::writtenByExchange(text),
              simexchange_testing::writtenByLibrary(text));
  }
}

}  // namespace
