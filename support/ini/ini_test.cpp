/*
 * Checks the .ini reader through its public functions, mostly by writing small files to a
 * temporary directory, loading them and comparing section names and values. The IniFiles fixture
 * owns that directory, while value() and sectionNames() wrap the C interface and check its
 * out-parameters on the way. Parsing and joining rules are tables of ParseCase, each row run on a
 * fresh document. The IniStream tests feed open streams instead, one of which fails partway.
 */
#include "ini/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Document = std::unique_ptr<IniDocument, decltype(&ini_free)>;

// options replaces all the bits, so passing 0 turns off even the default removal of double quotes.
Document newDocument(int options = ini_stripDoubleQuotes) {
  Document document(ini_new(0), &ini_free);
  ini_setOptions(document.get(), options);
  return document;
}

// Gives each test its own directory. A file must be listed in files_ or be removed by the test
// itself, because rmdir only removes an empty directory.
class IniFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zusarn-ini-XXXXXX";
    // mkdtemp fills in the X characters of pattern, which is why it is a writable array. A fatal
    // failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Several loads in one test write the same name, so a path can be listed more than once; the
    // later unlink calls fail and are ignored.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string write(const std::string& bytes, const std::string& name = "a.ini") {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  int load(IniDocument* document, const std::string& bytes) {
    return ini_load(document, write(bytes).c_str());
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// Looks a key up and gives nullopt when it is absent, so an absent key differs from an empty
// value. The result is a copy, since the next lookup reuses the scratch buffer. The copy ends at
// the first NUL byte.
std::optional<std::string> value(IniDocument* document, const char* section, const char* key) {
  // A non-null start value proves that a failed lookup really sets out to null.
  char* out = reinterpret_cast<char*>(1);
  int found = ini_getString(document, section, key, &out);
  EXPECT_GE(found, 0);
  // ini_hasKey must agree with the lookup; it does not touch the buffer that out points to.
  EXPECT_EQ(found == 1, ini_hasKey(document, section, key));
  if (found != 1) {
    EXPECT_EQ(out, nullptr);
    return std::nullopt;
  }
  return std::string(out);
}

std::vector<std::string> sectionNames(IniDocument* document) {
  std::vector<std::string> names;
  for (int i = 1; i <= ini_sectionCount(document); ++i) {
    char* out = nullptr;
    char* name = ini_sectionName(document, i, &out);
    EXPECT_EQ(name, out);
    // A std::string must not be built from a null pointer, so a missing name becomes visible text.
    names.emplace_back(name ? name : "<null>");
  }
  return names;
}

// Without any load the document is already usable: no sections, an empty path, and a null name for
// index 1.
TEST(IniDocument, NewRefusesFlagsAndStartsWithDoubleQuotesOnly) {
  EXPECT_EQ(ini_new(1), nullptr);
  Document document(ini_new(0), &ini_free);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(ini_options(document.get()), ini_stripDoubleQuotes);
  EXPECT_EQ(ini_sectionCount(document.get()), 0);
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(ini_sectionName(document.get(), 1, &out), nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(ini_path(document.get()), "");
}

TEST(IniCompareNoCase, IgnoresCaseAndSurroundingWhiteSpace) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Path", "path", 0}, {"  PATH\t", "path", 0}, {"a b", "A B", 0}, {"a  b", "a b", -1},
      {"abc", "abd", -1},  {"ab", "abc", -1},       {"", "  ", 0},     {nullptr, "", 0},
      {"\xE9", "\xC9", 1},  // bytes above 127 are not letters of the C locale
  };
  for (const Case& c : cases) {
    int result = ini_compareNoCase(c.a, c.b);
    // Only the sign is promised. "a  b" against "a b" compares a blank with 'B', 32 - 66 = -34,
    // which is reduced to -1 here.
    int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.sign) << (c.a ? c.a : "(null)") << " vs " << c.b;
  }
}

// The UTF-8 mark must be skipped, or the first line would not start with '[' and section S would
// be lost. The UTF-16 and UTF-32 marks must be refused.
TEST_F(IniFiles, ByteOrderMarks) {
  const std::string body = "[S]\nk=v\n";
  struct Case {
    const char* name;
    // A std::string with an explicit length, because the UTF-32 marks contain NUL bytes that would
    // end a C string.
    std::string prefix;
    int result;
  } cases[] = {
      {"none", "", 0},
      {"utf8", "\xEF\xBB\xBF", 0},
      {"utf16le", "\xFF\xFE", ini_errorWideEncoding},
      {"utf16be", "\xFE\xFF", ini_errorWideEncoding},
      {"utf32le", std::string("\xFF\xFE\0\0", 4), ini_errorWideEncoding},
      {"utf32be", std::string("\0\0\xFE\xFF", 4), ini_errorWideEncoding},
      {"utf16 mark alone", "\xFF\xFE", ini_errorWideEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = newDocument();
    // The bare mark makes a two-byte file, the shortest input that the wide-encoding test can
    // match.
    std::string bytes = c.prefix + (std::string(c.name) == "utf16 mark alone" ? "" : body);
    ASSERT_EQ(load(document.get(), bytes), c.result);
    if (c.result == 0) {
      EXPECT_THAT(sectionNames(document.get()), ::testing::ElementsAre("S"));
      EXPECT_EQ(value(document.get(), "S", "k"), "v");
    }
  }
}

// Doubled line ends only add blank lines, which parsing ignores, so each row must give the same
// result. The last line has no end at all and must still be read.
TEST_F(IniFiles, EveryLineEndGivesTheSameDocument) {
  struct Case {
    const char* name;
    const char* end;
  } cases[] = {
      {"LF", "\n"},      {"CR", "\r"},      {"CR LF", "\r\n"}, {"LF CR", "\n\r"},
      {"CR CR", "\r\r"}, {"LF LF", "\n\n"}, {"NUL", "\0"},     {"CR LF CR LF", "\r\n\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // strlen gives 0 for the NUL row, so its length is set to 1 by hand.
    std::string end(c.end, c.end[0] == '\0' ? 1 : std::strlen(c.end));
    std::string text = "[S]" + end + "a=1" + end + "b = 2" + end + "[T]" + end + "c=3";
    Document document = newDocument();
    ASSERT_EQ(load(document.get(), text), 0);
    EXPECT_THAT(sectionNames(document.get()), ::testing::ElementsAre("S", "T"));
    EXPECT_EQ(value(document.get(), "S", "a"), "1");
    EXPECT_EQ(value(document.get(), "S", "b"), "2");
    EXPECT_EQ(value(document.get(), "T", "c"), "3");
  }
}

// Places the text at every offset around the first chunk boundary, so a line
// end (CR LF in particular) and a key line are split between two reads.
TEST_F(IniFiles, LinesAndLineEndsSplitAcrossTheChunkBoundary) {
  const char* ends[] = {"\r\n", "\n\r", "\r", "\n"};
  for (const char* end : ends) {
    // At shift 0 the line end starts at offset 2083, the last byte of the first chunk, so CR and
    // LF fall into different reads. At shift -4 with CR LF, "key" fills offsets 2081 to 2083 and
    // its "=" opens the second chunk.
    for (int shift = -4; shift <= 4; ++shift) {
      // The digit is the length of the line end, so "CR2" means CR LF and "CR1" a bare CR.
      SCOPED_TRACE(::testing::Message() << "end " << (end[0] == '\r' ? "CR" : "LF")
                                        << std::strlen(end) << " shift " << shift);
      const std::string head = std::string("[S]") + end + ";";
      std::string text = head;
      // The comment line's end starts at ini_chunkSize - 1 + shift.
      text.append(ini_chunkSize - 1 + shift - head.size(), 'x');
      text += end;
      text += "key=value";
      text += end;
      text += "other=2";
      Document document = newDocument();
      ASSERT_EQ(load(document.get(), text), 0);
      EXPECT_EQ(value(document.get(), "S", "key"), "value");
      EXPECT_EQ(value(document.get(), "S", "other"), "2");
    }
  }
}

TEST_F(IniFiles, LongLinesKeepTheirWholeValue) {
  // 3 * 2084 + 17 = 6269 bytes, so the key's line runs through four chunks.
  std::string big(3 * ini_chunkSize + 17, 'v');
  Document document = newDocument();
  ASSERT_EQ(load(document.get(), "[S]\r\nk=" + big + "\r\nsmall=1\r\n"), 0);
  EXPECT_EQ(value(document.get(), "S", "k"), big);
  // The scratch buffer shrinks again for a short value.
  EXPECT_EQ(value(document.get(), "S", "small"), "1");
  // The buffer must grow once more after shrinking, and the stored value must be unharmed by the
  // earlier decoding.
  EXPECT_EQ(value(document.get(), "S", "k"), big);
}

// One row of a rule table: the text is loaded with the given options, then the sections must match
// in order and spelling, and each lookup must give its expected value.
struct ParseCase {
  const char* name;
  const char* text;
  int options;
  std::vector<std::string> sections;
  // section, key, expected value (nullptr: absent)
  std::vector<std::tuple<const char*, const char*, const char*>> lookups;
};

// Rows worth tracing: "[T" has no closing bracket, so k=1 after it still lands in S. In "[a]b]"
// the name stops at the first bracket and the rest is ignored. "d:=2" gives key "d" with the colon
// option, but key "d:" without it, since only "=" separates then.
TEST_F(IniFiles, ParsingRules) {
  const int q = ini_stripDoubleQuotes;
  const ParseCase cases[] = {
      {"blanks around names and values",
       "[ Sub ]\n  path = /x/lib.so \n",
       q,
       {"Sub"},
       {{"sub", "Path", "/x/lib.so"}, {" SUB ", "PATH", "/x/lib.so"}}},
      {"duplicate sections merge, later key wins",
       "[A]\nx=1\ny=2\n[B]\nz=0\n[a]\nx=3\nw=4\n",
       q,
       {"A", "B"},
       {{"A", "x", "3"}, {"A", "y", "2"}, {"a", "w", "4"}, {"B", "x", nullptr}}},
      {"empty value dropped",
       "[S]\nk=\nm = \n",
       q,
       {"S"},
       {{"S", "k", nullptr}, {"S", "m", nullptr}}},
      {"empty value kept", "[S]\nk=\n", q | ini_keepEmptyValues, {"S"}, {{"S", "k", ""}}},
      {"double quotes removed",
       "[S]\nk=\"a b\"\ns='c'\nh=\"\nm=\"x'\n",
       q,
       {"S"},
       {{"S", "k", "a b"}, {"S", "s", "'c'"}, {"S", "h", "\""}, {"S", "m", "\"x'"}}},
      {"quotes kept without options", "[S]\nk=\"a\"\n", 0, {"S"}, {{"S", "k", "\"a\""}}},
      {"single quotes removed",
       "[S]\nk='a'\nd=\"b\"\n",
       ini_stripSingleQuotes,
       {"S"},
       {{"S", "k", "a"}, {"S", "d", "\"b\""}}},
      {"quoted empty value", "[S]\nk=\"\"\n", q, {"S"}, {{"S", "k", ""}}},
      {"keys before any section dropped", "k=v\n[S]\n", q, {"S"}, {{nullptr, "k", nullptr}}},
      {"keys before any section kept with colon option",
       "k=v\nc:1\n[S]\nd:=2\ne=3:4\n",
       q | ini_colonSeparates,
       {"(null)", "S"},
       {{nullptr, "k", "v"}, {"(null)", "c", "1"}, {"S", "d", "2"}, {"S", "e", "3:4"}}},
      {"colon is text without the option",
       "[S]\nc:1\nd:=2\n",
       q,
       {"S"},
       {{"S", "c:1", nullptr}, {"S", "d:", "2"}}},
      {"comments, separator-less lines and empty keys",
       "[S]\n; k=1\n  ;j=2\nnoseparator\n = x\nk2=2\n",
       q,
       {"S"},
       {{"S", "k", nullptr}, {"S", "; k", nullptr}, {"S", "j", nullptr}, {"S", "k2", "2"}}},
      {"broken headings are skipped",
       "[S]\n[T\nk=1\n[ ]\nm=2\n[U] trailing\nn=3\n",
       q,
       {"S", "U"},
       {{"S", "k", "1"}, {"S", "m", "2"}, {"U", "n", "3"}}},
      {"heading name ends at the first bracket", "[a]b]\nk=1\n", q, {"a"}, {{"a", "k", "1"}}},
      {"value keeps later separators", "[S]\nk = a = b\n", q, {"S"}, {{"S", "k", "a = b"}}},
      {"sections in file order",
       "[Zeta]\n[alpha]\n[Mid]\n[ZETA]\n",
       q,
       {"Zeta", "alpha", "Mid"},
       {}},
      {"leading white space before heading and key",
       "\t [S]\n\t k=1\n",
       q,
       {"S"},
       {{"S", "k", "1"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = newDocument(c.options);
    ASSERT_EQ(load(document.get(), c.text), 0);
    EXPECT_EQ(sectionNames(document.get()), c.sections);
    for (const auto& [section, key, expected] : c.lookups) {
      // A null section is legal in this table and is printed as text, because a null C string must
      // not be streamed.
      SCOPED_TRACE(::testing::Message() << (section ? section : "(null ptr)") << "/" << key);
      std::optional<std::string> got = value(document.get(), section, key);
      // nullptr expects no key at all, while "" expects a key that is present with an empty value.
      if (expected)
        EXPECT_EQ(got, std::string(expected));
      else
        EXPECT_EQ(got, std::nullopt);
    }
  }
}

// Joining follows file order and needs a key numbered 1 directly before the rest. Line1, Line2,
// Line10 give "xyz" despite the gap, but with u=1 in between, Line2 stays a key of its own. The
// numbered names of a joined run can no longer be found.
TEST_F(IniFiles, ContinuationKeysAreJoined) {
  const ParseCase cases[] = {
      {"two parts",
       "[S]\nText Line1=ab\nText Line2=cd\n",
       0,
       {"S"},
       {{"S", "Text", "abcd"}, {"S", "Text Line1", nullptr}, {"S", "Text Line2", nullptr}}},
      {"many parts and unrelated keys",
       "[S]\na=0\nT Line1=x\nT Line2=y\nT Line10=z\nb=1\n",
       0,
       {"S"},
       {{"S", "T", "xyz"}, {"S", "a", "0"}, {"S", "b", "1"}, {"S", "T Line10", nullptr}}},
      {"run needs its first line",
       "[S]\nT Line2=y\nT Line3=z\n",
       0,
       {"S"},
       {{"S", "T", nullptr}, {"S", "T Line2", "y"}, {"S", "T Line3", "z"}}},
      {"run ends at another key",
       "[S]\nT Line1=x\nu=1\nT Line2=y\n",
       0,
       {"S"},
       {{"S", "T", "x"}, {"S", "T Line2", "y"}, {"S", "u", "1"}}},
      {"run ends at another base name",
       "[S]\nT Line1=x\nU Line2=y\n",
       0,
       {"S"},
       {{"S", "T", "x"}, {"S", "U Line2", "y"}}},
      {"two runs in two sections",
       "[A]\nP Line1=1\nP Line2=2\n[B]\nP Line1=3\nP Line2=4\n",
       0,
       {"A", "B"},
       {{"A", "P", "12"}, {"B", "P", "34"}}},
      {"suffix must be digits to the end",
       "[S]\nT Line1x=a\nT Line=b\n",
       0,
       {"S"},
       {{"S", "T Line1x", "a"}, {"S", "T Line", "b"}, {"S", "T", nullptr}}},
      // Both keys stay; the first in the file is found.
      {"joined key before a plain key",
       "[S]\nT Line1=a\nT Line2=b\nT=c\n",
       0,
       {"S"},
       {{"S", "T", "ab"}}},
      {"plain key before a joined key",
       "[S]\nT=c\nT Line1=a\nT Line2=b\n",
       0,
       {"S"},
       {{"S", "T", "c"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = newDocument(c.options);
    ASSERT_EQ(load(document.get(), c.text), 0);
    EXPECT_EQ(sectionNames(document.get()), c.sections);
    for (const auto& [section, key, expected] : c.lookups) {
      SCOPED_TRACE(::testing::Message() << section << "/" << key);
      std::optional<std::string> got = value(document.get(), section, key);
      if (expected)
        EXPECT_EQ(got, std::string(expected));
      else
        EXPECT_EQ(got, std::nullopt);
    }
  }
}

// The values are raw string literals, so the file holds the backslashes themselves. "end\" loses
// its final backslash, and a\x00b reads back as "a" because value() stops at the NUL.
TEST_F(IniFiles, EscapesAreResolvedOnLookup) {
  struct Case {
    const char* raw;
    std::string decoded;
  } cases[] = {
      {R"(a\\b)", "a\\b"}, {R"(a\nb)", "a\nb"}, {R"(a\tb)", "a\tb"},  {R"(\x41\x4a\x4B)", "AJK"},
      {R"(\x4)", "\x04"},  {R"(\xg)", "xg"},    {R"(a\"b)", "a\"b"},  {R"(a"b)", "a\"b"},
      {R"(\q\z)", "qz"},   {R"(end\)", "end"},  {R"(\x41zz)", "Azz"}, {R"(a\x00b)", "a"},
  };
  // Each row becomes a key k0, k1 and so on; the loop below counts the same way, so both must walk
  // the table in the same order.
  std::string text = "[S]\n";
  int i = 0;
  for (const Case& c : cases) text += "k" + std::to_string(i++) + "=" + c.raw + "\n";
  Document document = newDocument(0);
  ASSERT_EQ(load(document.get(), text), 0);
  i = 0;
  for (const Case& c : cases) {
    std::string key = "k" + std::to_string(i++);
    EXPECT_EQ(value(document.get(), "S", key.c_str()), c.decoded) << c.raw;
  }
}

// Covers a null path, a missing file, a failing read and a failing open, which have to be told
// apart except for the first two.
TEST_F(IniFiles, LoadFailures) {
  Document document = newDocument();
  EXPECT_EQ(ini_load(document.get(), nullptr), ini_errorNoSuchFile);
  EXPECT_EQ(ini_load(document.get(), (dir_ + "/missing.ini").c_str()), ini_errorNoSuchFile);
  // A directory opens but cannot be read.
  EXPECT_EQ(ini_load(document.get(), dir_.c_str()), ini_errorRead);

  // A socket exists but cannot be opened as a file.
  std::string socketPath = dir_ + "/s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field; the structure was zeroed, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor does not remove the socket's file, so it is listed for TearDown.
  files_.push_back(socketPath);
  EXPECT_EQ(ini_load(document.get(), socketPath.c_str()), ini_errorCannotOpen);
  ::close(fd);
  // None of the failed loads may leave its path behind.
  EXPECT_STREQ(ini_path(document.get()), "");
}

// The lookup in "A" before the second load also fills the section cache, so the reload must not
// answer from the old section.
TEST_F(IniFiles, ReloadReplacesTheSectionsAndRemembersThePath) {
  Document document = newDocument();
  std::string first = write("[A]\nk=1\n", "first.ini");
  std::string second = write("[B]\nk=2\n", "second.ini");
  ASSERT_EQ(ini_load(document.get(), first.c_str()), 0);
  EXPECT_EQ(value(document.get(), "A", "k"), "1");
  ASSERT_EQ(ini_load(document.get(), second.c_str()), 0);
  EXPECT_THAT(sectionNames(document.get()), ::testing::ElementsAre("B"));
  EXPECT_EQ(value(document.get(), "A", "k"), std::nullopt);
  EXPECT_EQ(ini_path(document.get()), second);
  // The expected time comes from the file itself, in whole seconds as the reader keeps it.
  struct stat info;
  ASSERT_EQ(::stat(second.c_str(), &info), 0);
  EXPECT_EQ(ini_modificationTime(document.get()), static_cast<long long>(info.st_mtime));
}

// Directory plus a 255-character file name is far longer than 260 bytes.
TEST_F(IniFiles, PathsLongerThanAFixedFieldAreHeldWhole) {
  // The subdirectory adds 200 characters and the file name 251 + 4 = 255, so the path passes 455
  // characters. The test removes both itself, as they are not in files_.
  std::string sub = dir_ + "/" + std::string(200, 'd');
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string name = std::string(251, 'n') + ".ini";
  std::string path = sub + "/" + name;
  std::ofstream(path) << "[Svc]\nPath=libsvc.so\n";
  Document document = newDocument();
  EXPECT_EQ(ini_load(document.get(), path.c_str()), 0);
  EXPECT_EQ(ini_path(document.get()), path);
  EXPECT_EQ(value(document.get(), "svc", "path"), "libsvc.so");
  ::unlink(path.c_str());
  ::rmdir(sub.c_str());
}

// A stream load skips the UTF-8 mark like a file load but sets no path.
TEST(IniStream, LoadsFromAnOpenStream) {
  std::string text = "\xEF\xBB\xBF[S]\r\nk=v\r\n";
  // The stream reads straight from text, so text must outlive it; the size leaves out the
  // terminating NUL.
  FILE* stream = fmemopen(&text[0], text.size(), "rb");
  ASSERT_NE(stream, nullptr);
  Document document = newDocument();
  EXPECT_EQ(ini_loadStream(document.get(), stream), 0);
  // ini_loadStream leaves the stream open, so the test closes it. The lookup afterwards works
  // because the document holds its own copies.
  std::fclose(stream);
  EXPECT_EQ(value(document.get(), "S", "k"), "v");
  EXPECT_STREQ(ini_path(document.get()), "");
}

// A stream that delivers its text and then fails, so the failure comes
// after whole chunks were parsed.
struct FailingSource {
  std::string text;
  // Bytes already handed out; it never passes text.size(), so the subtraction in readThenFail
  // cannot wrap.
  size_t offset = 0;
};

// Read hook for fopencookie: hands out the text in pieces of at most size bytes, then fails.
ssize_t readThenFail(void* cookie, char* buffer, size_t size) {
  auto* source = static_cast<FailingSource*>(cookie);
  if (source->offset == source->text.size()) {
    // Returning -1 marks an error; returning 0 would look like a normal end of file and the load
    // would succeed.
    errno = EIO;
    return -1;
  }
  size_t n = std::min(size, source->text.size() - source->offset);
  std::memcpy(buffer, source->text.data() + source->offset, n);
  source->offset += n;
  return static_cast<ssize_t>(n);
}

TEST(IniStream, AReadErrorKeepsTheSectionsReadBeforeIt) {
  FailingSource source;
  source.text = "[First]\nk=1\n;";
  // The filler comment spans the first two chunks, 4168 bytes, and ends in the third. The 27 bytes
  // of the third read, which hold "[Second]", arrive together with the error and are discarded.
  source.text.append(2 * ini_chunkSize, 'x');
  source.text += "\n[Second]\nk=2\n";
  // Mode "r" needs only the read hook. With no close hook, fclose leaves source alone, and source
  // must live until then.
  cookie_io_functions_t functions{readThenFail, nullptr, nullptr, nullptr};
  FILE* stream = fopencookie(&source, "r", functions);
  ASSERT_NE(stream, nullptr);
  std::setvbuf(stream, nullptr, _IONBF, 0);
  Document document = newDocument();
  ini_setOptions(document.get(), ini_stripDoubleQuotes);
  EXPECT_EQ(ini_loadStream(document.get(), stream), ini_errorRead);
  std::fclose(stream);
  // [First] was parsed from the first chunk, so it must still answer lookups although the load
  // reported an error.
  EXPECT_EQ(value(document.get(), "First", "k"), "1");
  EXPECT_GE(ini_sectionCount(document.get()), 1);
}

}  // namespace
