/*
 * xa_process.h: a process as a transaction manager finds it, for tests that drive the
 * exported switch tables against an embedded server.
 *
 * The embedded-server fixture provides the server, its users, the interfaces file, the
 * xa_config file and the client context; XaProcess then puts the TM side back as it is at
 * load (no active adapter, no serialization mutex), so the first open through the switch
 * does the whole set-up. One XaProcess per test process.
 */
#ifndef ZORXA_TESTS_INTEGRATION_XA_PROCESS_H
#define ZORXA_TESTS_INTEGRATION_XA_PROCESS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn/connection.h"
#include "qvs/engine.h"
#include "support/embedded_server.h"
#include "zorxa/zorxa.h"

namespace zortest {

enum class Tm { kMts, kTxs, kTxs2, kTux };

const char *tm_name(Tm tm);

class XaProcess {
 public:
  explicit XaProcess(Tm tm);
  ~XaProcess();

  EmbeddedServer &srv() { return *srv_; }
  xa_switch_t &sw() { return *sw_; }
  Tm tm() const { return tm_; }

  // The open string of the fixture's LRM and DTM user; MTS adds the lookup key "app".
  std::string info() const;
  int open(int rmid = 1, const std::string &extra = "");
  int close(int rmid = 1);

  int start(const XID &x, long flags = TMNOFLAGS, int rmid = 1);
  int end(const XID &x, long flags = TMSUCCESS, int rmid = 1);
  int prepare(const XID &x, int rmid = 1);
  int commit(const XID &x, long flags = TMNOFLAGS, int rmid = 1);
  int rollback(const XID &x, int rmid = 1);
  int forget(const XID &x, int rmid = 1);
  int recover(XID *xids, long count, long flags, int rmid = 1);

  // As the application does: finds the published connection in the object store and runs
  // "insert key value" on it. False when no connection is published or the insert failed.
  bool app_insert(const std::string &key, const std::string &value);
  // The committed value of key, read on a session of its own.
  std::optional<std::string> committed(const std::string &key);

  // The states of rmid's connection records, list order; empty when rmid is not open.
  std::vector<int32_t> states(int rmid = 1);
  // The first record of rmid in the given state, or null.
  XA_CONNECTION *record_in(int32_t state, int rmid = 1);

  std::vector<qvs::BranchInfo> branches() { return srv_->engine()->branches(); }

  // A lost reply: the server carries out the next request of the LRM's only session, then
  // drops its reply and the connection. False unless the LRM has exactly one session.
  bool lose_next_reply();

 private:
  Tm tm_;
  std::unique_ptr<EmbeddedServer> srv_;
  xa_switch_t *sw_;
};

// An XID of format 0x5a4f with gtrid "g<n>" and bqual "b<b>".
XID make_xid(int n, int b = 1);

// Replaces the process's sleeping: every sleep_ms is recorded and returns at once.
class SleepRecorder {
 public:
  SleepRecorder();
  ~SleepRecorder();
  std::vector<uint32_t> sleeps() const;
  // Called before each recorded sleep returns (for example to end a branch meanwhile).
  void on_sleep(void (*fn)(uint32_t ms, void *arg), void *arg);
};

}  // namespace zortest

#endif
