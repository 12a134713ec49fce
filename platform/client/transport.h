/*
 * transport.h: the seam between the client library's calls and the servers they reach.
 *
 * A server name resolves (interfaces.h) to an Address naming a transport. Logging in over
 * that transport gives a Link: one server session that takes a Request and answers with the
 * whole qvs::Reply (qvs/reply.h, the server's reply model: parameter, status, row and cursor
 * results, command markers, server messages, the dropped marker). The calls above the seam
 * (ct_send, ct_results, ct_fetch, ct_cancel, ...) only ever see Links and Replies, so a new
 * transport drops in by adding a row to the transport table in transport.cpp.
 *
 * Thread safety: a Link serves one request at a time, on the thread that owns its connection;
 * cancel() and drop() may be called from any thread while a request runs.
 */
#ifndef ZORCLI_TRANSPORT_H
#define ZORCLI_TRANSPORT_H

#include <memory>
#include <string>
#include <vector>

#include "platform/client/internal.h"
#include "platform/os/net.h"
#include "qvs/reply.h"

namespace zorcli {

// Where a server is: one line of the interfaces file.
struct Address {
  std::string server;     // the name the caller connected to
  std::string transport;  // "embedded", "tcp", ...
  std::string path;       // embedded: the database file, absolute
  std::string host;       // tcp
  int port = 0;           // tcp
  int lock_wait_ms = -1;  // embedded: engine lock-wait time-out (-1: the engine's default)
  int attach_wait_ms = -1;
  // tcp: a server host that vanishes fails the connection within about a minute, rather than
  // leaving a request blocked on it for good.
  zos::KeepAlive keepalive{30000, 5000, 4, 60000};
};

// One request as the server takes it.
struct Request {
  enum class Kind {
    kRpc,
    kLanguage,
    kCursorDeclare,
    kCursorOpen,
    kCursorFetch,
    kCursorClose,
    kCursorDeallocate,
    kDynamicPrepare,
    kDynamicExecute,
    kDynamicDeallocate,
  };
  Kind kind = Kind::kLanguage;
  std::string name;  // RPC name, cursor name or statement id
  std::string text;  // language text, cursor select, statement text
  std::vector<qvs::Param> params;
  int32_t rows = 0;  // cursor fetch
};

class Link {
 public:
  virtual ~Link() = default;
  // Runs the request and returns everything the server answered. Blocks while the server
  // waits (locks, attach waits). A dead link answers with a reply ending in kDropped.
  virtual qvs::Reply execute(const Request &request) = 0;
  // Makes a running request give up (its reply has `cancelled` set). Any thread.
  virtual void cancel() = 0;
  // Breaks the link as a network failure would: the running request and every later one
  // answer kDropped. Any thread.
  virtual void drop() = 0;
  // Logs out. Idempotent.
  virtual void close() = 0;
  // How long execute() may watch for a reply before it blocks, in microseconds, 0 for never
  // (the connection's CS_REPLY_POLL, reply_poll.h). Any thread; links whose replies need no
  // waiting ignore it.
  virtual void set_reply_poll(int us) { (void)us; }
};

struct LoginResult {
  std::unique_ptr<Link> link;  // null on failure
  bool refused = false;        // the server refused the login: `refusal` says why
  qvs::ServerMessage refusal;
  Err error = Err::kLoginRefused;  // the client message of a failure
  std::string detail;              // its detail text
};

struct Credentials {
  std::string user;
  std::string password;
  std::string application;
};

// Logs in over the address's transport.
LoginResult transport_login(const Address &address, const Credentials &who);

// The transports. Each returns a LoginResult as above.
LoginResult embedded_login(const Address &address, const Credentials &who);
LoginResult tcp_login(const Address &address, const Credentials &who);

}  // namespace zorcli

#endif
