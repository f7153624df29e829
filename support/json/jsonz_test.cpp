/*
 * Exercises the jsonz writer and reader through their public functions, with no state kept between
 * tests. The writer side edits JSON text in place inside a fixed byte buffer laid out as text,
 * terminator, NUL fill and one guard byte; each insert takes a position and returns the next one,
 * so calls chain and a null result carries through to the end. The growing writers add a callback
 * that may move the buffer, which makes the returned position the valid one to go on with. The
 * reader side works on plain C strings and fills a token whose start points into the text, or
 * carries an error position and code. Many tests are tables of literals with offsets counted from
 * the start of the text, and -1 stands for a null pointer.
 */
#include "json/jsonz.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A jsonz buffer of a chosen size, checked for its invariant after writes.
class Buffer {
 public:
  // The size includes the terminator and the guard, so the default 128 bytes hold at most 126
  // bytes of text. A text that does not fit is reported here as a test failure.
  explicit Buffer(const char* text, size_t size = 128) : bytes_(size) {
    EXPECT_NE(jsonz_init(bytes_.data(), size, text), nullptr);
  }

  // The offset is not checked; callers pass the index of a bracket, a separator or the terminator
  // in the text they have just written.
  char* at(size_t offset) { return bytes_.data() + offset; }
  // Null maps to -1, which is no valid offset, so a refused insert shows up as a plain mismatch in
  // a table comparison.
  long offsetOf(const char* p) const { return p ? p - bytes_.data() : -1; }
  // Copies up to the first NUL, so the fill and the guard never show in a text comparison;
  // intact() is what covers them.
  std::string text() const { return bytes_.data(); }

  // Text NUL-terminated, NUL fill up to the guard, guard intact.
  ::testing::AssertionResult intact() const {
    // strnlen keeps the scan inside the vector even if the terminator was overwritten; the length
    // is then the whole size and the next check fails.
    size_t length = strnlen(bytes_.data(), bytes_.size());
    // Two bytes must remain behind the text, one for the terminator and one for the guard.
    if (length + 2 > bytes_.size())
      return ::testing::AssertionFailure() << "text reaches the guard";
    // Starts at the terminator itself and stops before the last byte, which holds the guard and is
    // checked separately.
    for (size_t i = length; i + 1 < bytes_.size(); ++i) {
      if (bytes_[i] != '\0') return ::testing::AssertionFailure() << "fill broken at " << i;
    }
    if (bytes_.back() != kJsonzGuard) return ::testing::AssertionFailure() << "guard overwritten";
    return ::testing::AssertionSuccess();
  }

 private:
  std::vector<char> bytes_;
};

// ---- writer -----------------------------------------------------------------

struct InsertCase {
  // The text before the insert, which also labels the case in failure output.
  const char* before;
  // Index in the text before the insert of the byte that the position points at. On an opening
  // bracket the item goes in behind it, on other bytes in front of it.
  size_t offset;
  // Null means an item without a name, as in an array or at top level.
  const char* name;
  const char* raw;
  const char* after;
  // Offset in the new text of the byte right after the inserted item. For {"a":1} with "x" added
  // at offset 0, the item fills offsets 1 to 5 and the result is 6, the comma.
  long returned;
};

// Each case starts from a fresh buffer, makes one insert, and checks the text, the returned
// position and the bytes behind the text. Whitespace inside a container does not count as content:
// "[ ]" takes an item without a comma, while "[ 1 ]" gets one.
TEST(JsonzWriter, InsertsWithTheSeparatorWhereTheContainerNeedsIt) {
  const InsertCase cases[] = {
      // at a closing bracket: separator before unless the container is empty
      {"{}", 1, "a", "1", R"({"a":1})", 6},
      {R"({"a":1})", 6, "b", "true", R"({"a":1,"b":true})", 15},
      {"[]", 1, nullptr, "5", "[5]", 2},
      {"[ ]", 2, nullptr, "5", "[ 5]", 3},
      {"[ 1 ]", 4, nullptr, "2", "[ 1 ,2]", 6},
      {"[\t\r\n]", 4, nullptr, "2", "[\t\r\n2]", 5},
      {R"({"o":{}})", 6, "k", "1", R"({"o":{"k":1}})", 11},
      {"[[]]", 3, nullptr, "0", "[[],0]", 5},
      // at an opening bracket: separator after unless the container is empty
      {R"({"a":1})", 0, "x", "0", R"({"x":0,"a":1})", 6},
      {"[{}]", 0, nullptr, "7", "[7,{}]", 2},
      {"{ }", 0, "x", "0", R"({"x":0 })", 6},
      {"[\n]", 0, nullptr, "0", "[0\n]", 2},
      // at the terminator: a top-level value, no separator
      {"", 0, nullptr, "{}", "{}", 2},
      {"", 0, "n", "1", R"("n":1)", 5},
      // inside a container, at a separator: separator before
      {"[1,2]", 2, nullptr, "9", "[1,9,2]", 4},
      {R"({"a":1 })", 6, "b", "2", R"({"a":1,"b":2 })", 12},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.before);
    Buffer buffer(c.before);
    char* returned = jsonz_addRaw(buffer.at(c.offset), c.name, c.raw);
    EXPECT_EQ(buffer.text(), c.after);
    EXPECT_EQ(buffer.offsetOf(returned), c.returned);
    EXPECT_TRUE(buffer.intact());
  }
}

TEST(JsonzWriter, ReturnedPositionsKeepTheOrderOfInsertion) {
  Buffer object(R"({"a":1})");
  // Inserting at the opening bracket puts x first and returns the comma behind it. The next insert
  // at that comma writes its own separator in front, so y lands between x and a rather than before
  // x.
  char* p = jsonz_addInt32(object.at(0), "x", 0);
  p = jsonz_addInt32(p, "y", 0);
  EXPECT_EQ(object.text(), R"({"x":0,"y":0,"a":1})");

  Buffer array("[]");
  p = array.at(1);
  for (int i = 1; i <= 3; ++i) p = jsonz_addInt32(p, nullptr, i);
  // beginArray returns the inner closing bracket, so one byte back is the inner opening bracket.
  // jsonz_end must leave the inner array from there too, which is why false ends up behind [] and
  // not inside it.
  p = jsonz_end(jsonz_beginArray(p, nullptr) - 1);
  jsonz_addBool(p, nullptr, false);
  EXPECT_EQ(array.text(), "[1,2,3,[],false]");
  EXPECT_TRUE(array.intact());
}

TEST(JsonzWriter, EscapesControlBytesAndPassesUtf8) {
  const struct {
    const char* value;
    const char* written;
  } cases[] = {
      {"\t\x01\xc3\xa9", R"("\t\u0001)"
                         "\xc3\xa9\""},
      {"\b\f\n\r\"\\", R"("\b\f\n\r\"\\")"},
      {"\x1f\x7f", R"("\u001f\u007f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a/b", R"("a/b")"},
      {"\x80\xff\xf0\x9f\x98\x80", "\"\x80\xff\xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Buffer buffer("");
    char* end = jsonz_addString(buffer.at(0), nullptr, c.value);
    EXPECT_EQ(buffer.text(), c.written);
    // The escaped length leaves out the two quotes, which the written text includes.
    EXPECT_EQ(jsonz_escapedLength(c.value) + 2, strlen(c.written));
    EXPECT_EQ(buffer.offsetOf(end), static_cast<long>(strlen(c.written)));
    char bare[64] = {};
    // The bare form has no quotes and hands back its end, so the string is built from the two
    // pointers and does not depend on a terminator.
    char* bareEnd = jsonz_writeEscaped(bare, c.value);
    EXPECT_EQ(std::string(bare, bareEnd), std::string(c.written + 1, strlen(c.written) - 2));

    // What the writer escapes, the reader gives back.
    JsonzToken token;
    // Both later steps read the token, so a parse failure has to stop the test here.
    ASSERT_NE(jsonz_parseValue(buffer.at(0), &token), nullptr);
    // An escape never decodes to more bytes than it takes up in the text, so the token length plus
    // one for the terminator is enough room.
    std::vector<char> out(token.length + 1);
    ASSERT_NE(jsonz_unescape(token.start, token.length, out.data()), nullptr);
    EXPECT_STREQ(out.data(), c.value);
    EXPECT_TRUE(jsonz_compareString(c.value, token.start, token.length));
  }
}

TEST(JsonzWriter, EscapesMemberNames) {
  Buffer buffer("{}");
  jsonz_addString(buffer.at(1), "q\"\t", "v");
  EXPECT_EQ(buffer.text(), R"({"q\"\t":"v"})");
  // The name q"<tab> escapes to five bytes; two quotes and the colon make eight. A null name needs
  // no bytes at all.
  EXPECT_EQ(jsonz_memberNameLength("q\"\t"), 8u);
  EXPECT_EQ(jsonz_memberNameLength(nullptr), 0u);
  // The search is given the unescaped name, so it has to decode the member name it reads before
  // the two can match.
  EXPECT_NE(jsonz_findMember(buffer.at(0), "q\"\t"), nullptr);
}

// Long texts are scanned in blocks; a byte that needs escaping must be found
// wherever it sits, in a name as in a value, and the bytes that need none
// (the high ones above all) must pass.
TEST(JsonzWriter, EscapesAByteAtEveryOffsetOfALongText) {
  const struct {
    char byte;
    const char* written;
  } cases[] = {
      {'"', R"(\")"},
      {'\\', R"(\\)"},
      {'\n', R"(\n)"},
      {'\x01', R"(\u0001)"},
      {'\x1f', R"(\u001f)"},
      {'\x7f', R"(\u007f)"},
      {'\0', R"(\u0000)"},
      {' ', " "},
      {'/', "/"},
      {'\x80', "\x80"},
      {'\xff', "\xff"},
      {'~', "~"},
  };
  for (const auto& c : cases) {
    // The lengths sit on both sides of 16 and 32, so the byte under test falls inside a block, on
    // its edges and in the tail that is left over.
    for (size_t length : {1, 15, 16, 17, 31, 32, 40}) {
      for (size_t offset = 0; offset < length; ++offset) {
        // The cast keeps high bytes readable in the trace: '\x80' prints as 128 instead of a
        // negative number where char is signed.
        SCOPED_TRACE(std::string("byte ") + std::to_string(static_cast<unsigned char>(c.byte)) +
                     " at " + std::to_string(offset) + " of " + std::to_string(length));
        std::string text(length, 'a');
        text[offset] = c.byte;
        const std::string expected =
            std::string(offset, 'a') + c.written + std::string(length - offset - 1, 'a');

        // The longest result is 39 plain bytes and a six-byte escape with quotes and brackets
        // around them, so 256 bytes hold it without growth.
        std::vector<char> storage(256);
        char* p = jsonz_init(storage.data(), storage.size(), "[]");
        ASSERT_NE(jsonz_addStdStringGrow(p, nullptr, text, JsonzGrowContext{}), nullptr);
        EXPECT_EQ(std::string(storage.data()), "[\"" + expected + "\"]");

        // The calls below take C strings, which would end at the NUL, so that case has to stop
        // here.
        if (c.byte == '\0') continue;
        EXPECT_EQ(jsonz_escapedLength(text.c_str()), expected.size());
        // Adds the two quotes and the colon to the escaped bytes.
        EXPECT_EQ(jsonz_memberNameLength(text.c_str()), expected.size() + 3);
        Buffer object("{}", 256);
        ASSERT_NE(jsonz_addBool(object.at(1), text.c_str(), true), nullptr);
        EXPECT_EQ(object.text(), "{\"" + expected + "\":true}");
      }
    }
  }
}

TEST(JsonzWriter, PrintsNumbersAsTheCLibraryDoes) {
  // The values sit where the number of digits, the sign or the integer width changes. INT64_MIN is
  // there because its magnitude does not fit an int64_t, so it cannot simply be negated before
  // printing.
  const int64_t values[] = {0,
                            1,
                            -1,
                            9,
                            10,
                            -10,
                            99,
                            100,
                            12345,
                            INT32_MAX,
                            INT32_MIN,
                            UINT32_MAX,
                            4294967296,
                            INT64_MAX,
                            INT64_MIN,
                            INT64_MIN + 1,
                            999999999999999999,
                            -1000000000000000000};
  for (int64_t value : values) {
    SCOPED_TRACE(value);
    char expected[64];
    Buffer buffer("[]");
    char* p = buffer.at(1);
    std::string printed;
    // One value goes through the four integer writers in turn, cut down to each one's width. For
    // example, 4294967296 becomes 0 as a 32-bit number, and -1 becomes 4294967295 as a uint32_t.
    p = jsonz_addInt32(p, nullptr, static_cast<int32_t>(value));
    snprintf(expected, sizeof expected, "%i", static_cast<int32_t>(value));
    printed += expected;
    p = jsonz_addUInt32(p, nullptr, static_cast<uint32_t>(value));
    // From the second number on, the expected text includes the comma that the writer puts in by
    // itself.
    snprintf(expected, sizeof expected, ",%u", static_cast<uint32_t>(value));
    printed += expected;
    p = jsonz_addInt64(p, nullptr, value);
    snprintf(expected, sizeof expected, ",%li", static_cast<long>(value));
    printed += expected;
    p = jsonz_addUInt64(p, nullptr, static_cast<uint64_t>(value));
    snprintf(expected, sizeof expected, ",%lu", static_cast<unsigned long>(value));
    printed += expected;
    // A refused insert returns null and the later calls pass that null on, so one check at the end
    // covers the whole chain.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(buffer.text(), "[" + printed + "]");
  }
}

// The free room is the run of NUL bytes behind the terminator; the first
// byte that is not NUL ends it, whether it is the guard or a stray byte.
TEST(JsonzWriter, FreeRoomEndsAtTheFirstByteThatIsNotNul) {
  // Covers each pairing of free room and item size up to 12. The array is empty, so no separator
  // is needed and an item fits exactly when its digits are no more than the room.
  for (size_t room = 0; room <= 12; ++room) {
    for (size_t needed = 1; needed <= 12; ++needed) {
      SCOPED_TRACE("room " + std::to_string(room) + ", item of " + std::to_string(needed));
      const std::string digits(needed, '7');
      // "[]", its terminator, the room, the guard.
      Buffer guarded("[]", 4 + room);
      EXPECT_EQ(jsonz_addRaw(guarded.at(1), nullptr, digits.c_str()) != nullptr, needed <= room);
      EXPECT_EQ(guarded.text(), needed <= room ? "[" + digits + "]" : "[]");
      EXPECT_TRUE(guarded.intact());

      // The same room before a stray byte in a larger buffer.
      std::vector<char> bytes(64, '\0');
      // The guard of this buffer is far away at index 63, so the stray byte alone limits the room
      // here.
      jsonz_init(bytes.data(), bytes.size(), "[]");
      // The brackets take indexes 0 and 1 and the terminator index 2, so the free run starts at 3.
      // With room 0 the stray byte directly follows the terminator.
      bytes[3 + room] = 'x';
      // Kept so that a refusal can be compared over all 64 bytes and not only over the visible
      // text.
      const std::vector<char> untouched = bytes;
      char* after = jsonz_addRaw(bytes.data() + 1, nullptr, digits.c_str());
      EXPECT_EQ(after != nullptr, needed <= room);
      EXPECT_EQ(std::string(bytes.data()), needed <= room ? "[" + digits + "]" : "[]");
      EXPECT_EQ(bytes[3 + room], 'x');
      if (!after) {
        EXPECT_EQ(bytes, untouched);
      }
    }
  }
}

// Chains the extreme value of each width and both bools in one array, so the separators between
// items of different kinds are checked as well.
TEST(JsonzWriter, PrintsNumbersAndBools) {
  Buffer buffer("[]");
  char* p = buffer.at(1);
  p = jsonz_addInt32(p, nullptr, INT32_MIN);
  p = jsonz_addInt32(p, nullptr, INT32_MAX);
  p = jsonz_addUInt32(p, nullptr, UINT32_MAX);
  p = jsonz_addInt64(p, nullptr, INT64_MIN);
  p = jsonz_addUInt64(p, nullptr, UINT64_MAX);
  p = jsonz_addBool(p, nullptr, true);
  p = jsonz_addBool(p, nullptr, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(buffer.text(),
            "[-2147483648,2147483647,4294967295,-9223372036854775808,18446744073709551615,true,"
            "false]");
}

TEST(JsonzWriter, RefusesAnItemThatDoesNotFitAndLeavesTheTextAlone) {
  // 9 bytes: "{}", its terminator, 5 free bytes, the guard.
  Buffer nine("{}", 9);
  // "a":10 needs six bytes and only five are free. "a":1 below needs exactly five, which leaves
  // the terminator directly in front of the guard.
  EXPECT_EQ(jsonz_addInt32(nine.at(1), "a", 10), nullptr);
  EXPECT_EQ(nine.text(), "{}");
  EXPECT_TRUE(nine.intact());
  EXPECT_NE(jsonz_addInt32(nine.at(1), "a", 1), nullptr);
  EXPECT_EQ(nine.text(), R"({"a":1})");
  EXPECT_TRUE(nine.intact());

  // The separator counts: "[1]" with 2 free bytes takes ",2" but not ",22".
  Buffer exact("[1]", 7);
  EXPECT_EQ(jsonz_addInt32(exact.at(2), nullptr, 22), nullptr);
  EXPECT_EQ(exact.text(), "[1]");
  EXPECT_NE(jsonz_addInt32(exact.at(2), nullptr, 2), nullptr);
  EXPECT_EQ(exact.text(), "[1,2]");
  EXPECT_TRUE(exact.intact());
  // The buffer is now full, so an insert at the opening bracket is refused as well; it would need
  // five bytes for true and its comma.
  EXPECT_EQ(jsonz_addBool(exact.at(0), nullptr, true), nullptr);
  EXPECT_TRUE(exact.intact());
}

// Passing null on is what lets callers chain inserts and check only the last result. A null value
// is refused too, while a null name is legal and means an item without one.
TEST(JsonzWriter, NullPositionOrValueWritesNothing) {
  Buffer buffer("{}");
  EXPECT_EQ(jsonz_addString(nullptr, "a", "b"), nullptr);
  EXPECT_EQ(jsonz_addRaw(nullptr, "a", "1"), nullptr);
  EXPECT_EQ(jsonz_addBool(nullptr, "a", true), nullptr);
  EXPECT_EQ(jsonz_addInt32(nullptr, "a", 1), nullptr);
  EXPECT_EQ(jsonz_addUInt32(nullptr, "a", 1), nullptr);
  EXPECT_EQ(jsonz_addInt64(nullptr, "a", 1), nullptr);
  EXPECT_EQ(jsonz_addUInt64(nullptr, "a", 1), nullptr);
  EXPECT_EQ(jsonz_beginObject(nullptr, "a"), nullptr);
  EXPECT_EQ(jsonz_beginArray(nullptr, "a"), nullptr);
  EXPECT_EQ(jsonz_end(nullptr), nullptr);
  EXPECT_EQ(jsonz_makeRoom(nullptr, 1), nullptr);
  EXPECT_EQ(jsonz_addString(buffer.at(1), "a", nullptr), nullptr);
  EXPECT_EQ(jsonz_addRaw(buffer.at(1), "a", nullptr), nullptr);
  EXPECT_EQ(buffer.text(), "{}");
}

TEST(JsonzWriter, InitChecksRoomAndRefreshesFillAndGuard) {
  char bytes[6];
  memset(bytes, 'x', sizeof bytes);
  // Five characters, a terminator and a guard need seven bytes. The refusal has to come before the
  // first write, so the old content is still there.
  EXPECT_EQ(jsonz_init(bytes, sizeof bytes, "abcde"), nullptr);
  EXPECT_EQ(bytes[0], 'x');
  // The result points at the last character of the text, which for a container is its closing
  // bracket and thus the place where the next item goes.
  EXPECT_EQ(jsonz_init(bytes, sizeof bytes, "abcd"), bytes + 3);
  // The explicit count is needed because the expected bytes contain NULs, which would end a plain
  // literal.
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string("abcd\0J", 6));
  // An empty text has no last character, so the position is the terminator at the start of the
  // buffer. The longer text written before must be cleared completely.
  EXPECT_EQ(jsonz_init(bytes, sizeof bytes, ""), bytes);
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string("\0\0\0\0\0J", 6));

  char dirty[8] = {'{', '}', '\0', 'q', 'q', 'q', 'q', 'q'};
  // A null text means keep what is in the buffer: {} stays, and the bytes behind its terminator
  // become NUL fill and a new guard.
  EXPECT_EQ(jsonz_init(dirty, sizeof dirty, nullptr), dirty + 1);
  EXPECT_EQ(std::string(dirty, sizeof dirty), std::string("{}\0\0\0\0\0J", 8));

  // A text that runs into the last byte has no room for the guard.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(jsonz_init(full, sizeof full, nullptr), nullptr);
  // Even an empty text needs two bytes, one for the terminator and one for the guard.
  EXPECT_EQ(jsonz_init(full, 1, ""), nullptr);
  EXPECT_EQ(jsonz_init(nullptr, 8, ""), nullptr);
}

// Grows by moving the text into a new, larger block and freeing the old one,
// so a writer that kept a stale pointer would be caught by ASan.
struct MovingGrower {
  // Not owned. The grower resizes this vector in place, so after a growing call the test must
  // fetch data() again.
  std::vector<char>* storage;
  int calls = 0;
  // Kept small so that one item can need several growth steps, which makes the writer retry more
  // than once for it.
  size_t step = 8;
  // The largest total size in bytes, terminator and guard included; growth beyond it is refused.
  size_t limit = 4096;

  // Receives the current position and returns the same place in the new block, or null when it
  // cannot grow.
  static char* grow(char* position, void* context) {
    auto* self = static_cast<MovingGrower*>(context);
    ++self->calls;
    std::vector<char>& old = *self->storage;
    // Decided before anything is touched, so a refusal leaves the old block, the text and the
    // caller's position valid.
    if (old.size() + self->step > self->limit) return nullptr;
    std::vector<char> larger(old.size() + self->step);
    // Copies all but the old guard, which would otherwise land in the middle of the larger block.
    memcpy(larger.data(), old.data(), old.size() - 1);
    // The offset has to be taken before the swap, since afterwards old.data() is the new block.
    size_t offset = static_cast<size_t>(position - old.data());
    // After the swap the local vector holds the old block and frees it on return.
    old.swap(larger);
    // A null text keeps the copied content and puts the guard into the new last byte.
    jsonz_init(old.data(), old.size(), nullptr);
    return old.data() + offset;
  }
  // The context holds a pointer to this object, so the grower must stay in place for as long as
  // the context is in use.
  JsonzGrowContext context() { return {&MovingGrower::grow, this}; }
};

// The same layout check as in Buffer, for a vector that changes its size while the test runs.
bool intact(const std::vector<char>& bytes) {
  size_t length = strnlen(bytes.data(), bytes.size());
  for (size_t i = length; i + 1 < bytes.size(); ++i) {
    if (bytes[i]) return false;
  }
  return length + 2 <= bytes.size() && bytes.back() == kJsonzGuard;
}

TEST(JsonzWriter, GrowingWritersRetryAfterTheBufferMoves) {
  // Four bytes are just {}, the terminator and the guard, so there is no free room and the very
  // first item has to grow the buffer. That item takes 15 bytes; one step of 8 is too little and a
  // second one makes 16.
  std::vector<char> storage(4);
  char* p = jsonz_init(storage.data(), storage.size(), "{}");
  MovingGrower grower{&storage};
  JsonzGrowContext grow = grower.context();

  // Each call replaces p, because growth may have moved the text and left the earlier position
  // pointing into freed memory.
  p = jsonz_addStringGrow(p, "s", "tab\there", grow);
  p = jsonz_addStdStringGrow(p, "std", std::string("a\0b", 3), grow);
  p = jsonz_addRawGrow(p, "raw", "[1,2]", grow);
  p = jsonz_addBoolGrow(p, "b", false, grow);
  p = jsonz_addInt32Grow(p, "i", -5, grow);
  p = jsonz_addUInt32Grow(p, "u", 5, grow);
  p = jsonz_addInt64Grow(p, "l", -6, grow);
  p = jsonz_addUInt64Grow(p, "ul", 6, grow);
  // Begin writes both brackets at once and returns the closing one. The text is therefore complete
  // JSON after each call, and jsonz_end only moves the position out of the container.
  char* inner = jsonz_beginObjectGrow(p, "name", grow);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(*inner, '}');
  inner = jsonz_addInt32Grow(inner, "x", 1, grow);
  inner = jsonz_addInt32Grow(inner, "y", 2, grow);
  p = jsonz_end(inner);
  char* list = jsonz_beginArrayGrow(p, "list", grow);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, ']');
  // Nothing was written since the array began, so list is still valid; leaving it at once gives an
  // empty array in the text.
  p = jsonz_addInt32Grow(jsonz_end(list), "after", 3, grow);
  ASSERT_NE(p, nullptr);

  EXPECT_STREQ(storage.data(),
               R"({"s":"tab\there","std":"a\u0000b","raw":[1,2],"b":false,"i":-5,"u":5,"l":-6,)"
               R"("ul":6,"name":{"x":1,"y":2},"list":[],"after":3})");
  // Makes sure the items really went through repeated moves and did not fit by chance.
  EXPECT_GT(grower.calls, 10);
  EXPECT_TRUE(intact(storage));
}

TEST(JsonzWriter, GrowingWritersFailWhenGrowthIsImpossible) {
  std::vector<char> storage(6);
  char* p = jsonz_init(storage.data(), storage.size(), "{}");
  MovingGrower grower{&storage};
  // The first step would take the buffer from 6 to 14 bytes, so growth fails at the first attempt
  // and the item must be given up.
  grower.limit = 12;
  EXPECT_EQ(jsonz_addStringGrow(p, "long", "value that never fits", grower.context()), nullptr);
  EXPECT_STREQ(storage.data(), "{}");
  EXPECT_TRUE(intact(storage));

  // Without a callback a full buffer is just a failure.
  p = storage.data() + 1;
  EXPECT_EQ(jsonz_addInt32Grow(p, "abcdefghijklmnop", 1, JsonzGrowContext{nullptr, nullptr}),
            nullptr);
  EXPECT_EQ(jsonz_beginObjectGrow(nullptr, "x", grower.context()), nullptr);

  // Items that can never be written must not make the buffer grow.
  grower.calls = 0;
  EXPECT_EQ(jsonz_addStringGrow(p, "a", nullptr, grower.context()), nullptr);
  // A raw item containing a NUL would end the buffer's text at that byte, so no amount of room
  // makes it writable.
  EXPECT_EQ(jsonz_addRawGrow(p, "a", std::string("1\0", 2), grower.context()), nullptr);
  EXPECT_EQ(grower.calls, 0);
  EXPECT_TRUE(intact(storage));
}

// ---- reader -----------------------------------------------------------------

struct ErrorCase {
  const char* text;
  // The parser reports this code in the length field of the error token.
  uint64_t code;
  // Where the parser gave up, counted from the start of the text; the token's start points there.
  long offset;
};

// A trailing comma is reported at the closing bracket behind it, so "[1,2,]" gives 5. Text that
// ends inside a container reports the missing bracket of the innermost open one, at the
// terminator. Anything that starts no known value gets the double quote code.
TEST(JsonzReader, ReportsTheFurthestErrorWithItsPosition) {
  const ErrorCase cases[] = {
      {"[1,2,]", jsonz_errorTrailingComma, 5},
      {R"({"a":1,})", jsonz_errorTrailingComma, 7},
      {"[1, \n]", jsonz_errorTrailingComma, 5},
      {R"({"a" 1})", jsonz_errorColonExpected, 5},
      {"[1 2]", jsonz_errorCommaExpected, 3},
      {R"([{"a":1])", jsonz_errorCommaExpected, 7},
      {"x", jsonz_errorDoubleQuoteExpected, 0},
      {"", jsonz_errorDoubleQuoteExpected, 0},
      {"  ", jsonz_errorDoubleQuoteExpected, 2},
      {"1e", jsonz_errorDoubleQuoteExpected, 0},
      {"[tru]", jsonz_errorDoubleQuoteExpected, 1},
      {"[1,,2]", jsonz_errorDoubleQuoteExpected, 3},
      {"{1:2}", jsonz_errorDoubleQuoteExpected, 1},
      {R"("ab)", jsonz_errorDoubleQuoteExpected, 3},
      {"\"a\x01\"", jsonz_errorDoubleQuoteExpected, 2},
      {R"("a\x")", jsonz_errorInvalidStringSequence, 3},
      {R"("\u12g4")", jsonz_errorInvalidStringSequence, 5},
      {R"("\u12)", jsonz_errorInvalidStringSequence, 5},
      {"\"\\", jsonz_errorInvalidStringSequence, 2},
      {"{", jsonz_errorCurlyBracketExpected, 1},
      {R"({"a")", jsonz_errorCurlyBracketExpected, 4},
      {R"({"a":)", jsonz_errorCurlyBracketExpected, 5},
      {R"({"a":1)", jsonz_errorCurlyBracketExpected, 6},
      {R"({"a":1,)", jsonz_errorCurlyBracketExpected, 7},
      {"[", jsonz_errorSquareBracketExpected, 1},
      {"[1", jsonz_errorSquareBracketExpected, 2},
      {"[1,", jsonz_errorSquareBracketExpected, 3},
      {R"({"a":[1)", jsonz_errorSquareBracketExpected, 7},
      {R"({"a":[1,})", jsonz_errorDoubleQuoteExpected, 8},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    JsonzToken token{};
    EXPECT_EQ(jsonz_parseValue(c.text, &token), nullptr);
    EXPECT_EQ(token.type, jsonz_typeError);
    EXPECT_EQ(token.length, c.code);
    EXPECT_EQ(token.start - c.text, c.offset);
  }

  JsonzToken token{};
  // Null input still fills the token with an error, but there is no text to point into, so its
  // start is null.
  EXPECT_EQ(jsonz_parseValue(nullptr, &token), nullptr);
  EXPECT_EQ(token.type, jsonz_typeError);
  EXPECT_EQ(token.length, jsonz_errorValueExpected);
  EXPECT_EQ(token.start, nullptr);
  // The token is optional; without one the caller learns only that parsing failed.
  EXPECT_EQ(jsonz_parseValue("[", nullptr), nullptr);
}

// The reader accepts 512 open levels and stops at the next bracket, so endless nesting ends in an
// ordinary missing-bracket error.
TEST(JsonzReader, RefusesNestingDeepEnoughToExhaustTheStack) {
  std::string deep(100000, '[');
  JsonzToken token{};
  EXPECT_EQ(jsonz_parseValue(deep.c_str(), &token), nullptr);
  EXPECT_EQ(token.length, jsonz_errorSquareBracketExpected);
  EXPECT_EQ(token.start, deep.c_str() + 512);
  EXPECT_EQ(jsonz_findEndOfCompound(deep.c_str()), nullptr);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(jsonz_parseValue(objects.c_str(), &token), nullptr);
  EXPECT_EQ(token.length, jsonz_errorCurlyBracketExpected);
  // To get past member "a" the search has to skip its value, which nests too deeply, so the whole
  // lookup fails.
  EXPECT_EQ(jsonz_findMember(objects.c_str(), "b"), nullptr);

  // A hundred levels are well within the limit. The result is the last of the 200 brackets, at
  // index 199.
  std::string ordinary = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(jsonz_findEndOfCompound(ordinary.c_str()), ordinary.c_str() + 199);
}

struct ValueCase {
  const char* text;
  int32_t type;
  long start;  // offset, or the bool value
  // For a string this counts the raw bytes between the quotes, escapes not decoded; for a
  // container it includes both brackets.
  uint64_t length;
  bool hasFraction;
  // Offset of the first byte behind the value, which for a string lies past its closing quote.
  long end;
};

// Number syntax is loose: a lone minus, leading zeros, "1." and "1e+" are all accepted as tokens,
// and whether they have a value is left to the conversions. Parsing stops behind the first value,
// so "0x1F" yields the token 0, and text that follows a value is no error.
TEST(JsonzReader, ParsesEachKindOfValueLeniently) {
  const ValueCase cases[] = {
      {R"( "a\"b" )", jsonz_typeString, 2, 4, false, 7},
      {"\"\xc3\xa9\"", jsonz_typeString, 1, 2, false, 4},
      {"-", jsonz_typeNumber, 0, 1, false, 1},
      {"007", jsonz_typeNumber, 0, 3, false, 3},
      {"1.", jsonz_typeNumber, 0, 2, true, 2},
      {"1e+", jsonz_typeNumber, 0, 3, true, 3},
      {"-1.5E3,", jsonz_typeNumber, 0, 6, true, 6},
      {"0x1F", jsonz_typeNumber, 0, 1, false, 1},
      {"true", jsonz_typeBool, 1, 4, false, 4},
      {"falsey", jsonz_typeBool, 0, 5, false, 5},
      {"\tnull", jsonz_typeNull, 1, 4, false, 5},
      {R"(  [1, {"a": [ ]}, "x"]  )", jsonz_typeArray, 2, 20, false, 22},
      {R"({"a":{"b":[null,false]}})", jsonz_typeObject, 0, 24, false, 24},
      {"{} trailing junk", jsonz_typeObject, 0, 2, false, 2},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    JsonzToken token{};
    const char* end = jsonz_parseValue(c.text, &token);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(token.type, c.type);
    if (c.type == jsonz_typeBool) {
      // A bool token has no text position; its start field carries 0 or 1 instead and must not be
      // followed as a pointer.
      EXPECT_EQ(reinterpret_cast<intptr_t>(token.start), c.start);
    } else {
      EXPECT_EQ(token.start - c.text, c.start);
    }
    // The table's length is not compared for bools and nulls.
    if (c.type != jsonz_typeBool && c.type != jsonz_typeNull) {
      EXPECT_EQ(token.length, c.length);
    }
    EXPECT_EQ(token.hasFraction, c.hasFraction);
  }
}

// Peeking identifies a container without reading its content, so it accepts {"a":} where a full
// parse fails. The result is then the bracket itself, whereas a string is read completely and the
// result lies behind it.
TEST(JsonzReader, PeekStopsAtTheOpeningBracket) {
  const char* text = R"( {"a":})";
  JsonzToken token{};
  EXPECT_EQ(jsonz_peekValue(text, &token), text + 1);
  EXPECT_EQ(token.type, jsonz_typeObject);
  EXPECT_EQ(jsonz_parseValue(text, nullptr), nullptr);
  const char* array = "[";
  EXPECT_EQ(jsonz_peekValue(array, &token), array);
  EXPECT_EQ(token.type, jsonz_typeArray);
  const char* string = R"("s" 1)";
  EXPECT_EQ(jsonz_peekValue(string, &token), string + 3);
  EXPECT_EQ(jsonz_peekValue("]", &token), nullptr);
  EXPECT_EQ(token.length, jsonz_errorDoubleQuoteExpected);
}

// The text must begin with the bracket, as leading whitespace is not skipped. The result is the
// closing bracket itself and not the byte behind it, so {"a":[1,2]} gives 10. Brackets inside
// strings do not count, and malformed content gives null.
TEST(JsonzReader, FindsTheEndOfACompoundThatStartsExactlyThere) {
  const struct {
    const char* text;
    long end;
  } cases[] = {
      {R"({"a":[1,2]})", 10}, {R"(["]"])", 4}, {"[]", 1},    {" {}", -1},
      {"[1,2", -1},           {"1", -1},       {"[1,]", -1}, {R"({"a":})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = jsonz_findEndOfCompound(c.text);
    EXPECT_EQ(end ? end - c.text : -1, c.end);
  }
  EXPECT_EQ(jsonz_findEndOfCompound(static_cast<const char*>(nullptr)), nullptr);
}

// The result points at the member's value. Only the outer object is searched, and the first of two
// equal names wins. Members are read in order up to the match, so an error before it makes the
// lookup fail while one behind it goes unnoticed. A name with a lone surrogate matches nothing but
// can be passed over.
TEST(JsonzReader, FindsMembersByUnescapedName) {
  const struct {
    const char* text;
    const char* name;
    long value;
  } cases[] = {
      {R"({"a" : 1, "b":"x"})", "b", 14},
      {R"({"a" : 1, "b":"x"})", "a", 7},
      {R"({"a" : 1, "b":"x"})", "c", -1},
      {R"({"\u0061":2})", "a", 10},
      {R"({"a\"b":3})", "a\"b", 8},
      {R"({"ab":1,"a":2})", "a", 12},
      {R"({"a":1,"a":2})", "a", 5},
      {R"(  {"a":[1,{"b":0}],"b":4})", "b", 23},
      {R"({"a" 1, "b":2})", "b", -1},
      {R"({"a":[1,}, "b":2})", "b", -1},
      {R"({"b":2, x})", "b", 5},
      {R"({"\ud800":1, "b":2})", "b", 17},
      {"[1]", "a", -1},
      {"{}", "a", -1},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.name);
    const char* value = jsonz_findMember(c.text, c.name);
    EXPECT_EQ(value ? value - c.text : -1, c.value);
  }
  EXPECT_EQ(jsonz_findMember(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_EQ(jsonz_findMember("{\"a\":1}", nullptr), nullptr);
}

TEST(JsonzReader, WalksMembersAndElements) {
  const char* object = R"( { "a" : 1 , "b\n":[2], "c":{} } tail)";
  std::vector<std::string> keys;
  std::vector<int32_t> types;
  JsonzToken key{};
  bool more = false;
  // The result points at the first value, with its name in key. The caller has to parse that value
  // and hand its end to nextMember, which relies on standing right behind a value.
  const char* p = jsonz_firstMember(object, &key, &more);
  // Two conditions are needed: a null p means malformed text, while a cleared more flag with p set
  // means the object ended properly.
  while (p && more) {
    // Key tokens are raw, so b\n is three bytes here and two once decoded.
    std::vector<char> name(key.length + 1);
    jsonz_unescape(key.start, key.length, name.data());
    keys.push_back(name.data());
    JsonzToken value{};
    p = jsonz_parseValue(p, &value);
    types.push_back(value.type);
    p = jsonz_nextMember(p, &key, &more);
  }
  ASSERT_NE(p, nullptr);
  // When the walk ends, p stands right behind the closing brace, so reading can go on with what
  // follows the object.
  EXPECT_STREQ(p, " tail");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b\n", "c"}));
  EXPECT_EQ(types, (std::vector<int32_t>{jsonz_typeNumber, jsonz_typeArray, jsonz_typeObject}));

  const char* empty = "{ }x";
  // Preset to true to show that an empty object clears the flag.
  more = true;
  EXPECT_EQ(jsonz_firstMember(empty, nullptr, &more), empty + 3);
  EXPECT_FALSE(more);
  EXPECT_EQ(jsonz_firstMember("[1]", &key, &more), nullptr);
  EXPECT_EQ(jsonz_firstMember(R"({"a" 1})", &key, &more), nullptr);
  EXPECT_EQ(jsonz_nextMember(R"(,})", &key, &more), nullptr);
  EXPECT_EQ(jsonz_nextMember(R"( 1)", &key, &more), nullptr);
  EXPECT_FALSE(more);

  const char* array = R"([ 1 , "x" ,[2] ])";
  std::vector<long> offsets;
  // Elements need no flag, because the walk returns null both at the closing bracket and on an
  // error. A null from parseValue passes through nextElement and ends the loop.
  for (const char* e = jsonz_firstElement(array); e;
       e = jsonz_nextElement(jsonz_parseValue(e, nullptr))) {
    offsets.push_back(e - array);
  }
  EXPECT_EQ(offsets, (std::vector<long>{2, 6, 11}));

  const char* seven = "[ 7 ]";
  EXPECT_EQ(jsonz_firstElement(seven), seven + 2);
  // Offset 3 lies just behind the 7; only whitespace and the closing bracket follow, so there is
  // no next element.
  EXPECT_EQ(jsonz_nextElement(seven + 3), nullptr);
  EXPECT_EQ(jsonz_firstElement("[ ]"), nullptr);
  EXPECT_EQ(jsonz_firstElement("{}"), nullptr);
  EXPECT_EQ(jsonz_firstElement("["), nullptr);
  EXPECT_EQ(jsonz_nextElement(", ]"), nullptr);
  EXPECT_EQ(jsonz_nextElement(","), nullptr);
  EXPECT_EQ(jsonz_nextElement(nullptr), nullptr);
}

// The returned string is a slice of the input without a terminator of its own, so the length is
// needed to use it. On failure the default comes back with its own length, and the position behind
// the value is set to null.
TEST(JsonzReader, GetStringGivesTheRawTokenOrTheDefault) {
  const char* text = R"( "a\nb", 1)";
  uint64_t length = 0;
  const char* after = nullptr;
  const char* s = jsonz_getString(text, "dflt", &length, &after);
  EXPECT_EQ(s, text + 2);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(after, text + 7);

  const char* number = "12";
  after = number;
  EXPECT_STREQ(jsonz_getString(number, "dflt", &length, &after), "dflt");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(after, nullptr);

  // Preset to a wrong value to show that the length is reset to 0 when the default is null.
  length = 99;
  EXPECT_EQ(jsonz_getString(R"("unterminated)", nullptr, &length, nullptr), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(jsonz_getString(nullptr, nullptr, &length, &after), nullptr);
  EXPECT_EQ(length, 0u);
}

// Fractions are cut toward zero before the range check, so "2147483647.9" still fits and
// "2147483648.0" does not. Exponents are applied, so "1e3" is 1000. A quoted number is not
// converted.
TEST(JsonzReader, GetInt32ConvertsNumbersOnly) {
  const struct {
    const char* text;
    int32_t value;
    long after;
  } cases[] = {
      {"12.9", 12, 4},
      {R"("12")", -1, -1},
      {"-7,", -7, 2},
      {" 010", 10, 4},
      {"0x1F", 0, 1},
      {"2147483647", INT32_MAX, 10},
      {"-2147483648", INT32_MIN, 11},
      {"2147483648", -1, -1},
      {"2147483647.9", INT32_MAX, 12},
      {"-2147483648.9", INT32_MIN, 13},
      {"2147483648.0", -1, -1},
      {"1e3", 1000, 3},
      {"1e400", -1, -1},
      {"-", -1, -1},
      {"[1]", -1, -1},
      {"true", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts out non-null, so the -1 cases prove that a failed conversion clears it.
    const char* after = c.text;
    EXPECT_EQ(jsonz_getInt32(c.text, -1, &after), c.value);
    EXPECT_EQ(after ? after - c.text : -1, c.after);
  }
  EXPECT_EQ(jsonz_getInt32(nullptr, 5, nullptr), 5);
}

// The token points into the given text, so the text has to outlive it; the callers pass string
// literals. It parses any kind of value, which a later test uses to get a string token.
JsonzToken numberToken(const char* text) {
  JsonzToken token{};
  EXPECT_NE(jsonz_parseValue(text, &token), nullptr) << text;
  return token;
}

TEST(JsonzReader, ConvertsNumberTokensWithRangeChecks) {
  // ok flags and values for UInt64, UInt32, Int32
  const struct {
    const char* text;
    // One pair of flag and value for each target type; where the flag is false, the value is not
    // compared.
    bool ok64;
    uint64_t u64;
    bool ok32;
    uint32_t u32;
    bool okI;
    int32_t i32;
  } cases[] = {
      {"0", true, 0, true, 0, true, 0},
      {"010", true, 10, true, 10, true, 10},
      {"0x1F", true, 0, true, 0, true, 0},
      {"-1", false, 0, false, 0, true, -1},
      {"-0", true, 0, true, 0, true, 0},
      {"-", false, 0, false, 0, false, 0},
      {"4294967295", true, 4294967295u, true, 4294967295u, false, 0},
      {"4294967296", true, 4294967296u, false, 0, false, 0},
      {"18446744073709551615", true, UINT64_MAX, false, 0, false, 0},
      {"18446744073709551616", false, 0, false, 0, false, 0},
      {"-9223372036854775809", false, 0, false, 0, false, 0},
      {"2147483647", true, 2147483647u, true, 2147483647u, true, INT32_MAX},
      {"2147483648", true, 2147483648u, true, 2147483648u, false, 0},
      {"-2147483648", false, 0, false, 0, true, INT32_MIN},
      {"-2147483649", false, 0, false, 0, false, 0},
      {"999999999999999999", true, 999999999999999999u, false, 0, false, 0},
      {"-999999999999999999", false, 0, false, 0, false, 0},
      {"9999999999999999999", true, 9999999999999999999u, false, 0, false, 0},
      {"9223372036854775808", true, 9223372036854775808u, false, 0, false, 0},
      {"00000000000000000001", true, 1, true, 1, true, 1},
      {"-0000000000000000000001", false, 0, false, 0, true, -1},
      {"1.9", true, 1, true, 1, true, 1},
      {"-0.5", true, 0, true, 0, true, 0},
      {"-1.0", false, 0, false, 0, true, -1},
      {"1e19", true, 10000000000000000000u, false, 0, false, 0},
      {"1.8446744073709552e19", false, 0, false, 0, false, 0},
      {"4294967295.5", true, 4294967295u, true, 4294967295u, false, 0},
      {"1e+", true, 1, true, 1, true, 1},
      {"1e999", false, 0, false, 0, false, 0},
      {"-1e999", false, 0, false, 0, false, 0},
      {"-.", false, 0, false, 0, false, 0},
      {"000000000000000000000000000000000000000000000000000000000000000001", false, 0, false, 0,
       false, 0},
  };
  // The sign is judged after the fraction is cut: "-0.5" becomes 0 and fits the unsigned types,
  // "-1.0" does not. "1.8446744073709552e19" is 2^64 as a double, one more than the largest
  // uint64_t, and is refused. Twenty digits with leading zeros still convert, but the much longer
  // run of zeros is refused although its value is 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonzToken token = numberToken(c.text);
    ASSERT_EQ(token.type, jsonz_typeNumber);
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    EXPECT_EQ(jsonz_tokenToUInt64(token, &u64), c.ok64);
    EXPECT_EQ(jsonz_tokenToUInt32(token, &u32), c.ok32);
    EXPECT_EQ(jsonz_tokenToInt32(token, &i32), c.okI);
    if (c.ok64) {
      EXPECT_EQ(u64, c.u64);
    }
    if (c.ok32) {
      EXPECT_EQ(u32, c.u32);
    }
    if (c.okI) {
      EXPECT_EQ(i32, c.i32);
    }
  }
}

TEST(JsonzReader, ConversionReadsOnlyTheTokensOwnBytes) {
  // Digits right after the token's end must not leak into its value.
  const char* text = "123456";
  // Built by hand so that the token ends in the middle of the digits: the result has to be 123 and
  // not 123456.
  JsonzToken token{jsonz_typeNumber, text, 3, false};
  int32_t i32 = 0;
  EXPECT_TRUE(jsonz_tokenToInt32(token, &i32));
  EXPECT_EQ(i32, 123);
  // The length cuts off e3, so the value is 1.5 and converts to 1; reading on would give 1500.
  JsonzToken fraction{jsonz_typeNumber, "1.5e3", 3, true};
  uint32_t u32 = 0;
  EXPECT_TRUE(jsonz_tokenToUInt32(fraction, &u32));
  EXPECT_EQ(u32, 1u);

  JsonzToken string = numberToken(R"("12")");
  uint64_t u64 = 7;
  EXPECT_FALSE(jsonz_tokenToUInt64(string, &u64));
  // A refused conversion leaves the caller's variable as it was.
  EXPECT_EQ(u64, 7u);
  JsonzToken empty{jsonz_typeNumber, text, 0, false};
  EXPECT_FALSE(jsonz_tokenToInt32(empty, &i32));
}

// On success the chosen locale stays active for the caller, which is responsible for restoring the
// earlier one.
bool selectDecimalComma() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
    if (setlocale(LC_NUMERIC, name)) {
      // A locale that can be selected need not use a comma, so a number is printed and looked at:
      // in "1,5" the separator is at index 1.
      char probe[16];
      snprintf(probe, sizeof probe, "%.1f", 1.5);
      if (probe[1] == ',') return true;
    }
  }
  return false;
}

// Uses an installed decimal-comma locale, or compiles one into a scratch
// directory when the machine has the locale sources but no such locale.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the buffer behind setlocale's result may be overwritten by
    // later calls, and more of them follow.
    saved_ = setlocale(LC_NUMERIC, nullptr);
    if (selectDecimalComma()) return;
    // A writable array, since mkdtemp replaces the X characters in place with the name it has
    // created.
    char scratch[] = "/tmp/jsonz_locale_XXXXXX";
    if (mkdtemp(scratch)) {
      scratch_ = scratch;
      std::string command =
          "localedef -i de_DE -f UTF-8 " + scratch_ + "/de_DE.UTF-8 >/dev/null 2>&1";
      // Compiling needs the localedef tool and the locale sources; where either is absent, the
      // status is not zero and the test ends up skipped.
      if (std::system(command.c_str()) == 0) {
        // glibc looks for locales in this directory, so it has to be set before the selection is
        // tried again.
        setenv("LOCPATH", scratch_.c_str(), 1);
        if (selectDecimalComma()) return;
      }
    }
    GTEST_SKIP() << "no locale with a decimal comma is available";
  }
  // googletest runs this after a skip in SetUp as well, so the locale and the scratch directory
  // are taken care of on that path too.
  void TearDown() override {
    setlocale(LC_NUMERIC, saved_.c_str());
    if (!scratch_.empty()) {
      unsetenv("LOCPATH");
      std::filesystem::remove_all(scratch_);
    }
  }

  std::string saved_;
  std::string scratch_;
};

TEST_F(DecimalCommaLocale, StillReadsAPoint) {
  int32_t i32 = 0;
  // strtod follows the numeric locale, so under a decimal comma it would stop at the point and
  // yield 12. The conversion has to give 12.75 times 100, which is 1275.
  EXPECT_TRUE(jsonz_tokenToInt32(numberToken("12.75e2"), &i32));
  EXPECT_EQ(i32, 1275);
  EXPECT_EQ(jsonz_getInt32("-3.5e1", 0, nullptr), -35);
  uint64_t u64 = 0;
  EXPECT_TRUE(jsonz_tokenToUInt64(numberToken("1.5e3"), &u64));
  EXPECT_EQ(u64, 1500u);
  uint32_t u32 = 0;
  EXPECT_TRUE(jsonz_tokenToUInt32(numberToken("7.9e1"), &u32));
  EXPECT_EQ(u32, 79u);
  // A comma ends a number token; it is never a decimal separator in JSON.
  EXPECT_EQ(jsonz_getInt32("3,5", 0, nullptr), 3);
}

TEST(JsonzReader, UnescapesAndComparesStrings) {
  const struct {
    const char* token;  // bytes between the quotes
    const char* text;   // null: malformed
  } cases[] = {
      {"plain", "plain"},
      {R"(a\u0061)", "aa"},
      {R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t"},
      {R"(\u00e9\u00C9)", "\xc3\xa9\xc3\x89"},
      {R"(\u20ac)", "\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      {"\xc3\xa9", "\xc3\xa9"},
      {R"(ab\u0000cd)", "ab"},
      {"", ""},
      {R"(\ud83d)", nullptr},
      {R"(\ud83dx)", nullptr},
      {R"(\ud83d\u0041)", nullptr},
      {R"(\ud83d\ud83d)", nullptr},
      {R"(\ud83d\n)", nullptr},
      {R"(\ude00)", nullptr},
      {R"(\u12)", nullptr},
      {R"(\u12g4)", nullptr},
      {R"(\x)", nullptr},
      {"\\", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    size_t length = strlen(c.token);
    // Filled with 'z' so that the terminator has to come from the function and not from a buffer
    // that was zero to begin with.
    std::vector<char> out(length + 1, 'z');
    char* result = jsonz_unescape(c.token, length, out.data());
    if (c.text) {
      ASSERT_EQ(result, out.data());
      EXPECT_STREQ(out.data(), c.text);
      EXPECT_TRUE(jsonz_compareString(c.text, c.token, length));
      EXPECT_FALSE(jsonz_compareString((std::string(c.text) + "x").c_str(), c.token, length));
      if (*c.text) {
        EXPECT_FALSE(
            jsonz_compareString(std::string(c.text, strlen(c.text) - 1).c_str(), c.token, length));
      }
    } else {
      EXPECT_EQ(result, nullptr);
      // A malformed token equals nothing, not even the empty text or the character that its first
      // surrogate would have begun.
      EXPECT_FALSE(jsonz_compareString("", c.token, length));
      EXPECT_FALSE(jsonz_compareString("\xf0\x9f\x98\x80", c.token, length));
    }
  }
}

// A token is compared byte for byte up to its first escape and decoded
// after it; a difference on either side, or a raw NUL that ends it, counts.
TEST(JsonzReader, ComparesBeforeAndAfterTheFirstEscape) {
  const struct {
    const char* token;
    // Given explicitly because some tokens contain a raw NUL, where strlen would stop too early.
    size_t length;
    const char* text;
    bool equal;
  } cases[] = {
      {"abc", 3, "abc", true},
      {"abc", 3, "abd", false},
      {"abc", 3, "xbc", false},
      {"abc", 3, "ab", false},
      {"ab", 2, "abc", false},
      {R"(ab\u0063)", 8, "abc", true},
      {R"(ab\u0063)", 8, "abd", false},
      {R"(xb\u0063)", 8, "abc", false},
      {R"(ab\u0063d)", 9, "abcd", true},
      {R"(ab\u0063d)", 9, "abce", false},
      {"ab\0cd", 5, "ab", true},
      {"ab\0cd", 5, "abcd", false},
      {"", 0, "", true},
      {"a", 1, "", false},
      {"\xc3\xa9", 2, "\xc3\xa9", true},
      {"\xc3\xa9", 2, "\xc3\xa8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token, c.length) + " / " + c.text);
    EXPECT_EQ(jsonz_compareString(c.text, c.token, c.length), c.equal);
  }
}

// Strings are scanned in runs of plain bytes; the first byte that ends a run
// must be judged wherever it sits.
TEST(JsonzReader, FindsTheFirstBadByteOfALongString) {
  const struct {
    const char* bad;
    uint64_t code;
    long errorOffset;  // from the bad sequence
  } cases[] = {
      {"\x01", jsonz_errorDoubleQuoteExpected, 0},
      {"\x1f", jsonz_errorDoubleQuoteExpected, 0},
      {"\t", jsonz_errorDoubleQuoteExpected, 0},
      {R"(\x)", jsonz_errorInvalidStringSequence, 1},
      {R"(\u00g0)", jsonz_errorInvalidStringSequence, 4},
  };
  for (const auto& c : cases) {
    for (size_t offset = 0; offset < 40; ++offset) {
      SCOPED_TRACE(std::string(c.bad) + " at " + std::to_string(offset));
      const std::string text =
          "\"" + std::string(offset, 'a') + c.bad + std::string(20, 'b') + "\"";
      JsonzToken token{};
      EXPECT_EQ(jsonz_parseValue(text.c_str(), &token), nullptr);
      EXPECT_EQ(token.length, c.code);
      EXPECT_EQ(token.start - text.c_str(), static_cast<long>(1 + offset) + c.errorOffset);
    }
  }
  // High bytes, DEL and escapes are string content.
  const std::string good =
      "\"" + std::string(30, 'a') + "\x7f\x80\xff" + R"(\"\\\u00e9)" + std::string(30, 'b') + "\"";
  JsonzToken token{};
  const char* end = jsonz_parseValue(good.c_str(), &token);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, '\0');
  // The token leaves out the two quotes and counts the escapes as raw bytes.
  EXPECT_EQ(token.length, good.size() - 2);
}

TEST(JsonzReader, UnescapeStaysWithinTheTokenLength) {
  // The escape is cut by the length; the bytes after it must not complete it.
  const char* text = R"(\u0041\u0042)";
  char out[8];
  EXPECT_EQ(jsonz_unescape(text, 4, out), nullptr);
  EXPECT_EQ(jsonz_unescape(text, 6, out), out);
  EXPECT_STREQ(out, "A");
  EXPECT_TRUE(jsonz_compareString("A", text, 6));
  EXPECT_FALSE(jsonz_compareString("AB", text, 6));
  // A null token is accepted only with length 0, where it equals the empty text.
  EXPECT_FALSE(jsonz_compareString("a", nullptr, 1));
  EXPECT_TRUE(jsonz_compareString("", nullptr, 0));
  EXPECT_EQ(jsonz_unescape(text, 6, nullptr), nullptr);
}

}  // namespace
