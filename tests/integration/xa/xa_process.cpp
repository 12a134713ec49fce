/*
 * Puts one XA switch and an embedded server in the same process, so that tests can call XA verbs
 * and check their effects. The constructor returns the library's TM globals to their unopened
 * state, and the verb wrappers then go through the chosen switch's entries. Effects are seen from
 * three sides: app_insert works on the connection published to the application, committed asks the
 * server through its own login, and states and record_in read the library's connection list. The
 * sleep recorder shares one process-wide state, because the library's hook is a plain function
 * pointer.
 */
#include "xa_process.h"

#include <cstring>
#include <mutex>

#include "config/lrminfo.h"
#include "config/registry.h"
#include "platform/os/os.h"
#include "tm/adapter.h"
#include "tm/open.h"
#include "zorcli/zorcli.h"

namespace zortest {

namespace {

XA_TM_ADAPTER *adapter_of(Tm tm) {
  switch (tm) {
    case Tm::kMts:
      return &xa_mts_adapter;
    case Tm::kTxs:
      return &xa_txs_adapter;
    case Tm::kTxs2:
      return &xa_txs2_adapter;
    case Tm::kTux:
      return &xa_tux_adapter;
  }
  return nullptr;
}

xa_switch_t *switch_of(Tm tm) {
  switch (tm) {
    case Tm::kMts:
      return &zorlex_MTS_xa_switch;
    case Tm::kTxs:
      return &zorlex_TXS_xa_switch;
    case Tm::kTxs2:
      return &zorlex_TXS2_xa_switch;
    case Tm::kTux:
      return &zorlex_TUX_xa_switch;
  }
  return nullptr;
}

struct SleepState {
  std::mutex mu;
  std::vector<uint32_t> sleeps;
  void (*fn)(uint32_t, void *) = nullptr;
  void *arg = nullptr;
};

SleepState &sleep_state() {
  static SleepState s;
  return s;
}

// Returns without sleeping, so waits in the library pass at once while a recorder is installed.
void record_sleep(uint32_t ms) {
  SleepState &s = sleep_state();
  void (*fn)(uint32_t, void *) = nullptr;
  void *arg = nullptr;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.sleeps.push_back(ms);
    fn = s.fn;
    arg = s.arg;
  }
  // Called after the lock is released, so the callback may itself use sleeps() or on_sleep(),
  // which take the same non-recursive mutex.
  if (fn != nullptr) fn(ms, arg);
}

}  // namespace

// The results become part of test names, where GoogleTest accepts only letters, digits and
// underscores.
const char *tm_name(Tm tm) {
  switch (tm) {
    case Tm::kMts:
      return "MTS";
    case Tm::kTxs:
      return "TXS";
    case Tm::kTxs2:
      return "TXS2";
    case Tm::kTux:
      return "TUX";
  }
  return "?";
}

XaProcess::XaProcess(Tm tm)
    : tm_(tm), srv_(std::make_unique<EmbeddedServer>(adapter_of(tm))), sw_(switch_of(tm)) {
  // Back to the TM side of a process at load: the first open chooses and creates all this.
  // Without the families' reset, an earlier case's initialisation would stand and the open
  // would never create the serialization mutex again: the verbs would run unserialised.
  if (xa_serial_mutex != nullptr) adapter_of(tm)->delete_mutex(xa_serial_mutex);
  // A stale pointer here would be deleted a second time by the next constructor if no open had
  // replaced it.
  xa_serial_mutex = nullptr;
  xa_active_adapter = &xa_none_adapter;
  xa_tm_test_reset();
}

XaProcess::~XaProcess() = default;

std::string XaProcess::info() const {
  std::string s = srv_->open_string();
  if (tm_ == Tm::kMts) s += " -Kapp";
  return s;
}

int XaProcess::open(int rmid, const std::string &extra) {
  std::string s = info() + extra;
  return sw_->xa_open_entry(s.data(), rmid, TMNOFLAGS);
}

int XaProcess::close(int rmid) {
  char empty[] = "";
  return sw_->xa_close_entry(empty, rmid, TMNOFLAGS);
}

// The entries take a non-const XID pointer, so this and the verbs below pass a copy and the
// caller's XID stays as it was.
int XaProcess::start(const XID &x, long flags, int rmid) {
  XID c = x;
  return sw_->xa_start_entry(&c, rmid, flags);
}
int XaProcess::end(const XID &x, long flags, int rmid) {
  XID c = x;
  return sw_->xa_end_entry(&c, rmid, flags);
}
int XaProcess::prepare(const XID &x, int rmid) {
  XID c = x;
  return sw_->xa_prepare_entry(&c, rmid, TMNOFLAGS);
}
int XaProcess::commit(const XID &x, long flags, int rmid) {
  XID c = x;
  return sw_->xa_commit_entry(&c, rmid, flags);
}
int XaProcess::rollback(const XID &x, int rmid) {
  XID c = x;
  return sw_->xa_rollback_entry(&c, rmid, TMNOFLAGS);
}
int XaProcess::forget(const XID &x, int rmid) {
  XID c = x;
  return sw_->xa_forget_entry(&c, rmid, TMNOFLAGS);
}
int XaProcess::recover(XID *xids, long count, long flags, int rmid) {
  return sw_->xa_recover_entry(xids, count, rmid, flags);
}

// Finds the connection by the LRM's name, as an application would, and returns false when none is
// published, for instance after the branch has ended.
bool XaProcess::app_insert(const std::string &key, const std::string &value) {
  CS_OBJNAME name{};
  name.thinkexists = CS_TRUE;
  name.object_type = CS_CONNECTNAME;
  std::memcpy(name.last_name, srv_->lrm().data(), srv_->lrm().size());
  name.lnlen = static_cast<CS_INT>(srv_->lrm().size());
  name.fnlen = CS_WILDCARD;
  name.scopelen = CS_WILDCARD;
  name.threadlen = CS_WILDCARD;
  CS_OBJDATA data{};
  data.buflen = CS_UNUSED;
  if (cs__objects(srv_->context(), CS_GET, &name, &data) != CS_SUCCEED || !data.actuallyexists ||
      data.connection == nullptr) {
    return false;
  }
  CS_COMMAND *cmd = nullptr;
  if (ct_cmd_alloc(data.connection, &cmd) != CS_SUCCEED) return false;
  const std::string text = "insert " + key + " " + value;
  bool ok = ct_command(cmd, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED) == CS_SUCCEED &&
            ct_send(cmd) == CS_SUCCEED;
  CS_INT type = 0;
  CS_RETCODE rc = CS_SUCCEED;
  while (ok && (rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) ok = false;
  }
  ct_cmd_drop(cmd);
  // The loop also stops when ct_results fails, so only CS_END_RESULTS shows that the results were
  // read to their end.
  return ok && rc == CS_END_RESULTS;
}

// Reads the second column of the first row in a session outside the branch. A refused login gives
// nullopt just as a missing key does, so logins must be allowed when this is called.
std::optional<std::string> XaProcess::committed(const std::string &key) {
  qvs::LoginResult l = srv_->engine()->login(srv_->dtm_user(), srv_->password(), "check");
  if (!l.session) return std::nullopt;
  qvs::Reply r = l.session->language("select " + key);
  const qvs::Item *rows = r.first(qvs::ItemKind::kRowResult);
  if (rows == nullptr || rows->rows.empty() || rows->rows[0].size() < 2) return std::nullopt;
  return rows->rows[0][1].text;
}

// Acts only if exactly one session carries the LRM's name; with none or several it drops nothing
// and returns false.
bool XaProcess::lose_next_reply() {
  uint32_t id = 0;
  int found = 0;
  for (const qvs::SessionInfo &s : srv_->engine()->sessions()) {
    if (s.application == srv_->lrm()) {
      id = s.id;
      ++found;
    }
  }
  return found == 1 && srv_->engine()->drop_session(id, qvs::DropWhen::kAfterNextRequest);
}

// An rmid that is not registered and one without connections both give an empty vector.
std::vector<int32_t> XaProcess::states(int rmid) {
  std::vector<int32_t> out;
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return out;
  // xal_getlrm returns with the record's lock held, so it has to be released here or later verbs
  // would block.
  _zorxadummy_release_mutex(lrm->lock);
  // The list is circular with its head embedded in the LRM record: reaching the head again ends
  // the walk, and an empty list ends it at once.
  for (XA_CONNECTION *c = lrm->connections.xc_next; c != &lrm->connections; c = c->xc_next) {
    out.push_back(c->xc_state);
  }
  return out;
}

// Returns the first match in list order; the record still belongs to the list and is not reserved
// for the caller.
XA_CONNECTION *XaProcess::record_in(int32_t state, int rmid) {
  XA_LRMINFO *lrm = xal_getlrm(rmid);
  if (lrm == nullptr) return nullptr;
  _zorxadummy_release_mutex(lrm->lock);
  for (XA_CONNECTION *c = lrm->connections.xc_next; c != &lrm->connections; c = c->xc_next) {
    if (c->xc_state == state) return c;
  }
  return nullptr;
}

// Builds distinct, repeatable XIDs: make_xid(12, 3) gives the data "g12b3" with gtrid_length 3 and
// bqual_length 2, and the bytes after it are zero.
XID make_xid(int n, int b) {
  XID x;
  std::memset(&x, 0, sizeof x);
  x.formatID = 0x5a4f;
  const std::string g = "g" + std::to_string(n);
  const std::string q = "b" + std::to_string(b);
  x.gtrid_length = static_cast<long>(g.size());
  x.bqual_length = static_cast<long>(q.size());
  std::memcpy(x.data, g.data(), g.size());
  std::memcpy(x.data + g.size(), q.data(), q.size());
  return x;
}

// Clears the shared list and callback before installing the hook, so on_sleep must be called after
// construction, and two recorders must not overlap.
SleepRecorder::SleepRecorder() {
  SleepState &s = sleep_state();
  std::lock_guard<std::mutex> g(s.mu);
  s.sleeps.clear();
  s.fn = nullptr;
  zos::os_set_sleep_hook(&record_sleep);
}

SleepRecorder::~SleepRecorder() {
  zos::os_set_sleep_hook(nullptr);
}

std::vector<uint32_t> SleepRecorder::sleeps() const {
  SleepState &s = sleep_state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.sleeps;
}

void SleepRecorder::on_sleep(void (*fn)(uint32_t, void *), void *arg) {
  SleepState &s = sleep_state();
  std::lock_guard<std::mutex> g(s.mu);
  s.fn = fn;
  s.arg = arg;
}

}  // namespace zortest
