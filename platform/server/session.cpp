// Sessions: the frame every request runs in (scripted answers, delays, drops, cancel), and
// the cursor and dynamic-statement calls.
#include <utility>

#include "internal.h"

namespace qvs {
namespace {

// The answer for a session that has ended; run() also puts it in place of a finished reply when
// the session died meanwhile.
Reply dropped_reply() {
  Reply r;
  r.items.push_back(dropped());
  return r;
}

Reply succeeded() {
  Reply r;
  r.items.push_back(cmd_succeed());
  r.items.push_back(cmd_done(-1));
  return r;
}

// The frame of every request. With inner_delay the handler serves a scripted delay itself
// (after it has claimed its branch); otherwise it is served before the handler runs. Only
// the session's own mu is taken to begin and to end: the handler takes the locks it needs,
// and the engine's mu only to end the session.
template <class Fn>
Reply run(Session::Impl &si, bool inner_delay, Fn fn) {
  // Held for the whole request, so the requests of one session run one after another. cancel() and
  // close() do not take it, or they would have to wait for the request they are meant to reach.
  std::lock_guard<std::mutex> one_at_a_time(si.request_mu);
  Engine::Impl &e = *si.eng;
  SessionState &st = *si.st;
  // The caller must have released st.mu: cancel() locks e.mu first and st.mu second, and the
  // reverse order here could deadlock.
  auto end_of_session = [&] {
    std::lock_guard<std::mutex> g(e.mu);
    if (e.open) e.end_session(st);
  };
  // Counted before e.open is read, and each return below goes through leave, so a refused request
  // is counted out again too.
  ++e.inflight;
  auto leave = [&](Reply reply) {
    if (--e.inflight == 0 && !e.open) {
      // Notifying under e.mu keeps a thread that checks the count under that mutex from missing
      // the wake-up between its check and its sleep.
      std::lock_guard<std::mutex> g(e.mu);
      e.cv.notify_all();
    }
    return reply;
  };
  if (!e.open) return leave(dropped_reply());
  std::unique_lock<std::mutex> sl(st.mu);
  if (!st.alive) return leave(dropped_reply());
  // The session ends here before the handler runs, so the request has no effect. With
  // drop_reply_next the handler does its work and only the reply is lost.
  if (st.drop_next) {
    st.alive = false;
    sl.unlock();
    end_of_session();
    return leave(dropped_reply());
  }
  // Taken now, so that a request which sets it for its own session loses the next reply.
  const bool lose_reply = std::exchange(st.drop_reply_next, false);
  st.busy = true;
  // Clears what is left of an earlier cancel; from here until busy is reset, cancel() applies to
  // this request.
  st.cancel = false;
  // Not locked yet: serve_delay and the handlers lock it through the Request when they need the
  // engine's state.
  std::unique_lock<std::mutex> lk(e.mu, std::defer_lock);
  Request r{st, lk, st.delay, st.on_wait};
  // A scripted delay serves one request, so the session's copy is cleared once the request has it.
  st.delay = {};
  std::optional<std::vector<Item>> scripted;
  // Each request uses up one scripted answer, in the order they were queued.
  if (!st.script.empty()) {
    scripted = std::move(st.script.front());
    st.script.pop_front();
  }
  sl.unlock();
  Reply reply;
  // kTimeout here means that nothing ended the request early, so the handler or the script may go
  // on.
  WaitEnd w = WaitEnd::kTimeout;
  // A scripted answer replaces the handler, so its delay has to be served here even when the
  // handler would have served it itself.
  if (!inner_delay || scripted) w = e.serve_delay(r);
  bool dropped_by_script = false;
  if (w == WaitEnd::kCancelled || w == WaitEnd::kGone) {
    reply = e.ended_reply(w);
  } else if (scripted) {
    reply.items = std::move(*scripted);
    // Whatever follows a drop is cut off: message, dropped, cmd_done becomes message, dropped, and
    // the session ends below.
    for (size_t i = 0; i < reply.items.size(); ++i) {
      if (reply.items[i].kind == ItemKind::kDropped) {
        reply.items.resize(i + 1);
        dropped_by_script = true;
        break;
      }
    }
  } else {
    reply = fn(r);
  }
  // A handler may return with the engine lock still held. It must go before st.mu is taken, to
  // keep the lock order, and before end_of_session, which locks the same mutex again.
  if (lk.owns_lock()) lk.unlock();
  sl.lock();
  st.busy = false;
  st.cancel = false;
  if (lose_reply || dropped_by_script) st.alive = false;
  // Read under st.mu after the handler: if the session or the engine ended while it ran, the
  // client gets a drop even though the work may have been done.
  const bool ended = !st.alive || !e.open;
  sl.unlock();
  if (ended) {
    end_of_session();
    // A reply that already counts as dropped is kept, with any items scripted before the drop.
    if (!reply.is_dropped()) reply = dropped_reply();
  }
  return leave(std::move(reply));
}

// True means the name is refused and *out holds the reply. 255 bytes pass and 256 do not; the
// message quotes just the first 32.
bool bad_name(std::string_view name, Reply *out, const Engine::Impl &e) {
  if (name.empty()) {
    *out = e.fail_reply(Msg::kSyntax, "empty name");
    return true;
  }
  if (name.size() > 255) {
    *out = e.fail_reply(Msg::kTooLong, name.substr(0, 32));
    return true;
  }
  return false;
}

}  // namespace

// Gives kTimeout both when there is no delay and when it ran its full time. The caller must not
// hold r.lk, since it is locked here.
WaitEnd Engine::Impl::serve_delay(Request &r) {
  if (r.delay <= Clock::duration::zero()) return WaitEnd::kTimeout;
  // The deadline is set before the lock is taken, so time spent waiting for e.mu counts towards
  // the delay.
  Clock::time_point until = Clock::now() + r.delay;
  r.delay = {};
  r.lk.lock();
  // The condition never comes true, so a wake-up meant for others does not cut the delay short.
  WaitEnd w = wait(r, r.lk, cv, until, [] { return false; });
  r.lk.unlock();
  return w;
}

// Meant for kCancelled and kGone: a session that is gone gets no message, while a cancelled
// request gets an error and the session lives on.
Reply Engine::Impl::ended_reply(WaitEnd w) const {
  if (w == WaitEnd::kGone) return dropped_reply();
  Reply r = fail_reply(Msg::kCancelled);
  r.cancelled = true;
  return r;
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  close();
}

uint32_t Session::id() const {
  return impl_->st->id;
}
const std::string &Session::user() const {
  return impl_->st->user;
}
const std::string &Session::application() const {
  return impl_->st->application;
}
bool Session::admin() const {
  return impl_->st->admin;
}

// True may be out of date by the time the caller acts on it; run() checks again for itself.
bool Session::alive() const {
  return impl_->eng->open && impl_->st->alive;
}

void Session::set_wait_hook(std::function<void()> hook) {
  // run() picks the hook up under the same mutex when it builds a request.
  std::lock_guard<std::mutex> g(impl_->st->mu);
  impl_->st->on_wait = std::move(hook);
}

void Session::cancel() {
  Engine::Impl &e = *impl_->eng;
  SessionState &st = *impl_->st;
  std::lock_guard<std::mutex> g(e.mu);
  {
    std::lock_guard<std::mutex> s(st.mu);
    // A cancel that comes between requests is dropped, so it cannot hit the next one.
    if (!st.busy) return;
    st.cancel = true;
  }
  // Done after the flag is set and with e.mu still held, so a request about to wait on e.mu cannot
  // miss it.
  e.wake_waits();
}

void Session::close() {
  Engine::Impl &e = *impl_->eng;
  SessionState &st = *impl_->st;
  std::lock_guard<std::mutex> g(e.mu);
  e.end_session_now(st);
}

Reply Session::rpc(std::string_view name, const std::vector<Param> &params) {
  // For procedures that claim a branch, a scripted delay is left to the handler, which serves it
  // with the branch already claimed.
  return run(*impl_, Engine::Impl::claims_branch(name), [&](Request &r) {
    if (name == "sp_transactions") return impl_->eng->sp_transactions(r, params);
    return impl_->eng->dtm_rpc(r, name, params);
  });
}

Reply Session::language(std::string_view text) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    if (text.size() > kMaxCommandText) return e.fail_reply(Msg::kTooLong, text.substr(0, 32));
    // System queries are matched on the raw text, before the tokenizer and parser could reject
    // them.
    SystemQuery q = recognise_system_query(text);
    if (q.kind != SystemQuery::kNone) return e.system_query(r, q);
    std::vector<Token> tokens;
    ParseError err;
    Command c;
    if (!tokenize(text, &tokens, &err) || !parse_command(tokens, &c, &err)) {
      return e.fail_reply(err.msg, err.arg);
    }
    if (c.op == Command::kAdmin) return e.admin_command(r, c.admin);
    return e.execute(r, c);
  });
}

// Declaring only checks and stores the tokens; no data is read until cursor_open.
Reply Session::cursor_declare(std::string_view name, std::string_view text) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    Reply out;
    if (bad_name(name, &out, e)) return out;
    std::string key(name);
    if (r.st.cursors.count(key) != 0) return e.fail_reply(Msg::kCursorExists, name);
    Cursor cur;
    ParseError err;
    Command c;
    if (!tokenize(text, &cur.tokens, &err) || !parse_command(cur.tokens, &c, &err)) {
      return e.fail_reply(err.msg, err.arg);
    }
    if (!c.is_read()) return e.fail_reply(Msg::kSyntax, text.substr(0, 32));
    // Taken just around the change of the map. The lookups in these calls go without it, as
    // request_mu keeps the session's other declares and deallocates out.
    std::lock_guard<std::mutex> g(r.st.names_mu);
    r.st.cursors.emplace(key, std::move(cur));
    return succeeded();
  });
}

// The whole select runs here and its rows are stored, so later fetches return the data as it was
// at open time.
Reply Session::cursor_open(std::string_view name) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    std::string key(name);
    auto it = r.st.cursors.find(key);
    if (it == r.st.cursors.end()) return e.fail_reply(Msg::kNoSuchCursor, name);
    if (it->second.open) return e.fail_reply(Msg::kCursorOpen, name);
    Command c;
    ParseError err;
    parse_command(it->second.tokens, &c, &err);  // parsed at declare time
    std::vector<std::vector<Value>> rows;
    Reply failure;
    if (!e.select_rows(r, c, &rows, &failure)) return failure;
    // Looked up again, so that nothing rests on the iterator from before the select; if the cursor
    // is gone, the rows are discarded.
    it = r.st.cursors.find(key);
    if (it == r.st.cursors.end()) return e.fail_reply(Msg::kNoSuchCursor, name);
    it->second.open = true;
    it->second.rows = std::move(rows);
    it->second.next = 0;
    return succeeded();
  });
}

Reply Session::cursor_fetch(std::string_view name, int32_t rows) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    auto it = r.st.cursors.find(std::string(name));
    if (it == r.st.cursors.end()) return e.fail_reply(Msg::kNoSuchCursor, name);
    Cursor &c = it->second;
    if (!c.open) return e.fail_reply(Msg::kCursorNotOpen, name);
    // A count of zero or less fetches one row.
    size_t want = rows <= 0 ? 1 : size_t(rows);
    // With 5 rows, next at 3 and 10 wanted, n is 2. next never passes the number of rows, so the
    // subtraction cannot wrap.
    size_t n = std::min(want, c.rows.size() - c.next);
    Reply out;
    if (n > 0) {
      std::vector<std::vector<Value>> batch(c.rows.begin() + ptrdiff_t(c.next),
                                            c.rows.begin() + ptrdiff_t(c.next + n));
      c.next += n;
      out.items.push_back(cursor_result(kv_columns(), std::move(batch)));
    }
    // Past the last row the reply is a lone cmd_done with count 0, not an error.
    out.items.push_back(cmd_done(int32_t(n)));
    return out;
  });
}

// The cursor stays declared with its tokens, so it can be opened again, which runs the select
// afresh.
Reply Session::cursor_close(std::string_view name) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    auto it = r.st.cursors.find(std::string(name));
    if (it == r.st.cursors.end()) return e.fail_reply(Msg::kNoSuchCursor, name);
    if (!it->second.open) return e.fail_reply(Msg::kCursorNotOpen, name);
    it->second.open = false;
    it->second.rows.clear();
    it->second.next = 0;
    return succeeded();
  });
}

// An open cursor may be deallocated without a close; its stored rows go with it.
Reply Session::cursor_deallocate(std::string_view name) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    std::lock_guard<std::mutex> g(r.st.names_mu);
    if (r.st.cursors.erase(std::string(name)) == 0) {
      return e.fail_reply(Msg::kNoSuchCursor, name);
    }
    return succeeded();
  });
}

Reply Session::dynamic_prepare(std::string_view id, std::string_view text) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    Reply out;
    if (bad_name(id, &out, e)) return out;
    std::string key(id);
    if (r.st.statements.count(key) != 0) return e.fail_reply(Msg::kStatementExists, id);
    Statement s;
    ParseError err;
    if (!tokenize(text, &s.tokens, &err)) return e.fail_reply(err.msg, err.arg);
    s.markers = count_markers(s.tokens);
    // Checked with placeholder arguments, so that execute can only fail on its values.
    std::vector<Param> probe(s.markers, Param{"", Value::Char("0"), 0});
    Command c;
    if (!parse_command(bind_markers(s.tokens, probe), &c, &err)) {
      return e.fail_reply(err.msg, err.arg);
    }
    // dynamic_execute hands its command straight to execute, without the admin branch that
    // language() has, so admin commands are refused here.
    if (c.op == Command::kAdmin) return e.fail_reply(Msg::kSyntax, "admin");
    std::lock_guard<std::mutex> g(r.st.names_mu);
    r.st.statements.emplace(key, std::move(s));
    return succeeded();
  });
}

Reply Session::dynamic_execute(std::string_view id, const std::vector<Param> &args) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    auto it = r.st.statements.find(std::string(id));
    if (it == r.st.statements.end()) return e.fail_reply(Msg::kNoSuchStatement, id);
    // The count must match exactly: a statement with 2 markers refuses 1 or 3 arguments before
    // anything is bound.
    if (args.size() != it->second.markers) return e.fail_reply(Msg::kArgumentCount, id);
    Command c;
    ParseError err;
    // Prepare keeps only the tokens, so each execution binds its arguments and parses anew.
    if (!parse_command(bind_markers(it->second.tokens, args), &c, &err)) {
      return e.fail_reply(err.msg, err.arg);
    }
    return e.execute(r, c);
  });
}

Reply Session::dynamic_deallocate(std::string_view id) {
  return run(*impl_, false, [&](Request &r) {
    Engine::Impl &e = *impl_->eng;
    std::lock_guard<std::mutex> g(r.st.names_mu);
    if (r.st.statements.erase(std::string(id)) == 0) {
      return e.fail_reply(Msg::kNoSuchStatement, id);
    }
    return succeeded();
  });
}

}  // namespace qvs
