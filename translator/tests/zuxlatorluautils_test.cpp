/*
 * Calls the functions of the zuxlatorluautils library from small Lua chunks, in an interpreter
 * that has no translator around it. Results are compared as text. Most failures arrive as a Lua
 * error whose text is a JSON payload, which errorPayload parses, while argument errors are plain
 * Lua messages and are read through run. Tests of path variables control TMPDIR through a guard
 * object, and the description lookups read files written to a temporary tree.
 */
#include "zuxlatorluautils.h"

#include <cstdlib>
#include <string>

#include "pathVariables.h"
#include "paths/stdpath_util.h"
#include "support/tempTree.h"
#include "translatorHarness.h"

namespace {

using zuxlator_test::block;
using zuxlator_test::descriptionFile;
using zuxlator_test::LuaState;
using zuxlator_test::runLua;

// TMPDIR for one test; the tests of a binary run one after another.
class TempDirVariable {
 public:
  // Null removes the variable. The old value is copied before the change, because the pointer from
  // getenv need not stay valid after setenv.
  explicit TempDirVariable(const char* value) {
    const char* old = std::getenv("TMPDIR");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    if (value)
      ::setenv("TMPDIR", value, 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Guards in one scope are destroyed in reverse order, so each one puts back what it found and
  // the outermost restores the original.
  ~TempDirVariable() {
    if (hadOld_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  // Tells a variable that was not set from one that was set to an empty text.
  bool hadOld_;
  std::string old_;
};

class UtilsTest : public ::testing::Test {
 protected:
  zuxlator_test::LuaResult run(const std::string& chunk) { return runLua(lua.get(), chunk); }
  // The failed call's Lua error, read as the payload it carries.
  nlohmann::json errorPayload(const std::string& chunk) {
    const zuxlator_test::LuaResult result = run(chunk);
    EXPECT_FALSE(result.ok);
    return nlohmann::json::parse(result.text);
  }
  LuaState lua{zuxlator::luaopen_zuxlatorluautils, "zuxlatorluautils"};
};

TEST_F(UtilsTest, PathVariables) {
  TempDirVariable unset(nullptr);
  struct Case {
    const char* variable;
    const char* value;
  };
  // A null value stands for the shared directory, which is asked for at run time below; both
  // shared names must give it. Unknown names, and known ones in the wrong case, give an empty text
  // rather than an error.
  const Case cases[] = {{"_tempDir", "/tmp"},      {"_commonAppDataDir", "/var/local/quorvel"},
                        {"_zuSharedDir", nullptr}, {"_zuShared32Dir", nullptr},
                        {"_nothing", ""},          {"_TEMPDIR", ""}};
  std::string shared;
  zuerr::Status ignored = ZUERR_STATUS_INIT;
  zudorn_sharedDir(shared, &ignored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const auto result =
        run(std::string("return zuxlatorluautils.lookupVariable('x', '") + c.variable + "')");
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, c.value ? c.value : shared.c_str());
  }
  TempDirVariable set("/scratch/t");
  // The same interpreter sees the new value, so the variable is read at each call and not kept.
  EXPECT_EQ(run("return zuxlatorluautils.lookupVariable('x', '_tempDir')").text, "/scratch/t");
  EXPECT_FALSE(run("return zuxlatorluautils.lookupVariable(nil, '_tempDir')").ok);
}

TEST_F(UtilsTest, ExpandPath) {
  TempDirVariable unset(nullptr);
  struct Case {
    const char* path;
    const char* expanded;
  };
  // A variable runs from "$" to the next slash, and only that part is replaced. In the first case
  // "x/" is followed by "/tmp", and the double slash is kept. An empty name, as in "$/a", expands
  // to nothing.
  const Case cases[] = {
      {"$_commonAppDataDir/x/$_tempDir/", "/var/local/quorvel/x//tmp/"},
      {"$_unknown/errors", "/errors"},
      {"plain/path", "plain/path"},
      {"", ""},
      {"$/a", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result =
        run(std::string("return zuxlatorluautils.expandPath('x', '") + c.path + "')");
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, c.expanded);
  }
  // Without a slash after it the variable has no end, so the path is refused and reported as it
  // was given.
  const nlohmann::json payload =
      errorPayload("return zuxlatorluautils.expandPath('x', '$_tempDir')");
  EXPECT_EQ(payload["error_constant"], "zuorsaerr_invalidParameter");
  EXPECT_EQ(payload["file"], "zuxlatormgr");
  EXPECT_EQ(payload["line"], 75);
  EXPECT_EQ(payload["component"], "zusarnapi");
  EXPECT_EQ(payload["zuxlator_debug"]["zuxlatordll"], "plugin dll path invalid");
  EXPECT_EQ(payload["zuxlator_debug"]["dllPath"], "$_tempDir");
}

// TMPDIR is the environment's: a value that names the variable again would
// make the expansion run for ever.
TEST_F(UtilsTest, ExpansionThatFeedsItselfEnds) {
  // Each value contains the variable again with a slash after it, so every replacement leaves
  // another one to do: "$_tempDir/errors" becomes "$_tempDir//errors", one character longer each
  // round.
  const char* const hostile[] = {"$_tempDir/", "a$_tempDir/", "$_tempDir/$_tempDir/",
                                 "/very/long/prefix/that/grows/$_tempDir/"};
  for (const char* value : hostile) {
    SCOPED_TRACE(value);
    TempDirVariable set(value);
    const nlohmann::json payload =
        errorPayload("return zuxlatorluautils.expandPath('x', '$_tempDir/errors')");
    EXPECT_EQ(payload["zuxlator_debug"]["zuxlatordll"], "plugin dll path invalid");
    // The path in the payload is held to the limit too, so the error text cannot grow without
    // bound.
    EXPECT_LE(payload["zuxlator_debug"]["dllPath"].get<std::string>().size(),
              zuxlator::kMaxExpandedPath);
  }
  // A value that holds "$" but ends is still expanded, as the rescan always did.
  TempDirVariable chained("$_commonAppDataDir/tmp");
  EXPECT_EQ(run("return zuxlatorluautils.expandPath('x', '$_tempDir/e')").text,
            "/var/local/quorvel/tmp/e");
}

TEST_F(UtilsTest, MbsToUtf8TakesSevenBitTextOnly) {
  for (int lang = 0; lang < 6; ++lang) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(
        run("return zuxlatorluautils.mbsToUtf8(" + std::to_string(lang) + ", 'Task Name')").text,
        "Task Name");
    EXPECT_EQ(run("return zuxlatorluautils.mbsToUtf8(" + std::to_string(lang) + ", '')").text, "");
  }
  // Windows-1252 and UTF-8 forms of an accented letter.
  for (const char* text : {"'P\\233riph\\233rique'", "'P\\195\\169riph\\195\\169rique'"}) {
    SCOPED_TRACE(text);
    const nlohmann::json payload =
        errorPayload(std::string("return zuxlatorluautils.mbsToUtf8(1, ") + text + ")");
    EXPECT_EQ(payload["error_constant"], "err");
    EXPECT_EQ(payload["file"], "mbsToUtf8");
    EXPECT_EQ(payload["line"], 33);
    // Four members leave no room for a debug object, unlike the language error below.
    EXPECT_EQ(payload.size(), 4u);
  }
  // The first number above the accepted range of 0 to 5.
  const nlohmann::json payload = errorPayload("return zuxlatorluautils.mbsToUtf8(6, 'x')");
  EXPECT_EQ(payload["error_constant"], "zuorsaerr_invalidParameter");
  EXPECT_EQ(payload["file"], "utils_mbs");
  EXPECT_EQ(payload["line"], 26);
  EXPECT_EQ(payload["zuxlator_debug"]["gxerrorsparser"], "invalid language");
  EXPECT_EQ(payload["zuxlator_debug"]["lang"], 6);
  // The length comes from Lua and not from a terminating zero, so a zero byte inside the text
  // survives.
  EXPECT_EQ(run("return #zuxlatorluautils.mbsToUtf8(0, 'a\\0b')").text, "3");
}

TEST_F(UtilsTest, LanguageDirectoriesAndDescriptions) {
  EXPECT_EQ(run("return zuxlatorluautils.convertLangToDir(5)").text, "ChineseS");
  EXPECT_EQ(errorPayload("return zuxlatorluautils.convertLangToDir(7)")["line"], 42);

  zusarn_test::TempTree tree;
  // Code 6 is present but has an empty description, which must look the same to the caller as a
  // missing one.
  tree.write("errors/English/a.txt", descriptionFile(block("-5", "minus five") + block("6", "")));
  const std::string file = tree.write("single.err", descriptionFile(block("9", "nine")));
  const std::string errors = tree.path("errors");
  // This lookup takes the parent directory and goes to the language's own subdirectory, English
  // for 0. The next one is given that subdirectory directly.
  EXPECT_EQ(
      run("return zuxlatorluautils.findErrorDescriptionFromErrorsDir('" + errors + "', -5, 0)")
          .text,
      "minus five");
  EXPECT_EQ(
      run("return zuxlatorluautils.findErrorDescriptionFromDir('" + errors + "/English', -5)").text,
      "minus five");
  // Nothing found, or an empty description, is nil.
  EXPECT_EQ(
      run("return zuxlatorluautils.findErrorDescriptionFromDir('" + errors + "/English', 6)").text,
      "nil");
  EXPECT_EQ(run("return zuxlatorluautils.findErrorDescriptionFromFile('" + file + "', 9)").text,
            "nine");
  // The file lookup also accepts a directory.
  EXPECT_EQ(
      run("return zuxlatorluautils.findErrorDescriptionFromFile('" + errors + "/English', -5)")
          .text,
      "minus five");
  // The tree has a directory for language 0 only, so language 1 fails on opening it instead of
  // returning nil.
  EXPECT_EQ(errorPayload("return zuxlatorluautils.findErrorDescriptionFromErrorsDir('" + errors +
                         "', 1, 1)")["zuxlator_debug"]["debug"],
            "open dir failed");
  // 2^40 does not fit a 32-bit status code. The error is a plain Lua message and not a payload,
  // hence run instead of errorPayload.
  const auto outOfRange = run("return zuxlatorluautils.findErrorDescriptionFromDir('/', 2^40)");
  EXPECT_FALSE(outOfRange.ok);
  EXPECT_NE(outOfRange.text.find("status code out of range"), std::string::npos);
}

TEST_F(UtilsTest, ArgumentsAreChecked) {
  for (const char* call : {"mbsToUtf8('a', 'b')", "mbsToUtf8(0)", "expandPath('x')",
                           "findErrorDescriptionFromDir(nil, 1)", "convertLangToDir()"}) {
    SCOPED_TRACE(call);
    const auto result = run(std::string("return zuxlatorluautils.") + call);
    EXPECT_FALSE(result.ok);
    // Lua's own wording for a missing argument or one of the wrong type.
    EXPECT_NE(result.text.find("bad argument"), std::string::npos) << result.text;
  }
}

}  // namespace
