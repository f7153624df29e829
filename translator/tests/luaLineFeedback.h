// Lua's lines as coverage for libFuzzer. The translator's logic runs in the
// interpreter, which the fuzz build does not instrument; a line hook counts
// each (chunk, line) an input reaches in libFuzzer's extra counters, so that
// inputs reaching new lines of the scripts are kept as well.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

namespace zuxlator_fuzz {

constexpr std::size_t kLuaLineCounters = 1 << 14;

__attribute__((
    used, section("__libfuzzer_extra_counters"))) inline uint8_t gLuaLineCounters[kLuaLineCounters];

// Chunks are told apart by their names, which stay the same from one
// interpreter to the next.
inline void countLuaLine(lua_State* L, lua_Debug* ar) {
  if (!lua_getinfo(L, "S", ar) || !ar->source) return;
  uint32_t hash = 2166136261u;
  for (const char* c = ar->source; *c; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
  hash = (hash ^ static_cast<uint32_t>(ar->currentline)) * 16777619u;
  uint8_t& counter = gLuaLineCounters[hash % kLuaLineCounters];
  if (counter < 255) ++counter;
}

inline void countLuaLines(lua_State* L) { lua_sethook(L, countLuaLine, LUA_MASKLINE, 0); }

}  // namespace zuxlator_fuzz
