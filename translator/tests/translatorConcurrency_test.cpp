// Translators on several threads at once, one per thread: each has its own
// interpreter, and nothing of the library is shared between them but the
// read-only list of exported translators.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conflictPayload.h"
#include "support/tempTree.h"
#include "translatorHarness.h"

namespace {

using zuxlator_test::block;
using zuxlator_test::descriptionFile;
using zuxlator_test::TestStatus;
using zuxlator_test::Translator;

TEST(TranslatorConcurrencyTest, OneTranslatorPerThread) {
  zusarn_test::TempTree tree;
  tree.write("errors/English/e.txt", descriptionFile(block("-89200", "line in use")));
  const std::string registration = zuxlator_test::registration(
      "\"driverName\":\"zusarn\",\"zuSharedErrorsDir\":\"" + tree.path("errors") + "\"");
  // Made before the threads start and only read by them. With three holders the tasks are Task0 to
  // Task2, so finding "Task2" below shows that the report reached the last one.
  const std::string payload = zuxlator_test::refusedReservation(3).payload;

  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Capturing by reference is sound because all threads are joined before these locals go away.
    threads.emplace_back([&] {
      // Each thread waits here until all eight have arrived, so that the first creations overlap
      // instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        Translator translator(registration);
        // Threads only count failures, and the main thread checks the sum after joining. A missing
        // translator skips its round, as the calls below would go through a null pointer.
        if (!translator.get()) {
          failures.fetch_add(1);
          continue;
        }
        for (int call = 0; call < 5; ++call) {
          TestStatus status;
          if (translator.staticDesc(-89200, 0, &status).text != "line in use")
            failures.fetch_add(1);
          const zuxlator_test::Result report = translator.dynamicDesc(payload, 0, &status);
          if (status.code != 0 || report.text.find("Task2") == std::string::npos)
            failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
