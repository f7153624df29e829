/*
 * Reads JSON text as a stream of events and keeps just the seeds, destinations and reservation
 * flags its callers want, without building a tree of the whole document. EventParser walks the
 * NUL-terminated text and calls an nlohmann json_sax handler. That handler is a Reader, which
 * tracks depth, skips unwanted subtrees and passes the other events to a subclass; ValueBuilder
 * steps in when one compound value must be kept whole. The three typed read functions each run the
 * parser over a fresh reader, then take out what it gathered along with a wellFormed flag. In the
 * other direction, appendJsonString writes one quoted string.
 */
#include "simExchange.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace zusarn {
namespace simadaptor {

namespace {

using Json = nlohmann::json;
using Events = nlohmann::json_sax<Json>;

// Iterative, so that no nesting depth can exhaust the stack.
// Bytes that stand for themselves inside a string.
struct PlainBytes {
  bool plain[256] = {};
  PlainBytes() {
    // DEL (0x7F) counts as plain. Control bytes, the NUL terminator and bytes from 0x80 up stay
    // false, so a run of plain bytes stops at each of them and string() decides what follows.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
  bool operator[](unsigned char c) const { return plain[c]; }
};
const PlainBytes kPlain;

// Grammar errors are reported only through the false result of run(); by then the events for the
// text before the error have already been delivered. A handler that returns false stops the parse
// in the same way.
class EventParser {
 public:
  EventParser(const char* text, Events& events) : at_(text), events_(events) {}

  bool run() {
    // A leading UTF-8 byte order mark is skipped; a lone 0xEF start without the other two bytes
    // cannot begin a JSON value, so it fails.
    if (byte(0) == 0xEF) {
      if (byte(1) != 0xBB || byte(2) != 0xBF) return false;
      at_ += 3;
    }
    std::vector<char> open;  // '[' or '{' of each open container
    // Each turn reads one value. For [1,{"a":2}] the array opens, 1 is read, the comma leads to
    // the object, which opens with its key already read, then 2 is read; the inner loop closes '}'
    // and ']' in turn, finds the stack empty and expects the end of the text.
    for (;;) {
      const Value read = value(open);
      if (read == Value::kFailed) return false;
      // A container just opened has a first element waiting, so the check for a comma or closing
      // bracket must be passed over.
      if (read == Value::kOpened) continue;
      // After a value: its container goes on or closes, or the text ends.
      for (;;) {
        skipSpace();
        if (open.empty()) return *at_ == '\0';
        const char closing = open.back() == '[' ? ']' : '}';
        if (*at_ == closing) {
          ++at_;
          open.pop_back();
          if (!(closing == ']' ? events_.end_array() : events_.end_object())) return false;
          continue;
        }
        if (*at_ != ',') return false;
        ++at_;
        // After a comma an object needs another name and an array another value, so a trailing
        // comma as in [1,] or {"a":1,} fails.
        if (closing == '}' && !key()) return false;
        break;
      }
    }
  }

 private:
  unsigned char byte(size_t offset) const {
    // Looks at the earlier bytes first, so that a text shorter than offset is not read past its
    // terminator.
    for (size_t i = 0; i < offset; ++i) {
      if (at_[i] == '\0') return 0;
    }
    return static_cast<unsigned char>(at_[offset]);
  }

  void skipSpace() {
    while (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r') ++at_;
  }

  enum class Value { kRead, kOpened, kFailed };
  static Value read(bool done) { return done ? Value::kRead : Value::kFailed; }

  // One value; a container that is not empty is left open, its first
  // member's name read, for the values inside it to follow.
  Value value(std::vector<char>& open) {
    skipSpace();
    switch (*at_) {
      case '{':
        ++at_;
        // The size argument of -1 is the json_sax convention for an element count that is not
        // known in advance.
        if (!events_.start_object(static_cast<std::size_t>(-1))) return Value::kFailed;
        skipSpace();
        // Empty containers are finished here and never pushed, because run() would otherwise
        // demand a value inside them.
        if (*at_ == '}') {
          ++at_;
          return read(events_.end_object());
        }
        open.push_back('{');
        return key() ? Value::kOpened : Value::kFailed;
      case '[':
        ++at_;
        if (!events_.start_array(static_cast<std::size_t>(-1))) return Value::kFailed;
        skipSpace();
        if (*at_ == ']') {
          ++at_;
          return read(events_.end_array());
        }
        open.push_back('[');
        return Value::kOpened;
      case '"':
        // text_ is reused for the next key, string or floating-point number, so a handler must
        // copy whatever it wants to keep.
        return read(string(text_) && events_.string(text_));
      case 't':
        return read(literal("true") && events_.boolean(true));
      case 'f':
        return read(literal("false") && events_.boolean(false));
      case 'n':
        return read(literal("null") && events_.null());
      default:
        // Anything else, including the end of the text or a stray bracket, ends up here and fails
        // for want of a digit.
        return read(number());
    }
  }

  // A member's name and its colon; the value follows.
  bool key() {
    skipSpace();
    if (*at_ != '"' || !string(text_) || !events_.key(text_)) return false;
    skipSpace();
    if (*at_ != ':') return false;
    ++at_;
    return true;
  }

  // No check is made for what follows the word: in "truex" the literal matches, and run() then
  // rejects the 'x' because it is neither a comma, a closing bracket nor the end.
  bool literal(const char* word) {
    for (; *word; ++word, ++at_) {
      if (*at_ != *word) return false;
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    // A leading zero stands alone. In 012 only the 0 is consumed, and run() fails on the 1 that
    // remains.
    if (*at_ == '0') {
      ++at_;
    } else if (digit(*at_)) {
      while (digit(*at_)) ++at_;
    } else {
      return false;
    }
    bool integral = true;
    if (*at_ == '.') {
      ++at_;
      if (!digit(*at_)) return false;
      while (digit(*at_)) ++at_;
      integral = false;
    }
    if (*at_ == 'e' || *at_ == 'E') {
      ++at_;
      if (*at_ == '+' || *at_ == '-') ++at_;
      if (!digit(*at_)) return false;
      while (digit(*at_)) ++at_;
      integral = false;
    }
    if (integral) {
      // Integers that fit are integers; the others are read as doubles.
      uint64_t magnitude = 0;
      bool fits = true;
      for (const char* c = start + (negative ? 1 : 0); c < at_; ++c) {
        const uint64_t d = static_cast<uint64_t>(*c - '0');
        // Tests for overflow before multiplying. For 18446744073709551616 the last step has
        // magnitude 1844674407370955161 and d = 6, and (UINT64_MAX - 6) / 10 is
        // 1844674407370955160, so it does not fit; with a last digit of 5 it does. Once fits is
        // false the wrapped magnitude is no longer used.
        if (magnitude > (UINT64_MAX - d) / 10) fits = false;
        magnitude = magnitude * 10 + d;
      }
      // The sign picks the event: 0 arrives as unsigned but -0 as a signed integer, which matters
      // to a handler that tests for unsigned values.
      if (fits && !negative) return events_.number_unsigned(magnitude);
      if (fits && magnitude <= uint64_t{1} << 63) {
        // The magnitude 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is given
        // directly. One further, -9223372036854775809, is left to the double path.
        const int64_t value =
            magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        return events_.number_integer(value);
      }
    }
    text_.assign(start, at_);
    // strtod follows the process locale, where the decimal separator may be a comma, so a "C"
    // numeric locale is created once and kept for the life of the process. Plain strtod is the
    // fallback if that creation fails.
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    const double value =
        c ? strtod_l(text_.c_str(), nullptr, c) : std::strtod(text_.c_str(), nullptr);
    // A number too large for a double, such as 1e999, becomes infinite and fails the whole parse;
    // one too small to represent becomes zero or a denormal and is accepted.
    return std::isfinite(value) && events_.number_float(value, text_);
  }

  static bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
  }

  int hex(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Stops at the first character that is not a hex digit, the terminator included, so it reads no
  // further than the text. The position moves only when all four digits are good.
  bool hex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(at_[i]);
      if (d < 0) return false;
      value = value << 4 | static_cast<uint32_t>(d);
    }
    at_ += 4;
    return true;
  }

  // Picks the shortest UTF-8 form for the code point. U+20AC falls in the three-byte range: 0xE0 |
  // 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
  static void encode(std::string& out, uint32_t point) {
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | point >> 6);
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | point >> 18);
      out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  bool escape(std::string& out) {
    const char c = at_[1];
    // If the backslash is the last character, c is the terminator and this steps beyond it; the
    // default case then returns false and the parse ends without reading at_ again.
    at_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t point;
    if (!hex4(point)) return false;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (point >= 0xDC00 && point <= 0xDFFF) return false;
    if (point >= 0xD800 && point <= 0xDBFF) {
      uint32_t low;
      if (at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    }
    encode(out, point);
    return true;
  }

  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
  bool multibyte(std::string& out) {
    const unsigned char lead = static_cast<unsigned char>(*at_);
    size_t length;
    bool second;
    const unsigned char next = static_cast<unsigned char>(at_[1]);
    // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only encode points below 0x80. The
    // narrowed second-byte ranges below do the rest: 0xE0 and 0xF0 raise the lower bound against
    // overlong forms, 0xED stops at 0x9F to keep surrogates out, and 0xF4 stops at 0x8F to stay
    // within U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      second = continuation(next);
    } else if (lead == 0xE0) {
      length = 3;
      second = continuation(next, 0xA0);
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
      second = continuation(next);
    } else if (lead == 0xED) {
      length = 3;
      second = continuation(next, 0x80, 0x9F);
    } else if (lead == 0xF0) {
      length = 4;
      second = continuation(next, 0x90);
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
      second = continuation(next);
    } else if (lead == 0xF4) {
      length = 4;
      second = continuation(next, 0x80, 0x8F);
    } else {
      return false;
    }
    if (!second) return false;
    // The second byte was checked above. The loop leaves at the first bad byte, so a sequence cut
    // off by the terminator is not read beyond it.
    for (size_t i = 2; i < length; ++i) {
      if (!continuation(static_cast<unsigned char>(at_[i]))) return false;
    }
    out.append(at_, length);
    at_ += length;
    return true;
  }

  // Expects at_ on the opening quote and leaves it after the closing one. Plain bytes are appended
  // in whole runs; only escapes and multibyte sequences are taken one by one.
  bool string(std::string& out) {
    ++at_;
    out.clear();
    for (;;) {
      const char* run = at_;
      while (kPlain[static_cast<unsigned char>(*at_)]) ++at_;
      out.append(run, at_);
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20 || !multibyte(out)) {
        return false;
      }
    }
  }

  const char* at_;
  Events& events_;
  std::string text_;
};

// Builds the tree of one compound value from its events, as the tree parser
// would: a later member of an equal name replaces an earlier one.
class ValueBuilder {
 public:
  // The stack of open containers doubles as the state: it is non-empty from begin() until the
  // matching close().
  bool active() const { return !open_.empty(); }
  void begin(Json container) {
    root_ = std::move(container);
    open_.assign(1, &root_);
  }
  // One pending name is enough for any nesting, because place() uses it up before a nested
  // container can bring names of its own.
  void key(const std::string& name) { key_ = name; }
  void value(Json value) { place(std::move(value)); }
  void open(Json container) { open_.push_back(place(std::move(container))); }
  // True when the outermost container closed.
  bool close() {
    open_.pop_back();
    return open_.empty();
  }
  Json take() { return std::move(root_); }

 private:
  // The containers on open_ are never grown while one of their elements is open.
  Json* place(Json value) {
    Json& container = *open_.back();
    if (container.is_object()) {
      // Indexing creates the member or finds the earlier one of that name; the assignment then
      // replaces its value entirely.
      Json& slot = container[key_];
      slot = std::move(value);
      return &slot;
    }
    container.push_back(std::move(value));
    return &container.back();
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

// What every reader shares: the outer container, subtrees nobody looks at,
// and the events in between, which a reader takes at depth 1 and below.
class Reader : public nlohmann::json_sax<Json> {
 public:
  // The handlers for JSON text return true even for unwanted content or a wrong outer type, so the
  // parser still checks the syntax to the end of the text.
  explicit Reader(bool outerIsObject) : outerIsObject_(outerIsObject) {}
  // Stays false when the document is a bare scalar, because only the opening of an outer container
  // can set it.
  bool outerAsExpected() const { return outerAsExpected_; }

  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override {
    // Events go to exactly one place: an active capture first, otherwise nowhere while skipping or
    // at depth 0, otherwise to the subclass.
    if (builder_.active()) {
      builder_.value(Json(value));
    } else if (!skipping_ && depth_ > 0) {
      onString(value);
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& name) override {
    if (builder_.active()) {
      builder_.key(name);
    } else if (!skipping_ && depth_ > 0) {
      onKey(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 protected:
  // Events inside the outer container; depth is 1 for its members.
  virtual void onString(const std::string& value) = 0;
  virtual void onOther(const Json& value) = 0;
  virtual void onKey(const std::string& name) { (void)name; }
  // A container opens at depth (its parent's); false: not looked into.
  virtual bool onOpen(bool isObject) = 0;
  virtual void onCaptured(Json value) { (void)value; }

  size_t depth() const { return depth_; }
  // The container opening now is kept whole and handed to onCaptured.
  void capture(bool isObject) { builder_.begin(isObject ? Json::object() : Json::array()); }

 private:
  bool scalar(Json value) {
    if (builder_.active()) {
      builder_.value(std::move(value));
    } else if (!skipping_ && depth_ > 0) {
      onOther(value);
    }
    return true;
  }
  bool start(bool isObject) {
    if (builder_.active()) {
      builder_.open(isObject ? Json::object() : Json::array());
    } else if (skipping_) {
      // Counts nesting inside the skipped subtree, so that its own closing brackets bring the
      // count back to 0 while depth_ stays at the parent's level.
      ++skipping_;
    } else if (depth_ == 0) {
      outerAsExpected_ = isObject == outerIsObject_;
      if (outerAsExpected_) {
        depth_ = 1;
      } else {
        skipping_ = 1;
      }
    } else if (onOpen(isObject)) {
      // A captured container does not add to depth_, because its end goes to the builder and never
      // reaches the decrement in end().
      if (!builder_.active()) ++depth_;
    } else {
      skipping_ = 1;
    }
    return true;
  }
  bool end() {
    if (builder_.active()) {
      // onCaptured runs with depth() still at the parent's level, and with the key the subclass
      // last saw being that of the captured value.
      if (builder_.close()) onCaptured(builder_.take());
    } else if (skipping_) {
      --skipping_;
    } else {
      --depth_;
    }
    return true;
  }

  const bool outerIsObject_;
  bool outerAsExpected_ = false;
  ValueBuilder builder_;
  size_t depth_ = 0;
  size_t skipping_ = 0;
};

// Depth 1 is the array of seeds, depth 2 the members of one seed and depth 3 the members of its
// "constraints". Each array element adds one entry, even if it is not an object, so indexes in
// seeds match positions in the array.
class SeedsReader : public Reader {
 public:
  SeedsReader() : Reader(false) {}
  std::vector<SeedText> seeds;

 protected:
  enum class Member { Terminal, Cost, Constraints, Other };

  void onString(const std::string& value) override {
    if (depth() == 1) {
      seeds.emplace_back();
    } else if (depth() == 2) {
      member(&value, nullptr);
    } else if (depth() == 3) {
      seeds.back().constraints[constraint_] = value;
    }
  }
  void onOther(const Json& value) override {
    if (depth() == 1) {
      seeds.emplace_back();
    } else if (depth() == 2) {
      member(nullptr, &value);
    } else if (depth() == 3) {
      seeds.back().constraints[constraint_] = value;
    }
  }
  void onKey(const std::string& name) override {
    if (depth() == 2) {
      member_ = name == "terminal"      ? Member::Terminal
                : name == "cost"        ? Member::Cost
                : name == "constraints" ? Member::Constraints
                                        : Member::Other;
    } else if (depth() == 3) {
      constraint_ = name;
    }
  }
  bool onOpen(bool isObject) override {
    if (depth() == 1) {
      seeds.emplace_back();
      seeds.back().isObject = isObject;
      // Only objects are entered. A nested array keeps its entry with isObject false and its
      // contents are skipped.
      return isObject;
    }
    if (depth() == 2) {
      // Runs before the type check so that a container also overrides an earlier member of the
      // same name: {"terminal":"x","terminal":[]} ends with terminalIsString false.
      member(nullptr, nullptr);
      if (member_ != Member::Constraints || !isObject) return false;
      seeds.back().constraintsIsObject = true;
      return true;
    }
    // A constraint's value is kept whole, to be answered as it was asked.
    capture(isObject);
    return true;
  }
  void onCaptured(Json value) override { seeds.back().constraints[constraint_] = std::move(value); }

 private:
  // The value of one member of a seed: a string's text, or any other value
  // (null for a container).
  void member(const std::string* text, const Json* value) {
    SeedText& seed = seeds.back();
    switch (member_) {
      case Member::Terminal:
        // A later non-string value clears the flag but leaves the earlier text in place, so
        // terminal means something only while terminalIsString is true.
        seed.terminalIsString = text != nullptr;
        if (text) seed.terminal = *text;
        break;
      case Member::Cost:
        // Holds for non-negative integers that fit in 64 bits. 5 qualifies, while 5.0 arrives as a
        // double and -5 as a signed integer. As with terminal, cost counts only when its flag is
        // set.
        seed.costIsUnsigned = value && value->is_number_unsigned();
        if (seed.costIsUnsigned) seed.cost = value->get<uint64_t>();
        break;
      case Member::Constraints:
        // Whatever it is, it replaces an earlier "constraints".
        seed.constraints.clear();
        seed.constraintsIsObject = false;
        break;
      case Member::Other:
        break;
    }
  }

  Member member_ = Member::Other;
  std::string constraint_;
};

// Gives one entry per array element, in order; an element that is not a string is marked false
// with empty text. onOpen refuses every container, so the depth never goes beyond 1.
class DestinationsReader : public Reader {
 public:
  DestinationsReader() : Reader(false) {}
  std::vector<DestinationText> destinations;

 protected:
  void onString(const std::string& value) override {
    if (depth() == 1) destinations.push_back({true, value});
  }
  void onOther(const Json&) override {
    if (depth() == 1) destinations.push_back({false, std::string()});
  }
  bool onOpen(bool) override {
    destinations.push_back({false, std::string()});
    return false;
  }
};

class ResourcesReader : public Reader {
 public:
  ResourcesReader() : Reader(true) {}
  // Per list, "required" and "optional": its last "calculateIgnoresReservations" is true.
  bool ignores[2] = {false, false};

 protected:
  void onString(const std::string&) override { value(false); }
  void onOther(const Json& value) override { this->value(value.is_boolean() && value.get<bool>()); }
  void onKey(const std::string& name) override {
    // Any other name sets -1, which keeps its value from being entered or from touching either
    // flag.
    if (depth() == 1) list_ = name == "required" ? 0 : name == "optional" ? 1 : -1;
    if (depth() == 2) flag_ = name == "calculateIgnoresReservations";
  }
  bool onOpen(bool isObject) override {
    // Resets before entering, so a repeated list starts afresh:
    // {"required":{"calculateIgnoresReservations":true},"required":{}} ends with false.
    value(false);
    return depth() == 1 && list_ >= 0 && isObject;
  }

 private:
  // A member's value other than an object holding the lists.
  void value(bool isTrue) {
    if (depth() == 1 && list_ >= 0) ignores[list_] = false;
    // list_ is a valid index here, since depth 2 is entered only when it is 0 or more.
    if (depth() == 2 && flag_) ignores[list_] = isTrue;
  }

  int list_ = -1;
  bool flag_ = false;
};

// False both for malformed text and for a well-formed document whose outermost value is not the
// container the reader expects.
bool parse(const char* text, Reader& reader) {
  return readJsonEvents(text, reader) && reader.outerAsExpected();
}

}  // namespace

bool readJsonEvents(const char* text, Events& events) {
  // Null is treated as empty text, which fails because a document needs a value.
  return EventParser(text ? text : "", events).run();
}

SeedsText readSeeds(const char* text) {
  SeedsReader reader;
  SeedsText result;
  result.wellFormed = parse(text, reader);
  // Seeds read before a failure are handed over as well, so a caller has to look at wellFormed
  // before relying on the list.
  result.seeds = std::move(reader.seeds);
  return result;
}

ResourcesText readResources(const char* text) {
  ResourcesReader reader;
  ResourcesText result;
  result.wellFormed = parse(text, reader);
  // One list with the flag set is enough; which of the two it was is not kept.
  result.ignoresReservations = reader.ignores[0] || reader.ignores[1];
  return result;
}

DestinationsText readDestinations(const char* text) {
  DestinationsReader reader;
  DestinationsText result;
  result.wellFormed = parse(text, reader);
  result.destinations = std::move(reader.destinations);
  return result;
}

// Appends to out without clearing it, quotes included, so output can be built up piece by piece.
void appendJsonString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace simadaptor
}  // namespace zusarn
