/*
 * embedded_server.h: a process set up as the first xa_open leaves it, around an embedded
 * QVS server of its own, for tests of the connection and DTM layers.
 *
 * One EmbeddedServer at a time per process (the log, the active adapter, the registry, the
 * client context's CS_IFILE and the configuration path are process-wide). It makes:
 *   1. a private temporary directory holding an interfaces file that names an embedded server
 *      with a name unique to this fixture, and an xa_config whose [xa] section maps the LRM
 *      name lrm() to that server (rewrite it with write_xa_section());
 *   2. the global client context of version 15001 with CS_IFILE set to that file, recorded in
 *      xal_client_version and xal_global_context;
 *   3. two logins on the server: dtm_user() may use DTM, plain_user() may not; both have the
 *      password password(), a text made for this fixture (look for it in the log);
 *   4. the chosen adapter as the active one, its family's thread primitives filled and a
 *      serialization mutex, so that xa_serial_take/release work;
 *   5. an empty LRM registry and the log opened to a capture file (log()).
 * The destructor frees every connection record still linked to a registered LRM (forced
 * close and drop of its client connection, the adapter's connection-free operation), clears
 * the registry and the whole object store, turns the client hooks off and puts the adapter,
 * the client state and the configuration path back as they were at load.
 *
 * Link with the product archives (zorxa_core), qvs_engine for engine access, and list
 * tests/support/embedded_server.cpp among the test's sources.
 */
#ifndef ZORXA_TESTS_SUPPORT_EMBEDDED_SERVER_H
#define ZORXA_TESTS_SUPPORT_EMBEDDED_SERVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "config/lrminfo.h"
#include "support/log_capture.h"
#include "tm/adapter.h"
#include "zorcli/zorcli.h"

namespace qvs {
class Engine;
}

namespace zortest {

class EmbeddedServer {
 public:
  // adapter: one of the five tables of tm/adapter.h (not the placeholder).
  explicit EmbeddedServer(XA_TM_ADAPTER *adapter = &xa_tux_adapter);
  ~EmbeddedServer();
  EmbeddedServer(const EmbeddedServer &) = delete;
  EmbeddedServer &operator=(const EmbeddedServer &) = delete;

  // Empty when the set-up worked, else what failed.
  const std::string &error() const { return error_; }
  bool ok() const { return error_.empty(); }

  const std::string &dir() const { return dir_; }
  const std::string &server() const { return server_; }
  const std::string &lrm() const { return lrm_; }
  const std::string &dtm_user() const { return dtm_user_; }
  const std::string &plain_user() const { return plain_user_; }
  const std::string &password() const { return password_; }
  CS_CONTEXT *context() const { return ctx_; }
  XA_TM_ADAPTER *adapter() const { return adapter_; }
  LogCapture &log() { return *log_; }

  // The server's engine, for fault injection and inspection.
  std::shared_ptr<qvs::Engine> engine() const;

  // "-N<lrm> -U<user> -P<password>"; an empty user or password leaves that flag out.
  std::string open_string(const std::string &user, const std::string &password) const;
  std::string open_string() const { return open_string(dtm_user_, password_); }

  // Registers rmid with open_string (as xa_open does) and returns its record, its lock
  // released; null when the registry refused.
  XA_LRMINFO *add_lrm(int32_t rmid, const std::string &open_info);
  XA_LRMINFO *add_lrm(int32_t rmid) { return add_lrm(rmid, open_string()); }

  // Rewrites xa_config with the [xa] section of lrm() (server and the given extra lines,
  // e.g. "options = CS_OPT_ROWCOUNT=5\n"). Later connections read it.
  bool write_xa_section(const std::string &extra_lines);

  // A file in dir(); returns its path.
  std::string write_file(const std::string &name, const std::string &content) const;

  // Frees the connection records of every registered LRM, as the destructor does.
  void release_connections();

 private:
  std::string error_;
  std::string dir_;
  std::string server_;
  std::string lrm_;
  std::string dtm_user_ = "tmuser";
  std::string plain_user_ = "appuser";
  std::string password_;
  std::string ifile_;
  std::string xa_config_;
  CS_CONTEXT *ctx_ = nullptr;
  XA_TM_ADAPTER *adapter_;
  CS_THREAD *thread_fns_ = nullptr;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace zortest

#endif
