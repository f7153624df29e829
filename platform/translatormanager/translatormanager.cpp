// A stand-in for the translator manager: loads the library that exports the
// error-message translator, creates "vekator_zusarn" with the manager's
// registration text and prints the static description of a status code and,
// when a payload is given, the dynamic report of that payload.
//
//   translatormanager [--library PATH] [--lang N] [--registration TEXT]
//                     [--payload-file PATH] CODE [PAYLOAD]
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "status/status.h"
#include "zuxlator.h"

namespace {

constexpr const char* kDefaultLibrary = "libzusarnapi.so.1";
constexpr const char* kTranslatorName = "vekator_zusarn";
constexpr const char* kRegistration =
    "{\"zuxlatorlua_xlator\":\"vekator\",\"zuxlatorlua_settings\":{\"driverName\":\"zusarn\","
    "\"zuSharedErrorsDir\":\"$_zuShared32Dir/errors\",\"KDErrorsDir\":\"$_zuShared32Dir/"
    "kderrors\"}}";
constexpr const char* kUsage =
    "Usage: translatormanager [--library PATH] [--lang N] [--registration TEXT]\n"
    "                         [--payload-file PATH] CODE [PAYLOAD]\n"
    "  --library PATH       the library exporting zuxlator_exported_create (default %s)\n"
    "  --lang N             language index: 0 English, 1 French, 2 German, 3 Japanese,\n"
    "                       4 Korean, 5 Simplified Chinese (default 0)\n"
    "  --registration TEXT  the registration text instead of the manager's own\n"
    "  --payload-file PATH  the payload read from a file, for payloads past the\n"
    "                       length of a command line\n";

// With old null this acts as malloc. Buffers obtained through it therefore belong to the C heap,
// which is why main gives the descriptions to std::free.
void* allocate(void* old, size_t size, void*, zuerr_Status*) { return std::realloc(old, size); }

// A status this program declared and frees.
struct Status : zuerr_Status {
  Status() : zuerr_Status(ZUERR_STATUS_INIT) {}
  // Size 0 asks the status's own hook to give back what the status holds.
  ~Status() { reallocate(this, 0); }
  const char* payload() const { return json ? json : "{}"; }
};

// Base 0 accepts "16", "0x10" and "020" as the same number. Empty text, trailing characters and
// values that overflow long are refused.
bool parseInteger(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 0);
  return end != text && *end == '\0' && errno == 0;
}

bool readFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && in.is_open();
}

int fail(const char* what, const Status& status) {
  std::fprintf(stderr, "%s failed: %d %s\n", what, status.code, status.payload());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* library = kDefaultLibrary;
  const char* registration = kRegistration;
  const char* payloadFile = nullptr;
  long lang = 0;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--library") == 0) {
      library = argv[i + 1];
    } else if (std::strcmp(argv[i], "--registration") == 0) {
      registration = argv[i + 1];
    } else if (std::strcmp(argv[i], "--payload-file") == 0) {
      payloadFile = argv[i + 1];
    } else if (std::strcmp(argv[i], "--lang") != 0 || !parseInteger(argv[i + 1], lang) ||
               lang < 0 || lang > 0xFFF) {
      std::fprintf(stderr, kUsage, kDefaultLibrary);
      return 2;
    }
  }
  long code = 0;
  if (i >= argc || argc - i > (payloadFile ? 1 : 2) || !parseInteger(argv[i], code) ||
      code < INT32_MIN || code > INT32_MAX) {
    std::fprintf(stderr, kUsage, kDefaultLibrary);
    return 2;
  }
  std::string payloadText;
  if (payloadFile && !readFile(payloadFile, payloadText)) {
    std::fprintf(stderr, "cannot read %s\n", payloadFile);
    return 1;
  }
  const char* payload = payloadFile ? payloadText.c_str() : i + 1 < argc ? argv[i + 1] : nullptr;

  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", library, ::dlerror());
    return 1;
  }
  auto create = reinterpret_cast<decltype(&zuxlator_exported_create)>(
      ::dlsym(handle, "zuxlator_exported_create"));
  if (!create) {
    std::fprintf(stderr, "%s exports no zuxlator_exported_create\n", library);
    return 1;
  }

  int exitCode = 0;
  {
    Status status;
    zuxlator_Translator* translator = create(kTranslatorName, registration, &status);
    if (!translator) return fail("creating the translator", status);
    const uint32_t langAde = static_cast<uint32_t>(lang);
    char* text = translator->getStaticDesc(translator, static_cast<int32_t>(code), langAde,
                                           allocate, nullptr, &status);
    if (status.code < 0) {
      exitCode = fail("getStaticDesc", status);
    } else {
      std::printf("static description: %s\n", text ? text : "");
    }
    std::free(text);
    if (payload && exitCode == 0) {
      char* report = translator->getDynamicDesc(translator, payload, langAde, "json1", allocate,
                                                nullptr, &status);
      if (!report) {
        exitCode = fail("getDynamicDesc", status);
      } else {
        std::printf("dynamic report: %s\n", report);
      }
      std::free(report);
    }
    translator->destroy(translator);
  }
  ::dlclose(handle);
  return exitCode;
}
