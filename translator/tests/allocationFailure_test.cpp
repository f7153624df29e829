// The translator with every allocation of the process failing, one at a time:
// each failure ends as a status (or goes unnoticed), never as the end of the
// process, a closed standard stream, a leak, or a translator that answers
// differently afterwards. This program replaces malloc and its kin for the
// whole process, so it is built only without sanitizers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "support/tempTree.h"
#include "translatorHarness.h"
#include "zuxlatorlua.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Allocations still to succeed before one fails; below zero none fails.
std::atomic<long> gCountdown{-1};
std::atomic<bool> gFailed{false};
// Blocks held, counted while the allocator is replaced.
std::atomic<long> gLiveBlocks{0};

bool failNow() {
  if (gCountdown.load(std::memory_order_relaxed) < 0) return false;
  if (gCountdown.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  gFailed.store(true, std::memory_order_relaxed);
  return true;
}

void* counted(void* block) {
  if (block) gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return failNow() ? nullptr : counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) {
  return failNow() ? nullptr : counted(__libc_calloc(count, size));
}
void* realloc(void* block, size_t size) {
  if (!block) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  return failNow() ? nullptr : __libc_realloc(block, size);
}
void free(void* block) {
  if (block) gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  __libc_free(block);
}
void* memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
}

namespace {

using zuxlator_test::block;
using zuxlator_test::descriptionFile;
using zuxlator_test::registration;
using zuxlator_test::TestStatus;

void* allocateResult(void*, size_t size, void*, zuerr_Status*) { return std::malloc(size); }

// The allocation counted from now on that is to fail (1 the next one).
void failAllocation(long n) {
  gFailed.store(false);
  gCountdown.store(n - 1);
}

// Whether the armed allocation failed; nothing fails from here on.
bool stopFailing() {
  gCountdown.store(-1);
  return gFailed.load();
}

// Each of the first allocations, then every twentieth: the libraries are
// opened, and the standard files made, among the first; compiling the
// embedded modules makes most of the rest.
long nextFailurePoint(long n) { return n < 3000 ? n + 1 : n + 20; }

// Standard error on /dev/null for a scope: a module that cannot be compiled
// is reported there, once for each failure point.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
};

void expectStandardStreamsOpen() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
}

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("errors/English/e.txt", descriptionFile(block("-89200", "a shared description")));
    registrationText =
        registration("\"driverName\":\"zusarn\",\"zuSharedErrorsDir\":\"" + tree.path("errors") +
                     "\",\"KDErrorsDir\":\"" + tree.path("kderrors") + "\"");
  }

  zuxlator_Translator* create(zuerr::Status* status) {
    return zuxlator_exported_create("vekator_zusarn", registrationText.c_str(), status);
  }

  zusarn_test::TempTree tree;
  std::string registrationText;
};

TEST_F(AllocationFailureTest, CreatingATranslator) {
  for (int round = 0; round < 2; ++round) {
    TestStatus status;
    zuxlator_Translator* translator = create(&status);
    ASSERT_NE(translator, nullptr) << status.text();
    translator->destroy(translator);
  }
  int failedCreations = 0;
  QuietStandardError quiet;
  for (long n = 1;; n = nextFailurePoint(n)) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ASSERT_LT(n, 1000000);
    const long liveBefore = gLiveBlocks.load();
    bool failed = false;
    {
      TestStatus status;
      failAllocation(n);
      zuxlator_Translator* translator = create(&status);
      failed = stopFailing();
      if (translator) {
        EXPECT_GE(status.code, 0) << status.text();
        translator->destroy(translator);
      } else {
        EXPECT_TRUE(failed);
        EXPECT_LT(status.code, 0);
        ++failedCreations;
      }
    }
    expectStandardStreamsOpen();
    ASSERT_EQ(gLiveBlocks.load(), liveBefore) << "blocks leaked";
    if (!failed) break;
  }
  EXPECT_GT(failedCreations, 0);
}

// The same translator throughout, as a manager keeps it.
TEST_F(AllocationFailureTest, ReportsAndDescriptions) {
  TestStatus createStatus;
  zuxlator_Translator* translator = create(&createStatus);
  ASSERT_NE(translator, nullptr) << createStatus.text();
  lua_State* L = zuxlator::luaStateOf(translator);
  const std::string payload =
      R"({"error_constant":"raStatus.code","file":"lua-c/RoutingAdaptorWrapper",
    "line":530,"component":"zusarn","translator":"vekator_zusarn","translator_info":{"is_debug":"0",
    "version":1,"ordered_data":[{"type":"usage","usage":"kUsageTypeSourceDevice","value":"PXI1Slot2",
    "value_type":"string"},{"type":"empty"},{"type":"header","usage":"kUsageTypeRequiredResourcesInUseBy"},
    {"type":"usage","usage":"kUsageTypeTaskName","value":["Task0","Task1"],"value_type":"string"},
    {"type":"usage","usage":"kUsageTypeAttributeId","value":16,"value_type":"string"},
    {"type":"usage","usage":"kUsageTypeTaskName","value":3,"value_type":{"type":"enum","id":16}}]},
    "nested_error":[{"code":-50103,"text":"\u00e9\/ 1.5e300"}]})";

  // Each call writes its text into out, whose room is made beforehand: the
  // test itself allocates nothing while an allocation is to fail.
  struct Call {
    const char* name;
    void (*run)(zuxlator_Translator*, const std::string&, zuerr::Status*, std::string& out);
  };
  const Call calls[] = {
      {"getDynamicDesc",
       [](zuxlator_Translator* t, const std::string& text, zuerr::Status* status,
          std::string& out) {
         char* report =
             t->getDynamicDesc(t, text.c_str(), 0, "json1", allocateResult, nullptr, status);
         out.assign(report ? report : "<null>");
         std::free(report);
       }},
      {"getStaticDesc",
       [](zuxlator_Translator* t, const std::string&, zuerr::Status* status, std::string& out) {
         char* text = t->getStaticDesc(t, -89200, 0, allocateResult, nullptr, status);
         out.assign(text ? text : "<null>");
         std::free(text);
       }},
      // A second lua-cjson module, as a driver's table could make one, whose
      // kept buffer must grow: after an encoding that failed, the next one
      // must not trust the buffer's size.
      {"cjson.new",
       [](zuxlator_Translator* t, const std::string&, zuerr::Status* status, std::string& out) {
         lua_State* L = zuxlator::luaStateOf(t);
         const char* chunk =
             "local c = cjson.new() local value = c.decode('[\"' .. string.rep('x', 3000) .. "
             "'\"]') pcall(c.encode, value) return c.encode(value)";
         out.assign("<failed>");
         if (luaL_loadstring(L, chunk) != 0 || lua_pcall(L, 0, 1, 0) != 0)
           zuerr_setCode(status, -52003);
         else if (lua_type(L, -1) == LUA_TSTRING)
           out.assign(lua_tostring(L, -1));
         lua_pop(L, 1);
       }},
  };
  constexpr std::size_t kRoom = 4096;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    std::string expected;
    for (int round = 0; round < 2; ++round) {
      TestStatus status;
      call.run(translator, payload, &status, expected);
      ASSERT_EQ(status.code, 0) << status.text();
    }
    ASSERT_LT(expected.size(), kRoom);
    std::string result;
    result.reserve(kRoom);
    int failedCalls = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      ASSERT_LT(n, 100000);
      lua_gc(L, LUA_GCCOLLECT, 0);
      const long liveBefore = gLiveBlocks.load();
      bool failed = false;
      {
        TestStatus status;
        failAllocation(n);
        call.run(translator, payload, &status, result);
        failed = stopFailing();
        if (status.code < 0) {
          EXPECT_TRUE(failed);
          ++failedCalls;
        } else {
          EXPECT_EQ(result, expected);
        }
      }
      lua_gc(L, LUA_GCCOLLECT, 0);
      // Fewer is allowed: lua-cjson's kept buffer goes with its first failure.
      ASSERT_LE(gLiveBlocks.load(), liveBefore) << "blocks leaked";
      expectStandardStreamsOpen();
      TestStatus status;
      call.run(translator, payload, &status, result);
      ASSERT_EQ(result, expected) << status.text();
      if (!failed) break;
    }
    EXPECT_GT(failedCalls, 0);
  }
  translator->destroy(translator);
}

}  // namespace
