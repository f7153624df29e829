/*
 * Checks the reader of error-description files, from a single file up to whole directories, on
 * files written into temporary trees. Small helpers run one lookup with a fresh status and return
 * code, text and payload together, and tables of cases compare these. An absent code and a failure
 * are told apart: the first is empty text with code 0, the second a negative code whose payload
 * names the place and the cause.
 */
#include "gxErrorsParser.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/tempTree.h"
#include "translatorHarness.h"

namespace {

using zusarn_test::TempTree;
using zuxlator_test::block;
using zuxlator_test::descriptionFile;
using zuxlator_test::TestStatus;

// Holds copies of what a lookup left behind, so they outlive the status and the string it used.
struct Found {
  int32_t code;
  std::string text;
  std::string payload;
};

Found parse(const std::string& path, int32_t code) {
  TestStatus status;
  zukpl::String out;
  zuxlator::parseStatusExplanationFile(path.c_str(), code, out, &status);
  return {status.code, out.c_str(), status.text()};
}

TEST(DescriptionFileTest, FindsTheBlockOfACode) {
  struct Case {
    const char* name;
    std::string content;
    int32_t code;
    const char* expected;
  };
  // The blank line and the last line ends belong to the trimmed tail, so only the CR LF between
  // the two words is expected back.
  const std::string crlf =
      "<?xml version=\"1.0\"?>\r\n<zudocument>\r\n<zuerror code=\"5\">\r\n"
      "first\r\nsecond\r\n\r\n</zuerror>\r\n</zudocument>\r\n";
  // Longer than one read of at most 1023 bytes, so the reader must join the first 1023 and the
  // remaining 977 without adding anything between them.
  const std::string longLine(2000, 'w');
  // Codes follow the C prefixes: "0123" is 1*64 + 2*8 + 3 = 83, and 0xFFFEA3F7 is 2^32 - 89097,
  // thus -89097 as an int32_t. The two overflow rows ask for the value a careless conversion would
  // yield: 99999999999 modulo 2^32 is 1215752191, and a text past 64 bits could saturate to all
  // ones, which is -1.
  const Case cases[] = {
      {"upper-case declaration and document tag",
       "<?XML VERSION=\"1.0\" ENCODING=\"windows-1252\"?>\n<ZUDOCUMENT>\n" + block("1", "one") +
           "</ZUDOCUMENT>\n",
       1, "one"},
      {"negative decimal", descriptionFile(block("-89129", "no such terminal")), -89129,
       "no such terminal"},
      {"leading zero is octal", descriptionFile(block("0123", "octal")), 83, "octal"},
      {"leading zero is not decimal", descriptionFile(block("0123", "octal")), 123, ""},
      {"hexadecimal", descriptionFile(block("0x1F", "hex")), 31, "hex"},
      {"negative code as its 32-bit pattern", descriptionFile(block("0xFFFEA3F7", "pattern")),
       -89097, "pattern"},
      {"signed hexadecimal", descriptionFile(block("-0x10", "minus hex")), -16, "minus hex"},
      {"the first of two blocks wins", descriptionFile(block("7", "first") + block("7", "second")),
       7, "first"},
      {"later block after other codes",
       descriptionFile(block("1", "one") + "some text between\n" + block("2", "two")), 2, "two"},
      {"CR LF ends trimmed, inner ends kept", crlf, 5, "first\r\nsecond"},
      {"a comment hides a block",
       descriptionFile("<zucomment>\n" + block("9", "fake") + "</zucomment>\n"), 9, ""},
      {"a block after a comment is found",
       descriptionFile("<ZUCOMMENT> note\n</ZUCOMMENT>\n" + block("9", "real")), 9, "real"},
      {"the document end stops the search",
       descriptionFile(block("1", "one")) + block("4", "after the end"), 4, ""},
      {"an empty description is none", descriptionFile(block("3", "")), 3, ""},
      {"no declaration", "<zudocument>\n" + block("1", "one"), 1, ""},
      {"no document tag", "<?xml version=\"1.0\"?>\n" + block("1", "one"), 1, ""},
      {"a 2,000-byte line comes back whole", descriptionFile(block("8", longLine)), 8,
       longLine.c_str()},
      {"a code past 32 bits matches nothing, not its truncation",
       descriptionFile(block("99999999999", "overflow")), 1215752191, ""},
      {"a code past 64 bits matches nothing, not -1",
       descriptionFile(block("99999999999999999999999", "overflow")), -1, ""},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = parse(tree.write("case.txt", c.content), c.code);
    // Rows that expect "" must also end with code 0: a file that lacks the code, the declaration
    // or the document tag is not a failure.
    EXPECT_EQ(found.code, 0) << found.payload;
    EXPECT_EQ(found.text, c.expected);
  }
}

// The code asked for is 1 in each case. An unterminated block of code 2 is reported as well, so
// damage before the wanted block is not passed over in silence.
TEST(DescriptionFileTest, BrokenFilesAreReported) {
  struct Case {
    const char* name;
    std::string content;
    int32_t line;
    const char* debug;
  };
  const Case cases[] = {
      {"a block the file ends inside",
       "<?xml version=\"1.0\"?>\n<zudocument>\n<zuerror code=\"1\">\ntext\n", 207,
       "Bad explanation file. Could not find the end of the status code definition !"},
      {"unterminated block of another code",
       "<?xml version=\"1.0\"?>\n<zudocument>\n<zuerror code=\"2\">\ntext\n", 207,
       "Bad explanation file. Could not find the end of the status code definition !"},
      {"a code without digits", descriptionFile("<zuerror code=\"abc\">\nx\n</zuerror>\n"), 175,
       "Could not successfully read the status data!"},
      {"a line that is no text", descriptionFile(std::string("\x01\x02 binary\n")), 228,
       "Bad explanation file. Unidentified section heading !"},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.write("broken.txt", c.content);
    TestStatus status;
    zukpl::String out;
    zuxlator::parseStatusExplanationFile(path.c_str(), 1, out, &status);
    // Stops the test on another code, as the payload checks below make sense only for this
    // failure.
    ASSERT_EQ(status.code, -52006);
    EXPECT_TRUE(out.empty());
    const nlohmann::json payload = status.payload();
    EXPECT_EQ(payload["error_constant"], "zuorsaerr_resourceNotFound");
    EXPECT_EQ(payload["file"], "gxErrorsParser");
    EXPECT_EQ(payload["line"], c.line);
    EXPECT_EQ(payload["component"], "zusarnapi");
    EXPECT_EQ(payload["zuxlator_debug"]["debug"], c.debug);
  }
}

// The "sscanf" field holds a conversion count: 0 when a character that cannot belong to a number
// stops the conversion, and -1 when the input ends after nothing but blanks.
TEST(DescriptionFileTest, UnreadableCodeTellsWhatScanfWouldHaveReturned) {
  struct Case {
    const char* line;
    int converted;
  };
  const Case cases[] = {
      {"<zuerror code=\"x1\">", 0}, {"<zuerror code=\"   ", -1}, {"<zuerror code=\"-", 0}};
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path =
        tree.write("code.txt", descriptionFile(std::string(c.line) + "\nx\n</zuerror>\n"));
    TestStatus status;
    zukpl::String out;
    zuxlator::parseStatusExplanationFile(path.c_str(), 1, out, &status);
    EXPECT_EQ(status.payload()["zuxlator_debug"]["sscanf"], c.converted);
  }
}

TEST(DescriptionFileTest, MissingFileAndPresetErrors) {
  TestStatus status;
  zukpl::String out;
  zuxlator::parseStatusExplanationFile("/nonexistent/zusarn.txt", 1, out, &status);
  EXPECT_EQ(status.code, -52006);
  EXPECT_EQ(status.payload()["line"], 147);
  EXPECT_EQ(status.payload()["zuxlator_debug"]["path"], "/nonexistent/zusarn.txt");

  TempTree tree;
  const std::string path = tree.write("a.txt", descriptionFile(block("1", "one")));
  // The file does hold code 1, so only the preset error keeps its text out. The stale text shows
  // that out is cleared even then, and the payload of the first error must survive.
  TestStatus failed(-52000, "{\"first\":1}");
  ASSERT_TRUE(out.assign("stale", nullptr));
  zuxlator::parseStatusExplanationFile(path.c_str(), 1, out, &failed);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(failed.text(), "{\"first\":1}");
}

TEST(DescriptionFileTest, LanguageDirectoryNames) {
  const char* const names[] = {"English", "French", "German", "Japanese", "Korean", "ChineseS"};
  for (int i = 0; i < 6; ++i) {
    TestStatus status;
    EXPECT_STREQ(zuxlator::languageDirName(i, &status), names[i]);
    EXPECT_EQ(status.code, 0);
  }
  // Besides the neighbours of the range 0 to 5, 2^40 is tried: its low 32 bits are zero, so
  // narrowing the index would turn it into English.
  for (int64_t bad : {int64_t{-1}, int64_t{6}, int64_t{1} << 40}) {
    SCOPED_TRACE(bad);
    TestStatus status;
    EXPECT_STREQ(zuxlator::languageDirName(bad, &status), "");
    EXPECT_EQ(status.code, -52005);
    const nlohmann::json payload = status.payload();
    EXPECT_EQ(payload["line"], 42);
    EXPECT_EQ(payload["zuxlator_debug"]["gxerrorsparser"], "invalid language");
    EXPECT_EQ(payload["zuxlator_debug"]["lang"], bad);
  }
}

// Each test gets its own fixture object and thus its own tree. One helper searches a single
// directory, the other starts from an errors directory and a language.
class DescriptionDirTest : public ::testing::Test {
 protected:
  Found find(const std::string& directory, int32_t code) {
    TestStatus status;
    zukpl::String out;
    zuxlator::findDescriptionInDir(directory.c_str(), code, out, &status);
    return {status.code, out.c_str(), status.text()};
  }
  Found findInErrorsDir(const std::string& directory, int32_t code, int64_t language) {
    TestStatus status;
    zukpl::String out;
    zuxlator::findDescriptionInErrorsDir(directory.c_str(), code, language, out, &status);
    return {status.code, out.c_str(), status.text()};
  }
  TempTree tree;
};

TEST_F(DescriptionDirTest, OnlyRegularTxtAndErrFilesAreRead) {
  // Code 1 appears only in entries that must be passed over: the extension is matched with its
  // case, ".text" is not ".txt", and a directory is not entered even when its name ends in ".txt".
  tree.write("d/x.TXT", descriptionFile(block("1", "upper-case extension")));
  tree.write("d/x.text", descriptionFile(block("1", "other extension")));
  tree.write("d/d.txt/inner.txt", descriptionFile(block("1", "inside a directory named d.txt")));
  EXPECT_EQ(find(tree.path("d"), 1).text, "");

  tree.write("d/codes.err", descriptionFile(block("2", "from .err")));
  EXPECT_EQ(find(tree.path("d"), 2).text, "from .err");

  // The target has no extension and lies outside the directory, so the link's own name decides,
  // while the file type is that of the target.
  const std::string outside = tree.write("elsewhere/real", descriptionFile(block("3", "linked")));
  tree.symlink("d/link.txt", outside);
  EXPECT_EQ(find(tree.path("d"), 3).text, "linked");
}

TEST_F(DescriptionDirTest, DirectoryFailures) {
  struct Case {
    const char* name;
    std::string directory;
    int errnoValue;
  };
  // The rows fail for different reasons but must give the same report, apart from the errno value
  // and the path. The last path has 4101 characters with its slash.
  const Case cases[] = {
      {"missing", tree.path("missing"), ENOENT},
      {"empty path", "", EINVAL},
      {"path past 4095 characters", "/" + std::string(4100, 'a'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = find(c.directory, 1);
    EXPECT_EQ(found.code, -52006);
    const nlohmann::json payload = nlohmann::json::parse(found.payload);
    EXPECT_EQ(payload["file"], "zuxlator_internal");
    EXPECT_EQ(payload["line"], 63);
    EXPECT_EQ(payload["internal_error"]["api"], "errno");
    EXPECT_EQ(payload["internal_error"]["code"], c.errnoValue);
    EXPECT_EQ(payload["zuxlator_debug"]["debug"], "open dir failed");
    EXPECT_EQ(payload["zuxlator_debug"]["path"], c.directory);
  }
}

TEST_F(DescriptionDirTest, EntriesThatCannotBeDescribedEndTheScan) {
  // A link to nothing cannot be stat'ed.
  tree.symlink("dangling/gone.txt", tree.path("nowhere"));
  // The failure must end the scan with an error; the entry is not skipped as one with another
  // extension would be.
  Found found = find(tree.path("dangling"), 1);
  EXPECT_EQ(found.code, -52006);
  nlohmann::json payload = nlohmann::json::parse(found.payload);
  EXPECT_EQ(payload["line"], 95);
  EXPECT_EQ(payload["zuxlator_debug"]["zuxlator"], "get file info failed");
  EXPECT_EQ(payload["internal_error"]["code"], ENOENT);

  // A directory whose path leaves too little room for an entry's name: the
  // entry's fixed-size path must be refused, not overrun.
  int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deep = tree.root();
  const std::string component(200, 'c');
  // Each step adds 201 characters and the bound keeps the directory's own path below 3990, so it
  // can still be opened while a long name no longer fits behind it.
  while (deep.size() + 1 + component.size() < 3990) {
    // Working relative to a descriptor passes only 200 characters per call, however deep the tree
    // gets.
    ASSERT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
    const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + component;
  }
  // The name has 254 characters, within the usual limit of 255 for one component, so only the
  // joined path is too long.
  const int file = ::openat(fd, (std::string(250, 'n') + ".txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  found = find(deep, 1);
  EXPECT_EQ(found.code, -52006);
  payload = nlohmann::json::parse(found.payload);
  EXPECT_EQ(payload["internal_error"]["code"], ENAMETOOLONG);
  EXPECT_EQ(payload["zuxlator_debug"]["zuxlator"], "get file info failed");
}

TEST_F(DescriptionDirTest, ErrorsDirectoryThenItsLanguageDirectory) {
  tree.write("errors/English/a.txt", descriptionFile(block("1", "english")));
  tree.write("errors/root.txt", descriptionFile(block("1", "root") + block("2", "root only")));
  // An empty German directory means nothing was found and lets the search fall back to the errors
  // directory; the absent French one, tried further down, is a failure and does not.
  tree.mkdir("errors/German");

  EXPECT_EQ(findInErrorsDir(tree.path("errors"), 1, 0).text, "english");
  // The language directory has nothing: the errors directory itself is read.
  EXPECT_EQ(findInErrorsDir(tree.path("errors"), 2, 0).text, "root only");
  EXPECT_EQ(findInErrorsDir(tree.path("errors"), 1, 2).text, "root");

  // Without the language directory the scan fails and goes no further.
  const Found missing = findInErrorsDir(tree.path("errors"), 1, 1);
  EXPECT_EQ(missing.code, -52006);
  EXPECT_EQ(missing.text, "");
  EXPECT_NE(missing.payload.find("open dir failed"), std::string::npos);

  // Index 6 has no directory name, so the error is the invalid language's -52005 and not the
  // -52006 of a directory that fails to open.
  const Found invalid = findInErrorsDir(tree.path("errors"), 1, 6);
  EXPECT_EQ(invalid.code, -52005);
}

// Both calls share one status and one string, so the second also shows that the first left no
// error behind and that its text is replaced.
TEST_F(DescriptionDirTest, AFileNamedDirectlyIsParsed) {
  const std::string file = tree.write("single.txt", descriptionFile(block("4", "single file")));
  TestStatus status;
  zukpl::String out;
  zuxlator::findDescriptionInFileOrDir(file.c_str(), 4, out, &status);
  EXPECT_EQ(status.code, 0) << status.text();
  EXPECT_STREQ(out.c_str(), "single file");

  tree.write("dir/in.txt", descriptionFile(block("4", "from the directory")));
  zuxlator::findDescriptionInFileOrDir(tree.path("dir").c_str(), 4, out, &status);
  EXPECT_STREQ(out.c_str(), "from the directory");
}

}  // namespace
