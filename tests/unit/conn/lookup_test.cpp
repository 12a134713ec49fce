// Finding a connection: xc_get over lists of records linked by hand, and the XID equality
// and copy rules it relies on. Opening new connections is covered with the connect tests.
#include "conn/lookup.h"

#include <cstring>
#include <string>
#include <vector>

#include "conn/branch_xid.h"
#include "log/xalog.h"
#include "unit/conn/conn_util.h"

namespace {

using conntest::Line;

// The record is zeroed first, so bytes that data does not supply are zero. Lengths are stored as
// given, not checked against data: make_xid(1, 100, 0, "") claims 100 bytes and holds only zeros.
XID make_xid(long format, long gtrid, long bqual, const char *data) {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = format;
  x.gtrid_length = gtrid;
  x.bqual_length = bqual;
  std::memcpy(x.data, data, std::strlen(data));
  return x;
}

const XID kNone = make_xid(-1, 0, 0, "");
const XID kX1 = make_xid(7, 3, 2, "abcde");
// Differs from kX1 at data[4], the last of the 3 + 2 counted bytes, so a comparison that stops one
// byte early would call the two equal.
const XID kX2 = make_xid(7, 3, 2, "abcdX");

TEST(BranchXid, EqualityComparesHeaderAndCountedBytesOnly) {
  XID noisy = kX1;
  noisy.data[5] = 'z';  // beyond gtrid + bqual
  // Both count 8 bytes and hold the same data; only the split between the two parts tells them
  // apart.
  XID swapped_a = make_xid(1, 3, 5, "abcdefgh");
  XID swapped_b = make_xid(1, 5, 3, "abcdefgh");
  XID long_a = make_xid(1, 100, 0, "");  // clamped to 64 either way, header differs
  XID long_b = make_xid(1, 64, 0, "");
  struct Case {
    const char *label;
    XID a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same", kX1, kX1, true},
      {"noise after the counted bytes", kX1, noisy, true},
      {"one data byte differs", kX1, kX2, false},
      {"lengths 3/5 and 5/3", swapped_a, swapped_b, false},
      {"format differs", kX1, make_xid(8, 3, 2, "abcde"), false},
      {"same clamped length, other header", long_a, long_b, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(xc_xid_equal(c.a, c.b), c.equal);
    EXPECT_EQ(xc_xid_equal(c.b, c.a), c.equal);
  }
}

TEST(BranchXid, CopyZeroesTheRecordAndTakesOnlyTheCountedBytes) {
  XID src;
  // No data byte of the source is zero, so one copied beyond the counted bytes shows up in the
  // loop below.
  std::memset(&src, 'q', sizeof src);
  struct Case {
    const char *label;
    long gtrid, bqual;
    // Each length is clamped to 0..64 by itself before the two are added: 65 and 70 give 64 + 64 =
    // 128, while -1 and -5 give 0.
    size_t data_copied;
  };
  const Case cases[] = {
      {"within range", 6, 2, 8},
      {"gtrid above 64", 100, 0, 64},
      {"both above 64", 65, 70, 128},
      {"negative", -1, -5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    src.formatID = 1;
    src.gtrid_length = c.gtrid;
    src.bqual_length = c.bqual;
    XID dst;
    // The target starts out dirty, so the zeros expected after the copied bytes can only come from
    // xc_xid_copy.
    std::memset(&dst, 0xAB, sizeof dst);
    xc_xid_copy(&dst, &src);
    EXPECT_EQ(dst.formatID, 1);
    EXPECT_EQ(dst.gtrid_length, c.gtrid);  // header fields unchanged, even out of range
    EXPECT_EQ(dst.bqual_length, c.bqual);
    for (size_t i = 0; i < sizeof dst.data; ++i) {
      ASSERT_EQ(dst.data[i], i < c.data_copied ? 'q' : '\0') << "byte " << i;
    }
  }
}

constexpr int32_t kRmid = 5;

struct Rec {
  int32_t state;
  XID xid;
};

class LookupTest : public conntest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    lrm_ = srv().add_lrm(kRmid);
    ASSERT_NE(lrm_, nullptr);
  }

  // Links records so that a walk from the head meets them in the order given.
  std::vector<XA_CONNECTION *> build(const std::vector<Rec> &recs) {
    // The records pass to the LRM's list, and the returned vector only refers to them. A lookup
    // removes closed records, so a pointer to one must not be followed afterwards.
    std::vector<XA_CONNECTION *> out;
    for (const Rec &r : recs) {
      auto *c = new XA_CONNECTION{};
      c->xc_mutex = -1;
      c->xc_lrm = lrm_;
      c->xc_state = r.state;
      c->xc_xid = r.xid;
      XA_CONNECTION *head = &lrm_->connections;
      c->xc_next = head;  // at the tail: the walk meets it last
      c->xc_prev = head->xc_prev;
      // The list is a ring through the head embedded in the LRM, and head->xc_prev is its tail.
      // The old tail must be linked to c before that pointer is overwritten on the next line.
      head->xc_prev->xc_next = c;
      head->xc_prev = c;
      out.push_back(c);
    }
    return out;
  }

  std::vector<XA_CONNECTION *> list() const {
    std::vector<XA_CONNECTION *> out;
    for (XA_CONNECTION *c = lrm_->connections.xc_next; c != &lrm_->connections; c = c->xc_next) {
      out.push_back(c);
    }
    return out;
  }

  XA_LRMINFO *lrm_ = nullptr;
};

TEST_F(LookupTest, ModesAndTieBreaks) {
  XID noisy = kX1;
  noisy.data[9] = '!';
  XID no_format = kX1;
  // Lengths and bytes stay those of kX1, so only the format can be the reason for finding no
  // match.
  no_format.formatID = -1;
  struct Case {
    const char *label;
    std::vector<Rec> recs;
    uint32_t mode;
    const XID *xid;
    int32_t result;
    int index;  // of the returned record, -1 for none
    int32_t state_after;
  };
  // The mode is a mask of what the caller will accept, and the cases fix which record wins when
  // several would do. With 0xe and the list unused, associated with kX1, the second record is
  // returned although the unused one is met first.
  const Case cases[] = {
      {"empty list", {}, 0x4, nullptr, XCRET_NOCONN, -1, 0},
      {"unused is claimed", {{XC_UNUSED, kNone}}, 0x4, nullptr, XCRET_CONN, 0, XC_RESERVED},
      {"any takes the first live record as it is",
       {{XC_COMMITTING, kX1}, {XC_UNUSED, kNone}},
       XC_GET_ANY,
       nullptr,
       XCRET_CONN,
       0,
       XC_COMMITTING},
      {"a state wins over an earlier match (xa_start)",
       {{XC_PREPARING, kX1}, {XC_ASSOC, kX2}},
       0x1e,
       &kX1,
       XCRET_ASSOC,
       1,
       XC_ASSOC},
      {"an earlier unused record is passed over for the match",
       {{XC_UNUSED, kNone}, {XC_ENDING, kX1}},
       0x6,
       &kX1,
       XCRET_MATCH,
       1,
       XC_ENDING},
      {"the first match wins",
       {{XC_COMMITTING, kX1}, {XC_ENDING, kX1}},
       XC_GET_XID,
       &kX1,
       XCRET_MATCH,
       0,
       XC_COMMITTING},
      {"a match wins over unused and open",
       {{XC_UNUSED, kNone}, {XC_ASSOC, kX1}},
       0xe,
       &kX1,
       XCRET_MATCH,
       1,
       XC_ASSOC},
      {"unused wins over opening",
       {{XC_ASSOC, kX2}, {XC_UNUSED, kNone}},
       0xc,
       &kX1,
       XCRET_CONN,
       1,
       XC_RESERVED},
      {"noise after the counted bytes still matches",
       {{XC_ASSOC, noisy}},
       XC_GET_XID,
       &kX1,
       XCRET_MATCH,
       0,
       XC_ASSOC},
      {"the null XID matches nothing",
       {{XC_ENDING, kNone}},
       XC_GET_XID,
       &kNone,
       XCRET_NOCONN,
       -1,
       0},
      {"a record without XID is never matched",
       {{XC_ENDING, no_format}},
       XC_GET_XID,
       &no_format,
       XCRET_NOCONN,
       -1,
       0},
      {"XID mode without an XID", {{XC_ASSOC, kX1}}, XC_GET_XID, nullptr, XCRET_NOCONN, -1, 0},
      {"suspended and detached",
       {{XC_ASSOC, kX1}, {XC_SUSPDET, kX2}, {XC_SUSPEND, kX1}},
       XC_GET_SUSPEND,
       nullptr,
       XCRET_SUSPDET,
       1,
       XC_SUSPDET},
      {"suspended",
       {{XC_ASSOC, kX1}, {XC_SUSPEND, kX2}},
       XC_GET_SUSPEND,
       nullptr,
       XCRET_SUSPEND,
       1,
       XC_SUSPEND},
      {"recovery connection over unused (xa_recover)",
       {{XC_UNUSED, kNone}, {XC_RECOVERING, kNone}},
       0x4c,
       nullptr,
       XCRET_RECOVER,
       1,
       XC_RECOVERING},
      {"no recovery connection: unused",
       {{XC_ASSOC, kX1}, {XC_UNUSED, kNone}},
       0x4c,
       nullptr,
       XCRET_CONN,
       1,
       XC_RESERVED},
      {"associated alone (statement numbers)",
       {{XC_SUSPEND, kX1}, {XC_UNUSED, kNone}},
       XC_GET_ASSOC,
       nullptr,
       XCRET_NOCONN,
       -1,
       0},
      {"working states are never claimed",
       {{XC_RESERVED, kNone}, {XC_STARTING, kNone}},
       0x4,
       nullptr,
       XCRET_NOCONN,
       -1,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<XA_CONNECTION *> recs = build(c.recs);
    // A non-null junk pointer shows that a failed lookup writes null and does not merely leave the
    // caller's variable alone.
    XA_CONNECTION *got = reinterpret_cast<XA_CONNECTION *>(0x1);
    EXPECT_EQ(xc_get(kRmid, c.xid, &got, c.mode), c.result);
    if (c.index < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Fatal, because the next line follows the pointer.
      ASSERT_EQ(got, recs[static_cast<size_t>(c.index)]);
      EXPECT_EQ(got->xc_state, c.state_after);
    }
    for (size_t i = 0; i < recs.size(); ++i) {
      // Records passed over must keep their state; only the one returned may go from XC_UNUSED to
      // XC_RESERVED.
      if (static_cast<int>(i) != c.index) {
        EXPECT_EQ(recs[i]->xc_state, c.recs[i].state) << i;
      }
    }
    // No case holds a closed record, so the lookup must neither drop nor reorder anything.
    EXPECT_EQ(list(), recs);
    // Empties the list for the next case, whose records would otherwise stand behind these.
    srv().release_connections();
  }
}

TEST_F(LookupTest, ClosedRecordsAreFreedByAnyLookup) {
  build({{XC_CLOSED, kNone}, {XC_CLOSED, kX1}});
  XA_CONNECTION *got = nullptr;
  // The second closed record carries the very XID asked for, and still does not count as a match.
  EXPECT_EQ(xc_get(kRmid, &kX1, &got, 0x6), XCRET_NOCONN);
  EXPECT_TRUE(xa_lrm_list_empty(lrm_));

  std::vector<XA_CONNECTION *> recs =
      build({{XC_CLOSED, kNone}, {XC_ASSOC, kX1}, {XC_CLOSED, kNone}});
  EXPECT_EQ(xc_get(kRmid, nullptr, &got, XC_GET_ANY), XCRET_CONN);
  EXPECT_EQ(got, recs[1]);
  // The walk stopped at the live record: the closed one after it waits for the next lookup.
  EXPECT_EQ(list(), (std::vector<XA_CONNECTION *>{recs[1], recs[2]}));
  // Nothing is being recovered, so this walk runs to the end of the list and removes recs[2] on
  // the way; recs[1] is live and stays.
  EXPECT_EQ(xc_get(kRmid, nullptr, &got, XC_GET_RECOVER), XCRET_NOCONN);
  EXPECT_EQ(list(), (std::vector<XA_CONNECTION *>{recs[1]}));
}

TEST_F(LookupTest, AnRmidNotOpenInThisThreadHasNoResource) {
  build({{XC_UNUSED, kNone}});
  XA_CONNECTION *got = reinterpret_cast<XA_CONNECTION *>(0x1);
  // The unused record under kRmid would satisfy this mode, so XCRET_NOLRM shows that the list of
  // another rmid is not searched.
  EXPECT_EQ(xc_get(kRmid + 1, nullptr, &got, 0xc), XCRET_NOLRM);
  EXPECT_EQ(got, nullptr);
}

TEST_F(LookupTest, TracedUnderXlWithTheResultName) {
  build({{XC_UNUSED, kNone}});
  // Throws away what was logged so far, leaving only the lines of the two lookups.
  lines();
  zortest::ScopedTrace xl(XAT_XL);
  XA_CONNECTION *got = nullptr;
  xc_get(kRmid, nullptr, &got, XC_GET_UNUSED);
  // The first call turned the only record into XC_RESERVED, so the same request now finds nothing.
  xc_get(kRmid, nullptr, &got, XC_GET_UNUSED);
  EXPECT_EQ(lines_of("xc_get"),
            (std::vector<Line>{
                {"xc_get", "RM trace", "Enter"},
                {"xc_get", "RM trace", " retstat: 2002 ([XCRET_CONN -- Found unused connection])"},
                {"xc_get", "RM trace", "Enter"},
                {"xc_get", "RM trace", " retstat: 2101 ([XCRET_NOCONN -- No connection found])"},
            }));
}

}  // namespace
