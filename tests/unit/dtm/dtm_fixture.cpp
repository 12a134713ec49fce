/*
 * Builds the embedded server, client context, counting adapter and connection records that a DTM
 * test runs on, and takes them down again in dependency order. SetUp creates the server login and
 * engine before open_conn, which connects and then looks up the server session that script()
 * needs. Scripted replies travel from script() into a record's pending queue, and
 * on_server_message hands them to the engine one at a time as markers arrive. The callbacks have
 * no object of their own, so they reach their state through statics: Serial, current_ and active_.
 * That allows one fixture and one SleepCounter to be active at a time.
 */
#include "unit/dtm/dtm_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "dtm/xid.h"
#include "platform/os/os.h"
#include "zorcli/embedded.h"
#include "zorcli/testhook.h"

namespace dtmtest {

namespace {

constexpr int32_t kMarker = 49999;  // server message number that scripts the next reply
constexpr const char *kUser = "tm";
constexpr const char *kPassword = "dtm-test-only";

// Never blocks: it only raises the depth and remembers the peak, so taking the mutex twice shows
// up as a maximum of 2 instead of a deadlock.
CS_RETCODE take(XA_MUTEX) {
  ++Serial::depth;
  if (Serial::depth > Serial::max_depth) Serial::max_depth = Serial::depth;
  return CS_SUCCEED;
}

// A release at depth 0 is counted and refused, and the depth stays at 0. After reset(1), two
// releases leave releases at 2, bad_releases at 1 and depth at 0.
CS_RETCODE release(XA_MUTEX) {
  ++Serial::releases;
  if (Serial::depth == 0) {
    ++Serial::bad_releases;
    return CS_FAIL;
  }
  --Serial::depth;
  return CS_SUCCEED;
}

}  // namespace

// The peak starts at the held count as well, so after reset(1) a maximum of 1 means that no nested
// take happened.
void Serial::reset(int held) {
  depth = held;
  max_depth = held;
  bad_releases = 0;
  releases = 0;
  depth_in_results.clear();
}

void DtmTest::SetUp() {
  // Clears injected failures and counters first, so hooks set by an earlier test cannot disturb
  // the calls below.
  zorcli_hook_reset();
  // Must be set before a connection is opened, because the message callback finds the fixture
  // through this pointer.
  current_ = this;
  log_ = std::make_unique<zortest::LogCapture>();
  ASSERT_TRUE(log_->opened());

  // mkdtemp writes the chosen name into its argument, so the template has to be a writable array.
  char tmpl[] = "/tmp/zorxa-dtm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the client library reads it.
  std::ofstream(dir_ + "/interfaces")
      << kServer << " embedded " << dir_ << "/qvsd.db lock_wait_ms=100 attach_wait_ms=100\n";
  ASSERT_EQ(cs_ctx_alloc(CS_VERSION_150, &ctx_), CS_SUCCEED);
  const std::string ifile = dir_ + "/interfaces";
  ASSERT_EQ(
      ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(ifile.c_str()), CS_NULLTERM, nullptr),
      CS_SUCCEED);
  ASSERT_EQ(ct_init(ctx_, CS_VERSION_150), CS_SUCCEED);
  ASSERT_EQ(zorcli_embedded_add_user(ctx_, kServer, kUser, kPassword, CS_TRUE), CS_SUCCEED);
  engine_ = zorcli::embedded_engine(ctx_, kServer);
  ASSERT_NE(engine_, nullptr);

  saved_adapter_ = xa_active_adapter;
  // Starts from a copy of the adapter for no transaction manager and replaces only the two mutex
  // functions and, through use_adapter, the type and flags.
  adapter_ = xa_none_adapter;
  adapter_.take_mutex = take;
  adapter_.release_mutex = release;
  use_adapter(XA_TM_TUX, false);
  // The global now points into this fixture object, so TearDown has to put the saved pointer back
  // before the object is destroyed.
  xa_active_adapter = &adapter_;
  Serial::reset(1);

  lrm_.lock = -1;
  // An empty circular list is a head that points to itself in both directions; code that walks the
  // list relies on this instead of null ends.
  lrm_.connections.xc_next = &lrm_.connections;
  lrm_.connections.xc_prev = &lrm_.connections;
  std::strcpy(lrm_.lrm_name, kLrm);
  std::strcpy(lrm_.server_name, kServer);
  std::strcpy(lrm_.user_name, kUser);
  conn_ = open_conn();
  ASSERT_NE(conn_, nullptr);
}

// Goes from the inside out: connections first, then the engine reference, then the server and the
// context they belong to. It also runs when SetUp stopped at a failed assertion, hence the tests
// for a null context and an empty directory name.
void DtmTest::TearDown() {
  for (auto &r : records_) {
    CS_CONNECTION *c = r->xc.xc_conn;
    // open_conn leaves this command null, so it is dropped only when something allocated it during
    // the test.
    if (r->xc.xc_reccmd != nullptr) ct_cmd_drop(r->xc.xc_reccmd);
    // A forced close works even when a test leaves results unread on the connection.
    ct_close(c, CS_FORCE_CLOSE);
    ct_con_drop(c);
  }
  records_.clear();
  xa_active_adapter = saved_adapter_;
  engine_.reset();
  if (ctx_ != nullptr) {
    zorcli::embedded_close(ctx_, kServer, false);
    cs_ctx_drop(ctx_);
  }
  zorcli_hook_reset();
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of TearDown.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  current_ = nullptr;
}

XA_CONNECTION *DtmTest::open_conn(XA_LRMINFO *lrm) {
  auto r = std::make_unique<Record>();
  XA_CONNECTION &xc = r->xc;
  xc.xc_mutex = -1;
  xc.xc_lrm = lrm != nullptr ? lrm : &lrm_;
  // A formatID of -1 marks the null XID in the XA standard, so the record starts without a branch.
  xc.xc_xid.formatID = -1;
  xc.xc_state = XC_UNUSED;
  // The number of existing records makes the application name unique, "dtm-test-0" for the first,
  // which is how the new session is recognised in the engine's list below.
  const std::string app = "dtm-test-" + std::to_string(records_.size());
  if (ct_con_alloc(ctx_, &xc.xc_conn) != CS_SUCCEED) return nullptr;
  ct__diag(xc.xc_conn, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr);
  ct_callback(nullptr, xc.xc_conn, CS_SET, CS_SERVERMSG_CB,
              reinterpret_cast<CS_VOID *>(&on_server_message));
  ct_con_props(xc.xc_conn, CS_SET, CS_USERNAME, const_cast<char *>(kUser), CS_NULLTERM, nullptr);
  ct_con_props(xc.xc_conn, CS_SET, CS_PASSWORD, const_cast<char *>(kPassword), CS_NULLTERM,
               nullptr);
  ct_con_props(xc.xc_conn, CS_SET, CS_APPNAME, const_cast<char *>(app.c_str()), CS_NULLTERM,
               nullptr);
  // The record is stored before connecting, so the callback can find it and TearDown cleans it up
  // even if a later step fails. The reference xc stays valid because moving the pointer does not
  // move the record.
  records_.push_back(std::move(r));
  Record *rec = records_.back().get();
  EXPECT_EQ(ct_connect(xc.xc_conn, kServer, CS_NULLTERM), CS_SUCCEED);
  EXPECT_EQ(ct_cmd_alloc(xc.xc_conn, &xc.xc_cmd), CS_SUCCEED);
  for (const qvs::SessionInfo &s : engine_->sessions()) {
    if (s.application == app) rec->session = s.id;
  }
  EXPECT_NE(rec->session, 0u);
  if (xc.xc_cmd == nullptr || rec->session == 0) return nullptr;
  return &rec->xc;
}

DtmTest::Record *DtmTest::record_of(const CS_CONNECTION *c) {
  for (auto &r : records_) {
    if (r->xc.xc_conn == c) return r.get();
  }
  return nullptr;
}

uint32_t DtmTest::session_of(const XA_CONNECTION *c) const {
  for (const auto &r : records_) {
    if (&r->xc == c) return r->session;
  }
  return 0;
}

// Queues one reply per request. For replies A, B and C, the marker is put in front of A and B, B
// and C wait in pending, and A is scripted at once. Running A delivers a marker that scripts B,
// and B's marker scripts C, which has none and ends the chain.
void DtmTest::script(XA_CONNECTION *c, std::vector<Items> replies) {
  Record *r = record_of(c->xc_conn);
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(replies.empty());
  qvs::ServerMessage marker;
  marker.number = kMarker;
  marker.severity = 0;
  marker.text = "next reply scripted";
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    replies[i].insert(replies[i].begin(), qvs::message(marker));
  }
  r->pending.assign(replies.begin() + 1, replies.end());
  ASSERT_TRUE(engine_->script_next(r->session, replies.front()));
}

CS_RETCODE DtmTest::on_server_message(CS_CONTEXT *, CS_CONNECTION *conn, CS_SERVERMSG *msg) {
  // Recorded before the filter below, so ordinary server messages and markers both leave their
  // depth here.
  Serial::depth_in_results.push_back(Serial::depth);
  DtmTest *t = current_;
  if (t == nullptr || msg->msgnumber != kMarker) return CS_SUCCEED;
  Record *r = t->record_of(conn);
  if (r == nullptr || r->pending.empty()) return CS_SUCCEED;
  t->engine_->script_next(r->session, r->pending.front());
  r->pending.pop_front();
  return CS_SUCCEED;
}

void DtmTest::use_adapter(int32_t tm_type, bool mts) {
  adapter_.tm_type = tm_type;
  adapter_.tm_flags = mts ? XA_TMF_MTS_DTM : 0;
}

// A failed command only clears the flag and the loop goes on, so the command is drained in either
// case. Success also requires the loop to end with CS_END_RESULTS rather than an error.
bool DtmTest::exec(XA_CONNECTION *c, const std::string &text) {
  if (ct_command(c->xc_cmd, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED) != CS_SUCCEED ||
      ct_send(c->xc_cmd) != CS_SUCCEED) {
    return false;
  }
  bool ok = true;
  CS_INT type = 0;
  CS_RETCODE rc;
  while ((rc = ct_results(c->xc_cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) ok = false;
  }
  return ok && rc == CS_END_RESULTS;
}

std::vector<std::string> DtmTest::logged(const std::string &category) const {
  std::vector<std::string> out;
  for (const zortest::LogLine &l : log_->lines()) {
    if (l.category == category) out.push_back(l.text);
  }
  return out;
}

std::vector<std::string> DtmTest::logged(const std::string &function,
                                         const std::string &category) const {
  std::vector<std::string> out;
  for (const zortest::LogLine &l : log_->lines()) {
    if (l.function == function && l.category == category) out.push_back(l.text);
  }
  return out;
}

bool DtmTest::has_text(const std::string &text) const {
  for (const zortest::LogLine &l : log_->lines()) {
    if (l.text == text) return true;
  }
  return false;
}

// The two parts lie next to each other in data and are told apart only by their lengths: "ab" and
// "c" give lengths 2 and 1 and the bytes "abc". Together they must fit into data, since nothing is
// checked here.
XID make_xid(long format, const std::string &gtrid, const std::string &bqual) {
  XID x{};
  x.formatID = format;
  x.gtrid_length = static_cast<long>(gtrid.size());
  x.bqual_length = static_cast<long>(bqual.size());
  std::memcpy(x.data, gtrid.data(), gtrid.size());
  std::memcpy(x.data + gtrid.size(), bqual.data(), bqual.size());
  return x;
}

std::string xactname(const XID &xid, const char *lrm) {
  char buf[XA_XACTNAME_SIZE];
  xa__dtm_encode_xid(&xid, lrm, buf);
  return buf;
}

// Registers itself in the static pointer before installing the hook, so the first sleep already
// finds its counter.
SleepCounter::SleepCounter(std::function<void(int)> on_sleep) : on_sleep_(std::move(on_sleep)) {
  active_ = this;
  zos::os_set_sleep_hook(&hook);
}

SleepCounter::~SleepCounter() {
  zos::os_set_sleep_hook(nullptr);
  active_ = nullptr;
}

void SleepCounter::hook(uint32_t ms) {
  SleepCounter *s = active_;
  if (s == nullptr) return;
  // Counted before the callback runs, so on_sleep receives 1 at the first sleep.
  ++s->count_;
  s->total_ms_ += ms;
  if (s->on_sleep_) s->on_sleep_(s->count_);
}

}  // namespace dtmtest
