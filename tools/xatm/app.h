/*
 * app.h: the application's side of a branch, and xatm's own administration of servers.
 *
 * The application finds the connection that the XA library published for its branch in the
 * client library's object store and runs its commands on it; it never opens a connection of
 * its own for branch work. Administration (users, initial and final data) runs on a private
 * client context with connections of its own, outside any branch.
 */
#ifndef ZORXA_TOOLS_XATM_APP_H
#define ZORXA_TOOLS_XATM_APP_H

#include <string>
#include <utility>
#include <vector>

#include "zorcli/zorcli.h"

namespace xatm {

using Rows = std::vector<std::pair<std::string, std::string>>;  // key, value

// What a command gave: ok, the rows of a select, the row count; error says why it failed.
struct CommandResult {
  bool ok = false;
  Rows rows;
  CS_INT row_count = 0;
  std::string error;
};

// Runs one command of the server's language on conn and reads every result.
CommandResult run_command(CS_CONNECTION *conn, const std::string &text);

// The connection published for a branch of the LRM lrm, as an application finds it: under
// MTS the entry of the lookup key (non-empty key), else the one without a first name; of the
// thread whose key is `thread` (calling_thread_key) when it is given, else the calling
// thread's entry (TXS, TXS2) or the one without a thread (TUX, MTS). Null when nothing is
// published there.
CS_CONNECTION *published_connection(CS_CONTEXT *ctx, const std::string &lrm, const std::string &key,
                                    const std::string &thread = {});

// The calling thread's key as the XA library publishes under it for TXS and TXS2: the bytes
// of the context's thread_id primitive. Empty when the context gives none.
std::string calling_thread_key(CS_CONTEXT *ctx);

// A private client context for administration, with the given interfaces file.
class AdminContext {
 public:
  AdminContext() = default;
  ~AdminContext();
  AdminContext(const AdminContext &) = delete;
  AdminContext &operator=(const AdminContext &) = delete;

  bool init(const std::string &interfaces, std::string *error);
  CS_CONTEXT *context() const { return ctx_; }

  bool add_user(const std::string &server, const std::string &user, const std::string &password,
                bool dtm, std::string *error);
  // A connection logged in to server, or null with the reason in *error. Freed by the
  // destructor.
  CS_CONNECTION *connect(const std::string &server, const std::string &user,
                         const std::string &password, std::string *error);
  // Closes the embedded server of that name in this process, if it is open.
  void close_server(const std::string &server);

 private:
  CS_CONTEXT *ctx_ = nullptr;
  std::vector<CS_CONNECTION *> conns_;
};

}  // namespace xatm

#endif
