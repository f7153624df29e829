/*
 * Drives the plug-in host against real sample libraries and compares what they were asked to do
 * with what was expected. Each test gets a temporary share directory, writes descriptors into it,
 * and runs the phases on the global list or the reader on a local one. The sample libraries write
 * their calls as lines to a journal file, and debug output is collected in a string, so call order
 * and messages can be compared exactly. Whether a library is still mapped is asked of the dynamic
 * loader itself. Environment variables tell the samples where the journal is and which calls are
 * to fail.
 */
#include "subServices.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarks/debugOutput.h"
#include "status/ownedStatus.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kJournalVariable = "ZUSARN_SAMPLESS_JOURNAL";
// Holds space-separated "name.function" items, such as "sample.initialize third.start".
constexpr const char* kFailVariable = "ZUSARN_SAMPLESS_FAIL";

// A global, because the lambda that collects the output captures nothing.
std::string g_console;

std::string library(const std::string& target) {
  return std::string(SAMPLESS_DIR) + "/lib" + target + ".so";
}

bool isLoaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing: it yields a handle only for a library already in the process. That
  // handle adds a reference, so it is closed again; otherwise this check would itself keep the
  // library loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

std::string section(const std::string& name, const std::string& path) {
  // Ends in a newline, so sections can be joined with + into one descriptor.
  return "[" + name + "]\nPath=" + path + "\n";
}

std::string missingLine(const std::string& symbol) {
  return "Couldn't load sub-service function [" + symbol + "].\n";
}

// Expected journal lines for one sub-service: "sample" with {"start", "stop"} gives "sample start"
// and "sample stop".
Lines lifecycle(const std::string& name, std::initializer_list<const char*> functions) {
  Lines lines;
  for (const char* function : functions) lines.push_back(name + " " + function);
  return lines;
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Lines listedNames(const zusarn::SubServiceList& list) {
  Lines names;
  for (const zusarn::SubService& entry : list) names.push_back(entry.name);
  return names;
}

class SubServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zusarn-subservices-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    share_ = root_ + "/share";
    descriptors_ = share_ + "/sarn/sub-services";
    std::filesystem::create_directories(descriptors_);
    journalPath_ = root_ + "/journal";
    setenv(kJournalVariable, journalPath_.c_str(), 1);
    // A fail list inherited from the environment would make samples fail in tests that expect
    // success.
    unsetenv(kFailVariable);
    savedOutput_ = zuorsa::debugOutputTable();
    g_console.clear();
    zuorsa::debugOutputTable().write = [](const char* text) { g_console += text; };
  }

  void TearDown() override {
    // The list is global to the process, so entries left by a failed test must go before the next
    // one. This comes first, while the journal's directory and variable still exist.
    zusarn::cleanupSubServices();
    zuorsa::debugOutputTable() = savedOutput_;
    unsetenv(kJournalVariable);
    unsetenv(kFailVariable);
    // With an error code, remove_all reports failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void writeDescriptor(const std::string& fileName, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // test goes on. An existing descriptor of that name is replaced.
    std::ofstream(descriptors_ + "/" + fileName, std::ios::binary) << text;
  }

  // Gives no lines when the file does not exist, which is how tests see that no sample was called.
  Lines journal() const {
    Lines lines;
    std::ifstream file(journalPath_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::string root_, share_, descriptors_, journalPath_;
  zuorsa::DebugOutputTable savedOutput_{};
};

TEST_F(SubServicesTest, EveryPhaseRunsInListOrderAndCleanupUnloads) {
  const std::string first = library("samplesubservice");
  const std::string second = library("samplesubservice_second");
  writeDescriptor("services.ini", section("sample", first) + section("second", second));

  zusarn::loadSubServices(share_);
  // A reference to the global list, so the check for emptiness further down sees the effect of the
  // cleanup.
  const zusarn::SubServiceList& list = zusarn::subServiceList();
  ASSERT_EQ(listedNames(list), (Lines{"sample", "second"}));
  EXPECT_STREQ(list.front().path, first.c_str());
  EXPECT_STREQ(list.back().path, second.c_str());
  for (const zusarn::SubService& entry : list) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(entry.library);
    EXPECT_NE(entry.library->handle, nullptr);
    EXPECT_TRUE(entry.getAPIVersion && entry.initialize && entry.start && entry.stop &&
                entry.cleanup);
  }
  // Loading finishes one entry before it begins the next: "sample initialize" comes before "second
  // getAPIVersion".
  EXPECT_EQ(journal(), concat({lifecycle("sample", {"getAPIVersion", "initialize"}),
                               lifecycle("second", {"getAPIVersion", "initialize"})}));

  zusarn::startSubServices();
  zusarn::stopSubServices();
  // Stopping must leave the library mapped, as its cleanup function is still to be called.
  EXPECT_TRUE(isLoaded(first));
  zusarn::cleanupSubServices();

  // From start on, the order changes: a phase goes through the whole list before the next phase
  // begins.
  EXPECT_EQ(journal(), concat({lifecycle("sample", {"getAPIVersion", "initialize"}),
                               lifecycle("second", {"getAPIVersion", "initialize"}),
                               {"sample start", "second start", "sample stop", "second stop",
                                "sample cleanup", "second cleanup"}}));
  EXPECT_TRUE(list.empty());
  // The libraries may be gone only now, after the cleanup of both.
  EXPECT_FALSE(isLoaded(first));
  EXPECT_FALSE(isLoaded(second));
  EXPECT_EQ(g_console, "");
}

// A failing sub-service is removed (a failed start cleaned up at once) and the
// others go on; each call gets a status of its own, so a failure never leaks
// into the next sub-service's call (the sample would journal "stale").
TEST_F(SubServicesTest, FailingInitializeOrStartRemovesOnlyThatSubService) {
  // The same for all cases: a sample journals its initialize call even when told to fail it, and
  // failing starts come later.
  const Lines loaded = concat({lifecycle("sample", {"getAPIVersion", "initialize"}),
                               lifecycle("second", {"getAPIVersion", "initialize"}),
                               lifecycle("third", {"getAPIVersion", "initialize"})});
  struct Case {
    const char* fail;
    Lines remaining;
    Lines fromStart;  // journal after loading
  };
  // A failed initialize gets no cleanup call, a failed start does. In the third case sample is
  // dropped while loading and leaves no further line, whereas third journals both its start and
  // its cleanup.
  const Case cases[] = {
      {"second.initialize",
       {"sample", "third"},
       {"sample start", "third start", "sample stop", "third stop", "sample cleanup",
        "third cleanup"}},
      {"second.start",
       {"sample", "third"},
       {"sample start", "second start", "second cleanup", "third start", "sample stop",
        "third stop", "sample cleanup", "third cleanup"}},
      {"sample.initialize third.start",
       {"second"},
       {"second start", "third start", "third cleanup", "second stop", "second cleanup"}},
      {"sample.start second.start third.start",
       {},
       {"sample start", "sample cleanup", "second start", "second cleanup", "third start",
        "third cleanup"}},
  };
  // Written once: the cleanup at the end of a round empties the list, so the next round discovers
  // the same three sections anew.
  writeDescriptor("services.ini", section("sample", library("samplesubservice")) +
                                      section("second", library("samplesubservice_second")) +
                                      section("third", library("samplesubservice_third")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // The samples add to the journal, so the lines of the previous case have to go first.
    std::filesystem::remove(journalPath_);
    setenv(kFailVariable, c.fail, 1);

    zusarn::loadSubServices(share_);
    zusarn::startSubServices();
    EXPECT_EQ(listedNames(zusarn::subServiceList()), c.remaining);
    // The library must be mapped exactly when its entry survived, so erasing an entry has to
    // unload it at once.
    EXPECT_EQ(isLoaded(library("samplesubservice_second")),
              std::find(c.remaining.begin(), c.remaining.end(), "second") != c.remaining.end());
    zusarn::stopSubServices();
    zusarn::cleanupSubServices();

    EXPECT_EQ(journal(), concat({loaded, c.fromStart}));
  }
  EXPECT_EQ(g_console, "");
}

// The bad sub-service comes first; the good one after it must still run.
TEST_F(SubServicesTest, UnbindableSubServiceIsSkippedWithTheFirstMissingSymbol) {
  struct Case {
    const char* what;
    std::string descriptor;
    std::string console;
    Lines calls;
  };
  // getAPIVersion is called as soon as it is bound, before the other lookups; so "nocleanup"
  // leaves one journal line and the next two cases none. For the absent library the status already
  // holds the load error, no symbol is looked up, and the console stays empty.
  const Case cases[] = {
      {"no cleanup entry point",
       section("nocleanup", library("samplesubservice_nocleanup")),
       missingLine("zusarn_ss_nocleanup_cleanup"),
       {"nocleanup getAPIVersion"}},
      {"no getAPIVersion entry point",
       section("noversion", library("samplesubservice_noversion")),
       missingLine("zusarn_ss_noversion_getAPIVersion"),
       {}},
      {"section named unlike the entry points",
       section("renamed", library("samplesubservice")),
       missingLine("zusarn_ss_renamed_getAPIVersion"),
       {}},
      {"library that does not exist", section("sample", root_ + "/libabsent.so"), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(journalPath_);
    g_console.clear();
    writeDescriptor("services.ini",
                    c.descriptor + section("second", library("samplesubservice_second")));

    zusarn::loadSubServices(share_);
    EXPECT_EQ(listedNames(zusarn::subServiceList()), Lines{"second"});
    // Rejected libraries must be unmapped right after loading, not just at cleanup.
    EXPECT_FALSE(isLoaded(library("samplesubservice_nocleanup")));
    EXPECT_FALSE(isLoaded(library("samplesubservice_noversion")));
    EXPECT_FALSE(isLoaded(library("samplesubservice")));
    zusarn::startSubServices();
    zusarn::stopSubServices();
    zusarn::cleanupSubServices();

    EXPECT_EQ(g_console, c.console);
    // The second sub-service runs through its whole life, so the failure before it did not end the
    // loop.
    EXPECT_EQ(journal(), concat({c.calls, lifecycle("second", {"getAPIVersion", "initialize",
                                                               "start", "stop", "cleanup"})}));
  }
}

using OwnedStatus = zuerr::OwnedStatus;

TEST_F(SubServicesTest, ResolveLooksUpOnlyWhileTheStatusHoldsNoError) {
  zudynlib::AutoLib sample;
  sample.handle = dlopen(library("samplesubservice").c_str(), RTLD_NOW);
  ASSERT_NE(sample.handle, nullptr);

  {
    OwnedStatus status;
    // Compared with a direct dlsym of the full name, which checks the symbol format as well as the
    // lookup.
    EXPECT_EQ(zusarn::resolveSubServiceFunction(sample, "sample", "start", &status),
              dlsym(sample.handle, "zusarn_ss_sample_start"));
    EXPECT_EQ(status.code, 0);
  }
  {
    OwnedStatus status;
    EXPECT_EQ(zusarn::resolveSubServiceFunction(sample, "sample", "pause", &status), nullptr);
    EXPECT_EQ(status.code, -52005);
    ASSERT_NE(status.json, nullptr);
    EXPECT_NE(std::string(status.json).find("zusarn_ss_sample_pause"), std::string::npos);
    EXPECT_EQ(g_console, missingLine("zusarn_ss_sample_pause"));
  }
  {
    g_console.clear();
    OwnedStatus status;
    // The status starts with an error, and "start" does exist in the library: a null result
    // therefore shows that the lookup was skipped. Code and JSON must come through unchanged.
    zuerr_setCode(&status, -50000);
    zuerr_setJson(&status, R"({"error_constant":"earlier"})");
    EXPECT_EQ(zusarn::resolveSubServiceFunction(sample, "sample", "start", &status), nullptr);
    EXPECT_EQ(status.code, -50000);
    EXPECT_STREQ(status.json, R"({"error_constant":"earlier"})");
    EXPECT_EQ(g_console, "");
  }
}

TEST_F(SubServicesTest, OnlyLowerCaseIniFilesOfFiveOrMoreCharactersAreDescriptors) {
  // Four characters, one short of the minimum, although the suffix matches.
  writeDescriptor(".ini", section("dot", "libdot.so"));
  // Five characters, the shortest name accepted. The section without a Path is passed over, and a2
  // after it is still read, with its Path as the second key.
  writeDescriptor("a.ini", section("a1", "liba1.so") + "[nopath]\nLibrary=libx.so\n" +
                               "[a2]\nOther=1\nPath=liba2.so\n");
  writeDescriptor("a.INI", section("upper", "libupper.so"));
  writeDescriptor("a.ini.bak", section("bak", "libbak.so"));
  // The quotes belong to the file's syntax; the expected path is libb.so without them.
  writeDescriptor("b.ini", section("b", "\"libb.so\""));
  // Begins with the bytes 0xFF 0xFE. The name qualifies, but the expected lists below hold no
  // entry from it.
  writeDescriptor("wide.ini", std::string("\xff\xfe", 2) + section("wide", "libwide.so"));
  // The name passes the suffix test, so it is the regular-file check that must turn the directory
  // away.
  std::filesystem::create_directory(descriptors_ + "/dir.ini");
  // Opening a FIFO would block until a writer came.
  ASSERT_EQ(mkfifo((descriptors_ + "/fifo.ini").c_str(), 0600), 0);

  // A local list: discovery alone is tested, and the global list stays out of it.
  zusarn::SubServiceList list;
  zusarn::discoverSubServices(list, share_);

  Lines found;
  for (const zusarn::SubService& entry : list) {
    found.push_back(std::string(entry.name) + "=" + entry.path);
    // The holder exists from the start, but its handle stays null until loading.
    EXPECT_TRUE(entry.library && !entry.library->handle);
    EXPECT_FALSE(entry.getAPIVersion || entry.initialize || entry.start || entry.stop ||
                 entry.cleanup);
  }
  // Directory order is the file system's; within a file, section order holds.
  const Lines aFirst{"a1=liba1.so", "a2=liba2.so", "b=libb.so"};
  const Lines bFirst{"b=libb.so", "a1=liba1.so", "a2=liba2.so"};
  EXPECT_TRUE(found == aFirst || found == bFirst) << ::testing::PrintToString(found);

  // A file that cannot be opened adds nothing, so the three entries from before remain.
  zusarn::readSubServiceIni(list, (descriptors_ + "/absent.ini").c_str());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(g_console, "");
}

// A cut name or path would stand for another sub-service or library, so an
// entry that does not fit is left out altogether.
TEST_F(SubServicesTest, NamesAndPathsThatDoNotFitAreSkippedNotCut) {
  // The field has 128 bytes: 127 characters and the NUL just fit, 128 characters do not.
  const std::string longest(127, 'n');
  const std::string tooLong(128, 'n');
  // The slash counts too: 1 + 126 = 127 fits, and 1 + 127 = 128 below is one too many.
  const std::string longestPath = "/" + std::string(126, 'p');
  const std::string tooLongPath = "/" + std::string(127, 'p');
  struct Case {
    std::string name, path, console;
    bool listed;
  };
  const Case cases[] = {
      {longest, "libfits.so", "", true},
      {tooLong, "libfits.so", missingLine("zusarn_ss_" + tooLong + "_getAPIVersion"), false},
      {"fits", longestPath, "", true},
      {"fits", tooLongPath, missingLine("zusarn_ss_fits_getAPIVersion"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    SCOPED_TRACE(c.path.size());
    g_console.clear();
    // The section behind it shows that skipping one entry does not end the reading of the file.
    writeDescriptor("long.ini", section(c.name, c.path) + section("after", "libafter.so"));
    zusarn::SubServiceList list;
    zusarn::readSubServiceIni(list, (descriptors_ + "/long.ini").c_str());

    Lines expected{"after"};
    // The long entry was written first, so if it is kept it stands before "after".
    if (c.listed) expected.insert(expected.begin(), c.name);
    EXPECT_EQ(listedNames(list), expected);
    if (c.listed) {
      EXPECT_EQ(list.front().path, c.path);
    }
    EXPECT_EQ(g_console, c.console);
  }
}

// The 127-byte prefix of the too-long path names the sample library: cutting
// the path would load it under a descriptor that names another file.
TEST_F(SubServicesTest, PathOneByteTooLongNeverLoadsItsPrefix) {
  const std::string real = library("samplesubservice");
  // A longer path would make the unsigned subtraction below wrap around.
  ASSERT_LE(real.size(), 127u);
  // Padded with leading slashes, which name the same file however many there are. A path of 60
  // characters, for example, gets 67 more and comes to 127.
  const std::string fitting = std::string(127 - real.size(), '/') + real;
  ASSERT_EQ(fitting.size(), 127u);

  // The extra "x" makes 128 characters; cut to 127, the path would be that of the existing
  // library.
  writeDescriptor("sample.ini", section("sample", fitting + "x"));
  zusarn::loadSubServices(share_);
  EXPECT_TRUE(zusarn::subServiceList().empty());
  EXPECT_FALSE(isLoaded(real));
  EXPECT_EQ(journal(), Lines{});
  EXPECT_EQ(g_console, missingLine("zusarn_ss_sample_getAPIVersion"));

  g_console.clear();
  // The counterpart: without the "x" the same path does load, so the rejection above was due to
  // its length and not to the padding.
  writeDescriptor("sample.ini", section("sample", fitting));
  zusarn::loadSubServices(share_);
  EXPECT_EQ(listedNames(zusarn::subServiceList()), Lines{"sample"});
  EXPECT_EQ(journal(), lifecycle("sample", {"getAPIVersion", "initialize"}));
  EXPECT_EQ(g_console, "");
}

TEST_F(SubServicesTest, NoDescriptorsMeansNoSubServicesAndNoMessage) {
  const std::string withoutDirectory = root_ + "/empty-share";
  std::filesystem::create_directories(withoutDirectory + "/sarn");
  // Three ways to have no descriptors: a share directory without the sub-services folder, one
  // where that folder is empty, and one that does not exist.
  for (const std::string& share : {withoutDirectory, share_, root_ + "/absent"}) {
    SCOPED_TRACE(share);
    zusarn::loadSubServices(share);
    // Also runs the later phases, which have to cope with an empty list.
    zusarn::startSubServices();
    EXPECT_TRUE(zusarn::subServiceList().empty());
    zusarn::stopSubServices();
    zusarn::cleanupSubServices();
  }
  EXPECT_EQ(journal(), Lines{});
  EXPECT_EQ(g_console, "");
}

// A second load only binds what it discovers; entries already running are left alone.
TEST_F(SubServicesTest, LoadingAgainLeavesListedEntriesAlone) {
  writeDescriptor("one.ini", section("sample", library("samplesubservice")));
  zusarn::loadSubServices(share_);
  // Removed so that the second scan finds the new descriptor alone; discovery does not look for
  // entries already listed.
  std::filesystem::remove(descriptors_ + "/one.ini");
  writeDescriptor("two.ini", section("second", library("samplesubservice_second")));
  zusarn::loadSubServices(share_);

  EXPECT_EQ(listedNames(zusarn::subServiceList()), (Lines{"sample", "second"}));
  // The lines of "sample" appear once, so the second load did not call into it again.
  EXPECT_EQ(journal(), concat({lifecycle("sample", {"getAPIVersion", "initialize"}),
                               lifecycle("second", {"getAPIVersion", "initialize"})}));
}

}  // namespace
