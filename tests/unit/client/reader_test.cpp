// The configuration-file reader: sections, entries and values in file order, and the status
// of a malformed line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit/client/temp_dir.h"
#include "zorcli/testhook.h"
#include "zorcli/zorcli.h"

namespace {

// Drives the configuration reader over small files written into a temporary directory and checks
// what comes back. For whole-file cases, walk_file flattens sections, entries and values into one
// transcript string, so that order, nesting and empty values are settled by a single comparison.
// The step-by-step tests call the reader directly where the state between calls matters: skipped
// parts, repeated ends, a lasting error, injected failures. Throughout, status 0 is a normal end
// and a malformed line gives its own number, counted from 1.
struct Walk {
  std::string transcript;  // [section]{entry=(value)(value)}...
  CS_INT status = 0;       // the status that ended the walk
};

// Reads everything through the three walk calls, as a configuration reader does.
Walk walk_file(const std::string &path) {
  Walk w;
  INTL_STATE st;
  // The -100 of a failed open can be mistaken neither for a normal end (0) nor for a line number
  // (positive), so it fails the comparison in every table case.
  if (intl_open(path.c_str(), &st) != CS_SUCCEED) {
    w.status = -100;
    return w;
  }
  CS_INT status = 0;
  // A null pointer means either the end or an error; only status tells them apart, so it is looked
  // at once the inner loops are over.
  while (char *sec = intl_nextsection(&st, &status)) {
    w.transcript += "[" + std::string(sec) + "]";
    while (char *ent = intl_nextentry(&st, &status)) {
      w.transcript += "{" + std::string(ent) + "=";
      while (char *val = intl_nextvalue(&st, &status)) w.transcript += "(" + std::string(val) + ")";
      EXPECT_EQ(status, 0);  // the end of an entry's values is never an error
      w.transcript += "}";
    }
    if (status != 0) break;
  }
  w.status = status;
  // Closing has to succeed after a malformed line too, since this is reached on both ways out of
  // the loop.
  EXPECT_EQ(intl_close(&st), CS_SUCCEED);
  return w;
}

class ReaderTest : public ::testing::Test {
 protected:
  // Armed failures and call counts live outside the fixture. Without the reset, the exact
  // intl_open count in the last test would depend on which tests ran before it.
  void SetUp() override { zorcli_hook_reset(); }
  TempDir dir_;
};

TEST_F(ReaderTest, GoodFilesInFileOrder) {
  struct Case {
    const char *name;
    const char *content;
    const char *transcript;
  };
  // Empty pieces between commas vanish, but quoted emptiness is a value: "1 ,, 2" gives (1)(2), a
  // quoted empty string gives (), and "c =" gives an entry with no values at all.
  const Case cases[] = {
      {"sections entries values",
       "; a comment\n# another\n\n[all]\nlogfile = /var/log/xa.log\ntraceflags = xa\n"
       "[xa]\nlrm = demo\nserver = QVS1\n",
       "[all]{logfile=(/var/log/xa.log)}{traceflags=(xa)}[xa]{lrm=(demo)}{server=(QVS1)}"},
      {"entry name split at the first equals sign",
       "[all]\nproperties = CS_MAX_CONNECT=50, CS_LOGIN_TIMEOUT=10\n",
       "[all]{properties=(CS_MAX_CONNECT=50)(CS_LOGIN_TIMEOUT=10)}"},
      {"indented continuation, with or without a trailing comma",
       "[xa]\noptions = CS_OPT_ANSINULL=CS_TRUE,\n    CS_OPT_ROWCOUNT=5\n\tCS_OPT_NOCOUNT=1\n"
       "lrm = x\n",
       "[xa]{options=(CS_OPT_ANSINULL=CS_TRUE)(CS_OPT_ROWCOUNT=5)(CS_OPT_NOCOUNT=1)}{lrm=(x)}"},
      {"backslash continuation and backslashes inside paths",
       "[all]\nlogfile = C:\\zorlex\\log\\xa.log\nproperties = CS_TIMEOUT=5, \\\n"
       "     CS_IFILE=C:\\dir\\interfaces\n",
       "[all]{logfile=(C:\\zorlex\\log\\xa.log)}"
       "{properties=(CS_TIMEOUT=5)(CS_IFILE=C:\\dir\\interfaces)}"},
      {"quoted values keep commas, backslashes and quotes",
       "[s]\na = \"x, y\", \"C:\\dir\\\", \"say \"\"hi\"\"\"\nb = \"\"\nc =\n",
       "[s]{a=(x, y)(C:\\dir\\)(say \"hi\")}{b=()}{c=}"},
      {"blank line ends a continuation; names and values trimmed; CRLF",
       "[ all ]\r\n  x  =  1 ,, 2  \r\n\r\n[xa]\r\nlrm=a\r\n", "[all]{x=(1)(2)}[xa]{lrm=(a)}"},
      {"empty file and comments only", "; nothing\n\n", ""},
      // Notepad and PowerShell 5 begin a UTF-8 file with a byte-order mark; only that one
      // is skipped.
      {"blanks inside a path stay", "[all]\nlogfile = C:\\Program Files\\zorxa\\xa log.txt  \n",
       "[all]{logfile=(C:\\Program Files\\zorxa\\xa log.txt)}"},
      {"byte-order mark before the first section", "\xEF\xBB\xBF[all]\r\nlogfile = x\r\n",
       "[all]{logfile=(x)}"},
      {"byte-order mark later on stays", "[all]\n\xEF\xBB\xBFx = 1\n", "[all]{\xEF\xBB\xBFx=(1)}"},
      {"byte-order mark alone", "\xEF\xBB\xBF", ""},
      {"sections without entries", "[a]\n[b]\n", "[a][b]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk_file(dir_.write("cfg", c.content));
    EXPECT_EQ(w.transcript, c.transcript);
    EXPECT_EQ(w.status, 0);
  }
}

// A line is checked before its entry is handed out: with an unterminated quote after "lrm =", the
// transcript stops at [xa] and the name lrm never appears. Whatever stood on earlier lines is
// still delivered.
TEST_F(ReaderTest, MalformedLineStopsTheWalkWithItsLineNumber) {
  struct Case {
    const char *name;
    const char *content;
    const char *transcript;  // what comes before the malformed line
    CS_INT line;
  };
  const Case cases[] = {
      {"entry before any section", "lrm = x\n[xa]\n", "", 1},
      {"unclosed section header", "[all]\nlogfile = a\n[xa\nlrm = b\n", "[all]{logfile=(a)}", 3},
      {"empty section name", "[ ]\n", "", 1},
      {"line without equals sign", "[xa]\nlrm = a\njunk\n", "[xa]{lrm=(a)}", 3},
      {"empty entry name", "[xa]\n = a\n", "[xa]", 2},
      {"unterminated quote", "[xa]\nlrm = \"abc\n", "[xa]", 2},
      {"text after a closing quote", "[xa]\nlrm = \"a\"b\n", "[xa]", 2},
      {"indented continuation that breaks", "[xa]\nv = 1\n  \"2\n", "[xa]{v=(1)}", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk_file(dir_.write("cfg", c.content));
    EXPECT_EQ(w.transcript, c.transcript);
    EXPECT_EQ(w.status, c.line);
  }
}

TEST_F(ReaderTest, WalkSkipsUnreadPartsAndIsNullAtEachEnd) {
  const std::string path =
      dir_.write("cfg", "[all]\na = 1, 2, 3\nb = 4\n[xa]\nlrm = one\n[xa]\nlrm = two\nbad line\n");
  INTL_STATE st;
  ASSERT_EQ(intl_open(path.c_str(), &st), CS_SUCCEED);
  // Starting from -7 shows that the call itself writes the 0, even when it returns null.
  CS_INT status = -7;
  EXPECT_EQ(intl_nextentry(&st, &status), nullptr);  // no section yet
  EXPECT_EQ(status, 0);
  char *s = intl_nextsection(&st, &status);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "all");
  ASSERT_NE(intl_nextentry(&st, &status), nullptr);
  char *v = intl_nextvalue(&st, &status);
  ASSERT_NE(v, nullptr);
  // The write must not disturb the parsing that follows, so the next entry is still expected to be
  // b.
  v[0] = 'X';                                       // the caller may modify the text
  EXPECT_STREQ(intl_nextentry(&st, &status), "b");  // values 2 and 3 are skipped
  EXPECT_STREQ(intl_nextvalue(&st, &status), "4");
  EXPECT_EQ(intl_nextvalue(&st, &status), nullptr);
  // Asking again after the end gives null again and does not move on to the next entry's values.
  EXPECT_EQ(intl_nextvalue(&st, &status), nullptr);
  EXPECT_EQ(intl_nextentry(&st, &status), nullptr);  // end of [all]
  EXPECT_EQ(intl_nextentry(&st, &status), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(intl_nextsection(&st, &status), "xa");
  // Sections of the same name are not merged: each [xa] is a stop of its own, and the value read
  // below is "two" from the second.
  EXPECT_STREQ(intl_nextsection(&st, &status), "xa");  // the first [xa] is skipped whole
  EXPECT_STREQ(intl_nextentry(&st, &status), "lrm");
  EXPECT_STREQ(intl_nextvalue(&st, &status), "two");
  EXPECT_EQ(intl_nextentry(&st, &status), nullptr);
  // "bad line" is the eighth line of the file, counting both [xa] headers and the skipped entries.
  EXPECT_EQ(status, 8);
  EXPECT_EQ(intl_nextsection(&st, &status), nullptr);  // the error stays
  EXPECT_EQ(status, 8);
  EXPECT_EQ(intl_close(&st), CS_SUCCEED);
  // A closed state refuses a second close, and a walk call on it returns null with a non-zero
  // status instead of looking like an empty file.
  EXPECT_EQ(intl_close(&st), CS_FAIL);
  EXPECT_EQ(intl_nextsection(&st, &status), nullptr);
  EXPECT_NE(status, 0);
}

TEST_F(ReaderTest, OpenFailuresAndHooks) {
  INTL_STATE st;
  EXPECT_EQ(intl_open(dir_.file("missing").c_str(), &st), CS_FAIL);
  EXPECT_EQ(intl_open(nullptr, &st), CS_FAIL);
  EXPECT_EQ(intl_open(dir_.path().c_str(), &st), CS_FAIL);  // a directory

  const std::string path = dir_.write("cfg", "[all]\n");
  // The 1 counts from the moment of arming: three opens have already been made, and it is the next
  // one that fails, once.
  zorcli_hook_fail("intl_open", 1, CS_FAIL);
  EXPECT_EQ(intl_open(path.c_str(), &st), CS_FAIL);
  ASSERT_EQ(intl_open(path.c_str(), &st), CS_SUCCEED);
  // For a walk call the injected number arrives as the status. Unlike a real malformed line it
  // does not stick and uses up nothing, so the next call still finds "all".
  zorcli_hook_fail("intl_nextsection", 1, 5);
  CS_INT status = 0;
  EXPECT_EQ(intl_nextsection(&st, &status), nullptr);
  EXPECT_EQ(status, 5);
  EXPECT_STREQ(intl_nextsection(&st, &status), "all");
  zorcli_hook_fail("intl_close", 1, CS_FAIL);
  // The injected failure leaves the state open, which is why the second close succeeds here.
  EXPECT_EQ(intl_close(&st), CS_FAIL);
  EXPECT_EQ(intl_close(&st), CS_SUCCEED);
  // Three refused opens, the injected failure and the successful one make 5; failed calls count
  // too.
  EXPECT_EQ(zorcli_hook_calls("intl_open"), 5);
}

}  // namespace
