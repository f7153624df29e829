// Error-description files and the directory scan that finds them.
#include "gxErrorsParser.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "paths/captureErrno.h"
#include "status/throwError.h"
#include "strings/err/Allocator.h"

namespace zuxlator {
namespace {

constexpr const char* kParserUnit = "gxErrorsParser";
constexpr const char* kInternalUnit = "zuxlator_internal";
constexpr int32_t kInvalidLanguageLine = 42;
constexpr int32_t kEntryInfoLine = 95;
constexpr int32_t kOpenFileLine = 147;
constexpr int32_t kReadCodeLine = 175;
constexpr int32_t kUnterminatedLine = 207;
constexpr int32_t kUnidentifiedLine = 228;
constexpr int32_t kAllocateLine = 35;
constexpr int32_t kOpenDirLine = 63;

constexpr const char* kDebugMember = "zuxlator_debug";

constexpr const char* kInvalidLanguageText = "invalid language";
constexpr const char* kOpenFileText = "Could not open status explanations file";
constexpr const char* kReadCodeText = "Could not successfully read the status data!";
constexpr const char* kUnterminatedText =
    "Bad explanation file. Could not find the end of the status code definition !";
constexpr const char* kUnidentifiedText = "Bad explanation file. Unidentified section heading !";
constexpr const char* kAllocateText = "failed to allocate memory";
constexpr const char* kOpenDirText = "open dir failed";
constexpr const char* kEntryInfoText = "get file info failed";

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\"";
constexpr const char* kDocumentStart = "<zudocument>";
constexpr const char* kDocumentEnd = "</zudocument>";
constexpr const char* kErrorStart = "<zuerror code=\"";
constexpr const char* kErrorEnd = "</zuerror>";
constexpr const char* kCommentStart = "<zucomment>";
constexpr const char* kCommentEnd = "</zucomment>";

const char* const kLanguageDirNames[] = {"English",  "French", "German",
                                         "Japanese", "Korean", "ChineseS"};

constexpr std::size_t kMaxPath = 4095;
constexpr std::size_t kMaxName = 255;

zuerr::SourceLocation at(const char* unit, int32_t line) {
  return zuerr::SourceLocation{unit, line, ZU_COMPONENT};
}

void reportFileProblem(zuerr::Status* status, int32_t line, const char* text) {
  zuerr::setError(status, zuerr::errors::kZuorsaResourceNotFound, at(kParserUnit, line),
                  zuerr::ErrorDetails().open(kDebugMember).text("debug", text));
}

// One line as the format reads it: at most 1023 bytes, through the newline.
// NUL bytes are kept, so lengths never come from strlen.
struct Line {
  char text[1024];
  std::size_t length = 0;

  // A line of 1500 bytes comes back in two reads, of 1023 and 477 bytes, and the second piece is
  // tested for tags like a line of its own. False means that the file ended before any byte was
  // read.
  bool read(std::FILE* file) {
    length = 0;
    int c;
    // The length is tested before getc(), so a full buffer does not swallow a byte of the next
    // piece.
    while (length < sizeof text - 1 && (c = std::getc(file)) != EOF) {
      text[length++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    text[length] = '\0';
    return length > 0;
  }

  bool startsWith(const char* prefix) const {
    std::size_t n = std::strlen(prefix);
    // Without this test, bytes left over from an earlier, longer line could complete a match.
    if (length < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      // Only ASCII letters are folded, whatever the locale: "<ZUERROR CODE=" followed by a quote
      // is accepted too.
      if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
  }

  // Neither a tag nor text: a control character other than white space.
  bool isUnidentified() const {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
    // character.
    const unsigned char first = static_cast<unsigned char>(text[0]);
    return (first < 0x20 && std::strchr("\t\n\v\f\r", first) == nullptr) || first == 0x7F;
  }

 private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
};

// A code read as "%i" reads it (decimal, 0x hexadecimal, 0 octal, optional
// sign), without overflow. converted is what sscanf would have returned: 1,
// 0 when no digit follows, -1 when the line ends first. A value fits when it
// is a 32-bit pattern: negative codes are also written as their unsigned
// hexadecimal form, which the 32-bit conversion maps back.
struct ParsedCode {
  int converted = 0;
  bool fits = false;
  int32_t value = 0;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used here, so the digit loop in parseCode() stops on it.
  return 99;
}

// Reads between text and end and stops at the first byte that is no digit, so the closing quote
// and bracket need no handling. For -42 the magnitude is 42, the pattern 0xFFFFFFD6 and the value
// -42.
ParsedCode parseCode(const char* text, const char* end) {
  ParsedCode parsed;
  while (text < end && std::strchr(" \t\n\v\f\r", *text) != nullptr && *text != '\0') ++text;
  if (text == end || *text == '\0') {
    parsed.converted = -1;
    return parsed;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int base = 10;
  if (text < end && *text == '0') {
    base = 8;
    // The prefix counts only with a hexadecimal digit after it: "0x1F" gives 31, while "0xg" stays
    // octal and gives 0. The leading 0 of an octal number is left in place as a digit, so a lone
    // "0" still converts.
    if (end - text >= 3 && (text[1] == 'x' || text[1] == 'X') && digitValue(text[2]) < 16) {
      base = 16;
      text += 2;
    }
  }
  constexpr uint64_t kLimit = 0xFFFFFFFFull;
  uint64_t magnitude = 0;
  bool overflow = false;
  const char* digits = text;
  while (text < end && digitValue(*text) < base) {
    magnitude = magnitude * base + static_cast<uint64_t>(digitValue(*text++));
    if (magnitude > kLimit) {
      overflow = true;
      // Holding the magnitude just above the limit keeps the 64-bit product from wrapping, however
      // many digits follow, and each further digit overflows again.
      magnitude = kLimit + 1;
    }
  }
  if (text == digits) return parsed;
  parsed.converted = 1;
  // A number out of range still counts as converted, so the caller passes over that entry instead
  // of calling the file unreadable. A negative one may go down to -2147483648.
  if (overflow || (negative && magnitude > 0x80000000ull)) return parsed;
  // The low 32 bits are the two's complement form: -1 and 0xFFFFFFFF both give the pattern
  // 0xFFFFFFFF, and 4294967254 gives the same as -42.
  const uint32_t pattern = static_cast<uint32_t>(negative ? 0u - magnitude : magnitude);
  parsed.fits = true;
  std::memcpy(&parsed.value, &pattern, sizeof pattern);
  return parsed;
}

// Removes the whole run of line ends at the tail, blank lines included, but keeps those between
// lines: "a\r\nb\r\n\r\n" becomes "a\r\nb".
void trimLineEnds(zukpl::String& out) {
  std::size_t length = out.length();
  while (length > 0 && (out[length - 1] == '\r' || out[length - 1] == '\n')) --length;
  out.erase(length, out.length());
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The records of one directory scan, kept off the stack because of their
// fixed-size paths.
struct DirectoryEntry {
  char fullPath[kMaxPath + 1];
  char name[kMaxName + 1];
  const char* extension;
  bool isDirectory;
  bool isRegularFile;
  struct stat info;
};

struct DirectoryCursor {
  char path[kMaxPath + 1];
  bool hasNext;
  std::unique_ptr<DIR, DirCloser> directory;
  DirectoryEntry entry;
};

bool fillEntry(DirectoryCursor& cursor, const struct dirent& found, int& error) {
  DirectoryEntry& entry = cursor.entry;
  const std::size_t nameLength = std::strlen(found.d_name);
  const std::size_t dirLength = std::strlen(cursor.path);
  // The 1 is the slash. A directory of 4000 bytes takes names of up to 94 bytes, since 4000 + 1 +
  // 94 = 4095; the arrays have one more byte for the NUL.
  if (nameLength > kMaxName || dirLength + 1 + nameLength > kMaxPath) {
    error = ENAMETOOLONG;
    return false;
  }
  std::memcpy(entry.name, found.d_name, nameLength + 1);
  std::memcpy(entry.fullPath, cursor.path, dirLength);
  entry.fullPath[dirLength] = '/';
  std::memcpy(entry.fullPath + dirLength + 1, found.d_name, nameLength + 1);
  const char* dot = std::strrchr(entry.name, '.');
  // Points into entry.name, so it holds only until the next fillEntry(). "a.txt.bak" gives "bak";
  // a name without a dot gives the empty string at its end.
  entry.extension = dot ? dot + 1 : entry.name + nameLength;
  // stat() follows symbolic links, so a link to a regular file counts as one, and a dangling link
  // fails here.
  if (::stat(entry.fullPath, &entry.info) != 0) {
    error = errno;
    return false;
  }
  entry.isDirectory = S_ISDIR(entry.info.st_mode);
  entry.isRegularFile = S_ISREG(entry.info.st_mode);
  return true;
}

void reportOpenDirFailure(zuerr::Status* status, const char* directory, int error) {
  zudorn::captureErrno captured(error);
  // When setError() returns false there is nothing to extend, so the builder is not used.
  if (!zuerr::setError(status, zuerr::errors::kZuorsaResourceNotFound,
                       at(kInternalUnit, kOpenDirLine))) {
    return;
  }
  // The errno members follow the location, ahead of the debug object.
  zuerr::StatusJsonBuilder builder(status);
  zudorn::addErrnoInternalError(builder, captured)
      .beginObject(kDebugMember)
      .addString("debug", kOpenDirText)
      .addString("path", directory ? directory : "")
      .end();
}

}  // namespace

// Gives a name for 0 to 5, such as "Japanese" for 3. Any other number sets the status and returns
// an empty string, so the result is never null.
const char* languageDirName(int64_t language, zuerr::Status* status) {
  if (language >= 0 && language < 6) return kLanguageDirNames[language];
  zuerr::setError(status, zuerr::errors::kZuorsaInvalidParameter,
                  at(kParserUnit, kInvalidLanguageLine),
                  zuerr::ErrorDetails()
                      .open(kDebugMember)
                      .text("gxerrorsparser", kInvalidLanguageText)
                      .number("lang", language));
  return "";
}

// An empty out with an unchanged status means that the code was not found. findDescriptionInDir()
// relies on this to go on to the next file.
void parseStatusExplanationStream(std::FILE* file, int32_t code, zukpl::String& out,
                                  zuerr::Status* status) {
  out.clear();
  if (status->code < 0) return;
  Line line;
  // A file without the two opening lines is no error; it is passed over in silence, so unrelated
  // text files may lie in a scanned directory.
  if (!line.read(file) || !line.startsWith(kXmlDeclaration)) return;
  if (!line.read(file) || !line.startsWith(kDocumentStart)) return;
  while (line.read(file)) {
    if (line.startsWith(kDocumentEnd)) return;
    if (line.startsWith(kErrorStart)) {
      const std::size_t skip = std::strlen(kErrorStart);
      const ParsedCode parsed = parseCode(line.text + skip, line.text + line.length);
      // One unreadable code ends the parse, even if the wanted entry would come later.
      if (parsed.converted <= 0) {
        zuerr::setError(status, zuerr::errors::kZuorsaResourceNotFound,
                        at(kParserUnit, kReadCodeLine),
                        zuerr::ErrorDetails()
                            .open(kDebugMember)
                            .text("debug", kReadCodeText)
                            .number("sscanf", parsed.converted));
        return;
      }
      const bool matches = parsed.fits && parsed.value == code;
      // Entries for other codes are read to their end tag as well, so a missing one is reported
      // whichever entry it belongs to, as long as it comes before the match.
      for (;;) {
        if (!line.read(file)) {
          // Drops the part already collected, so no half description is returned.
          out.clear();
          reportFileProblem(status, kUnterminatedLine, kUnterminatedText);
          return;
        }
        // The end tag is seen only at the start of a line; after other text it is taken as part of
        // the description.
        if (line.startsWith(kErrorEnd)) break;
        // The pieces of a line longer than the buffer are joined again here, as nothing is put
        // between them.
        if (matches && !out.append(line.text, line.length, status)) {
          out.clear();
          return;
        }
      }
      // The first matching entry ends the search. If its body is empty, out is empty and the
      // caller takes the code as not found.
      if (matches) {
        trimLineEnds(out);
        return;
      }
    } else if (line.startsWith(kCommentStart)) {
      // The opening line never matches the end tag, so at least one more line is read. The comment
      // closes only at a line that starts with its end tag; one left open runs to the end of the
      // file without an error.
      while (!line.startsWith(kCommentEnd) && line.read(file)) {
      }
    } else if (line.isUnidentified()) {
      reportFileProblem(status, kUnidentifiedLine, kUnidentifiedText);
      return;
    }
  }
}

void parseStatusExplanationFile(const char* path, int32_t code, zukpl::String& out,
                                zuerr::Status* status) {
  out.clear();
  if (status->code < 0) return;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) {
    zuerr::setError(
        status, zuerr::errors::kZuorsaResourceNotFound, at(kParserUnit, kOpenFileLine),
        zuerr::ErrorDetails().open(kDebugMember).text("debug", kOpenFileText).text("path", path));
    return;
  }
  parseStatusExplanationStream(file.get(), code, out, status);
}

// Tries the files directly in directory, without going into subdirectories, in the order readdir()
// gives them. That order is not sorted, so if two files describe the code, either may supply the
// text.
void findDescriptionInDir(const char* directory, int32_t code, zukpl::String& out,
                          zuerr::Status* status) {
  out.clear();
  if (status->code < 0) return;
  // The two path buffers alone take about 8 KB. The unique_ptr also closes the directory on each
  // return, through the cursor's own member.
  std::unique_ptr<DirectoryCursor> cursor(new (std::nothrow) DirectoryCursor);
  if (!cursor) {
    zuerr::setError(status, zuerr::errors::kZuorsaMemoryFull, at(kInternalUnit, kAllocateLine),
                    zuerr::ErrorDetails().open(kDebugMember).text("zuxlator", kAllocateText));
    return;
  }
  const std::size_t length = directory ? std::strlen(directory) : 0;
  // Null and empty paths are both reported as EINVAL.
  if (length == 0) return reportOpenDirFailure(status, directory, EINVAL);
  if (length > kMaxPath) return reportOpenDirFailure(status, directory, ENAMETOOLONG);
  std::memcpy(cursor->path, directory, length + 1);
  cursor->directory.reset(::opendir(cursor->path));
  if (!cursor->directory) return reportOpenDirFailure(status, directory, ENOENT);
  cursor->hasNext = true;
  while (cursor->hasNext) {
    errno = 0;
    const struct dirent* found = ::readdir(cursor->directory.get());
    if (!found) {
      cursor->hasNext = false;
      break;
    }
    int error = 0;
    // An entry whose details cannot be read ends the whole scan with an error, even if its
    // extension would have ruled it out, because the extension is tested only later.
    if (!fillEntry(*cursor, *found, error)) {
      zudorn::captureErrno captured(error);
      if (zuerr::setError(status, zuerr::errors::kZuorsaResourceNotFound,
                          at(kParserUnit, kEntryInfoLine))) {
        zuerr::StatusJsonBuilder builder(status);
        zudorn::addErrnoInternalError(builder, captured)
            .beginObject(kDebugMember)
            .addString("zuxlator", kEntryInfoText)
            .addString("path", directory)
            .end();
      }
      return;
    }
    const DirectoryEntry& entry = cursor->entry;
    // This also drops the "." and ".." entries.
    if (!entry.isRegularFile) continue;
    // The comparison is case-sensitive, so "codes.TXT" is not read.
    if (std::strcmp(entry.extension, "txt") != 0 && std::strcmp(entry.extension, "err") != 0)
      continue;
    parseStatusExplanationFile(entry.fullPath, code, out, status);
    // Goes on only while the code is neither found nor an error set; a malformed file therefore
    // hides those after it.
    if (!out.empty() || status->code < 0) return;
  }
}

// Looks in the language's subdirectory first, such as errorsDir/German for 2, and then in
// errorsDir itself.
void findDescriptionInErrorsDir(const char* errorsDir, int32_t code, int64_t language,
                                zukpl::String& out, zuerr::Status* status) {
  out.clear();
  if (status->code < 0) return;
  const char* name = languageDirName(language, status);
  if (status->code < 0) return;
  zukpl::String languageDir;
  if (!languageDir.assign(errorsDir ? errorsDir : "", status) || !languageDir.append("/", status) ||
      !languageDir.append(name, status))
    return;
  findDescriptionInDir(languageDir.c_str(), code, out, status);
  // The second scan runs only when the first ended without an error. A language directory that
  // cannot be opened sets the status, so errorsDir is then not searched.
  if (out.empty() && status->code >= 0) findDescriptionInDir(errorsDir, code, out, status);
}

void findDescriptionInFileOrDir(const char* path, int32_t code, zukpl::String& out,
                                zuerr::Status* status) {
  struct stat info;
  // Whatever is not a regular file, a null or missing path included, goes to the directory scan,
  // which reports the failure.
  if (path && ::stat(path, &info) == 0 && S_ISREG(info.st_mode))
    parseStatusExplanationFile(path, code, out, status);
  else
    findDescriptionInDir(path, code, out, status);
}

}  // namespace zuxlator
