/*
 * Runs the loader against a real plug-in library and checks results, status codes and JSON
 * payloads, then checks that shared owners close the library at the right moment. A status that
 * starts clean goes into each load or lookup, and its payload is compared whole with an expected
 * object. Whether the plug-in is mapped is state of the whole process, so tests give back the
 * handles they open; one left open would upset the mapping checks of later tests.
 */
#include "dynlib/dynload.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>

namespace {

using Json = nlohmann::ordered_json;

const char* const kPlugin = ZUDYNLIB_TEST_PLUGIN;

// Starts with code 0 and no JSON, and hands the JSON memory back through reallocate with size 0
// when it goes out of scope. payload() gives a null Json while no JSON is set.
struct OwnedStatus : zuerr::Status {
  OwnedStatus() : zuerr::Status{0, 0, zuerr_defaultReallocate, nullptr} {}
  ~OwnedStatus() { reallocate(this, 0); }
  Json payload() const { return json ? Json::parse(json) : Json(); }
};

// Whether the plug-in is mapped, without keeping it mapped.
bool pluginLoaded() {
  // RTLD_NOLOAD yields a handle only if the library is already mapped, but that handle still adds
  // a reference. Without the dlclose the probe itself would keep the plug-in mapped.
  void* handle = dlopen(kPlugin, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Json is the ordered variant, so comparing payloads also compares member order; expected objects
// must be built in the order the loader writes them.
Json location(int line) { return {{"file", "dynload"}, {"line", line}, {"component", "zusarn"}}; }

TEST(Dynload, LoadsFindsAndUnloads) {
  ASSERT_FALSE(pluginLoaded());
  OwnedStatus status;
  void* handle = zudynlib_load(kPlugin, RTLD_NOW, &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(pluginLoaded());
  auto answer =
      reinterpret_cast<int (*)()>(zudynlib_symbol(handle, "zudynlib_test_answer", &status));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  auto value = static_cast<int*>(zudynlib_symbol(handle, "zudynlib_test_value", &status));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
  // Success leaves the status untouched: the code stays 0 and no JSON is allocated.
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.json, nullptr);
  EXPECT_EQ(zudynlib_unload(handle), 0);
  EXPECT_FALSE(pluginLoaded());
  EXPECT_EQ(zudynlib_unload(nullptr), 0);
}

TEST(Dynload, MissingLibraryPayload) {
  const std::string path = "/nonexistent/dir/libzudynlib_missing.so";
  OwnedStatus status;
  // Only negative codes stop a load, so with 5 the call still reaches dlopen.
  ASSERT_TRUE(zuerr_setCode(&status, 5));  // a warning is replaced, its members dropped
  zuerr::StatusJsonBuilder(&status).addString("warning_member", "x");
  EXPECT_EQ(zudynlib_load(path.c_str(), RTLD_NOW, &status), nullptr);
  EXPECT_EQ(status.code, -52005);
  Json payload = status.payload();
  std::string linkerText = payload["internal_error"]["string"];
  EXPECT_NE(linkerText.find(path), std::string::npos) << linkerText;
  Json expected = {{"error_constant", "zuorsaerr_invalidParameter"}};
  expected.update(location(110));
  expected["zudynlib_debug"] = {{"debug", "failed to zudynlib_load library"}, {"path", path}};
  // The linker's wording is taken from the payload itself, since it differs between systems; the
  // check above only requires that it names the path.
  expected["internal_error"] = {{"api", "dlerror"}, {"string", linkerText}};
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(dlerror(), nullptr);  // consumed by the payload
}

TEST(Dynload, MissingSymbolPayload) {
  OwnedStatus status;
  void* handle = zudynlib_load(kPlugin, RTLD_NOW, &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(zudynlib_symbol(handle, "zudynlib_test_absent", &status), nullptr);
  EXPECT_EQ(status.code, -52005);
  Json payload = status.payload();
  std::string linkerText = payload["internal_error"]["string"];
  EXPECT_NE(linkerText.find("zudynlib_test_absent"), std::string::npos) << linkerText;
  Json expected = {{"error_constant", "zuorsaerr_invalidParameter"}};
  expected.update(location(185));
  expected["zudynlib_debug"] = {{"debug", "failed to zudynlib_load library"},
                                {"zudynlib_symbol", "zudynlib_test_absent"}};
  expected["internal_error"] = {{"api", "dlerror"}, {"string", linkerText}};
  EXPECT_EQ(payload, expected);
  zudynlib_unload(handle);
}

TEST(Dynload, NullArgumentsAreRefused) {
  struct Case {
    const char* name;
    void* (*call)(zuerr::Status*);
    int line;
    Json debug;
  } cases[] = {
      {"null handle",
       [](zuerr::Status* s) { return zudynlib_symbol(nullptr, "malloc", s); },
       185,
       {{"debug", "null library handle"}, {"zudynlib_symbol", "malloc"}}},
      {"null path",
       [](zuerr::Status* s) { return zudynlib_load(nullptr, RTLD_NOW, s); },
       110,
       {{"debug", "null library path"}}},
  };
  // The whole-payload comparison also shows that no internal_error member is added: a null
  // argument is refused before the linker is asked, so there is no linker text to report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    EXPECT_EQ(c.call(&status), nullptr);
    EXPECT_EQ(status.code, -52005);
    Json expected = {{"error_constant", "zuorsaerr_invalidParameter"}};
    expected.update(location(c.line));
    expected["zudynlib_debug"] = c.debug;
    EXPECT_EQ(status.payload(), expected);
  }
  OwnedStatus status;
  void* handle = zudynlib_load(kPlugin, RTLD_NOW, &status);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(zudynlib_symbol(handle, nullptr, &status), nullptr);
  // With no name to report, the zudynlib_symbol member is left out instead of being written empty.
  EXPECT_EQ(status.payload()["zudynlib_debug"], Json({{"debug", "null symbol name"}}));
  zudynlib_unload(handle);
}

// A pending linker message survives: neither call reached the linker.
TEST(Dynload, AnEarlierErrorStopsBothCallsBeforeTheLinker) {
  OwnedStatus status;
  ASSERT_TRUE(zuerr_setCode(&status, -89110));
  zuerr_setJson(&status, "{\"earlier\":1}");
  // A valid handle, so that the null result of the lookup below can only come from the earlier
  // error and not from the null-handle check.
  void* program = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(program, nullptr);
  ASSERT_EQ(dlopen("/nonexistent/libpending.so", RTLD_NOW), nullptr);
  EXPECT_EQ(zudynlib_load(kPlugin, RTLD_NOW, &status), nullptr);
  EXPECT_EQ(zudynlib_symbol(program, "malloc", &status), nullptr);
  // Read before pluginLoaded(), whose own dlopen could replace the pending message.
  const char* pending = dlerror();
  ASSERT_NE(pending, nullptr);
  EXPECT_NE(std::strstr(pending, "libpending.so"), nullptr);
  EXPECT_FALSE(pluginLoaded());
  EXPECT_EQ(status.code, -89110);
  EXPECT_EQ(status.payload(), Json({{"earlier", 1}}));
  dlclose(program);
}

TEST(AutoLib, ClosesWhenTheLastOwnerGoes) {
  OwnedStatus status;
  zudynlib::AutoLibPtr first = zudynlib::makeAutoLib();
  EXPECT_EQ(first->handle, nullptr);
  first->handle = zudynlib_load(kPlugin, RTLD_NOW, &status);
  ASSERT_NE(first->handle, nullptr);
  zudynlib::AutoLibPtr second = first;
  first.reset();
  EXPECT_TRUE(pluginLoaded());
  EXPECT_NE(zudynlib_symbol(second->handle, "zudynlib_test_answer", &status), nullptr);
  second.reset();
  EXPECT_FALSE(pluginLoaded());
}

TEST(AutoLib, AnEmptyOneClosesNothing) {
  // This separate reference keeps the plug-in mapped while the empty owners go. The single dlclose
  // below then unmaps it, which shows that no reference was added or lost.
  void* own = dlopen(kPlugin, RTLD_NOW);
  ASSERT_NE(own, nullptr);
  {
    zudynlib::AutoLibPtr empty = zudynlib::makeAutoLib();
    zudynlib::AutoLibPtr copy = empty;
  }
  EXPECT_TRUE(pluginLoaded());
  dlclose(own);
  EXPECT_FALSE(pluginLoaded());
}

// Random copies, moves, resets, loads and lookups over a few owner slots,
// checked after every step against a model of who holds which AutoLib.
TEST(AutoLib, RandomOwnershipMatchesAModelRefcount) {
  constexpr int kSlots = 5;
  constexpr int kSteps = 1000;
  for (unsigned seed : {1u, 2u, 3u, 20261219u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::array<zudynlib::AutoLibPtr, kSlots> slots;
    std::array<int, kSlots> ids{};  // model: which AutoLib a slot holds, 0 for none
    std::map<int, bool> hasHandle;  // model: live AutoLibs and whether they hold a library
    int nextId = 1;

    // Points a model slot at another AutoLib (0: none); an AutoLib that no
    // slot holds any more is gone.
    auto point = [&](int slot, int id) {
      // With ids {1,1,0,0,0}, point(0, 2) keeps AutoLib 1 because slot 1 still holds it; a
      // following point(1, 0) erases it. Pointing a slot at the id it already has finds that id at
      // once and changes nothing. Real ids start at 1, so erasing 0 has no effect.
      int old = ids[slot];
      ids[slot] = id;
      for (int other : ids)
        if (other == old) return;
      hasHandle.erase(old);
    };

    for (int step = 0; step < kSteps; ++step) {
      int i = static_cast<int>(random() % kSlots);
      int j = static_cast<int>(random() % kSlots);
      // Values 4 and 5 both fall to default, so about a third of the steps are lookups.
      switch (random() % 6) {
        case 0: {  // a new owner, loaded or left empty
          zudynlib::AutoLibPtr fresh = zudynlib::makeAutoLib();
          bool load = random() % 4 != 0;
          if (load) {
            OwnedStatus status;
            fresh->handle = zudynlib_load(kPlugin, RTLD_NOW, &status);
            ASSERT_NE(fresh->handle, nullptr);
          }
          // fresh is a second owner only until the end of this case, so the use counts checked
          // after the switch see the slots alone.
          slots[i] = fresh;
          hasHandle[nextId] = load;
          point(i, nextId++);
          break;
        }
        case 1:  // copy
          slots[i] = slots[j];
          point(i, ids[j]);
          break;
        case 2:  // move
          if (i != j) {
            slots[i] = std::move(slots[j]);
            int id = ids[j];
            // Cleared directly, not through point(j, 0): if slot j were the only holder, that
            // would drop the AutoLib from hasHandle although slot i is taking it over.
            ids[j] = 0;
            point(i, id);
          }
          break;
        case 3:  // reset
          slots[i].reset();
          point(i, 0);
          break;
        default: {  // lookups through whatever the slot holds
          // Two statuses, because an error left by the first lookup would make the second return
          // before doing anything.
          OwnedStatus found, missing;
          // An empty slot and an AutoLib without a library both give a null handle, which must be
          // refused with -52005.
          void* handle = slots[i] ? slots[i]->handle : nullptr;
          auto answer =
              reinterpret_cast<int (*)()>(zudynlib_symbol(handle, "zudynlib_test_answer", &found));
          if (handle) {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer(), 42);
            EXPECT_EQ(found.code, 0);
          } else {
            EXPECT_EQ(answer, nullptr);
            EXPECT_EQ(found.code, -52005);
          }
          EXPECT_EQ(zudynlib_symbol(handle, "zudynlib_test_absent", &missing), nullptr);
          EXPECT_EQ(missing.code, -52005);
          break;
        }
      }
      // Each loaded AutoLib holds its own dlopen reference, so the plug-in must stay mapped until
      // the last of them is gone, however many slots share each one.
      bool anyLoaded = false;
      for (const auto& [id, loaded] : hasHandle) anyLoaded = anyLoaded || loaded;
      ASSERT_EQ(pluginLoaded(), anyLoaded) << "step " << step;
      for (int s = 0; s < kSlots; ++s) {
        long expected = 0;
        // For ids {3,3,0,3,0}, slots 0, 1 and 3 expect a count of 3. The test against 0 keeps
        // slots 2 and 4 from counting each other, as an empty shared_ptr reports 0.
        for (int other : ids) expected += ids[s] != 0 && other == ids[s];
        ASSERT_EQ(slots[s].use_count(), expected) << "step " << step << " slot " << s;
        ASSERT_EQ(slots[s] != nullptr, ids[s] != 0);
      }
    }
    // The array outlives the check below, so the slots must be emptied by hand first.
    for (auto& slot : slots) slot.reset();
    EXPECT_FALSE(pluginLoaded());
  }
}

}  // namespace
