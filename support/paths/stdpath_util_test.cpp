/*
 * Checks the shared-directory lookup, the whole-file reader beneath it and the errno detail in
 * failure payloads. The fixture supplies real files in a temporary directory, the code under test
 * reads them, and the resulting text or the parsed JSON payload is compared with the expected one.
 * JSON is parsed as ordered_json, so comparing whole payloads also checks the order of their
 * members. Lines, codes and texts are spelled out as literals here, so a change to the constants
 * shows up as a failure.
 */
#include "paths/stdpath_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// A status that starts without an error or payload, and releases its JSON by calling reallocate
// with size 0 when it leaves scope. Without a payload, payload() gives a null JSON value instead
// of parsing a null pointer.
struct OwnedStatus : zuerr::Status {
  OwnedStatus() : zuerr::Status{0, 0, zuerr_defaultReallocate, nullptr} {}
  ~OwnedStatus() { reallocate(this, 0); }
  nlohmann::ordered_json payload() const {
    return json ? nlohmann::ordered_json::parse(json) : nlohmann::ordered_json();
  }
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zusarn-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The files go first, since rmdir removes only empty directories. A name written twice is
    // listed twice; its second unlink fails harmlessly because results are ignored.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it. Opening it also truncates, so a reused name holds only the new
    // bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// The members stand in the order addErrnoInternalError appends them, which the ordered comparison
// depends on.
nlohmann::ordered_json errnoMember(int value) {
  return {{"api", "errno"}, {"code", value}, {"string", std::strerror(value)}};
}

// Each text is both trimmed directly and read back from a share-directory file.
TEST_F(TempDir, SharedDirTrimRules) {
  // The length 8 given for "/a/b//" keeps its two trailing NULs, which a plain literal would lose.
  // In "/x/ \n/ \n" the cut from the end passes newline, space, slash, newline, space and slash
  // before stopping at "x", whereas "/a\n/b\n" keeps its inner newline because the cut stops at
  // "b".
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {" /opt/quorvel/share/\n", "/opt/quorvel/share"},
      {"/\n", ""},
      {"", ""},
      {" \t\r\n", ""},
      {"///", ""},
      {std::string("/a/b//\0\0", 8), "/a/b"},
      {"\t/with blank/ \r\n", "/with blank"},
      {"relative/dir", "relative/dir"},
      {"/a\n/b\n", "/a\n/b"},
      {"/x/ \n/ \n", "/x"},
      {"/caf\xC3\xA9\xA0", "/caf\xC3\xA9\xA0"},  // high bytes are not white space
      {"\xA0/d", "\xA0/d"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    EXPECT_EQ(zudorn::trimSharedDirText(c.content.data(), c.content.size()), c.expected);
    std::string file = write("share" + std::to_string(i++) + ".dir", c.content);
    OwnedStatus status;
    std::string out = "untouched";
    // The reader appends a NUL that the lookup leaves out of the trimmed length. An empty file
    // therefore yields one byte of content and a length of 0, giving an empty result, not the
    // default directory.
    zudorn_sharedDir(file.c_str(), out, &status);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(status.code, 0);
  }
}

// The lookup reads with a status of its own and drops it, so neither an error code nor a payload
// reaches the caller's status.
TEST_F(TempDir, SharedDirFallsBackToTheDefaultSilently) {
  const std::string missing = dir_ + "/missing.dir";
  const std::string unreadable = dir_;  // a directory cannot be read as the file
  for (const std::string& file : {missing, unreadable}) {
    OwnedStatus status;
    std::string out;
    zudorn_sharedDir(file.c_str(), out, &status);
    EXPECT_EQ(out, "/usr/local/quorvel/share");
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.json, nullptr);
  }
  std::string thrown;
  // The fallback counts as success, so the throwing variant has nothing to throw.
  EXPECT_NO_THROW(zudorn::sharedDir(missing.c_str(), thrown));
  EXPECT_EQ(thrown, "/usr/local/quorvel/share");

  // The fixed file, whatever this machine holds there, goes the same way.
  OwnedStatus a, b;
  std::string fixed, viaPath;
  zudorn_sharedDir(fixed, &a);
  zudorn_sharedDir("/etc/quorvel/share/share.dir", viaPath, &b);
  EXPECT_EQ(fixed, viaPath);
}

TEST_F(TempDir, SharedDirDoesNothingWhenTheStatusHoldsAnError) {
  std::string file = write("share.dir", "/opt/x\n");
  OwnedStatus status;
  ASSERT_TRUE(zuerr_setCode(&status, -1));
  std::string out = "untouched";
  zudorn_sharedDir(file.c_str(), out, &status);
  // An existing error makes the lookup return before it touches out, although the file is
  // readable.
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(status.code, -1);
}

TEST_F(TempDir, ReadWholeFileAppendsANul) {
  struct Case {
    std::string content;
  } cases[] = {{""}, {"x"}, {std::string("a\0b\n", 4)}, {std::string(100000, 'z')}};
  for (const Case& c : cases) {
    std::string path = write("f", c.content);
    OwnedStatus status;
    zudorn::ByteVector out;
    ASSERT_TRUE(out.insert(0, 3, 'q', &status));  // replaced, not appended to
    zudorn::readWholeFile(path.c_str(), out, &status);
    EXPECT_EQ(status.code, 0);
    // One byte more than the file holds: the empty file gives size 1, and "a\0b\n" gives 5 with
    // its inner NUL intact.
    ASSERT_EQ(out.size(), c.content.size() + 1);
    EXPECT_EQ(std::string(out.data(), c.content.size()), c.content);
    EXPECT_EQ(out[c.content.size()], '\0');
  }
}

TEST_F(TempDir, ReadWholeFileFailures) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // A writer end, so opening the reading end does not wait.
  int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // With four bytes waiting in the FIFO, the failure comes from its lack of a size and not from a
  // lack of data.
  ASSERT_EQ(::write(writer, "data", 4), 4);

  struct Case {
    const char* name;
    std::string path;
    int32_t code;
    const char* constant;
    int line;
    int error;
    const char* desc;
  } cases[] = {
      {"missing", dir_ + "/missing", -52006, "zuorsaerr_resourceNotFound", 224, ENOENT,
       "error opening file"},
      {"fifo", fifo, -52008, "zuorsaerr_osFault", 249, ESPIPE,
       "couldn't determine the size of file"},
      {"directory", dir_, -52008, "zuorsaerr_osFault", 249, EISDIR,
       "couldn't determine the size of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    zudorn::ByteVector out;
    zudorn::readWholeFile(c.path.c_str(), out, &status);
    EXPECT_EQ(status.code, c.code);
    // The errno object must come before the debug object. No fileSize or fread_return is expected,
    // as these failures happen before anything is read.
    nlohmann::ordered_json expected = {{"error_constant", c.constant},
                                       {"file", "stdpath_util"},
                                       {"line", c.line},
                                       {"component", "zusarn"},
                                       {"internal_error", errnoMember(c.error)},
                                       {"zudorn_debug", {{"desc", c.desc}, {"filename", c.path}}}};
    EXPECT_EQ(status.payload(), expected);
    // The reader clears out first and grows it only once the size is known, so these failures
    // leave it empty.
    EXPECT_EQ(out.size(), 0u);
  }
  ::close(writer);
}

// sysfs attributes report a size of one page but hold a few bytes.
TEST_F(TempDir, ReadWholeFileReportsAShortRead) {
  const char* path = "/sys/devices/system/cpu/online";
  struct stat info;
  // The test needs a reported size of exactly 4096, because that number is checked in the payload
  // below; elsewhere it is skipped.
  if (::stat(path, &info) != 0 || info.st_size != 4096) GTEST_SKIP() << "no sysfs attribute";
  OwnedStatus status;
  zudorn::ByteVector out;
  zudorn::readWholeFile(path, out, &status);
  ASSERT_EQ(status.code, -52008);
  nlohmann::ordered_json payload = status.payload();
  EXPECT_EQ(payload["error_constant"], "zuorsaerr_osFault");
  EXPECT_EQ(payload["line"], 249);
  EXPECT_EQ(payload["internal_error"]["api"], "errno");
  const nlohmann::ordered_json& debug = payload["zudorn_debug"];
  EXPECT_EQ(debug["desc"], "didn't read full content of file");
  EXPECT_EQ(debug["fileSize"], 4096u);
  // The number of bytes really read depends on the machine, so only its upper bound is checked.
  EXPECT_LT(debug["fread_return"].get<uint64_t>(), 4096u);
  EXPECT_EQ(debug["filename"], path);
  // The members were looked up by name above, which says nothing about their order, so the keys
  // are collected and compared as a sequence.
  std::vector<std::string> order;
  for (const auto& member : debug.items()) order.push_back(member.key());
  EXPECT_EQ(order, std::vector<std::string>({"desc", "fileSize", "fread_return", "filename"}));
}

TEST_F(TempDir, ReadWholeFileDoesNothingWhenTheStatusHoldsAnError) {
  std::string path = write("f", "content");
  OwnedStatus status;
  ASSERT_TRUE(zuerr_setCode(&status, -89110));
  zudorn::ByteVector out;
  zudorn::readWholeFile(path.c_str(), out, &status);
  // The vector was empty beforehand, so size 0 shows that not even the terminating NUL was added.
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(status.code, -89110);
}

TEST(CaptureErrno, TextAndInternalErrorMember) {
  zudorn::captureErrno captured(ENOENT);
  EXPECT_EQ(captured.value, ENOENT);
  EXPECT_STREQ(captured.text, std::strerror(ENOENT));

  OwnedStatus status;
  zuerr::StatusJsonBuilder builder(&status);
  // Adding a member afterwards shows that the builder is left outside the finished object: "after"
  // must appear beside "internal_error", not within it.
  zudorn::addErrnoInternalError(builder, captured).addString("after", "x");
  EXPECT_EQ(status.payload(),
            nlohmann::ordered_json({{"internal_error", errnoMember(ENOENT)}, {"after", "x"}}));
}

}  // namespace
