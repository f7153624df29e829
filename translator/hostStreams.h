// The host's standard streams as the translator's Lua sees them. The Lua
// archive linked into the library reads zuxlator_stdin, zuxlator_stdout and
// zuxlator_stderr where its source says stdin, stdout and stderr, and calls
// zuxlator_fclose for fclose.
#pragma once

#include <cstdio>

extern "C" {
extern std::FILE* zuxlator_stdin;
extern std::FILE* zuxlator_stdout;
extern std::FILE* zuxlator_stderr;

// fclose, except that the host's standard streams are never closed: only a
// handle the io library left half-made holds one with a closing function,
// and closing the interpreter would close the host's stream through it.
int zuxlator_fclose(std::FILE* file);
}

namespace zuxlator {

// Takes the streams again, should the host have replaced one since.
void useHostStandardStreams() noexcept;

}  // namespace zuxlator
