// The Lua module texts compiled into the library, in the order the host
// preloads them. The source file is generated at build time from translator/lua
// and from the Lua texts of two Debian packages (dkjson, lua-cjson's helper).
#pragma once

#include <cstddef>

namespace zuxlator {

struct EmbeddedModule {
  const char* fileName;
  const char* text;
  std::size_t length;
};

extern const EmbeddedModule kEmbeddedModules[];
extern const std::size_t kEmbeddedModuleCount;

}  // namespace zuxlator
