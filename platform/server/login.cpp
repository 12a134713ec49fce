// Logins and users: checking a password after the back-off that failed logins earned
// (login_backoff.h), storing a hash of more rounds once a login proves an old one, the user
// table. Hashing always runs with the engine's mutex released: at the rounds a daemon uses
// it takes long enough to stall every session otherwise.
#include <algorithm>

#include "internal.h"
#include "password_hash.h"

namespace qvs {
namespace {

std::string digest_bytes(const crypto::Digest &d) {
  return std::string(reinterpret_cast<const char *>(d.data()), d.size());
}

// The stored form of a user: a fresh salt and the hash of `iterations` rounds. false when
// the system gives no salt.
bool hash_user(const User &u, uint32_t iterations, StoredUser *out) {
  out->name = u.name;
  out->iterations = iterations == 0 ? 1 : iterations;
  crypto::Digest hash;
  if (!crypto::random_salt(&out->salt) ||
      !crypto::pbkdf2_sha256(u.password, out->salt, out->iterations, &hash)) {
    return false;
  }
  out->hash = digest_bytes(hash);
  out->dtm = u.dtm;
  out->admin = u.admin;
  return true;
}

// No stored user is longer than 255 bytes, so a longer name is counted under its first 256:
// told apart from every real one, and unable to fill the table with long keys.
std::string_view backoff_key(std::string_view user) {
  return user.substr(0, 256);
}

bool password_matches(const StoredUser &u, std::string_view password) {
  crypto::Digest d{};
  crypto::Digest stored{};
  if (u.hash.size() != stored.size()) return false;
  std::copy(u.hash.begin(), u.hash.end(), stored.begin());
  return crypto::pbkdf2_sha256(password, u.salt, u.iterations == 0 ? 1 : u.iterations, &d) &&
         crypto::equal_digests(d, stored);
}

}  // namespace

bool Engine::Impl::put_user(std::unique_lock<std::mutex> &lk, const User &u, bool replace) {
  if (!replace && users.count(u.name) != 0) return false;
  StoredUser su;
  lk.unlock();
  const bool hashed = hash_user(u, options.password_iterations, &su);
  lk.lock();
  if (!hashed || !open || (!replace && users.count(u.name) != 0)) return false;
  std::string error;
  if (!durable(
          lk, [&](Store &s, std::string *e) { return s.put_user(su, e); }, &error)) {
    return false;
  }
  users[su.name] = std::move(su);
  return true;
}

// A hash of fewer rounds than the server now uses is stored again, from the password the
// login just proved, unless the user was changed or removed meanwhile. A failure leaves the
// old hash, which still verifies.
void Engine::Impl::rehash_user(std::unique_lock<std::mutex> &lk, const StoredUser &proved,
                               std::string_view password) {
  StoredUser su;
  lk.unlock();
  const bool hashed = hash_user(User{proved.name, std::string(password), proved.dtm, proved.admin},
                                options.password_iterations, &su);
  lk.lock();
  auto it = users.find(proved.name);
  if (!hashed || !open || it == users.end() || it->second.hash != proved.hash) return;
  std::string error;
  if (durable(
          lk, [&](Store &s, std::string *e) { return s.put_user(su, e); }, &error)) {
    it = users.find(proved.name);
    if (it != users.end() && it->second.hash == proved.hash) it->second = std::move(su);
  }
}

LoginResult Engine::login(std::string_view user, std::string_view password,
                          std::string_view application, const LoginFrom &from) {
  LoginResult out;
  StoredUser u;
  bool known = false;
  Clock::duration wait{};
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (!impl_->open) {
      out.refusal = impl_->msg(Msg::kLoginsRefused);
      return out;
    }
    auto it = impl_->users.find(std::string(user));
    if (it != impl_->users.end()) {
      u = it->second;
      known = true;
    }
    wait = impl_->backoff.delay(backoff_key(user), from.peer, Clock::now());
  }
  if (wait > Clock::duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    bool waited = true;
    if (from.wait) {
      waited = from.wait(ms);
    } else {
      std::unique_lock<std::mutex> lk(impl_->mu);
      impl_->cv.wait_for(lk, ms, [&] { return !impl_->open; });
      waited = impl_->open;
    }
    if (!waited) {
      out.refusal = impl_->msg(Msg::kLoginFailed);
      return out;
    }
  }
  // An unknown user costs the same as a wrong password.
  if (!known) {
    u = StoredUser{};
    u.salt.assign(crypto::kSaltBytes, '\0');
    u.hash.assign(crypto::Digest{}.size(), '\0');
    u.iterations = impl_->options.password_iterations;
  }
  const bool right = password_matches(u, password) && known;
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (!impl_->open) {
    out.refusal = impl_->msg(Msg::kLoginsRefused);
    return out;
  }
  if (!right) {
    impl_->backoff.failed(backoff_key(user), from.peer, Clock::now());
    out.refusal = impl_->msg(Msg::kLoginFailed);
    return out;
  }
  impl_->backoff.succeeded(user);
  // Refusing logins never locks out an administrator, who has to be able to turn them on.
  // Only a login whose password was right hears of it, so it tells nothing of the others.
  if (impl_->refuse && !u.admin) {
    out.refusal = impl_->refusal.text.empty() ? impl_->msg(Msg::kLoginsRefused) : impl_->refusal;
    if (out.refusal.server.empty()) out.refusal.server = impl_->options.server_name;
    return out;
  }
  if (u.iterations < impl_->options.password_iterations) {
    impl_->rehash_user(lk, u, password);
    if (!impl_->open) {
      out.refusal = impl_->msg(Msg::kLoginsRefused);
      return out;
    }
  }
  auto st = std::make_shared<SessionState>();
  st->id = impl_->next_session++;
  st->user = u.name;
  st->application = std::string(application.substr(0, 255));
  st->dtm = u.dtm;
  st->admin = u.admin;
  if (impl_->drop_next_login) {
    st->drop_next = true;
    impl_->drop_next_login = false;
  }
  impl_->sessions[st->id] = st;
  auto si = std::make_unique<Session::Impl>();
  si->eng = impl_;
  si->st = std::move(st);
  out.session = std::make_unique<Session>(std::move(si));
  return out;
}

std::vector<LoginFailures> Engine::login_failures() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<LoginFailures> out;
  for (const LoginBackoff::Entry &e : impl_->backoff.list(Clock::now())) {
    out.push_back(
        {e.kind, e.name, e.failures, std::chrono::ceil<std::chrono::milliseconds>(e.wait)});
  }
  return out;
}

bool Engine::add_user(const User &user) {
  if (user.name.empty() || user.name.size() > 255) return false;
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->open && impl_->put_user(lk, user, false);
}

bool Engine::remove_user(std::string_view name) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (!impl_->open || impl_->users.count(std::string(name)) == 0) return false;
  std::string error;
  if (!impl_->durable(
          lk, [&](Store &s, std::string *e) { return s.remove_user(name, e); }, &error)) {
    return false;
  }
  impl_->users.erase(std::string(name));
  return true;
}

}  // namespace qvs
