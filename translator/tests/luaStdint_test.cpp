/*
 * Checks the 64-bit integer values that the stdint module gives to Lua, by way of tables of
 * expressions. Each row pairs an expression with the text it must print or a piece of the error it
 * must raise; checkAll opens one interpreter per table, turns every row into a "return ..." chunk
 * and judges what runLua hands back. The tables cover construction, wrapping arithmetic and
 * divisions that must raise. The last test works on the interpreter directly, opening the module
 * twice in it.
 */
#include "luaStdint.h"

#include <string>

#include "translatorHarness.h"

namespace {

using zuxlator_test::LuaState;
using zuxlator_test::runLua;

struct Case {
  const char* expression;
  const char* result;  // tostring of the value, or a part of the error
  bool raises;
};

void checkAll(const Case* cases, std::size_t count) {
  // One interpreter serves the whole table, so a row that set a global would be seen by the rows
  // after it.
  LuaState lua(zuxlator::luaopen_stdint, "stdint");
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expression);
    const zuxlator_test::LuaResult result =
        runLua(lua.get(), std::string("return ") + c.expression);
    // A failed expectation does not end the loop, so one bad row does not hide the others, and the
    // trace names its expression.
    EXPECT_EQ(result.ok, !c.raises) << result.text;
    if (c.raises)
      EXPECT_NE(result.text.find(c.result), std::string::npos) << result.text;
    else
      EXPECT_EQ(result.text, c.result);
  }
}

TEST(StdintTest, ValuesFromNumbersAndTexts) {
  // One argument is converted; none, or two as in i64(1, 2), gives 0. A negative number wraps when
  // unsigned, so u64(-1) is 2^64 - 1, while a text too large for u64 stops at that maximum.
  const Case cases[] = {
      {"stdint.u64('18446744073709551615')", "18446744073709551615", false},
      {"stdint.u64('18446744073709551615') + 1", "0", false},
      {"stdint.u64(42)", "42", false},
      {"stdint.u64(' 42')", "42", false},
      {"stdint.u64(-1)", "18446744073709551615", false},
      {"stdint.i64(-1)", "-1", false},
      {"stdint.i64('-9223372036854775808')", "-9223372036854775808", false},
      {"stdint.i64('0x10')", "16", false},
      {"stdint.i64('010')", "8", false},
      // Texts are read as the integer conversions read them, never as Lua
      // numbers: "0x10" and "1e3" are not 16 and 1000 to an unsigned value.
      {"stdint.u64('0x10')", "0", false},
      {"stdint.u64('1e3')", "1", false},
      {"stdint.u64('99999999999999999999999')", "18446744073709551615", false},
      {"stdint.u64()", "0", false},
      {"stdint.i64(1, 2)", "0", false},
      {"stdint.u64('no number')", "Unable to parse a number out of \"no number\"", true},
      {"stdint.u64({})", "u64 constructor arg must be a number or a string", true},
      {"stdint.i64(true)", "i64 constructor arg must be a number or a string", true},
  };
  checkAll(cases, std::size(cases));
}

TEST(StdintTest, ArithmeticComparisonAndPrinting) {
  // Results wrap modulo 2^64: 3 * 6148914691236517206 is 18446744073709551618, 2 more than 2^64,
  // hence 2. Signed division truncates toward zero and the remainder takes the dividend's sign, so
  // -7 % 2 is -1 where Lua's own numbers give 1.
  const Case cases[] = {
      {"stdint.i64(-1):hexstring()", "ffffffffffffffff", false},
      {"stdint.u64(255):hexstring()", "ff", false},
      {"stdint.u64(5) < stdint.u64(7)", "true", false},
      {"stdint.i64(-1) < stdint.i64(0)", "true", false},
      {"stdint.u64(-1) < stdint.u64(0)", "false", false},
      {"stdint.u64(-1) > stdint.u64(0)", "true", false},
      {"stdint.u64(5) == stdint.u64(5)", "true", false},
      {"stdint.u64(5) == stdint.i64(5)", "false", false},
      {"stdint.u64(7) - 9", "18446744073709551614", false},
      {"3 * stdint.u64('6148914691236517206')", "2", false},
      {"stdint.i64('-9223372036854775808') - 1", "9223372036854775807", false},
      {"stdint.i64('9223372036854775807') + 1", "-9223372036854775808", false},
      {"-stdint.i64('-9223372036854775808')", "-9223372036854775808", false},
      {"-stdint.u64(1)", "18446744073709551615", false},
      {"stdint.i64(7) / -2", "-3", false},
      {"stdint.i64(7) % -2", "1", false},
      {"stdint.i64(-7) % 2", "-1", false},
      {"stdint.u64(-1) / 2", "9223372036854775807", false},
      {"stdint.u64(-1) % 10", "5", false},
      {"stdint.i64('-9223372036854775808') % -1", "0", false},
      {"stdint.u64(1) + stdint.i64(1)", "Can't get a u64 from argument", true},
      {"stdint.i64(1) + stdint.u64(1)", "Can't get a i64 from argument", true},
      {"stdint.u64(1) + '1'", "Can't get a u64 from argument", true},
  };
  checkAll(cases, std::size(cases));
}

// These stop the whole client program with SIGFPE when done by the machine.
TEST(StdintTest, DivisionsWithoutAResultRaise) {
  // The last quotient would be 2^63, one more than an i64 holds. The same operands under % have
  // the result 0, which the arithmetic table expects.
  const Case cases[] = {
      {"stdint.u64(1) / 0", "u64 division by zero", true},
      {"stdint.u64(1) % stdint.u64(0)", "u64 modulo by zero", true},
      {"stdint.i64(1) / 0", "i64 division by zero", true},
      {"stdint.i64(1) % 0", "i64 modulo by zero", true},
      {"stdint.i64('-9223372036854775808') / -1", "i64 division overflows", true},
  };
  checkAll(cases, std::size(cases));
}

TEST(StdintTest, ModuleIsGlobalAndLoadedAndKeepsItsMetatables) {
  LuaState lua(zuxlator::luaopen_stdint, "stdint");
  EXPECT_EQ(runLua(lua.get(), "return package.loaded.stdint == stdint").text, "true");
  ASSERT_TRUE(runLua(lua.get(), "old = getmetatable(stdint.u64(1)); return true").ok);
  // A second opening must reuse the registered metatables, or values made before and after it
  // would differ in type.
  lua_pushcfunction(lua.get(), zuxlator::luaopen_stdint);
  lua_call(lua.get(), 0, 0);
  EXPECT_EQ(runLua(lua.get(), "return getmetatable(stdint.u64(1)) == old").text, "true");
}

}  // namespace
