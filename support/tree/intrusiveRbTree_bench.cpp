/*
 * Times a red-black tree on records with pseudo-random keys: one benchmark fills and empties a
 * tree in each iteration, the other fills it once and times only forward walks. Both run with 16
 * to 65536 records and report throughput by record count.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "tree/intrusiveRbTree.h"

namespace {

struct Record {
  // Must stay the first member: byKey casts a node pointer straight to its Record.
  IntrusiveRbNode node;
  std::uint32_t key = 0;
};

bool byKey(const IntrusiveRbNode* a, const IntrusiveRbNode* b, void*) {
  return reinterpret_cast<const Record*>(a)->key < reinterpret_cast<const Record*>(b)->key;
}

std::vector<Record> makeRecords(std::size_t count) {
  std::vector<Record> records(count);
  std::mt19937 random(42);
  for (Record& r : records) r.key = random();
  return records;
}

void insertThenErase(benchmark::State& state) {
  std::vector<Record> records = makeRecords(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    IntrusiveRbTree tree;
    for (Record& r : records) tree.insert(&r.node, byKey, nullptr);
    // Every node leaves the tree here, so the next iteration can insert the same records into a
    // new one.
    for (Record& r : records) tree.erase(&r.node);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(insertThenErase)->Range(16, 1 << 16);

void fullWalk(benchmark::State& state) {
  std::vector<Record> records = makeRecords(static_cast<std::size_t>(state.range(0)));
  IntrusiveRbTree tree;
  for (Record& r : records) tree.insert(&r.node, byKey, nullptr);
  for (auto _ : state) {
    for (IntrusiveRbNode* n = tree.step(nullptr, 1); n != nullptr; n = tree.step(n, 1)) {
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (Record& r : records) tree.erase(&r.node);
}
BENCHMARK(fullWalk)->Range(16, 1 << 16);

}  // namespace

BENCHMARK_MAIN();
