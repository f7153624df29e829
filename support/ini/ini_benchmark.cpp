// Loading and looking up a descriptor-sized file and a large one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ini/ini.h"

namespace {

// mkstemp creates the file and fills in its name; the descriptor is closed because the stream
// reopens it by path. The caller must unlink the file.
std::string makeFile(int sections, int keysPerSection) {
  char pattern[] = "/tmp/zusarn-ini-bench-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  std::ofstream out(pattern, std::ios::binary);
  for (int s = 0; s < sections; ++s) {
    out << "[Service" << s << "]\r\n";
    for (int k = 0; k < keysPerSection; ++k)
      out << "Key" << k << " = \"value with \\t escape " << k << "\"\r\n";
    out << "Path = /usr/lib/libservice" << s << ".so\r\n";
  }
  return pattern;
}

// Creating and freeing the document are timed along with the load. "Path" is the last key of its
// section, so each lookup passes over all the others.
void loadAndLookUp(benchmark::State& state) {
  const std::string path =
      makeFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    IniDocument* document = ini_new(0);
    benchmark::DoNotOptimize(ini_load(document, path.c_str()));
    for (int i = 1; i <= ini_sectionCount(document); ++i) {
      char* name = nullptr;
      char* value = nullptr;
      ini_sectionName(document, i, &name);
      benchmark::DoNotOptimize(ini_getString(document, name, "Path", &value));
    }
    ini_free(document);
  }
  unlink(path.c_str());
}
// Sections and keys per section; the largest file has 100 * (50 + 1) = 5100 keys.
BENCHMARK(loadAndLookUp)->Args({1, 1})->Args({10, 10})->Args({100, 50});

}  // namespace

BENCHMARK_MAIN();
