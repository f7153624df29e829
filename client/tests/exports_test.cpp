// The shared library as programs and the linker see it: its SONAME and a
// dynamic symbol table that holds the 54 functions of zusarnapi.h and the
// translator entry, and nothing of the code inside it.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// What the test needs from the file. Both members stay empty if the file cannot be read, so the
// test then fails on the name and on the missing symbols. The set also merges symbols that share a
// name.
struct DynamicInfo {
  std::set<std::string> definedSymbols;
  std::string soname;
};

// Finds the dynamic symbols and the SONAME by walking the section headers of a 64-bit ELF file, so
// the library must still have its section header table. All offsets in the file count from its
// first byte.
DynamicInfo readDynamicInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators copy each byte as it is, where formatted reading would skip white
  // space. The pointers below point into this string.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DynamicInfo info;
  if (file.size() < sizeof(Elf64_Ehdr)) return info;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& section = sections[i];
    // For the two section types handled here, sh_link is the index of the string table that holds
    // their names. It is looked up for every section but used only for those two.
    const char* strings = file.data() + sections[section.sh_link].sh_offset;
    if (section.sh_type == SHT_DYNSYM) {
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + section.sh_offset);
      // The table stores no entry count, so it comes from the sizes: an Elf64_Sym takes 24 bytes,
      // and a section of 240 bytes holds 10 entries.
      for (size_t s = 0; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
        const Elf64_Sym& symbol = symbols[s];
        const int binding = ELF64_ST_BIND(symbol.st_info);
        // Undefined symbols are the library's own imports, not exports. Weak and unique symbols
        // count too, because inline functions, templates and their static variables leave the
        // library with these bindings and would otherwise go unnoticed.
        if (symbol.st_shndx != SHN_UNDEF &&
            (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE)) {
          info.definedSymbols.insert(strings + symbol.st_name);
        }
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      const auto* entries = reinterpret_cast<const Elf64_Dyn*>(file.data() + section.sh_offset);
      for (size_t e = 0; e < section.sh_size / sizeof(Elf64_Dyn); ++e) {
        // The value of a DT_SONAME entry is an offset into the linked string table, not the text
        // itself.
        if (entries[e].d_tag == DT_SONAME) info.soname = strings + entries[e].d_un.d_val;
      }
    }
  }
  return info;
}

TEST(SharedLibrary, ExportsTheInterfaceAndNothingElse) {
  const DynamicInfo info = readDynamicInfo(ZUSARNAPI_LIBRARY);
  // The linker records this name in each program linked with the library, and the loader looks for
  // it at start, so a changed name stops existing programs from finding the library.
  EXPECT_EQ(info.soname, "libzusarnapi.so.1");
  const std::set<std::string> expected = {
      "zusarnapi_createSession",
      "zusarnapi_createImmediateSession",
      "zusarnapi_destroySession",
      "zusarnapi_calculateRoute",
      "zusarnapi_reserveRoute",
      "zusarnapi_programRoute",
      "zusarnapi_unprogramRoute",
      "zusarnapi_unreserveRoute",
      "zusarnapi_destroyRoute",
      "zusarnapi_getRouteInfo",
      "zusarnapi_destroyImmediateRoute",
      "zusarnapi_destroyImmediateRoutesFromSource",
      "zusarnapi_destroyImmediateRoutesToDest",
      "zusarnapi_destroyAllImmediateRoutes",
      "zusarnapi_getSystemChangeNumber",
      "zusarnapi_hasTerminalInformationChanged",
      "zusarnapi_getRoutableDevices",
      "zusarnapi_getTerminalNamesAndAttributesForDevice",
      "zusarnapi_resetTerminal",
      "zusarnapi_calculateResetTerminal",
      "zusarnapi_initiateDeviceReset",
      "zusarnapi_completeDeviceReset",
      "zusarnapi_validateTerminalURI",
      "zusarnapi_areTerminalURIsEqual",
      "zusarnapi_isDebug",
      "zusarnapi_showRoute",
      "zusarnapi_destroyString",
      "zusarnapi_destroyStringArray",
      "zusarnapi_RouteAttributes_new",
      "zusarnapi_RouteAttributes_destroy",
      "zusarnapi_RouteAttributes_setLifetime",
      "zusarnapi_RouteAttributes_setForceMultiDeviceRoute",
      "zusarnapi_RouteAttributes_setOwnerName",
      "zusarnapi_RouteAttributes_getConstraints",
      "zusarnapi_RouteAttributes_getSourceConstraints",
      "zusarnapi_RouteAttributes_getDestinationConstraints",
      "zusarnapi_RouteAttributes_getOptionalModifiers",
      "zusarnapi_RouteAttributes_getRequiredModifiers",
      "zusarnapi_RouteConstraints_setBoolConstraint",
      "zusarnapi_RouteConstraints_setStringConstraint",
      "zusarnapi_RouteModifiers_setBoolModifier",
      "zusarnapi_RouteModifiers_setStringModifier",
      "zusarnapi_DeviceContainer_begin",
      "zusarnapi_DeviceIterator_next",
      "zusarnapi_DeviceIterator_isEnd",
      "zusarnapi_DeviceIterator_getDeviceName",
      "zusarnapi_DeviceIterator_getTerminalContainer",
      "zusarnapi_DeviceContainer_destroy",
      "zusarnapi_TerminalContainer_begin",
      "zusarnapi_TerminalIterator_next",
      "zusarnapi_TerminalIterator_isEnd",
      "zusarnapi_TerminalIterator_getStringAttribute",
      "zusarnapi_TerminalIterator_getBoolAttribute",
      "zusarnapi_TerminalContainer_destroy",
      "zuxlator_exported_create",
  };
  // The 54 functions and the translator entry. A set drops duplicates, so a name listed twice in
  // place of another gives 54 and stops the test here.
  ASSERT_EQ(expected.size(), 55u);
  // The two differences are collected separately, so that one run names every leaked symbol and
  // every lost one.
  std::vector<std::string> extra;
  for (const std::string& name : info.definedSymbols) {
    if (expected.count(name) == 0) extra.push_back(name);
  }
  std::vector<std::string> missing;
  for (const std::string& name : expected) {
    if (info.definedSymbols.count(name) == 0) missing.push_back(name);
  }
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
