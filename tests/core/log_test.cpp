/*
 * Tests for the logging module: the fixture routes formatted lines into a string through
 * capture_for_tests, and the tests check the line format, level filtering, prefix ordering on
 * Logger copies, level parsing, and file output with daily rotation, pruning and refusal to take
 * over foreign files. File tests replace the clock with set_clock_for_tests so a day can pass
 * instantly. The logger's configuration is global, so every test ends by resetting the clock and
 * capture and calling init({}) again, leaving defaults for the next test.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "core/log.hpp"

namespace orb::log {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that inspect output as text rather than through a file.
class LogTest : public ::testing::Test {
 protected:
  // init returns an Error that is falsy on success; capture is attached only after init, the same
  // order the level test follows when it re-initialises.
  void SetUp() override {
    ASSERT_FALSE(init({}));
    capture_for_tests(&out);
  }
  // Capture and clock are detached before the final init({}), so the default configuration is
  // restored with no hooks left pointing at this fixture's string.
  void TearDown() override {
    capture_for_tests(nullptr);
    set_clock_for_tests({});
    (void)init({});
  }
  // Holds every line written while captured, each ending in a newline.
  std::string out;
};

// At the default level Info passes and Debug is dropped, so the buffer must hold exactly one line
// for FullMatch to succeed.
TEST_F(LogTest, LineFormatAndLevelFilter) {
  infof("hello %s", "world");
  debugf("dropped");
  // e.g. "2026-12-15 09:01:28.123 [I] [core/log_test.cpp:32] hello world"
  EXPECT_TRUE(RE2::FullMatch(out, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] \[core/log_test\.cpp:\d+\] hello world\n)"))
      << out;
  out.clear();
  // Capture is detached around the re-init and reattached after it, as in SetUp.
  capture_for_tests(nullptr);
  // At Trace every level passes, so each one-letter level tag must appear.
  ASSERT_FALSE(init({.level = Level::Trace}));
  capture_for_tests(&out);
  tracef("t");
  debugf("d");
  warnf("w");
  errorf("e");
  EXPECT_NE(out.find("[T] "), std::string::npos);
  EXPECT_NE(out.find("[D] "), std::string::npos);
  EXPECT_NE(out.find("[W] "), std::string::npos);
  EXPECT_NE(out.find("[E] "), std::string::npos);
}

// with_prefix returns a new Logger. Prefixes sort by ascending priority: node (5), then runID with
// no priority given, then proxy (20), so the default priority must fall between 5 and 20.
TEST_F(LogTest, PrefixesOrderedByPriorityAndReplacedInPlace) {
  Logger l;
  l = l.with_prefix("proxy", "web", 20).with_prefix("runID", "abc").with_prefix("node", "n1", 5);
  EXPECT_EQ(l.prefix_text(), "[n1] [abc] [web] ");
  // Reusing a key replaces its value in its existing position rather than appending a second
  // entry.
  auto l2 = l.with_prefix("runID", "xyz");
  EXPECT_EQ(l2.prefix_text(), "[n1] [xyz] [web] ");
  EXPECT_EQ(l.prefix_text(), "[n1] [abc] [web] ");  // copies are independent
  l2.infof("msg %d", 1);
  // Prefixes follow the source-location bracket and come before the formatted message.
  EXPECT_NE(out.find("] [n1] [xyz] [web] msg 1\n"), std::string::npos) << out;
}

TEST(LogLevels, Parse) {
  EXPECT_EQ(*parse_level("WARN"), Level::Warn);
  // Unknown names fail instead of falling back to a default level.
  EXPECT_FALSE(parse_level("loud").ok());
}

TEST(LogFile, RotatesByDayAndKeepsMaxDays) {
  auto dir = fs::temp_directory_path() / ("orb-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto path = (dir / "client.log").string();
  // An old rotated file beyond the kept days is removed at the next rotation.
  {
    // Seeds a file whose name looks like an old rotation and backdates it 30 days, well past
    // max_days of 3, so the next rotation should prune it.
    std::ofstream(path + ".2000-01-01") << "old\n";
    fs::last_write_time(path + ".2000-01-01", fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  }
  using namespace std::chrono;
  auto day1 = system_clock::now();
  auto clock = day1;
  // The lambda captures clock by reference, so reassigning clock below changes the time the logger
  // sees without calling set_clock_for_tests again.
  set_clock_for_tests([&] { return clock; });
  ASSERT_FALSE(init({.output = path, .level = Level::Info, .max_days = 3}));
  infof("first day");
  // Moving 24 hours ahead crosses into the next local day, so the following write first moves the
  // first day's file aside under a date suffix.
  clock = day1 + hours(24);
  infof("second day");
  // Re-initialising closes the log file before its contents are read back.
  set_clock_for_tests({});
  (void)init({});

  // Rebuilds the rotated name the same way the suffix is formed: day1 in local time, formatted as
  // year-month-day.
  std::time_t t1 = system_clock::to_time_t(day1);
  std::tm tm{};
  localtime_r(&t1, &tm);
  char d1[16];
  std::strftime(d1, sizeof d1, "%Y-%m-%d", &tm);
  auto rotated = path + "." + d1;
  ASSERT_TRUE(fs::exists(rotated));
  std::ifstream r(rotated), c(path);
  std::string a((std::istreambuf_iterator<char>(r)), {}), b((std::istreambuf_iterator<char>(c)), {});
  EXPECT_NE(a.find("first day"), std::string::npos);
  // The rotated file holds only the first day's line; the second goes to the fresh file at the
  // original path.
  EXPECT_EQ(a.find("second day"), std::string::npos);
  EXPECT_NE(b.find("second day"), std::string::npos);
  EXPECT_FALSE(fs::exists(path + ".2000-01-01"));
  fs::remove_all(dir);
}

TEST(LogFile, TouchesOnlyFilesItWrote) {
  // A log at DIR/notes beside the user's own notes.* files: rotation and
  // pruning may move or delete only logs this logger wrote.
  using namespace std::chrono;
  const auto month_ago = fs::file_time_type::clock::now() - hours(24 * 30);
  struct Case {
    const char* name;
    const char* at_path;  // what is already at the log path (null: nothing)
    bool refused;         // init fails and the file is left alone
  } cases[] = {
      {"no file yet", nullptr, false},  // pruning waits for the first rotation
      {"an old log of ours", "2000-01-01 10:00:00.000 [I] [x/y.cpp:1] hello\n", false},
      {"an empty file", "", false},
      {"the user's notes", "shopping: milk, bread\n", true},
      {"a log line not at the start", "dear diary\n2000-01-01 10:00:00.000 [I] [x/y.cpp:1] hi\n", true},
  };
  const std::vector<std::string> theirs = {"notes.txt", "notes.backup.odt", "notes.2000-01-01.bak", "notes.20000101",
                                           "notes.2000-1-01", "notes.", "notesX2000-01-01"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fs::temp_directory_path() / ("orb-log-own-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto path = (dir / "notes").string();
    for (const auto& n : theirs) std::ofstream(dir / n) << "mine\n";
    std::ofstream(dir / "notes.2000-01-01") << "old log\n";
    fs::create_directory(dir / "notes.2000-01-02");  // a directory is never ours to remove
    for (const auto& e : fs::directory_iterator(dir)) fs::last_write_time(e.path(), month_ago);
    if (c.at_path) {
      std::ofstream(path) << c.at_path;
      fs::last_write_time(path, month_ago);
    }

    auto err = init({.output = path, .level = Level::Info, .max_days = 3});
    infof("today");
    (void)init({});

    for (const auto& n : theirs) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / "notes.2000-01-02"));
    if (c.refused) {
      EXPECT_EQ(err.message(), "open log file " + path + ": the file there is not a log written by this program; not touching it");
      std::ifstream in(path);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.at_path);
      EXPECT_TRUE(fs::exists(dir / "notes.2000-01-01"));  // no pruning either
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(fs::exists(dir / "notes.2000-01-01"), c.at_path == nullptr);
      std::ifstream in(path);
      std::string now((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(now.find("today"), std::string::npos);
      EXPECT_EQ(now.find("hello"), std::string::npos);  // an old day's log was moved aside
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace orb::log
