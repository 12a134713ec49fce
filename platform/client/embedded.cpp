/*
 * embedded.cpp: the embedded transport: the server engine in this process.
 *
 * NOTES
 * Engines are kept by database path (one per file) for the life of the process, not for the
 * life of their connections: the server's state that is not on disk (attached and suspended
 * branches, sessions) must survive the XA library closing and reopening its connections. The
 * registry is never destroyed, so a connection closed from another module's static destructor
 * still finds its engine.
 */
#include "zorcli/embedded.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/client/interfaces.h"
#include "platform/client/transport.h"
#include "qvs/engine.h"

namespace zorcli {

namespace {

// The mutex guards the map, not the engines in it; callers take a shared_ptr out and use the
// engine after releasing the lock.
struct Engines {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<qvs::Engine>> by_path;
};

Engines &engines() {
  static Engines *e = new Engines;
  return *e;
}

// Different spellings of one path must give one key, or the same file would be opened by two
// engines: /data/x/../a.db and /data/a.db both become /data/a.db. The weak form also accepts a
// file that does not exist yet. If the path cannot be resolved, its text as given is the key.
std::string key_of(const std::string &path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

std::shared_ptr<qvs::Engine> open_engine(const Address &a, std::string *error) {
  Engines &e = engines();
  // Held through the open itself, so two threads logging in to the same new path cannot both open
  // it; the second waits and finds the first one's engine.
  std::lock_guard<std::mutex> lock(e.mu);
  const std::string key = key_of(a.path);
  auto it = e.by_path.find(key);
  // A running engine is returned as it is, so the wait times of this address count only when it is
  // the one that opens the engine. An entry whose engine has been closed is opened anew and
  // replaced below.
  if (it != e.by_path.end() && it->second->is_open()) return it->second;
  qvs::EngineOptions options;
  options.server_name = a.server;
  options.register_name = false;  // names are the interfaces file's business
  // A negative wait leaves the engine's own default in place; zero is passed on as a real value.
  if (a.lock_wait_ms >= 0) options.lock_wait_timeout = std::chrono::milliseconds(a.lock_wait_ms);
  if (a.attach_wait_ms >= 0) {
    options.attach_wait_timeout = std::chrono::milliseconds(a.attach_wait_ms);
  }
  std::string why;
  std::shared_ptr<qvs::Engine> engine = qvs::Engine::open(a.path, options, &why);
  if (!engine) {
    if (error != nullptr) *error = "cannot open " + a.path + ": " + why;
    return nullptr;
  }
  e.by_path[key] = engine;
  return engine;
}

// Turns a server name into an address and insists on the embedded transport. A null context is
// allowed and stands for an empty interfaces-file setting; one that is given must be live. The
// error pointer may be null throughout.
bool resolve_embedded(CS_CONTEXT *ctx, const char *server, Address *a, std::string *error) {
  if (server == nullptr || *server == '\0') {
    if (error != nullptr) *error = "no server name";
    return false;
  }
  if (ctx != nullptr && !handle_live(ctx)) {
    if (error != nullptr) *error = "the context is not valid";
    return false;
  }
  const std::string path = interfaces_path(ctx != nullptr ? context_ifile(ctx) : std::string());
  Err err;
  std::string detail;
  if (!resolve_server(path, server, a, &err, &detail)) {
    if (error != nullptr) *error = detail;
    return false;
  }
  if (a->transport != "embedded") {
    if (error != nullptr) *error = std::string(server) + " is not an embedded server";
    return false;
  }
  return true;
}

class EmbeddedLink final : public Link {
 public:
  EmbeddedLink(std::shared_ptr<qvs::Engine> engine, std::unique_ptr<qvs::Session> session)
      : engine_(std::move(engine)), session_(std::move(session)) {}
  // ct_close calls close() and then lets the link go, so the session is closed a second time here;
  // its close must accept that.
  ~EmbeddedLink() override { session_->close(); }

  qvs::Reply execute(const Request &r) override {
    using K = Request::Kind;
    switch (r.kind) {
      case K::kRpc:
        return session_->rpc(r.name, r.params);
      case K::kLanguage:
        return session_->language(r.text);
      case K::kCursorDeclare:
        return session_->cursor_declare(r.name, r.text);
      case K::kCursorOpen:
        return session_->cursor_open(r.name);
      case K::kCursorFetch:
        return session_->cursor_fetch(r.name, r.rows);
      case K::kCursorClose:
        return session_->cursor_close(r.name);
      case K::kCursorDeallocate:
        return session_->cursor_deallocate(r.name);
      case K::kDynamicPrepare:
        return session_->dynamic_prepare(r.name, r.text);
      case K::kDynamicExecute:
        return session_->dynamic_execute(r.name, r.params);
      case K::kDynamicDeallocate:
        return session_->dynamic_deallocate(r.name);
    }
    // Reached only for a kind with no case above. Without a default label the compiler can warn
    // when a new kind is added and not handled.
    return qvs::Reply{};
  }
  void cancel() override { session_->cancel(); }
  // Goes through the engine by session id, unlike cancel and close, since the break is made on the
  // server's side.
  void drop() override { engine_->drop_session(session_->id(), qvs::DropWhen::kNow); }
  void close() override { session_->close(); }

 private:
  // Shared ownership keeps the engine alive while a link uses it, even after embedded_close took
  // it out of the registry. Members are destroyed in reverse order, so the session must stay
  // declared after the engine it runs in.
  std::shared_ptr<qvs::Engine> engine_;
  std::unique_ptr<qvs::Session> session_;
};

}  // namespace

// Fails in two ways: an engine that cannot be opened gives only an error and its text, while a
// refused login also carries the server's message, which ct_connect raises first. The link is set
// only on success.
LoginResult embedded_login(const Address &address, const Credentials &who) {
  LoginResult r;
  std::string why;
  std::shared_ptr<qvs::Engine> engine = open_engine(address, &why);
  if (!engine) {
    r.error = Err::kBadInterfaces;
    r.detail = why;
    return r;
  }
  qvs::LoginResult login = engine->login(who.user, who.password, who.application);
  if (!login.session) {
    r.refused = true;
    r.refusal = login.refusal;
    r.error = Err::kLoginRefused;
    r.detail = login.refusal.text;
    return r;
  }
  r.link = std::make_unique<EmbeddedLink>(std::move(engine), std::move(login.session));
  return r;
}

// Opens the engine if it is not running yet, so it can be reached before any connection has logged
// in.
std::shared_ptr<qvs::Engine> embedded_engine(CS_CONTEXT *ctx, const char *server,
                                             std::string *error) {
  Address a;
  if (!resolve_embedded(ctx, server, &a, error)) return nullptr;
  return open_engine(a, error);
}

bool embedded_close(CS_CONTEXT *ctx, const char *server, bool crash) {
  Address a;
  if (!resolve_embedded(ctx, server, &a, nullptr)) return false;
  std::shared_ptr<qvs::Engine> engine;
  {
    Engines &e = engines();
    std::lock_guard<std::mutex> lock(e.mu);
    auto it = e.by_path.find(key_of(a.path));
    if (it == e.by_path.end()) return false;
    // Taken out of the map before it is closed, so a later login opens a new engine. False means
    // that the name did not resolve or that no engine was registered for its path.
    engine = std::move(it->second);
    e.by_path.erase(it);
  }
  if (crash) {
    engine->crash();
  } else {
    engine->close();
  }
  return true;
}

}  // namespace zorcli

extern "C" ZORCLI_API CS_RETCODE zorcli_embedded_add_user(CS_CONTEXT *ctx, const char *server,
                                                          const char *user, const char *password,
                                                          CS_BOOL dtm) {
  if (user == nullptr || password == nullptr) return CS_FAIL;
  // The reason for a failure is dropped here; the caller sees only CS_FAIL, whether the server was
  // not found, did not open or refused the user.
  std::shared_ptr<qvs::Engine> engine = zorcli::embedded_engine(ctx, server, nullptr);
  if (!engine) return CS_FAIL;
  qvs::User u;
  u.name = user;
  u.password = password;
  u.dtm = dtm == CS_TRUE;
  return engine->add_user(u) ? CS_SUCCEED : CS_FAIL;
}
