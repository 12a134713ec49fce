// The log line format, where lines go, the open rules and the gating of trace lines.
#include "log/xalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/client_state.h"
#include "support/log_capture.h"
#include "zorcli/testhook.h"
#include "zorcli/zorcli.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zortest::LogCapture;
using zortest::LogLine;
using zortest::MessageBoxCapture;
using zortest::ScopedTrace;

// Drives the log through xalog_open_file, xalog_msg and the XALOG macros and compares what reaches
// the file, the error stream or the message boxes. LogCapture supplies an open log in a folder of
// its own and reads it back raw or as parsed lines. The open log and the client hooks are
// process-wide state: the fixture clears them after each test, and a test that needs a closed log
// calls xalog_test_reset first. The rotation tests also install a clock of their own, so that the
// check of the log's path falls due without waiting.
constexpr char kCaption[] = "Zorlex XA Interface Library";

// Replaces the time, process and thread fields of every line with fixed words, so that
// the rest can be compared byte for byte.
std::string mask_fields(const std::string &raw) {
  // The first group keeps the newline before a prefix and $1 puts it back, or the lines would run
  // together. A newline inside a message, as in "a %s %d\nb", has no time stamp after it and stays
  // as it is.
  static const std::regex prefix(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}: 0x[0-9a-f]+,[^:\n]*: )");
  return std::regex_replace(raw, prefix, "$1TIME: 0xPID,THREAD: ");
}

// The thread field of the first line of raw log text.
std::string thread_field(const std::string &raw) {
  std::smatch m;
  // A text without the expected prefix yields "?", which equals neither a hex id nor "N/A", so a
  // malformed line fails the comparison in the callers.
  if (!std::regex_search(raw, m, std::regex(R"(^[^\n]*?: 0x[0-9a-f]+,([^:]*): \[)"))) return "?";
  return m[1].str();
}

// A file that cannot be opened reads as an empty string, so the callers see a missing log as a
// wrong number of lines.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zorcli_hook_reset();
    // The thread id tests depend on this value: one asks for a client context with it, another has
    // the hook refuse exactly this version.
    xal_client_version = CS_VERSION_150;
  }
  void TearDown() override {
    zorcli_hook_reset();
    xalog_test_reset();
  }
};

TEST_F(LogTest, LinesFollowTheFormatByteForByte) {
  struct Case {
    const char *function;
    const char *text;
    int line;
    int category;
    const char *expected;
  };
  const Case cases[] = {
      {"xa_open", "Enter", 101, XALOG_XA, "[xa_open/101] XA trace: Enter"},
      {"fn", "x", 12, XALOG_FATAL, "[fn/12] Fatal Error: x"},
      {"fn", "x", 12, XALOG_ERROR, "[fn/12] Error: x"},
      {"fn", "x", 12, XALOG_RM, "[fn/12] RM trace: x"},
      {"fn", "x", 12, XALOG_CONN, "[fn/12] Connection trace: x"},
      {"fn", "x", 12, XALOG_QVS, "[fn/12] QVS I/F trace: x"},
      {"fn", "x", 12, XALOG_MISC, "[fn/12] Misc trace: x"},
      {"fn", "x", 12, XALOG_EVENT, "[fn/12] Event trace: x"},
      {"fn", "x", 12, XALOG_VERBOSE, "[fn/12] Verbose trace: x"},
      {"fn", "x", 12, XALOG_FUNCTION, "[fn/12] Function trace: x"},
      {"fn", "x", 12, XALOG_CLIENT, "[fn/12] Tevra Client trace: x"},
      {"fn", "x", 12, XALOG_MESSAGE, "[fn/12] Message: x"},
      {"fn", "x", 12, XALOG_WARNING, "[fn/12] Warning: x"},
      {"fn", "x", 12, XALOG_NOTE, "[fn/12] Note: x"},
      // Codes the table does not hold print an empty name.
      {"fn", "text", 12, 7, "[fn/12] : text"},
      {"fn", "text", 12, -3, "[fn/12] : text"},
      {"fn", "text", 12, 103, "[fn/12] : text"},
      {nullptr, "text", 12, XALOG_ERROR, "[<nil>/12] Error: text"},
      {"fn", nullptr, 12, XALOG_MESSAGE, "[fn/12] Message: <nil>"},
      {"fn", "", -5, XALOG_NOTE, "[fn/-5] Note: "},
      // The text goes out unchanged, newlines and percent signs included.
      {"fn", "a %s %d\nb", 3, XALOG_MESSAGE, "[fn/3] Message: a %s %d\nb"},
  };
  LogCapture log;
  ASSERT_TRUE(log.opened());
  std::string expected;
  for (const Case &c : cases) {
    xalog_msg(c.function, c.text, c.line, c.category);
    expected += std::string("TIME: 0xPID,THREAD: ") + c.expected + "\n";
  }
  // One comparison of the whole text also covers the order of the lines, their newlines and the
  // absence of extra ones. The "started" line of the open is not expected here, since raw() leaves
  // it out.
  EXPECT_EQ(mask_fields(log.raw()), expected);
}

TEST_F(LogTest, PrefixCarriesTimeProcessAndThread) {
  LogCapture log;
  xalog_msg("f", "t", 1, XALOG_MESSAGE);
  const std::string raw = log.raw();
  std::smatch m;
  // regex_match has to cover the whole text and the dot does not match a newline, so this also
  // proves that one call wrote exactly one line.
  ASSERT_TRUE(std::regex_match(
      raw, m, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}): 0x([0-9a-f]+),([^:]*): .*\n)")))
      << raw;
  // The time is local time in the stated layout, within a few seconds of now.
  struct tm parsed = {};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr);
  // With -1 mktime works out for itself whether daylight saving time applies. The zero left by the
  // initializer would mean standard time and could put the result an hour off in summer.
  parsed.tm_isdst = -1;
  EXPECT_LE(std::labs(static_cast<long>(mktime(&parsed) - time(nullptr))), 5L);
  // Lower-case hex without leading zeros.
  char pid[16];
  snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(getpid()));
  EXPECT_EQ(m[2].str(), pid);
  EXPECT_NE(m[3].str(), "");
}

// The thread field is what the client library's primitive delivers for the calling thread.
TEST_F(LogTest, ThreadFieldIsTheClientPrimitiveInHex) {
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_global(xal_client_version, &ctx), CS_SUCCEED);
  CS_THREAD prims = {};
  // Fills the record with the library's thread functions; thread_id is then called on this same
  // thread, because the id belongs to whichever thread asks.
  ASSERT_EQ(cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &prims, CS_UNUSED, nullptr), CS_SUCCEED);
  ASSERT_NE(prims.thread_id, nullptr);
  unsigned char id[16];
  CS_INT got = 0;
  ASSERT_EQ(prims.thread_id(id, sizeof id, &got), CS_SUCCEED);
  ASSERT_GT(got, 0);
  char hex[144];
  // The log shows 16 bytes at most, so the expected value is cut the same way: 32 digits and 3
  // dots, 35 characters.
  xalog_hex(hex, id, got > 16 ? 16 : got);

  LogCapture log;
  xalog_msg("f", "t", 1, XALOG_MESSAGE);
  EXPECT_EQ(thread_field(log.raw()), hex);
}

TEST_F(LogTest, ThreadFieldFallsBackToNA) {
  struct Case {
    const char *what;
    void (*arrange)();
  };
  const Case cases[] = {
      {"primitive fails", [] { zorcli_hook_thread_id(CS_FAIL, 4); }},
      {"primitive reports 0 bytes", [] { zorcli_hook_thread_id(CS_SUCCEED, 0); }},
      {"no thread primitives", [] { zorcli_hook_thread_record(1); }},
      {"no client context", [] { zorcli_hook_refuse_version(CS_VERSION_150, 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from cleared hooks, otherwise a failure arranged by an earlier row could be
    // what makes this one print "N/A".
    zorcli_hook_reset();
    c.arrange();
    LogCapture log;
    xalog_msg("f", "t", 1, XALOG_MESSAGE);
    EXPECT_EQ(thread_field(log.raw()), "N/A");
  }
}

TEST_F(LogTest, ThreadFieldShowsAtMostSixteenBytes) {
  // The primitive claims 40 bytes, but the field has to stop after 16, which makes four groups of
  // eight digits.
  zorcli_hook_thread_id(CS_SUCCEED, 40);
  LogCapture log;
  xalog_msg("f", "t", 1, XALOG_MESSAGE);
  // std::regex: GoogleTest's own regex is the simple one on some systems, without [ or {.
  const std::string field = thread_field(log.raw());
  EXPECT_TRUE(
      std::regex_match(field, std::regex("[0-9A-F]{8}\\.[0-9A-F]{8}\\.[0-9A-F]{8}\\.[0-9A-F]{8}")))
      << field;
}

TEST_F(LogTest, OpenAppendsToAnExistingFileAndSaysSo) {
  char tmpl[] = "/tmp/zorxa-logtest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/xa.log";
  { std::ofstream(path, std::ios::binary) << "earlier line\n"; }
  // With a log still open, the call below would be skipped and would still return 1, so the state
  // is cleared first.
  xalog_test_reset();
  ASSERT_EQ(xalog_open_file(path.c_str()), 1);
  xalog_msg("f", "later", 2, XALOG_NOTE);
  xalog_test_reset();

  const std::string content = read_file(path);
  ASSERT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  // 13 is the length of "earlier line\n"; what follows it is what this open and the one message
  // appended.
  const std::vector<LogLine> lines = zortest::parse_log(content.substr(13));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].function, "xalog_open_file");
  EXPECT_EQ(lines[0].category, "Message");
  EXPECT_EQ(lines[0].text, std::string(xa_version_banner()) + " started");
  EXPECT_EQ(lines[1], (LogLine{"f", 2, "Note", "later"}));
  std::remove(path.c_str());
  rmdir(tmpl);
}

TEST_F(LogTest, SecondOpenKeepsTheFirstLog) {
  LogCapture log;
  const std::string other = log.dir() + "/other.log";
  // Opening while a log is open counts as success and returns 1, but it just leaves a notice in
  // the log already in use. The name "stderr" gets no exception and does not redirect the running
  // log.
  EXPECT_EQ(xalog_open_file(other.c_str()), 1);
  EXPECT_EQ(xalog_open_file("stderr"), 1);
  xalog_msg("f", "still here", 3, XALOG_MESSAGE);

  EXPECT_NE(access(other.c_str(), F_OK), 0) << "the second path must not be opened";
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].function, "xalog_open_file");
  EXPECT_EQ(lines[0].category, "Message");
  EXPECT_EQ(lines[0].text, "skipped open of " + other + ". log file already open");
  EXPECT_EQ(lines[1].text, "skipped open of stderr. log file already open");
  EXPECT_EQ(lines[2], (LogLine{"f", 3, "Message", "still here"}));
}

TEST_F(LogTest, StderrInAnyCaseSelectsTheErrorStream) {
  for (const char *path : {"stderr", "STDERR", "StdErr"}) {
    SCOPED_TRACE(path);
    // Without the reset the second and third spelling would meet an open log and be skipped.
    xalog_test_reset();
    ::testing::internal::CaptureStderr();
    const int rc = xalog_open_file(path);
    xalog_msg("f", "to stderr", 4, XALOG_WARNING);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(access(path, F_OK), -1) << "no file of that name may be created";
    const std::vector<LogLine> lines = zortest::parse_log(err);
    // Two lines, because parse_log is given the raw stream and keeps the "started" line that
    // LogCapture drops.
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[0].text, std::string(xa_version_banner()) + " started");
    EXPECT_EQ(lines[1], (LogLine{"f", 4, "Warning", "to stderr"}));
  }
}

// While no log is open, errors reach the user and everything else is dropped.
TEST_F(LogTest, BeforeOpenOnlyErrorsReachTheMessageBox) {
  xalog_test_reset();
  MessageBoxCapture boxes;
  ::testing::internal::CaptureStderr();
  for (int category : {XALOG_XA, XALOG_RM, XALOG_EVENT, XALOG_VERBOSE, XALOG_MESSAGE, XALOG_WARNING,
                       XALOG_NOTE, 7}) {
    xalog_msg("f", "dropped", 1, category);
    // Both routes are tried, the direct call and the formatting macro, and the unknown code 7 is
    // dropped like the known categories in the list.
    XALOG(category, "f", "dropped %d", category);
  }
  // The box gets the bare text without time, function or line number. A null text is shown as
  // "<nil>", just as it is in the file.
  xalog_msg("f", "an error", 1, XALOG_ERROR);
  XALOG(XALOG_FATAL, "f", "fatal %d", 42);
  xalog_msg("f", nullptr, 1, XALOG_ERROR);
  // Nothing may fall back to the error stream: a closed log either shows a box or stays silent.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  using Box = std::pair<std::string, std::string>;
  EXPECT_THAT(boxes.boxes(), ElementsAre(Box{kCaption, "an error"}, Box{kCaption, "fatal 42"},
                                         Box{kCaption, "<nil>"}));
}

TEST_F(LogTest, FailedOpenShowsTheReasonAndLeavesTheLogClosed) {
  xalog_test_reset();
  MessageBoxCapture boxes;
  const std::string path = "/nonexistent-zorxa-dir/xa.log";
  // The missing folder gives errno 2 (ENOENT) and the null path errno 22 (EINVAL). Both calls
  // return 0, and each shows a box that names the path it was given.
  EXPECT_EQ(xalog_open_file(path.c_str()), 0);
  EXPECT_EQ(xalog_open_file(nullptr), 0);
  // After a failed open the rules of a closed log still hold, so the message is dropped and the
  // error goes to a box.
  xalog_msg("f", "lost", 1, XALOG_MESSAGE);
  xalog_msg("f", "shown", 1, XALOG_ERROR);
  using Box = std::pair<std::string, std::string>;
  EXPECT_THAT(boxes.boxes(),
              ElementsAre(Box{kCaption, "xalog_open_file: cannot open " + path + ": errno 2\n"},
                          Box{kCaption, "xalog_open_file: cannot open <nil>: errno 22\n"},
                          Box{kCaption, "shown"}));
}

TEST_F(LogTest, GatedLinesFormatNothingWhileTheirBitsAreOff) {
  struct Case {
    uint32_t mask;
    uint32_t bits;
    bool written;
  };
  const Case cases[] = {
      {0, XAT_XA, false},
      {XAT_XA, XAT_XA, true},
      {XAT_XL | XAT_XC, XAT_XA, false},
      {XAT_EVENT, XAT_EVENT | XAT_V, false},  // both bits are needed
      {XAT_V, XAT_EVENT | XAT_V, false},
      {XAT_EVENT | XAT_V | XAT_OS, XAT_EVENT | XAT_V, true},
      {0xFFFFFFFFu, XAT_CT | XAT_V, true},
  };
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "mask " << c.mask << " bits " << c.bits);
    ScopedTrace trace(c.mask);
    int evaluated = 0;
    // The counter reveals whether the macro evaluated its arguments. With mask XAT_EVENT and bits
    // XAT_EVENT | XAT_V one bit is missing, so the gate must close before arg() runs and the
    // counter stays 0.
    auto arg = [&] { return ++evaluated; };
    // The format count is a running total, so each row looks at the difference it made.
    const uint64_t before = xalog_test_format_count();
    XALOG_TRACE(c.bits, XALOG_EVENT, "gated", "value %d", arg());
    EXPECT_EQ(xalog_test_format_count() - before, c.written ? 1u : 0u);
    EXPECT_EQ(evaluated, c.written ? 1 : 0) << "arguments of an unwanted line are not built";
    EXPECT_EQ(log.take().size(), c.written ? 1u : 0u);
  }
}

TEST_F(LogTest, LongTextsArriveWhole) {
  LogCapture log;
  // With the angle brackets the text is 10002 characters long; if it were cut short, the closing
  // bracket would be missing.
  const std::string big(10000, 'q');
  XALOG(XALOG_MESSAGE, "f", "<%s>", big.c_str());
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "<" + big + ">");
}

TEST_F(LogTest, LinesOfConcurrentThreadsNeverMix) {
  LogCapture log;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, so a piece of another thread's line would show up
      // inside the 300 characters.
      const std::string text(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) XALOG(XALOG_MESSAGE, "worker", "%d %s", i, text.c_str());
    });
  }
  for (std::thread &th : threads) th.join();
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Threads may interleave, but each one's lines must keep their order, so next[t] holds the
  // number expected next from thread t. For "17 bbb..." the letter gives t = 1, and next[1] must
  // be 17 before it moves to 18.
  std::vector<int> next(kThreads, 0);
  for (const LogLine &l : lines) {
    ASSERT_EQ(l.function, "worker");
    const size_t blank = l.text.find(' ');
    ASSERT_NE(blank, std::string::npos) << l.text;
    const std::string body = l.text.substr(blank + 1);
    ASSERT_EQ(body.size(), 300u) << l.text;
    const int t = body[0] - 'a';
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l.text;
    EXPECT_EQ(body, std::string(300, body[0]));
    EXPECT_EQ(std::stoi(l.text.substr(0, blank)), next[t]++);  // each thread's lines in order
  }
}

// Atomic, because worker threads read the clock while the test moves it. It is global because the
// hook takes a plain function pointer, which cannot carry an object.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() {
  return g_now.load();
}

// The clock that paces the log's rotation check, in the test's hand for one scope.
class FakeClock {
 public:
  FakeClock() {
    // The time is set before the clock is installed, so the log's first reading is already the
    // start value and not what an earlier test left.
    g_now = 1000000;
    xalog_test_set_clock(&fake_clock);
  }
  ~FakeClock() { xalog_test_set_clock(nullptr); }
  void advance(uint64_t ms) { g_now += ms; }
};

std::vector<LogLine> lines_of_file(const std::string &path) {
  return zortest::parse_log(read_file(path));
}

// A rotation renames or removes the log while the TM runs. The lines of the same second still
// go to the old file; the first line after it opens the path afresh and says so there.
// Returns the lines of the file at the path after the rotation.
std::vector<LogLine> rotate_and_write(const std::string &path, FakeClock *clock,
                                      const std::function<int()> &rotate) {
  xalog_msg("f", "before", 1, XALOG_NOTE);
  EXPECT_EQ(rotate(), 0) << "the open log must let a rotation rename or remove it";
  // The clock starts at 1000000, so this line is written at 1000999, a millisecond before a check
  // falls due, and follows the renamed file. The next step reaches 1001000 and the line after it
  // triggers the check.
  clock->advance(999);
  xalog_msg("f", "same second", 2, XALOG_NOTE);
  clock->advance(1);
  xalog_msg("f", "after", 3, XALOG_NOTE);
  // Another check is long due by now, but the path again leads to the open file, so no second
  // notice may appear.
  clock->advance(5000);
  xalog_msg("f", "no rotation since", 4, XALOG_NOTE);
  return lines_of_file(path);
}

void expect_reopened(const std::vector<LogLine> &fresh) {
  // ASSERT_EQ needs a function that returns void, and it guards the indexing below. A failure ends
  // this helper, not the test that called it.
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0].function, "xalog_open_file");
  EXPECT_EQ(fresh[0].category, "Message");
  EXPECT_THAT(fresh[0].text, StartsWith("log file "));
  EXPECT_THAT(fresh[0].text, EndsWith("xa.log reopened: it had been renamed or removed"));
  EXPECT_EQ(fresh[1], (LogLine{"f", 3, "Note", "after"}));
  EXPECT_EQ(fresh[2], (LogLine{"f", 4, "Note", "no rotation since"}));
}

TEST_F(LogTest, RenamedLogIsOpenedAfreshByItsPathWithinASecond) {
  // Declared before the capture so that the log is opened on the fake time; locals go in reverse
  // order, so the capture is also gone before the clock is released.
  FakeClock clock;
  LogCapture log;
  ASSERT_TRUE(log.opened());
  const std::string rotated = log.path() + ".1";
  expect_reopened(rotate_and_write(
      log.path(), &clock, [&] { return std::rename(log.path().c_str(), rotated.c_str()); }));
  const std::vector<LogLine> old = lines_of_file(rotated);
  // Three lines, because the file is read directly and still holds the "started" line. No notice
  // of the reopening belongs here; that goes to the new file.
  ASSERT_EQ(old.size(), 3u) << read_file(rotated);
  EXPECT_EQ(old[0].text, std::string(xa_version_banner()) + " started");
  EXPECT_EQ(old[1], (LogLine{"f", 1, "Note", "before"}));
  EXPECT_EQ(old[2], (LogLine{"f", 2, "Note", "same second"}));
  EXPECT_EQ(std::remove(rotated.c_str()), 0) << "the old file is closed";
}

TEST_F(LogTest, RemovedLogIsOpenedAfreshByItsPathWithinASecond) {
  FakeClock clock;
  LogCapture log;
  ASSERT_TRUE(log.opened());
  bool name_kept = false;
  const std::vector<LogLine> fresh = rotate_and_write(log.path(), &clock, [&] {
    const int rc = std::remove(log.path().c_str());
    // Asked right after the removal, since a later write creates the path anew and would hide the
    // answer.
    name_kept = access(log.path().c_str(), F_OK) == 0;
    return rc;
  });
  // An emulated Windows keeps a removed file under its name, whole, until its last handle
  // closes: there the log cannot tell, and only a rename rotates it.
  if (name_kept) GTEST_SKIP() << "this system keeps a removed file's name while it is open";
  expect_reopened(fresh);
}

// The log's folder is moved away: while the path cannot be opened the old file keeps the
// lines, and the first check after the folder is back opens the path afresh.
TEST_F(LogTest, LogWhosePathCannotBeOpenedKeepsItsFileUntilThePathIsBack) {
  FakeClock clock;
  LogCapture log;
  ASSERT_TRUE(log.opened());
  const std::string moved = log.dir() + ".moved";
  if (std::rename(log.dir().c_str(), moved.c_str()) != 0) {
    GTEST_SKIP() << "this system does not move a folder with an open file in it";
  }
  // Each step of 1000 makes one check due. The first two find no folder at the path, so their
  // lines go through the open handle into the moved file, with no notice about the failed attempt.
  clock.advance(1000);
  xalog_msg("f", "folder gone", 1, XALOG_NOTE);
  clock.advance(1000);
  xalog_msg("f", "still gone", 2, XALOG_NOTE);
  // An empty folder under the old name is enough: the next check creates the log file in it.
  ASSERT_EQ(mkdir(log.dir().c_str(), 0700), 0);
  clock.advance(1000);
  xalog_msg("f", "folder back", 3, XALOG_NOTE);

  const std::vector<LogLine> old = lines_of_file(moved + "/xa.log");
  ASSERT_EQ(old.size(), 3u) << read_file(moved + "/xa.log");
  EXPECT_EQ(old[1], (LogLine{"f", 1, "Note", "folder gone"}));
  EXPECT_EQ(old[2], (LogLine{"f", 2, "Note", "still gone"}));
  const std::vector<LogLine> fresh = lines_of_file(log.path());
  ASSERT_EQ(fresh.size(), 2u) << read_file(log.path());
  EXPECT_THAT(fresh[0].text, EndsWith("reopened: it had been renamed or removed"));
  EXPECT_EQ(fresh[1], (LogLine{"f", 3, "Note", "folder back"}));
  // Lets go of the log before its files and the moved folder are deleted.
  xalog_test_reset();
  std::remove((moved + "/xa.log").c_str());
  rmdir(moved.c_str());
}

// Threads keep writing while the rotation swaps the file under them: every line lands whole
// in one of the two files, and the path is opened afresh once.
TEST_F(LogTest, LinesOfThreadsStayWholeAcrossARotation) {
  FakeClock clock;
  LogCapture log;
  const std::string rotated = log.path() + ".1";
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::atomic<int> first_halves{0};
  std::atomic<bool> moved{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // Each worker stops after 100 of its 200 lines until the file is renamed and the clock
        // moved. The old file therefore holds at least 400 worker lines, and the second halves
        // race for the check that is due.
        if (i == kLines / 2) {
          ++first_halves;
          while (!moved) std::this_thread::yield();
        }
        XALOG(XALOG_MESSAGE, "worker", "%d %s", i, text.c_str());
      }
    });
  }
  while (first_halves < kThreads) std::this_thread::yield();
  ASSERT_EQ(std::rename(log.path().c_str(), rotated.c_str()), 0);
  clock.advance(1000);
  // Set last, so that the workers resume with the name already gone and a check due. The clock
  // stands still from here on, so one reopening has to serve all of them.
  moved = true;
  for (std::thread &th : threads) th.join();
  xalog_msg("f", "last", 1, XALOG_NOTE);  // looks, should no worker line have looked

  std::vector<LogLine> lines = lines_of_file(rotated);
  const std::vector<LogLine> fresh = lines_of_file(log.path());
  lines.insert(lines.end(), fresh.begin(), fresh.end());
  std::vector<int> count(kThreads, 0);
  int reopened = 0;
  for (const LogLine &l : lines) {
    if (l.function == "xalog_open_file") {
      // The comparison adds 1 for a reopening notice and 0 for the "started" line, which comes
      // from the same function.
      reopened += l.text.find("reopened") != std::string::npos;
      continue;
    }
    if (l.function != "worker") continue;
    const size_t blank = l.text.find(' ');
    ASSERT_NE(blank, std::string::npos) << l.text;
    const std::string body = l.text.substr(blank + 1);
    ASSERT_EQ(body.size(), 300u) << l.text;
    ASSERT_EQ(body, std::string(300, body[0]));
    ++count[body[0] - 'a'];
  }
  EXPECT_EQ(reopened, 1);
  // Counted over both files together: 200 lines from each of the 4 threads means that none was
  // lost or written twice in the swap.
  EXPECT_EQ(count, std::vector<int>(kThreads, kLines));
  EXPECT_EQ(fresh.back(), (LogLine{"f", 1, "Note", "last"}));
  std::remove(rotated.c_str());
}

// Other suites rely on the capture to rebuild multi-line texts and to skip the open's line.
TEST_F(LogTest, CaptureRebuildsTextsThatSpanLines) {
  LogCapture log;
  xalog_msg("a", "one\ntwo\n", 1, XALOG_XA);
  // The text imitates the start of a log line but has no time stamp before it, so the parser must
  // keep it as part of the message.
  xalog_msg("b", "\n[fake/1] Error: not a line\n", 2, XALOG_ERROR);
  xalog_msg("c", "last", 3, 7);
  EXPECT_THAT(log.lines(), ElementsAre(LogLine{"a", 1, "XA trace", "one\ntwo\n"},
                                       LogLine{"b", 2, "Error", "\n[fake/1] Error: not a line\n"},
                                       LogLine{"c", 3, "", "last"}));
  EXPECT_EQ(log.take().size(), 3u);
  EXPECT_THAT(log.take(), IsEmpty());
  // take() moves a mark past the lines it returned and deletes nothing, so texts_of still finds
  // them after take() has run dry.
  EXPECT_THAT(log.texts_of("c"), ElementsAre("last"));
}

TEST_F(LogTest, HexRendering) {
  unsigned char bytes[70];
  // Values from 1 to 70 are all different, so a dropped, repeated or swapped byte changes the
  // text.
  for (int i = 0; i < 70; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  const unsigned char high[] = {0xAB, 0xff, 0x0c};
  struct Case {
    const unsigned char *bytes;
    int count;
    const char *expected;
  };
  const std::string all64 =
      "01020304.05060708.090A0B0C.0D0E0F10.11121314.15161718.191A1B1C.1D1E1F20."
      "21222324.25262728.292A2B2C.2D2E2F30.31323334.35363738.393A3B3C.3D3E3F40";
  const Case cases[] = {
      {bytes, 0, ""},
      {bytes, 5, "01020304.05"},
      {bytes, 8, "01020304.05060708"},
      {high, 3, "ABFF0C"},
      {bytes, 64, all64.c_str()},
      {bytes, 65, all64.c_str()},
      {bytes, 70, all64.c_str()},
      {bytes, -1, ""},
      {nullptr, 4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    char out[144];
    // The filler exposes a missing terminator, above all in the rows with a zero or negative count
    // or null bytes, where an empty string must still be written.
    memset(out, '!', sizeof out);
    xalog_hex(out, c.bytes, c.count);
    EXPECT_STREQ(out, c.expected);
  }
  // 64 bytes are the most that is rendered: 128 digits and 15 dots make 143 characters, and the
  // terminator fills the 144 of the buffer. Hence 65 and 70 bytes give the same text as 64.
  EXPECT_EQ(all64.size(), 143u);
}

}  // namespace
