#include "hostStreams.h"

std::FILE* zuxlator_stdin = stdin;
std::FILE* zuxlator_stdout = stdout;
std::FILE* zuxlator_stderr = stderr;

namespace {

bool isStandardStream(std::FILE* file) {
  return file == stdin || file == stdout || file == stderr || file == zuxlator_stdin ||
         file == zuxlator_stdout || file == zuxlator_stderr;
}

// Written only when they differ, so that translators made on several threads
// at once do not write the same values side by side.
void take(std::FILE*& copy, std::FILE* stream) {
  if (copy != stream) copy = stream;
}

}  // namespace

int zuxlator_fclose(std::FILE* file) {
  if (isStandardStream(file)) return 0;
  return std::fclose(file);
}

namespace zuxlator {

void useHostStandardStreams() noexcept {
  take(zuxlator_stdin, stdin);
  take(zuxlator_stdout, stdout);
  take(zuxlator_stderr, stderr);
}

}  // namespace zuxlator
