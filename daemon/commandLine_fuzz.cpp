// Command lines as NUL-separated arguments (the first is the program name):
// parsing never crashes, and a background run keeps a valid argument index
// with the "--" marker in front of anything that looks like an option.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Usage text and option errors are expected output; keep the run quiet.
  // Only the stdio stream is replaced: sanitizer reports still reach fd 2.
  FILE* quiet = std::fopen("/dev/null", "w");
  if (quiet == nullptr || !std::freopen("/dev/null", "w", stdout)) {
    std::abort();
  }
  stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::vector<std::string> arguments{"zusarn"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) {
    arguments.push_back(current);
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());

  const zusarn::CommandLine result = zusarn::parseCommandLine(argc, argv.data());
  if (result.action == zusarn::CommandLine::Action::exit) {
    if (result.exitCode != 0 && result.exitCode != 1) std::abort();
    return 0;
  }
  if (result.firstKeptArgument < 1 || result.firstKeptArgument > argc) std::abort();
  if (result.action == zusarn::CommandLine::Action::runInBackground &&
      result.firstKeptArgument < argc) {
    const char* first = argv[result.firstKeptArgument];
    const char* next =
        result.firstKeptArgument + 1 < argc ? argv[result.firstKeptArgument + 1] : nullptr;
    // Either the kept arguments start with a non-option, or with the marker
    // that protects an option-like argument behind it.
    const bool optionLike = first[0] == '-' && first[1] != '\0';
    if (optionLike && !(std::strcmp(first, "--") == 0 && next != nullptr)) std::abort();
  }
  return 0;
}
