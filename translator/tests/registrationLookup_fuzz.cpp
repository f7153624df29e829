// Arbitrary registration texts, then the static description of a code: a
// translator is made or refused with a status, and one that is made answers
// with a text or a status, never a crash, a leak or a hang. The first four
// bytes are the code, the fifth the language, the rest the registration.
// TMPDIR names a tree of description files, so that "$_tempDir/errors" and
// "$_tempDir/kderrors" lead the lookup to files of every kind.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "luaLineFeedback.h"
#include "zuxlator.h"
#include "zuxlatorlua.h"

namespace {

void* allocate(void*, size_t size, void*, zuerr_Status*) { return std::malloc(size); }

const char* const kDescriptions =
    "<?xml version=\"1.0\"?>\n<zudocument>\n<zucomment>\n</zucomment>\n"
    "<zuerror code=\"-89129\">\nthe terminal\n</zuerror>\n<zuerror code=\"0x10\">\nsixteen\n"
    "</zuerror>\n<zuerror code=\"010\">\n\n</zuerror>\n</zudocument>\n";

void writeFile(const std::string& path, const char* text) {
  if (std::FILE* file = std::fopen(path.c_str(), "w")) {
    std::fputs(text, file);
    std::fclose(file);
  }
}

void makeTree(const std::string& root) {
  for (const char* dir : {"/errors", "/errors/English", "/errors/French", "/kderrors",
                          "/kderrors/zusarn", "/kderrors/zusarn/English", "/lua"})
    ::mkdir((root + dir).c_str(), 0755);
  writeFile(root + "/errors/English/shared.txt", kDescriptions);
  writeFile(root + "/errors/French/broken.err",
            "<?xml version=\"1.0\"?>\n<zudocument>\n"
            "<zuerror code=\"1\">\nunterminated\n");
  writeFile(root + "/kderrors/zusarn/English/driver.err", kDescriptions);
  writeFile(root + "/lua/errors_eng.lua",
            "return { getString = function(code) if code == 7 then return 'seven' end end }\n");
}

char g_root[] = "/tmp/zusarn-registration-fuzz.XXXXXX";

void removeTree() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!::mkdtemp(g_root)) std::abort();
  std::atexit(removeTree);
  makeTree(g_root);
  ::setenv("TMPDIR", g_root, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  int32_t code;
  std::memcpy(&code, data, sizeof code);
  const uint32_t lang = data[4];
  const std::string registration(reinterpret_cast<const char*>(data) + 5, size - 5);
  zuerr_Status status = ZUERR_STATUS_INIT;
  zuxlator_Translator* translator =
      zuxlator_exported_create("vekator_zusarn", registration.c_str(), &status);
  if ((translator == nullptr) != (status.code < 0)) std::abort();
  if (translator) {
    zuxlator_fuzz::countLuaLines(zuxlator::luaStateOf(translator));
    char* text = translator->getStaticDesc(translator, code, lang, allocate, nullptr, &status);
    if (status.code >= 0 && !text) std::abort();
    std::free(text);
    translator->destroy(translator);
  }
  status.reallocate(&status, 0);
  return 0;
}
