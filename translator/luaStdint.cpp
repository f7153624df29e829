// The "stdint" Lua module. Arithmetic runs on the unsigned bit pattern, so
// the signed type never overflows in C++; only division needs its own checks.
#include "luaStdint.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zuxlator {
namespace {

// One instance per signedness. The functions below take it as a template reference argument, so
// each instantiation is a plain lua_CFunction with its kind fixed and needs no upvalue.
struct Kind {
  const char* metatable;
  bool isSigned;
  const char* constructorError;
  const char* operandError;
  const char* toStringError;
  const char* hexError;
};

constexpr Kind kU64{"u64",
                    false,
                    "u64 constructor arg must be a number or a string",
                    "Can't get a u64 from argument",
                    "Failed to convert u64 to string",
                    "Failed to print hex value of u64"};
constexpr Kind kI64{"i64",
                    true,
                    "i64 constructor arg must be a number or a string",
                    "Can't get a i64 from argument",
                    "Failed to convert i64 to string",
                    "Failed to print hex value of i64"};

constexpr const char* kParseError = "Unable to parse a number out of \"%s\"";
constexpr const char* kDivisionByZero = "%s division by zero";
constexpr const char* kModuloByZero = "%s modulo by zero";
constexpr const char* kDivisionOverflow = "%s division overflows";
constexpr std::size_t kTextBuffer = 128;

// The 8 bytes of a value, whatever its kind.
uint64_t* pushValue(lua_State* L, const Kind& kind, uint64_t bits) {
  auto* value = static_cast<uint64_t*>(lua_newuserdata(L, sizeof(uint64_t)));
  std::memcpy(value, &bits, sizeof bits);
  // The metatable is what marks the userdata as u64 or i64; the 8 bytes alone do not tell.
  luaL_getmetatable(L, kind.metatable);
  lua_setmetatable(L, -2);
  return value;
}

// Recognises a value by the identity of its metatable, so a u64 is not taken for an i64. The early
// return leaves the stack as it was, since lua_getmetatable pushes nothing when it returns 0.
bool isValue(lua_State* L, int index, const Kind& kind) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  luaL_getmetatable(L, kind.metatable);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

// Numbers convert through a signed integer, so -1 as a u64 operand becomes 0xffffffffffffffff.
// Strings and values of the other kind raise an error, and luaL_error does not return, so the copy
// below reads only a value of this kind.
uint64_t operand(lua_State* L, int index, const Kind& kind) {
  if (lua_type(L, index) == LUA_TNUMBER)
    return static_cast<uint64_t>(static_cast<int64_t>(lua_tointeger(L, index)));
  if (!isValue(L, index, kind)) luaL_error(L, "%s", kind.operandError);
  uint64_t bits;
  std::memcpy(&bits, lua_touserdata(L, index), sizeof bits);
  return bits;
}

int64_t asSigned(uint64_t bits) {
  int64_t value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint64_t asBits(int64_t value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Without exactly one argument the value is zero.
template <const Kind& K>
int construct(lua_State* L) {
  uint64_t bits = 0;
  if (lua_gettop(L) == 1) {
    if (lua_type(L, 1) == LUA_TNUMBER) {
      bits = static_cast<uint64_t>(static_cast<int64_t>(lua_tointeger(L, 1)));
    } else if (lua_type(L, 1) == LUA_TSTRING) {
      // Base 0 makes i64 read "010" as 8 and "0x10" as 16, while base 10 makes u64 read "010" as
      // 10.
      const char* text = lua_tostring(L, 1);
      char* end = nullptr;
      errno = 0;
      // Out-of-range texts saturate, as the scanf conversions they stand for do.
      if (K.isSigned)
        bits = asBits(std::strtoll(text, &end, 0));
      else
        bits = std::strtoull(text, &end, 10);
      // Only a text without a leading number is refused; "12abc" gives 12.
      if (end == text) return luaL_error(L, kParseError, text);
    } else {
      return luaL_error(L, "%s", K.constructorError);
    }
  }
  pushValue(L, K, bits);
  return 1;
}

// One wrapping sum serves both kinds: an i64 of 9223372036854775807 plus 1 gives
// -9223372036854775808. Either operand may be a plain number.
template <const Kind& K>
int add(lua_State* L) {
  pushValue(L, K, operand(L, 1, K) + operand(L, 2, K));
  return 1;
}

template <const Kind& K>
int subtract(lua_State* L) {
  pushValue(L, K, operand(L, 1, K) - operand(L, 2, K));
  return 1;
}

// The low 64 bits of a product do not depend on signedness: i64 -2 times 3 leaves the pattern of
// 2^64 - 6, which reads as -6.
template <const Kind& K>
int multiply(lua_State* L) {
  pushValue(L, K, operand(L, 1, K) * operand(L, 2, K));
  return 1;
}

template <const Kind& K>
int divide(lua_State* L) {
  const uint64_t a = operand(L, 1, K);
  const uint64_t b = operand(L, 2, K);
  if (b == 0) return luaL_error(L, kDivisionByZero, K.metatable);
  if (!K.isSigned) {
    pushValue(L, K, a / b);
  } else {
    // The quotient would be 2^63, one more than an int64_t holds.
    if (asSigned(a) == INT64_MIN && asSigned(b) == -1)
      return luaL_error(L, kDivisionOverflow, K.metatable);
    pushValue(L, K, asBits(asSigned(a) / asSigned(b)));
  }
  return 1;
}

// A signed remainder takes the sign of the dividend, as in C++: i64 -7 % 3 is -1, where Lua's own
// numbers give 2.
template <const Kind& K>
int modulo(lua_State* L) {
  const uint64_t a = operand(L, 1, K);
  const uint64_t b = operand(L, 2, K);
  if (b == 0) return luaL_error(L, kModuloByZero, K.metatable);
  if (!K.isSigned) {
    pushValue(L, K, a % b);
  } else if (asSigned(b) == -1) {
    // Any value is a multiple of -1; the machine division would trap on INT64_MIN.
    pushValue(L, K, 0);
  } else {
    pushValue(L, K, asBits(asSigned(a) % asSigned(b)));
  }
  return 1;
}

template <const Kind& K>
int negate(lua_State* L) {
  pushValue(L, K, 0u - operand(L, 1, K));
  return 1;
}

template <const Kind& K>
int equal(lua_State* L) {
  lua_pushboolean(L, operand(L, 1, K) == operand(L, 2, K));
  return 1;
}

// Lua 5.1 also derives <=, > and >= from this, since no __le is registered. All bits set are the
// largest u64 but -1 as an i64, hence the two comparisons.
template <const Kind& K>
int lessThan(lua_State* L) {
  const uint64_t a = operand(L, 1, K);
  const uint64_t b = operand(L, 2, K);
  lua_pushboolean(L, K.isSigned ? asSigned(a) < asSigned(b) : a < b);
  return 1;
}

template <const Kind& K>
int toString(lua_State* L) {
  const uint64_t bits = operand(L, 1, K);
  char text[kTextBuffer];
  const int n = K.isSigned ? std::snprintf(text, sizeof text, "%" PRId64, asSigned(bits))
                           : std::snprintf(text, sizeof text, "%" PRIu64, bits);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
    return luaL_error(L, "%s", K.toStringError);
  lua_pushlstring(L, text, static_cast<std::size_t>(n));
  return 1;
}

// Prints lower-case digits without prefix or padding: 255 gives "ff", and an i64 of -1 gives
// sixteen f's.
template <const Kind& K>
int hexString(lua_State* L) {
  const uint64_t bits = operand(L, 1, K);
  char text[kTextBuffer];
  const int n = std::snprintf(text, sizeof text, "%" PRIx64, bits);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return luaL_error(L, "%s", K.hexError);
  lua_pushlstring(L, text, static_cast<std::size_t>(n));
  return 1;
}

template <const Kind& K>
void registerMetatable(lua_State* L) {
  // luaL_newmetatable pushes the table even when the name is already registered and it returns 0,
  // so the pop at the end stands outside the condition.
  if (luaL_newmetatable(L, K.metatable)) {
    const luaL_Reg methods[] = {{"__tostring", toString<K>}, {"__add", add<K>},
                                {"__sub", subtract<K>},      {"__mul", multiply<K>},
                                {"__div", divide<K>},        {"__mod", modulo<K>},
                                {"__unm", negate<K>},        {"__eq", equal<K>},
                                {"__lt", lessThan<K>},       {nullptr, nullptr}};
    luaL_register(L, nullptr, methods);
    // Methods sit in a table of their own under "__index", which is where Lua looks up
    // v:hexstring() on a userdata.
    lua_newtable(L);
    lua_pushcfunction(L, hexString<K>);
    lua_setfield(L, -2, "hexstring");
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
}

}  // namespace

int luaopen_stdint(lua_State* L) {
  // The metatables come first because pushValue fetches them by name; luaL_register then leaves
  // the module table on top as the result.
  registerMetatable<kU64>(L);
  registerMetatable<kI64>(L);
  const luaL_Reg functions[] = {
      {"u64", construct<kU64>}, {"i64", construct<kI64>}, {nullptr, nullptr}};
  luaL_register(L, "stdint", functions);
  return 1;
}

}  // namespace zuxlator
