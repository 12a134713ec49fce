// The result fetch helpers, on scripted results of a language command.
#include "conn/fetch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit/dtm/dtm_fixture.h"
#include "zorcli/testhook.h"

namespace {

using dtmtest::DtmTest;
using dtmtest::Items;
using dtmtest::Serial;

const qvs::Column kIntCol{"n", qvs::Type::kInt4, 4};
const qvs::Column kCharCol{"name", qvs::Type::kChar, 20};

// Makes a one-column result with one row per value. An empty list still describes the column,
// which gives a result without rows rather than no result.
qvs::Item int_rows(std::initializer_list<int32_t> values) {
  std::vector<std::vector<qvs::Value>> rows;
  for (int32_t v : values) rows.push_back({qvs::Value::Int(v)});
  return qvs::row_result({kIntCol}, rows);
}

class FetchTest : public DtmTest {
 protected:
  // Sends a command answered with `items` and moves to its first result.
  void start(Items items) {
    ct_cancel(nullptr, conn_->xc_cmd, CS_CANCEL_ALL);  // whatever the last case left
    script(conn_, {std::move(items)});
    ASSERT_EQ(ct_command(conn_->xc_cmd, CS_LANG_CMD, "select k", CS_NULLTERM, CS_UNUSED),
              CS_SUCCEED);
    ASSERT_EQ(ct_send(conn_->xc_cmd), CS_SUCCEED);
    next_result();
  }
  // Moves the command to its next result. The type is copied out even when ct_results fails, in
  // which case it may still be the initial 0.
  CS_RETCODE next_result(CS_INT *type = nullptr) {
    CS_INT t = 0;
    const CS_RETCODE rc = ct_results(conn_->xc_cmd, &t);
    if (type != nullptr) *type = t;
    return rc;
  }
  // Reads column 0 of an array-bound result, where the values lie four bytes apart: row 1 starts
  // at offset 4. Copying the bytes avoids any assumption about the alignment of the buffer.
  static int32_t int_at(const XA_RESULTS &r, int row) {
    int32_t v;
    std::memcpy(&v, static_cast<char *>(r.data[0]) + row * 4, 4);
    return v;
  }
};

// With two rows wanted, the return code tells whether the result was exhausted. Rows 7 and 8 give
// CS_END_DATA although both slots are full, so the end is looked for after the last wanted row; a
// third row gives CS_SUCCEED instead and still leaves rows_read at 2.
TEST_F(FetchTest, FetchDataReadsUpToTheWantedRowsAndChecksForLeftovers) {
  struct Case {
    std::initializer_list<int32_t> rows;
    CS_RETCODE want;
    int32_t rows_read;
    bool rest_cancelled;
  };
  const Case cases[] = {
      {{}, CS_END_DATA, 0, false},
      {{7}, CS_END_DATA, 1, false},
      {{7, 8}, CS_END_DATA, 2, false},
      {{7, 8, 9}, CS_SUCCEED, 2, true},  // more than wanted: the rest is discarded
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rows.size());
    // The status result behind the rows serves as a witness: whether it can still be reached
    // afterwards shows if the fetch cancelled the rest.
    start({int_rows(c.rows), qvs::status_result(0), qvs::cmd_done()});
    XA_RESULTS r = {};
    r.rows_wanted = 2;
    EXPECT_EQ(xa__conn_fetch_data(conn_->xc_cmd, &r), c.want);
    EXPECT_EQ(r.rows_read, c.rows_read);
    ASSERT_EQ(r.numcols, 1);
    ASSERT_NE(r.data, nullptr);  // allocated even without rows
    // The bind count follows rows_wanted and not the rows that arrive, so it is 2 even for the
    // empty result.
    EXPECT_EQ(r.datafmt[0].count, 2);
    // Only slots below rows_read were filled, so the others are not looked at.
    if (c.rows_read >= 1) {
      EXPECT_EQ(int_at(r, 0), 7);
    }
    if (c.rows_read >= 2) {
      EXPECT_EQ(int_at(r, 1), 8);
    }
    EXPECT_EQ(xa__conn_free_results(&r), CS_SUCCEED);
    // Freeing also resets the pointer and the column count, so the record does not keep referring
    // to released arrays.
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.numcols, 0);
    CS_INT type = 0;
    if (c.rest_cancelled) {
      // Cancelling removes the later results along with the surplus row, so the status result must
      // no longer be delivered.
      EXPECT_NE(next_result(&type), CS_SUCCEED);
    } else {
      EXPECT_EQ(next_result(&type), CS_SUCCEED);
      EXPECT_EQ(type, CS_STATUS_RESULT);
      ct_cancel(nullptr, conn_->xc_cmd, CS_CANCEL_ALL);
    }
  }
}

// Zero wanted rows means one row is bound and fetched with no look beyond it. That is why three
// available rows still give CS_SUCCEED, with a count of 1 and the value 7.
TEST_F(FetchTest, FetchDataWithoutRowsWantedFetchesOneRowAndStops) {
  start({int_rows({7, 8, 9}), qvs::cmd_done()});
  XA_RESULTS r = {};
  r.rows_wanted = 0;
  EXPECT_EQ(xa__conn_fetch_data(conn_->xc_cmd, &r), CS_SUCCEED);
  EXPECT_EQ(r.rows_read, 1);
  EXPECT_EQ(r.datafmt[0].count, 1);
  EXPECT_EQ(int_at(r, 0), 7);
  xa__conn_free_results(&r);
  CS_INT type = 0;
  EXPECT_EQ(next_result(&type), CS_SUCCEED);  // nothing was cancelled
  EXPECT_EQ(type, CS_CMD_DONE);
}

// Checks what the record looks like after a failure halfway. The column count is already set when
// the second bind fails, rows_read keeps the 5 it came in with, and the arrays are given back.
TEST_F(FetchTest, FetchDataReportsTheFailingCallAndKeepsTheCounts) {
  start({qvs::row_result({kIntCol, kCharCol}, {{qvs::Value::Int(1), qvs::Value::Char("a")}}),
         qvs::cmd_done()});
  XA_RESULTS r = {};
  r.rows_wanted = 2;
  r.rows_read = 5;
  zorcli_hook_fail("ct__bind", 2, CS_FAIL);  // the second column's bind
  EXPECT_EQ(xa__conn_fetch_data(conn_->xc_cmd, &r), CS_FAIL);
  EXPECT_EQ(r.numcols, 2);
  EXPECT_EQ(r.rows_read, 5);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.datafmt, nullptr);

  // Reuses the record from the failed call, so numcols still says 2 while no arrays exist; the
  // final free has to cope with that combination.
  zorcli_hook_fail("ct_res_info", 1, CS_FAIL);
  EXPECT_EQ(xa__conn_fetch_data(conn_->xc_cmd, &r), CS_FAIL);
  EXPECT_EQ(logged("xa__conn_fetch_data", "Error"),
            std::vector<std::string>{"fetch_data: res_info failed"});
  EXPECT_EQ(xa__conn_free_results(&r), CS_SUCCEED);  // nothing allocated: a no-op
}

// Results of every shape read alike, whether their arrays fit the record or need the heap
// (more columns than it holds, or a column too wide for its room), and give it all back.
TEST_F(FetchTest, FetchDataReadsResultsOfEveryShape) {
  struct Case {
    const char *what;
    int ints;       // int columns first, numbered 1, 2, ...
    int32_t width;  // then one character column of this width, when above 0
  };
  const Case cases[] = {
      {"fits the record", 2, 20},
      {"more columns than the record holds", 6, 0},
      {"a column wider than the record's room", 1, 900},
      {"both", 5, 2000},
  };
  // Each case builds two rows, reads them and frees them. Integer values encode their position as
  // 10 * row + i + 1, so column 2 of row 1 holds 13 and a mixed-up column or row is noticed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<qvs::Column> cols;
    std::vector<std::vector<qvs::Value>> rows(2);
    for (int i = 0; i < c.ints; ++i) {
      cols.push_back({"i" + std::to_string(i), qvs::Type::kInt4, 4});
      for (int row = 0; row < 2; ++row) rows[row].push_back(qvs::Value::Int(10 * row + i + 1));
    }
    if (c.width > 0) {
      cols.push_back({"text", qvs::Type::kChar, c.width});
      // The first text fills the full column width, so its reported length must equal the width;
      // the short second text then shows where the next row begins.
      rows[0].push_back(qvs::Value::Char(std::string(static_cast<size_t>(c.width), 'w')));
      rows[1].push_back(qvs::Value::Char("second"));
    }
    start({qvs::row_result(cols, rows), qvs::cmd_done()});
    XA_RESULTS r = {};
    r.rows_wanted = 2;
    // Exactly two rows exist and two are wanted, so the end of the data is reached.
    ASSERT_EQ(xa__conn_fetch_data(conn_->xc_cmd, &r), CS_END_DATA);
    ASSERT_EQ(r.numcols, static_cast<int32_t>(cols.size()));
    EXPECT_EQ(r.rows_read, 2);
    for (int i = 0; i < c.ints; ++i) {
      for (int row = 0; row < 2; ++row) {
        int32_t v = 0;
        std::memcpy(&v, static_cast<char *>(r.data[i]) + 4 * row, 4);
        EXPECT_EQ(v, 10 * row + i + 1) << "column " << i << ", row " << row;
      }
    }
    if (c.width > 0) {
      // The character column follows the integers, so its index equals their number: in the "both"
      // case it is data[5] of six columns.
      const auto *text = static_cast<const char *>(r.data[c.ints]);
      EXPECT_EQ(r.datalen[c.ints][0], c.width);
      EXPECT_EQ(std::string(text, static_cast<size_t>(c.width)),
                std::string(static_cast<size_t>(c.width), 'w'));
      // Rows of a character column lie one full width apart whatever the length of the values, so
      // the second text starts at offset 900 or 2000 in the wide cases.
      EXPECT_EQ(std::string(text + c.width, 6), "second");
    }
    EXPECT_EQ(xa__conn_free_results(&r), CS_SUCCEED);
    EXPECT_EQ(r.datafmt, nullptr);
  }
}

// A second call on the same result returns CS_END_DATA, because the first one consumed the only
// row and does not cancel what follows.
TEST_F(FetchTest, FetchOneReadsExactlyOneValueOfOneColumn) {
  start({int_rows({42}), qvs::cmd_done()});
  CS_INT v = 0;
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), CS_SUCCEED);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), CS_END_DATA);

  // A character column read into a null-padded buffer.
  start({qvs::row_result({kCharCol}, {{qvs::Value::Char("abc")}}), qvs::cmd_done()});
  char text[32];
  // Filling the buffer with a visible character first means the string comparison succeeds only if
  // the fetch itself wrote the terminating null.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_CHAR_TYPE, CS_FMT_PADNULL, text, sizeof text),
            CS_SUCCEED);
  EXPECT_STREQ(text, "abc");
  EXPECT_TRUE(logged("Error").empty());
}

// An empty result is a normal outcome and logs nothing, whereas a wrong number of columns or a
// missing format is an error. The number in parentheses is the column count that was found, here
// 2.
TEST_F(FetchTest, FetchOneRefusesOtherShapes) {
  start({int_rows({}), qvs::cmd_done()});
  CS_INT v = 0;
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), CS_END_DATA);
  EXPECT_TRUE(logged("Error").empty());

  start({qvs::row_result({kIntCol, kCharCol}, {{qvs::Value::Int(1), qvs::Value::Char("a")}}),
         qvs::cmd_done()});
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), CS_FAIL);
  EXPECT_EQ(logged("xa__conn_fetch_1c1r", "Error"),
            std::vector<std::string>{"xa__conn_fetch_1c1r: not one column (2)"});

  start({int_rows({1}), qvs::cmd_done()});
  zorcli_hook_fail("ct__describe", 1, CS_FAIL);
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), CS_FAIL);
  // The log still holds the message of the two-column case, so only the newest line is compared.
  EXPECT_EQ(logged("xa__conn_fetch_1c1r", "Error").back(),
            "xa__conn_fetch_1c1r: unable to obtain data format ([CS_FAIL])");
}

// The conversion of "x" to an integer fails, yet the call goes on to "12" and returns CS_SUCCEED,
// so a caller does not learn from the return code that a row was skipped.
TEST_F(FetchTest, FetchOneSkipsRowsThatFailToConvert) {
  // A text that is no number fails its row; the next row is read instead.
  start({qvs::row_result({kCharCol}, {{qvs::Value::Char("x")}, {qvs::Value::Char("12")}}),
         qvs::cmd_done()});
  CS_INT v = 0;
  EXPECT_EQ(xa__conn_fetch_1c1r(conn_->xc_cmd, CS_INT_TYPE, CS_FMT_UNUSED, &v, 4), CS_SUCCEED);
  EXPECT_EQ(v, 12);
}

// The reply mixes rows, a message, a parameter, a status and a failed command. None of them ends
// the drain early, not even the failure, so it runs to CS_END_RESULTS.
TEST_F(FetchTest, DrainConsumesEverythingWithTheMutexGivenUp) {
  qvs::ServerMessage m;
  m.number = 5701;
  m.text = "changed database";
  start({int_rows({1, 2}), qvs::message(m), qvs::param_result("@p", 1), qvs::status_result(0),
         qvs::cmd_fail(), qvs::cmd_done()});
  // Reset after start(), so that the depths recorded from here on come from the drain alone.
  Serial::reset(1);
  EXPECT_EQ(xa__conn_drain_results(conn_->xc_cmd), CS_END_RESULTS);
  EXPECT_EQ(Serial::depth, 1);
  EXPECT_EQ(Serial::max_depth, 1);
  // The one message arrives inside ct_results, and a depth of 0 at that moment shows that the
  // mutex was released around the wait. A single scripted reply carries no marker, so no second
  // entry appears.
  EXPECT_EQ(Serial::depth_in_results, std::vector<int>{0});
  EXPECT_TRUE(exec(conn_, "select k"));  // the command is free again

  // The status that broke the loop is handed back.
  start({int_rows({1}), qvs::dropped()});
  EXPECT_EQ(xa__conn_drain_results(conn_->xc_cmd), CS_FAIL);
  // The mutex has to be taken back on the failure path too, or the caller would go on without
  // holding it.
  EXPECT_EQ(Serial::depth, 1);
}

}  // namespace
