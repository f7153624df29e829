/*
 * Turns the text of an .ini stream into sections and keys in memory, then answers lookups by index
 * or name. ini_load opens the path and hands the stream to ini_loadStream, where ChunkReader cuts
 * it into lines and IniDocument::parseLine applies each to the current section. Numbered
 * continuation keys are joined once the whole stream is read. Values are stored raw; ini_getString
 * decodes their escapes into a scratch buffer owned by the document. Lookups update the section
 * cache, so threads sharing a document need a lock.
 */
#include "ini/ini.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* kNullSectionName = "(null)";
// The leading blank belongs to the marker, so "TextLine1" is an ordinary key. The match is
// case-sensitive, unlike name lookups.
constexpr const char* kContinuationMarker = " Line";
constexpr size_t kScratchMinimum = 256;
constexpr size_t kScratchSlack = 1024;

struct IniKey {
  std::string name;
  std::string value;
  // 1-based line where the key first appeared; a later duplicate does not change it.
  int line;
  char quote;  // the quote character removed from the value, or 0
};

struct IniSection {
  std::string name;
  int line;
  std::vector<IniKey> keys;
};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// NUL ends a line too, so no stored name or value holds a raw NUL byte.
bool isLineEnd(int c) { return c == '\n' || c == '\r' || c == '\0'; }

void trim(const char*& begin, const char*& end) {
  while (begin < end && isSpace(*begin)) ++begin;
  while (end > begin && isSpace(end[-1])) --end;
}

// Blanks at both ends are cut first, but blanks inside count. When one range is a prefix of the
// other, the longer one is greater: "ab" against "abc" gives -1.
int compareRangesNoCase(const char* a, const char* aEnd, const char* b, const char* bEnd) {
  trim(a, aEnd);
  trim(b, bEnd);
  for (; a < aEnd && b < bEnd; ++a, ++b) {
    int ca = std::toupper(static_cast<unsigned char>(*a));
    int cb = std::toupper(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
  }
  if (a < aEnd) return 1;
  if (b < bEnd) return -1;
  return 0;
}

// b must not be null: findSection substitutes a name and findKey returns early before reaching
// this.
bool sameName(const std::string& a, const char* b) {
  return compareRangesNoCase(a.data(), a.data() + a.size(), b, b + std::strlen(b)) == 0;
}

bool sameName(const std::string& a, const std::string& b) {
  return compareRangesNoCase(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()) == 0;
}

// Reads a stream in fixed chunks; a line may end in one chunk and its line
// end continue in the next, so peeking refills transparently.
class ChunkReader {
 public:
  explicit ChunkReader(FILE* stream) : stream_(stream) {}

  int next() {
    if (position_ == length_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[position_++]);
  }

  int peek() {
    if (position_ == length_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[position_]);
  }

  // The bytes available without reading again, after at least one fill.
  const unsigned char* available(size_t* count) {
    if (position_ == length_) fill();
    *count = length_ - position_;
    return reinterpret_cast<const unsigned char*>(buffer_ + position_);
  }

  // count must stay within what available() reported, or position_ would pass length_ and the
  // refill test would miss it.
  void skip(size_t count) { position_ += count; }

  bool failed() const { return failed_; }

  // One line without its line end; false at the end of the stream. CR LF and
  // LF CR are one line end, CR CR two.
  bool readLine(std::string& line) {
    line.clear();
    int c = next();
    if (c == EOF) return false;
    while (c != EOF && !isLineEnd(c)) {
      line.push_back(static_cast<char>(c));
      c = next();
    }
    if (c != EOF) {
      // Only a different line-end byte is swallowed, so CR LF CR LF makes two lines and LF LF also
      // two. NUL pairs up in the same way.
      int following = peek();
      if (following != EOF && isLineEnd(following) && following != c) next();
    }
    return true;
  }

 private:
  // Call only when position_ equals length_, because the old chunk is overwritten. ended_ stays
  // set, so the stream is not read again after its end or an error.
  bool fill() {
    if (ended_) return false;
    length_ = std::fread(buffer_, 1, sizeof buffer_, stream_);
    position_ = 0;
    if (std::ferror(stream_)) {
      // Bytes of a failed read are not trusted.
      failed_ = true;
      ended_ = true;
      length_ = 0;
      return false;
    }
    if (length_ == 0) {
      ended_ = true;
      return false;
    }
    return true;
  }

  FILE* stream_;
  char buffer_[ini_chunkSize];
  size_t length_ = 0;
  size_t position_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

// Parses the number after " Line" at the end of a key name: 0 when the name
// has no such suffix, else the number (saturated), and the base name's length.
unsigned long continuationNumber(const std::string& name, size_t* baseLength) {
  size_t digits = 0;
  while (digits < name.size() &&
         std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits])))
    ++digits;
  const size_t markerLength = std::strlen(kContinuationMarker);
  if (digits == 0 || name.size() < digits + markerLength) return 0;
  // For "Text Line12", digits is 2 and markerStart is 11 - 2 - 5 = 4, which leaves the base name
  // "Text".
  size_t markerStart = name.size() - digits - markerLength;
  if (name.compare(markerStart, markerLength, kContinuationMarker) != 0) return 0;
  unsigned long number = 0;
  for (size_t i = name.size() - digits; i < name.size(); ++i) {
    unsigned long digit = static_cast<unsigned long>(name[i] - '0');
    // The limit is tested before multiplying, so the number cannot wrap; once saturated it stays
    // saturated.
    number = number > (~0UL - digit) / 10 ? ~0UL : number * 10 + digit;
  }
  // A saturated number is never 1 and never 0, so it only extends runs.
  if (number == 0) number = 2;
  *baseLength = markerStart;
  return number;
}

// A key numbered 1 starts a run that takes in the keys directly after it with the same base name
// and any number but 1. Numbers are neither sorted nor checked for gaps: 1, 2, 10 are joined in
// file order. Quotes are already stripped, so each part has lost its own.
void joinContinuationKeys(IniSection& section) {
  std::vector<IniKey>& keys = section.keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t baseLength = 0;
    if (continuationNumber(keys[i].name, &baseLength) != 1) continue;
    std::string base = keys[i].name.substr(0, baseLength);
    std::string joined = keys[i].value;
    size_t runEnd = i + 1;
    while (runEnd < keys.size()) {
      size_t otherBaseLength = 0;
      unsigned long number = continuationNumber(keys[runEnd].name, &otherBaseLength);
      if (number == 0 || number == 1 ||
          !sameName(base, keys[runEnd].name.substr(0, otherBaseLength)))
        break;
      joined += keys[runEnd].value;
      ++runEnd;
    }
    // A plain key of the same name stays beside the joined one; a lookup
    // finds whichever comes first.
    keys.erase(keys.begin() + i + 1, keys.begin() + runEnd);
    keys[i] = IniKey{base, joined, keys[i].line, keys[i].quote};
  }
}

}  // namespace

// Pointers handed out by the API point into this object: section names into sections, the path
// into path, values into scratch.
struct IniDocument {
  int options = ini_stripDoubleQuotes;
  std::vector<IniSection> sections;
  std::string path;
  long long modificationTime = 0;
  size_t cachedSection = 0;  // 1-based; 0 when nothing is cached
  char* scratch = nullptr;
  size_t scratchSize = 0;

  ~IniDocument() { std::free(scratch); }

  IniSection* findSection(const char* name) {
    if (!name) name = kNullSectionName;
    // Section names are unique within a document, so a cached match is the same section a full
    // scan would find.
    if (cachedSection != 0 && cachedSection <= sections.size() &&
        sameName(sections[cachedSection - 1].name, name))
      return &sections[cachedSection - 1];
    for (size_t i = 0; i < sections.size(); ++i) {
      if (sameName(sections[i].name, name)) {
        cachedSection = i + 1;
        return &sections[i];
      }
    }
    return nullptr;
  }

  const IniKey* findKey(const char* section, const char* key) {
    if (!key) return nullptr;
    IniSection* found = findSection(section);
    if (!found) return nullptr;
    for (const IniKey& k : found->keys)
      if (sameName(k.name, key)) return &k;
    return nullptr;
  }

  // Returns an index rather than a pointer because a later push_back can move the sections. A
  // repeated heading finds the earlier section, whose first spelling is kept.
  size_t sectionIndexFor(const std::string& name, int line) {
    for (size_t i = 0; i < sections.size(); ++i)
      if (sameName(sections[i].name, name)) return i;
    sections.push_back(IniSection{name, line, {}});
    return sections.size() - 1;
  }

  // *current is the index of the section that receives keys, or SIZE_MAX before there is one.
  // Lines that do not parse are dropped without an error.
  void parseLine(const std::string& text, int line, size_t* current) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && isSpace(*p)) ++p;
    if (p == end || *p == ';') return;
    if (*p == '[') {
      const char* close = static_cast<const char*>(std::memchr(p + 1, ']', end - (p + 1)));
      // A heading without a closing bracket leaves *current alone, so the keys after it go to the
      // previous section. The same holds for a blank name below.
      if (!close) return;
      const char* nameBegin = p + 1;
      const char* nameEnd = close;
      trim(nameBegin, nameEnd);
      if (nameBegin == nameEnd) return;
      *current = sectionIndexFor(std::string(nameBegin, nameEnd), line);
      return;
    }
    const bool colon = (options & ini_colonSeparates) != 0;
    const char* separator = p;
    while (separator < end && *separator != '=' && !(colon && *separator == ':')) ++separator;
    if (separator == end) return;
    const char* valueBegin = separator + 1;
    // ":=" counts as one separator, so "d:=2" gives d the value "2" and not "=2".
    if (*separator == ':' && valueBegin < end && *valueBegin == '=') ++valueBegin;
    const char* keyBegin = p;
    const char* keyEnd = separator;
    const char* valueEnd = end;
    trim(keyBegin, keyEnd);
    trim(valueBegin, valueEnd);
    if (keyBegin == keyEnd) return;
    // Tested before quotes are stripped, so k="" is kept as an empty value while k= is dropped. A
    // dropped line also leaves an earlier value of the same key in place.
    if (valueBegin == valueEnd && !(options & ini_keepEmptyValues)) return;
    if (*current == SIZE_MAX) {
      if (!colon) return;
      *current = sectionIndexFor(kNullSectionName, line);
    }
    std::string name(keyBegin, keyEnd);
    std::string value(valueBegin, valueEnd);
    char quote = 0;
    // The length test keeps a lone quote character from serving as both ends.
    if (value.size() >= 2 && value.front() == value.back() &&
        ((value.front() == '"' && (options & ini_stripDoubleQuotes)) ||
         (value.front() == '\'' && (options & ini_stripSingleQuotes)))) {
      quote = value.front();
      value = value.substr(1, value.size() - 2);
    }
    IniSection& section = sections[*current];
    // A duplicate replaces the value and quote but keeps the first key's position, spelling and
    // line.
    for (IniKey& k : section.keys) {
      if (sameName(k.name, name)) {
        k.value = std::move(value);
        k.quote = quote;
        return;
      }
    }
    section.keys.push_back(IniKey{std::move(name), std::move(value), line, quote});
  }
};

IniDocument* ini_new(int flags) {
  if (flags != 0) return nullptr;
  return new (std::nothrow) IniDocument;
}

void ini_free(IniDocument* document) { delete document; }

void ini_setOptions(IniDocument* document, int options) {
  if (document) document->options = options;
}

int ini_options(const IniDocument* document) { return document ? document->options : 0; }

int ini_loadStream(IniDocument* document, FILE* stream) {
  if (!document || !stream) return ini_errorNoSuchFile;
  try {
    ChunkReader reader(stream);
    size_t count = 0;
    const unsigned char* head = reader.available(&count);
    if (reader.failed()) return ini_errorRead;
    // FF FE also begins the little-endian UTF-32 mark, so the first pair covers it. The big-endian
    // one starts with two zero bytes and needs its own test.
    if ((count >= 2 &&
         ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) ||
        (count >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 0xFE && head[3] == 0xFF))
      return ini_errorWideEncoding;
    if (count >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) reader.skip(3);

    // The old sections go only after the first read and the mark check succeed, so a failure up to
    // here keeps the previous contents.
    document->sections.clear();
    document->cachedSection = 0;
    size_t current = SIZE_MAX;
    std::string line;
    int lineNumber = 0;
    while (reader.readLine(line)) {
      ++lineNumber;
      document->parseLine(line, lineNumber, &current);
    }
    // readLine returns false both at the end and on an error; failed() tells them apart. After an
    // error, continuation keys are still unjoined.
    if (reader.failed()) return ini_errorRead;
    for (IniSection& section : document->sections) joinContinuationKeys(section);
    return 0;
  } catch (const std::bad_alloc&) {
    return ini_errorOutOfMemory;
  }
}

int ini_load(IniDocument* document, const char* path) {
  if (!document || !path) return ini_errorNoSuchFile;
  FILE* stream = std::fopen(path, "rbe");
  if (!stream) {
    struct stat info;
    return ::stat(path, &info) != 0 ? ini_errorNoSuchFile : ini_errorCannotOpen;
  }
  // Asks the open descriptor, not the path, so the time belongs to the file being read even if the
  // path is replaced meanwhile.
  struct stat info;
  long long modified =
      ::fstat(fileno(stream), &info) == 0 ? static_cast<long long>(info.st_mtime) : 0;
  int result = ini_loadStream(document, stream);
  std::fclose(stream);
  if (result != 0) return result;
  // The path is held as a string: paths built from a directory and a file
  // name can be longer than any fixed field.
  try {
    // Set before the time because only this step can throw; on failure the old path and time stay
    // together.
    document->path = path;
  } catch (const std::bad_alloc&) {
    return ini_errorOutOfMemory;
  }
  document->modificationTime = modified;
  return 0;
}

const char* ini_path(const IniDocument* document) { return document ? document->path.c_str() : ""; }

long long ini_modificationTime(const IniDocument* document) {
  return document ? document->modificationTime : 0;
}

int ini_sectionCount(const IniDocument* document) {
  return document ? static_cast<int>(document->sections.size()) : 0;
}

char* ini_sectionName(IniDocument* document, int index, char** out) {
  char* name = nullptr;
  if (document && index >= 1 && static_cast<size_t>(index) <= document->sections.size())
    name = &document->sections[index - 1].name[0];
  if (out) *out = name;
  return name;
}

// Leaves the scratch buffer alone, so a value from ini_getString survives this call.
bool ini_hasKey(IniDocument* document, const char* section, const char* key) {
  return document && document->findKey(section, key) != nullptr;
}

int ini_getString(IniDocument* document, const char* section, const char* key, char** out) {
  if (out) *out = nullptr;
  if (!document) return 0;
  const IniKey* found = document->findKey(section, key);
  if (!found) return 0;
  const std::string& value = found->value;
  // Decoding never lengthens the text.
  size_t needed = value.size() + 1;
  // Grows when the value does not fit and shrinks when the buffer is far too large. With 6270
  // bytes held, a one-character value needs 2; 6270 > 2 + 1024, so it drops to 256. A 256-byte
  // buffer never exceeds the limit, so short values do not reallocate repeatedly.
  if (document->scratchSize < needed || document->scratchSize > needed + kScratchSlack) {
    size_t size = needed < kScratchMinimum ? kScratchMinimum : needed;
    char* grown = static_cast<char*>(std::realloc(document->scratch, size));
    // A failed realloc leaves the old block valid, so scratch and scratchSize still match.
    if (!grown) return ini_errorOutOfMemory;
    document->scratch = grown;
    document->scratchSize = size;
  }
  char* o = document->scratch;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      *o++ = c;
      continue;
    }
    // A lone backslash at the very end of the value is dropped.
    if (++i == value.size()) break;
    char escaped = value[i];
    switch (escaped) {
      case 'n':
        *o++ = '\n';
        break;
      case 't':
        *o++ = '\t';
        break;
      case 'x': {
        unsigned byte = 0;
        int digits = 0;
        // Takes at most two hex digits: \x4a is 4 * 16 + 10 = 74, 'J', and \x41zz is 'A' followed
        // by "zz". Without a digit the 'x' stands for itself. \x00 writes a NUL, where readers of
        // C strings stop.
        while (digits < 2 && i + 1 < value.size() &&
               std::isxdigit(static_cast<unsigned char>(value[i + 1]))) {
          char h = value[++i];
          byte = byte * 16 + static_cast<unsigned>(
                                 std::isdigit(static_cast<unsigned char>(h))
                                     ? h - '0'
                                     : std::toupper(static_cast<unsigned char>(h)) - 'A' + 10);
          ++digits;
        }
        *o++ = digits ? static_cast<char>(byte) : 'x';
        break;
      }
      default:  // backslash, double quote and anything else stand for themselves
        *o++ = escaped;
        break;
    }
  }
  *o = '\0';
  if (out) *out = document->scratch;
  return 1;
}

int ini_compareNoCase(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  return compareRangesNoCase(a, a + std::strlen(a), b, b + std::strlen(b));
}
