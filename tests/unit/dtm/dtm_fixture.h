/*
 * dtm_fixture.h: XA_CONNECTION records on an embedded server, for tests of the DTM layer.
 *
 * DtmTest makes a private directory with an interfaces file naming an embedded server, a
 * private client context that finds it, a DTM login, one LRM record (lrm_) and one connected
 * XA_CONNECTION on it (conn_); more come from open_conn(). The active adapter is a stand-in
 * whose serialization mutex only counts: the test thread holds it once, as a verb would, and
 * every check can ask whether the code under test gave it up around its waits and came back
 * holding it exactly once.
 *
 * script() answers a connection's next requests with given items: the engine scripts one
 * request at a time, so every reply but the last carries a marker message, and the marker's
 * arrival (inside the client's ct_results, when the request has run) scripts the next one.
 */
#ifndef ZORXA_TESTS_UNIT_DTM_DTM_FIXTURE_H
#define ZORXA_TESTS_UNIT_DTM_DTM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/lrminfo.h"
#include "qvs/engine.h"
#include "support/log_capture.h"
#include "tm/adapter.h"
#include "zorcli/zorcli.h"

namespace dtmtest {

using Items = std::vector<qvs::Item>;

// The serialization mutex of the stand-in adapter.
struct Serial {
  static inline int depth = 0;         // how often the test thread holds it now
  static inline int max_depth = 0;     // the most it was ever held at once
  static inline int bad_releases = 0;  // releases while not held
  static inline int releases = 0;
  static inline std::vector<int> depth_in_results;  // depth whenever a server message arrived
  static void reset(int held);
};

class DtmTest : public ::testing::Test {
 protected:
  static constexpr const char *kServer = "QVSD";
  static constexpr const char *kLrm = "LRM1";

  void SetUp() override;
  void TearDown() override;

  // A new connected record on lrm (default lrm_); null after a failed expectation.
  XA_CONNECTION *open_conn(XA_LRMINFO *lrm = nullptr);
  // The server session behind a record.
  uint32_t session_of(const XA_CONNECTION *c) const;
  // Answers c's next requests with these replies, one per request, in order.
  void script(XA_CONNECTION *c, std::vector<Items> replies);
  // The adapter's TM type and MTS bit.
  void use_adapter(int32_t tm_type, bool mts);

  // Runs a language command on c's command and discards its results; true when it worked.
  bool exec(XA_CONNECTION *c, const std::string &text);

  // "Error", "Warning", ...: every text logged under that category, in order.
  std::vector<std::string> logged(const std::string &category) const;
  // Texts of one function's lines under one category.
  std::vector<std::string> logged(const std::string &function, const std::string &category) const;
  // True when some line has exactly this text.
  bool has_text(const std::string &text) const;

  std::string dir_;
  CS_CONTEXT *ctx_ = nullptr;
  std::shared_ptr<qvs::Engine> engine_;
  std::unique_ptr<zortest::LogCapture> log_;
  XA_TM_ADAPTER adapter_{};
  XA_TM_ADAPTER *saved_adapter_ = nullptr;
  XA_LRMINFO lrm_{};
  XA_CONNECTION *conn_ = nullptr;

 private:
  struct Record {
    XA_CONNECTION xc{};
    uint32_t session = 0;
    std::deque<Items> pending;  // replies still to be scripted
  };
  static CS_RETCODE on_server_message(CS_CONTEXT *, CS_CONNECTION *, CS_SERVERMSG *msg);
  Record *record_of(const CS_CONNECTION *c);

  std::vector<std::unique_ptr<Record>> records_;
  static inline DtmTest *current_ = nullptr;
};

// A branch id with these gtrid and bqual texts.
XID make_xid(long format, const std::string &gtrid, const std::string &bqual);

// The server's name of xid for an LRM.
std::string xactname(const XID &xid, const char *lrm);

// Counts sleep_ms calls instead of sleeping; `on_sleep` (when set) runs at each one with
// the count so far. Restores the real sleep when it goes out of scope.
class SleepCounter {
 public:
  explicit SleepCounter(std::function<void(int)> on_sleep = nullptr);
  ~SleepCounter();
  SleepCounter(const SleepCounter &) = delete;
  SleepCounter &operator=(const SleepCounter &) = delete;
  int count() const { return count_; }
  uint32_t total_ms() const { return total_ms_; }

 private:
  static void hook(uint32_t ms);
  static inline SleepCounter *active_ = nullptr;
  std::function<void(int)> on_sleep_;
  int count_ = 0;
  uint32_t total_ms_ = 0;
};

}  // namespace dtmtest

#endif
