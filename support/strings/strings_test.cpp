/*
 * Tests the non-throwing string and vector for capacities, contents and reported errors, with
 * allocations made to fail on demand. The containers are instantiated with TestAllocator, which
 * numbers the requests in static counters and refuses the one numbered failAt; the fixture resets
 * both before each test. Failure tests arm it just before the operation, then check the status
 * payload and that the container is as it was. The final test runs random operations beside a
 * std::string model.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "strings/basicString.h"
#include "strings/vector.h"

namespace {

// A status that frees its payload when the test scope ends.
struct OwnedStatus : zuerr::Status {
  OwnedStatus() : zuerr::Status{0, 0, zuerr_defaultReallocate, nullptr} {}
  // A new capacity of 0 frees the payload.
  ~OwnedStatus() { reallocate(this, 0); }
  // Without a payload this gives a JSON null, which compares unequal to an expected object,
  // instead of parsing a null pointer.
  nlohmann::ordered_json payload() const {
    return json ? nlohmann::ordered_json::parse(json) : nlohmann::ordered_json();
  }
};

// Mirrors kAllocatorUnit and kAllocatorLine in Allocator.h, so a change there needs one here. The
// component comes from ZU_COMPONENT, which therefore has to be "zusarn" in this build.
const nlohmann::ordered_json kMemoryFullPayload = {{"error_constant", "zuorsaerr_memoryFull"},
                                                   {"file", "err/Allocator"},
                                                   {"line", 32},
                                                   {"component", "zusarn"}};

// Forwards to the real allocator but fails the allocation numbered failAt.
struct TestAllocator {
  static inline int allocations = 0;
  static inline int failAt = -1;
  static void reportFailure(zuerr::Status* status) { zukpl::err::Allocator::reportFailure(status); }
  static void* allocate(std::size_t bytes, zuerr::Status* status) {
    // Zero bytes marks an overflowed size: it is not counted and goes on to the real allocator,
    // which reports it. The comparison uses the count before the increment, so failAt 0 refuses
    // the first request and -1 refuses none.
    if (bytes != 0 && allocations++ == failAt) {
      reportFailure(status);
      return nullptr;
    }
    return zukpl::err::Allocator::allocate(bytes, status);
  }
  static void deallocate(void* memory) { zukpl::err::Allocator::deallocate(memory); }
};

using TestString = zukpl::BasicString<char, zukpl::CharTraits<char>, TestAllocator>;
using TestVector = zukpl::Vector<char, TestAllocator>;

class Strings : public ::testing::Test {
 protected:
  // The counters are static and would otherwise carry over from the test before.
  void SetUp() override {
    TestAllocator::allocations = 0;
    TestAllocator::failAt = -1;
  }
  // Numbers start at 0, so the current count is the number of the next request. Only that one
  // fails, because the count then moves past failAt.
  void failNextAllocation() { TestAllocator::failAt = TestAllocator::allocations; }
};

TEST_F(Strings, ReserveGrowth) {
  struct Case {
    std::size_t initial;  // capacity reached first (0: fresh)
    std::size_t request;
    std::size_t capacity;
  } cases[] = {
      {0, 1, 127},     {0, 0, 127},     {0, 500, 500},     {127, 100, 127},
      {127, 128, 190}, {200, 201, 300}, {200, 1000, 1000}, {301, 302, 451},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.initial << " -> " << c.request);
    OwnedStatus status;
    TestString s;
    if (c.initial) {
      ASSERT_TRUE(s.reserve(c.initial, &status));
      // A fresh string raises smaller requests to 127, so an initial value in the table must be 0
      // or at least 127.
      ASSERT_EQ(s.capacity(), c.initial);
    }
    // Gives growth some content to carry over. For an initial 0 it also makes the first
    // allocation, so the request for 500 grows from 127: the largest of 500, 127 and 127 + 63 =
    // 190 is 500. From 301, a request for 302 gives 301 + 150 = 451.
    ASSERT_TRUE(s.append("xy", &status));
    ASSERT_TRUE(s.reserve(c.request, &status));
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_STREQ(s.c_str(), "xy");
    EXPECT_EQ(status.code, 0);
  }
}

TEST_F(Strings, GrowingByOneCharacterFromCapacity200Gives300) {
  OwnedStatus status;
  TestString s;
  ASSERT_TRUE(s.reserve(200, &status));
  std::string full(200, 'a');
  ASSERT_TRUE(s.assign(full.c_str(), &status));
  ASSERT_EQ(s.capacity(), 200u);
  // Needs 201 characters; 200 + 100 = 300 is larger and wins.
  ASSERT_TRUE(s.append("b", &status));
  EXPECT_EQ(s.capacity(), 300u);
  EXPECT_EQ(std::string(s.c_str()), full + "b");
}

TEST_F(Strings, AssignRules) {
  OwnedStatus status;
  TestString s;
  EXPECT_STREQ(s.c_str(), "");
  // Nothing is allocated yet: c_str() points to a shared empty text while data() is null.
  EXPECT_EQ(s.data(), nullptr);

  ASSERT_TRUE(s.assign("hello", &status));
  const char* buffer = s.data();
  EXPECT_EQ(s.capacity(), 127u);

  // Empty text: length 0, capacity and buffer kept.
  ASSERT_TRUE(s.assign("", &status));
  EXPECT_EQ(s.length(), 0u);
  EXPECT_EQ(s.capacity(), 127u);
  EXPECT_EQ(s.data(), buffer);

  // Fits: copied in place.
  ASSERT_TRUE(s.assign("world", &status));
  EXPECT_EQ(s.data(), buffer);
  EXPECT_STREQ(s.c_str(), "world");

  // Its own tail, in place.
  ASSERT_TRUE(s.assign(s.c_str() + 2, &status));
  // Source and destination overlap here, which works because the copy uses memmove.
  EXPECT_STREQ(s.c_str(), "rld");

  // Larger than the capacity: a new buffer.
  std::string big(300, 'z');
  ASSERT_TRUE(s.assign(big.data(), big.size(), &status));
  EXPECT_EQ(std::string(s.c_str()), big);
  // A larger text goes into a fresh string, so the old capacity plays no part in the new one: 128
  // characters would give 128, not 190.
  EXPECT_EQ(s.capacity(), 300u);
  EXPECT_EQ(status.code, 0);
}

TEST_F(Strings, AssignDoesNothingWhenTheStatusHoldsAnError) {
  OwnedStatus status;
  TestString s("keep", &status);
  ASSERT_TRUE(zuerr_setCode(&status, -89110));
  // The text would fit without allocating; the refusal comes from the negative code alone.
  EXPECT_FALSE(s.assign("replaced", &status));
  EXPECT_STREQ(s.c_str(), "keep");
  EXPECT_EQ(status.code, -89110);

  // A warning does not stop it.
  OwnedStatus warned;
  ASSERT_TRUE(zuerr_setCode(&warned, 7));
  EXPECT_TRUE(s.assign("replaced", &warned));
  EXPECT_STREQ(s.c_str(), "replaced");
}

// Appending and inserting the string's own content, both in place and when
// the operation has to reallocate (length == capacity).
TEST_F(Strings, OwnContentIsSafeToAppendAndInsert) {
  struct Case {
    std::size_t length;
  } cases[] = {{10}, {126}, {127}, {200}};
  // The first allocation holds 127. Length 10 doubles to 20 in place, 126 needs 252 and
  // reallocates, 127 starts out full, and 200 starts in a buffer of exactly 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    OwnedStatus status;

    TestString whole;
    ASSERT_TRUE(whole.assign(text.c_str(), &status));
    // Growing frees the buffer the source points into, so append notes the source's offset first
    // and rebuilds the pointer afterwards.
    ASSERT_TRUE(whole.append(whole.c_str(), &status));
    EXPECT_EQ(std::string(whole.c_str()), text + text);

    TestString suffix;
    ASSERT_TRUE(suffix.assign(text.c_str(), &status));
    ASSERT_TRUE(suffix.append(suffix.c_str() + c.length / 2, &status));
    EXPECT_EQ(std::string(suffix.c_str()), text + text.substr(c.length / 2));

    TestString inserted;
    ASSERT_TRUE(inserted.assign(text.c_str(), &status));
    // Position 3 lies inside the source, whose tail would move during the insert, so the string
    // works from a copy. Length 10 gives "abc" + "abcdefghij" + "defghij".
    ASSERT_TRUE(inserted.insert(3, inserted.c_str(), inserted.c_str() + c.length, &status));
    EXPECT_EQ(std::string(inserted.c_str()), text.substr(0, 3) + text + text.substr(3));
    EXPECT_EQ(status.code, 0);
  }
}

TEST_F(Strings, InsertAndEraseRanges) {
  struct InsertCase {
    std::size_t position;
    const char* text;
    const char* result;
  } inserts[] = {{0, "<", "<abcdef"},
                 {3, "--", "abc--def"},
                 {6, ">", "abcdef>"},
                 {99, "!", "abcdef!"},
                 {2, "", "abcdef"}};
  // Position 99 is clamped to 6, the end, and an empty range returns before anything else.
  for (const InsertCase& c : inserts) {
    OwnedStatus status;
    TestString s("abcdef", &status);
    ASSERT_TRUE(s.insert(c.position, c.text, c.text + std::strlen(c.text), &status));
    EXPECT_STREQ(s.c_str(), c.result);
  }
  struct EraseCase {
    std::size_t first, last;
    const char* result;
  } erases[] = {{0, 2, "cdef"},   {2, 4, "abef"},      {4, 99, "abcd"}, {3, 3, "abcdef"},
                {5, 2, "abcdef"}, {99, 100, "abcdef"}, {0, 6, ""}};
  // An end of 99 is clamped to 6. A range that is then empty or reversed removes nothing: 99..100
  // becomes 99..6.
  for (const EraseCase& c : erases) {
    OwnedStatus status;
    TestString s("abcdef", &status);
    s.erase(c.first, c.last);
    EXPECT_STREQ(s.c_str(), c.result) << c.first << ".." << c.last;
    EXPECT_EQ(s.length(), std::strlen(c.result));
  }
  OwnedStatus status;
  TestString s("abc", &status);
  std::size_t capacity = s.capacity();
  s.clear();
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.capacity(), capacity);
  s.release();
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.capacity(), 0u);
}

// Every allocating operation, with its allocation made to fail: the status
// gets the allocator's payload and the object keeps its old state.
TEST_F(Strings, FailedAllocationLeavesTheStringUnchanged) {
  const std::string big(400, 'q');
  struct Case {
    const char* name;
    std::function<bool(TestString&, zuerr::Status*)> operation;
  } cases[] = {
      {"reserve", [](TestString& s, zuerr::Status* st) { return s.reserve(1000, st); }},
      {"assign", [&](TestString& s, zuerr::Status* st) { return s.assign(big.c_str(), st); }},
      {"append", [&](TestString& s, zuerr::Status* st) { return s.append(big.c_str(), st); }},
      {"append own content",
       [](TestString& s, zuerr::Status* st) {
         // Each append doubles the text: 8, 16, 32, 64. The fourth needs 128, more than the
         // capacity of 127, and meets the failing allocation.
         for (int i = 0; i < 5; ++i)
           if (!s.append(s.c_str(), st)) return false;
         return true;
       }},
      {"insert",
       [&](TestString& s, zuerr::Status* st) {
         return s.insert(2, big.data(), big.data() + big.size(), st);
       }},
      {"insert own content",
       [](TestString& s, zuerr::Status* st) { return s.insert(1, s.c_str(), s.c_str() + 3, st); }},
  };
  // In "insert own content" the string has room for its 11 characters, so what fails is the
  // temporary copy of the source. That copy is made with a null status, and insert reports the
  // failure itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus setup;
    TestString s("original", &setup);
    const char* buffer = s.data();
    // Armed after the setup, so the refused request is the first one the operation makes.
    failNextAllocation();
    OwnedStatus status;
    EXPECT_FALSE(c.operation(s, &status));
    EXPECT_EQ(status.code, -52000);
    EXPECT_EQ(status.payload(), kMemoryFullPayload);
    EXPECT_EQ(s.data(), buffer);
    EXPECT_EQ(s.capacity(), 127u);
    std::string expected = "original";
    // The appends before the one that had to grow went through.
    if (std::string(c.name) == "append own content")
      for (int i = 0; i < 3; ++i) expected += expected;
    EXPECT_EQ(std::string(s.c_str()), expected);
    TestAllocator::failAt = -1;
  }
}

TEST_F(Strings, OverflowingSizesFailWithoutAllocating) {
  OwnedStatus setup;
  TestString s("abc", &setup);
  int before = TestAllocator::allocations;
  struct Case {
    const char* name;
    std::function<bool(zuerr::Status*)> operation;
  } cases[] = {
      {"reserve SIZE_MAX", [&](zuerr::Status* st) { return s.reserve(SIZE_MAX, st); }},
      {"append SIZE_MAX", [&](zuerr::Status* st) { return s.append("x", SIZE_MAX, st); }},
  };
  // The append is refused on its length before the source is read, so the one-character literal is
  // not overrun.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    EXPECT_FALSE(c.operation(&status));
    EXPECT_EQ(status.code, -52000);
    EXPECT_EQ(status.payload(), kMemoryFullPayload);
    EXPECT_STREQ(s.c_str(), "abc");
  }
  // Zero-byte requests are not counted, so an equal count means no request with a real size was
  // made.
  EXPECT_EQ(TestAllocator::allocations, before);

  // The real allocator too: capacity + 1 wraps to 0.
  zukpl::String real("abc", &setup);
  OwnedStatus status;
  // The size becomes 0 bytes, which the allocator refuses. Passed on to new, it could yield a
  // non-null pointer, and the string would record a capacity it does not have.
  EXPECT_FALSE(real.reserve(SIZE_MAX, &status));
  EXPECT_EQ(status.payload(), kMemoryFullPayload);
  EXPECT_STREQ(real.c_str(), "abc");
}

TEST_F(Strings, AnEarlierErrorKeepsItsPayload) {
  OwnedStatus status;
  ASSERT_TRUE(zuerr_setCode(&status, -89110));
  zuerr_setJson(&status, "{\"mine\":1}");
  TestString s;
  failNextAllocation();
  // Unlike assign, reserve does not look at the status first: the allocation is tried and fails,
  // and the severity rule then keeps the earlier code and payload.
  EXPECT_FALSE(s.reserve(10, &status));
  EXPECT_EQ(status.code, -89110);
  EXPECT_EQ(status.payload(), nlohmann::ordered_json({{"mine", 1}}));
}

TEST_F(Strings, VectorGrowth) {
  OwnedStatus status;
  TestVector v;
  struct Step {
    std::size_t position;
    std::size_t count;
    char value;
    std::size_t capacity;
  } steps[] = {
      {0, 1, 'a', 8}, {1, 7, 'b', 8}, {8, 1, 'c', 12}, {0, 4, 'd', 18}, {5, 100, 'e', 113}};
  std::string model;
  // Capacities by step: 1 is raised to 8; 8 fits; 9 gives 8 + 4 = 12; 13 gives 12 + 6 = 18; 113
  // exceeds 18 + 9 = 27 and is taken as it is.
  for (const Step& step : steps) {
    ASSERT_TRUE(v.insert(step.position, step.count, step.value, &status));
    model.insert(step.position, step.count, step.value);
    EXPECT_EQ(v.capacity(), step.capacity);
    ASSERT_EQ(v.size(), model.size());
    EXPECT_EQ(std::string(v.begin(), v.end()), model);
  }
  // A value that is itself one of the elements that move.
  ASSERT_TRUE(v.insert(0, 3, v[v.size() - 1], &status));
  // The vector was full at 113, so the insert also freed the buffer its value came from; insert
  // copies the value first.
  model.insert(0, 3, model.back());
  EXPECT_EQ(std::string(v.begin(), v.end()), model);
  EXPECT_EQ(status.code, 0);
}

TEST_F(Strings, VectorFailedGrowthLeavesItUnchanged) {
  OwnedStatus setup;
  TestVector v;
  // Eight elements fill the minimum capacity exactly, so one more has to allocate.
  ASSERT_TRUE(v.insert(0, 8, 'x', &setup));
  const char* buffer = v.data();
  failNextAllocation();
  OwnedStatus status;
  EXPECT_FALSE(v.insert(4, 1, 'y', &status));
  EXPECT_EQ(status.payload(), kMemoryFullPayload);
  EXPECT_EQ(v.data(), buffer);
  EXPECT_EQ(std::string(v.begin(), v.end()), std::string(8, 'x'));

  OwnedStatus overflow;
  EXPECT_FALSE(v.insert(0, SIZE_MAX, 'z', &overflow));
  EXPECT_EQ(overflow.code, -52000);
  EXPECT_EQ(v.size(), 8u);
}

// Random operations, many on the string's own content and some with a
// failing allocation, against std::string: a failed one must change nothing.
TEST_F(Strings, RandomOperationsMatchAModel) {
  for (unsigned seed : {1u, 7u, 99u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    TestString s;
    std::string model;
    for (int step = 0; step < 2000; ++step) {
      const bool fail = random() % 8 == 0;
      // An armed failure may go unused when the operation fits the buffer, so success is accepted
      // in such a step too.
      TestAllocator::failAt = fail ? TestAllocator::allocations : -1;
      const std::size_t length = s.length();
      const std::size_t a = length ? random() % (length + 1) : 0;
      // Keeps a <= b <= length, so the range is valid but may be empty.
      const std::size_t b = length ? a + random() % (length - a + 1) : 0;
      std::string fresh(random() % 40, static_cast<char>('a' + random() % 26));
      const bool own = length && random() % 2;
      const char* first = own ? s.c_str() + a : fresh.c_str();
      const std::size_t n = own ? b - a : fresh.size();
      // Copied beforehand, because the operation may move or free the characters that first points
      // to.
      std::string piece(first, n);
      std::string expected = model;
      OwnedStatus status;
      bool ok = true;
      // Long strings are cut back so doubling cannot run away.
      switch (length > 4096 ? 3 : random() % 5) {
        case 0:
          ok = s.assign(first, n, &status);
          expected = piece;
          break;
        case 1:
          ok = s.append(first, n, &status);
          expected += piece;
          break;
        case 2: {
          std::size_t at = length ? random() % (length + 1) : 0;
          ok = s.insert(at, first, first + n, &status);
          expected.insert(at, piece);
          break;
        }
        case 3:
          s.erase(a, b);
          expected.erase(a, b - a);
          break;
        default:
          ok = s.reserve(random() % 500, &status);
          break;
      }
      if (ok) {
        model = expected;
        EXPECT_EQ(status.code, 0);
      } else {
        // A failure is accepted only in an armed step.
        EXPECT_TRUE(fail);
        EXPECT_EQ(status.code, -52000);
      }
      // After a failure the model still holds the old text, so this also checks that nothing
      // changed.
      ASSERT_EQ(std::string(s.c_str()), model) << "step " << step;
      ASSERT_EQ(s.length(), model.size());
      ASSERT_LE(s.length(), s.capacity());
    }
    TestAllocator::failAt = -1;
  }
}

}  // namespace
