/*
 * Builds and tears down a process-wide XA environment around one embedded server, so tests can
 * call the connection layers without a real xa_open. The constructor works in stages, each using
 * what the earlier ones left: log, scratch directory, client context, users, adapter and mutex,
 * then configuration and registry. A stage that fails stores a text in error_ and returns, so the
 * destructor also has to cope with a half-built object. The remaining methods register LRMs,
 * rewrite the configuration and free connection records, working on the same globals.
 */
#include "support/embedded_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "config/client_state.h"
#include "config/registry.h"
#include "config/xa_config.h"
#include "qvs/engine.h"
#include "tm/thread_fns.h"
#include "zorcli/embedded.h"
#include "zorcli/testhook.h"

namespace zortest {

namespace {

// One value serves cs_ctx_global, ct_init and xal_client_version, so the context and the version
// recorded for it agree.
constexpr CS_INT kVersion = CS_VERSION_150;

// Compares table addresses, not contents. Both TXS adapters share one record; a null result makes
// the constructor skip reading primitives and the destructor skip zeroing them.
CS_THREAD *thread_record_of(const XA_TM_ADAPTER *a) {
  if (a == &xa_mts_adapter) return &xa_mts_thread_fns;
  if (a == &xa_txs_adapter || a == &xa_txs2_adapter) return &xa_txs_thread_fns;
  if (a == &xa_tux_adapter) return &xa_tux_thread_fns;
  return nullptr;  // Tuxedo without primitives
}

// The process id keeps parallel test processes apart, and the counter separates successive
// fixtures within one process: pid 4660 gives "1234_0", then "1234_1".
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%x_%u", static_cast<unsigned>(getpid()), counter++);
  return buf;
}

// A password nobody would write into a log line by chance.
std::string fresh_password() {
  std::random_device rd;
  char buf[32];
  // The mask holds the second number to four hex digits, so the result is always "pw" plus twelve
  // digits.
  std::snprintf(buf, sizeof buf, "pw%08x%04x", rd(), rd() & 0xffffu);
  return buf;
}

// Wildcards in the type and in each part of the name make one CS_CLEAR match objects whatever they
// are called.
void clear_object_store(CS_CONTEXT *ctx) {
  CS_OBJNAME all{};
  all.thinkexists = CS_FALSE;
  all.object_type = CS_WILDCARD;
  all.lnlen = CS_WILDCARD;
  all.fnlen = CS_WILDCARD;
  all.scopelen = CS_WILDCARD;
  all.threadlen = CS_WILDCARD;
  cs__objects(ctx, CS_CLEAR, &all, nullptr);
}

}  // namespace

EmbeddedServer::EmbeddedServer(XA_TM_ADAPTER *adapter) : adapter_(adapter) {
  zorcli_hook_reset();
  log_ = std::make_unique<LogCapture>();
  if (!log_->opened()) {
    error_ = "log not opened";
    return;
  }
  char tmpl[] = "/tmp/zorxa-srv-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const std::string suffix = unique_suffix();
  server_ = "ZS" + suffix;
  lrm_ = "lrm" + suffix;
  password_ = fresh_password();
  ifile_ = write_file("interfaces", server_ + " embedded " + dir_ + "/" + server_ +
                                        ".db lock_wait_ms=200 attach_wait_ms=200\n");

  if (cs_ctx_global(kVersion, &ctx_) != CS_SUCCEED || ct_init(ctx_, kVersion) != CS_SUCCEED ||
      ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(ifile_.c_str()), CS_NULLTERM, nullptr) !=
          CS_SUCCEED) {
    error_ = "client context set-up failed";
    return;
  }
  // Set by hand because no xa_open runs here to record the context; the destructor resets both.
  xal_client_version = kVersion;
  xal_global_context = ctx_;

  if (zorcli_embedded_add_user(ctx_, server_.c_str(), dtm_user_.c_str(), password_.c_str(),
                               CS_TRUE) != CS_SUCCEED ||
      zorcli_embedded_add_user(ctx_, server_.c_str(), plain_user_.c_str(), password_.c_str(),
                               CS_FALSE) != CS_SUCCEED) {
    error_ = "users not added";
    return;
  }

  thread_fns_ = thread_record_of(adapter_);
  if (thread_fns_ != nullptr && xa_tm_get_thread_fns(ctx_, thread_fns_) != CS_SUCCEED) {
    error_ = "thread primitives not read";
    return;
  }
  xa_active_adapter = adapter_;
  xa_serial_mutex = adapter_->create_mutex();
  if (xa_serial_mutex == nullptr) {
    error_ = "serialization mutex not created";
    return;
  }

  xa_config_ = dir_ + "/xa_config";
  if (!write_xa_section("")) {
    error_ = "xa_config not written";
    return;
  }
  setenv("XACONFIGFILE", xa_config_.c_str(), 1);
  xal_test_reset_config_path();
  // Opening the file once proves that the path set through XACONFIGFILE is really found, so a bad
  // set-up shows here and not in a later test.
  INTL_STATE state{};
  if (xa_config_open(&state) != 1) {
    error_ = "xa_config not found";
    return;
  }
  intl_close(&state);
  xal_registry_init();
  // The set-up's own lines are not what a test looks at.
  log_->take();
}

// Order matters: connections are released while the registry that leads to them still exists, and
// the mutex is deleted through adapter_ before the thread primitives are zeroed. The context is
// the global one, so it is not dropped; only its CS_IFILE setting is cleared.
EmbeddedServer::~EmbeddedServer() {
  zorcli_hook_reset();
  release_connections();
  xal_registry_test_clear();
  if (ctx_ != nullptr) clear_object_store(ctx_);
  if (xa_serial_mutex != nullptr && adapter_->delete_mutex != nullptr) {
    adapter_->delete_mutex(xa_serial_mutex);
  }
  xa_serial_mutex = nullptr;
  xa_active_adapter = &xa_none_adapter;
  if (thread_fns_ != nullptr) *thread_fns_ = CS_THREAD{};
  unsetenv("XACONFIGFILE");
  xal_test_reset_config_path();
  if (ctx_ != nullptr && !server_.empty()) zorcli::embedded_close(ctx_, server_.c_str(), false);
  if (ctx_ != nullptr) ct_config(ctx_, CS_CLEAR, CS_IFILE, nullptr, CS_UNUSED, nullptr);
  xal_global_context = nullptr;
  xal_client_version = 0;
  log_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing filesystem_error
    // out of a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

std::shared_ptr<qvs::Engine> EmbeddedServer::engine() const {
  return zorcli::embedded_engine(ctx_, server_.c_str());
}

std::string EmbeddedServer::open_string(const std::string &user,
                                        const std::string &password) const {
  std::string s = "-N" + lrm_;
  if (!user.empty()) s += " -U" + user;
  if (!password.empty()) s += " -P" + password;
  return s;
}

XA_LRMINFO *EmbeddedServer::add_lrm(int32_t rmid, const std::string &open_info) {
  XA_LRMINFO *lrm = xal_addlrm(rmid, open_info.c_str());
  // The record arrives with its lock held; left so, the next taker of that lock would wait. A null
  // result has no lock to release.
  if (lrm != nullptr) _zorxadummy_release_mutex(lrm->lock);
  return lrm;
}

bool EmbeddedServer::write_xa_section(const std::string &extra_lines) {
  std::ofstream out(xa_config_, std::ios::binary | std::ios::trunc);
  out << "[xa]\nlrm = " << lrm_ << "\nserver = " << server_ << "\n" << extra_lines;
  return static_cast<bool>(out);
}

std::string EmbeddedServer::write_file(const std::string &name, const std::string &content) const {
  const std::string p = dir_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // the path is returned.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

// Takes no lock, so no other thread may be using the registry or the records during the walk.
void EmbeddedServer::release_connections() {
  for (const XA_THREADINFO *t = xal_registry_head(); t != nullptr; t = t->next) {
    for (RMID_LIST *r = t->rmids; r != nullptr; r = r->next) {
      XA_CONNECTION *head = &r->lrm->connections;
      // The list is circular with head embedded in the LRM, so it is empty when head points to
      // itself. With head, A, B, the first pass leaves head, B and the second head alone. An LRM
      // reached again through another entry is then simply skipped.
      while (head->xc_next != head) {
        XA_CONNECTION *c = head->xc_next;
        head->xc_next = c->xc_next;
        c->xc_next->xc_prev = head;
        if (c->xc_conn != nullptr) {
          ct_close(c->xc_conn, CS_FORCE_CLOSE);
          ct_con_drop(c->xc_conn);
        }
        // The adapter's operation needs the record intact, so it runs before the delete, and only
        // for a record whose xc_stmtnr is set.
        if (c->xc_stmtnr != nullptr && adapter_->xa_conn_free != nullptr) {
          adapter_->xa_conn_free(c);
        }
        delete c;
      }
    }
  }
}

}  // namespace zortest
