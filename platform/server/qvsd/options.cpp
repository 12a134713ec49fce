// The command line and the configuration file of qvsd.
#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/mask/password_mask.h"

namespace qvsd {

// Fills an Options from the command line and, for --config, from a file read at that point, so
// both sources write to the same object in the order given. parse_command_line drives the rest:
// numeric settings of both sources go through the one table kNumbers with its ranges, users
// through add_user, which refuses a repeated name, and the listening address through parse_listen.
// The parsers return false with a message in *error, and parsing stops at the first failure. On
// the way out the --user values are masked in argv, after their text has been copied.
const char kUsage[] =
    "usage: qvsd --db PATH [--name SERVER] [--listen HOST:PORT] [--config FILE]\n"
    "            [--log FILE|stderr] [--user NAME:PASSWORD[:nodtm,admin]]...\n"
    "            [--lock-wait-ms N] [--attach-wait-ms N] [--branch-timeout-ms N]\n"
    "            [--suspended-timeout-ms N]\n"
    "            [--login-timeout-ms N] [--idle-timeout-ms N] [--max-connections N]\n"
    "            [--max-pending-logins N] [--max-sessions-per-peer N]\n"
    "            [--max-sessions-per-user N] [--admin-slots N]\n"
    "            [--keepalive-idle-ms N] [--keepalive-interval-ms N] [--keepalive-probes N]\n"
    "            [--tcp-user-timeout-ms N] [--password-iterations N]\n"
    "            [--login-backoff-ms N] [--login-backoff-max-ms N] [--allow-fault-injection]\n";

namespace {

// Upper bound for the waits: 3600000 ms is one hour. It and the day below also fit an int, which
// the keepalive settings are cast to.
constexpr long kMaxWaitMs = 3600000;
constexpr long kMaxTimeoutMs = 86400000;

// Takes plain decimal digits only, so a sign, a blank or a unit suffix is refused, as is a value
// outside lo to hi, both ends included. *out is written only on success.
bool to_long(const std::string &s, long lo, long hi, long *out) {
  // Ten digits at most, so the sum below stays far within a 64-bit long; leading zeros count
  // towards the ten.
  if (s.empty() || s.size() > 10) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Users of the configuration file and of --user share this list, so a name given in both is an
// error, whereas a repeated number setting simply takes the later value.
bool add_user(Options *out, qvs::User u, std::string *error) {
  for (const qvs::User &have : out->engine.users) {
    if (have.name == u.name) {
      *error = "user " + u.name + " is given twice";
      return false;
    }
  }
  out->engine.users.push_back(std::move(u));
  return true;
}

// Splits on commas and skips empty items, so an empty text sets nothing and succeeds. Flags before
// an unknown one are already set in *u when this fails; both callers then drop that user.
bool set_flags(const std::string &flags, qvs::User *u, std::string *error) {
  std::stringstream in(flags);
  std::string f;
  while (std::getline(in, f, ',')) {
    if (f == "nodtm") {
      u->dtm = false;
    } else if (f == "admin") {
      u->admin = true;
    } else if (!f.empty()) {
      *error = "unknown user flag '" + f + "'";
      return false;
    }
  }
  return true;
}

// The settings that take a number, by their configuration name and their option.
struct NumberSetting {
  const char *key;
  const char *option;
  const char *unit;  // for the error text
  long lo;
  long hi;
  void (*apply)(Options *, long);
};

std::chrono::milliseconds ms(long v) {
  return std::chrono::milliseconds(v);
}

// Each row's range is inclusive and is checked before apply runs, so the casts in the rows lose
// nothing: the largest values, 100000000 for uint32_t and 86400000 for int, both fit. A new
// setting needs a row here and its option in kUsage.
constexpr NumberSetting kNumbers[] = {
    {"lock_wait_ms", "--lock-wait-ms", "milliseconds", 0, kMaxWaitMs,
     [](Options *o, long v) { o->engine.lock_wait_timeout = ms(v); }},
    {"attach_wait_ms", "--attach-wait-ms", "milliseconds", 0, kMaxWaitMs,
     [](Options *o, long v) { o->engine.attach_wait_timeout = ms(v); }},
    {"branch_timeout_ms", "--branch-timeout-ms", "milliseconds", 0, kMaxTimeoutMs,
     [](Options *o, long v) { o->engine.branch_timeout = ms(v); }},
    {"suspended_timeout_ms", "--suspended-timeout-ms", "milliseconds", 0, kMaxTimeoutMs,
     [](Options *o, long v) { o->engine.suspended_timeout = ms(v); }},
    {"login_timeout_ms", "--login-timeout-ms", "milliseconds", 1, kMaxWaitMs,
     [](Options *o, long v) { o->limits.login_timeout = ms(v); }},
    {"idle_timeout_ms", "--idle-timeout-ms", "milliseconds", 0, kMaxTimeoutMs,
     [](Options *o, long v) { o->limits.idle_timeout = ms(v); }},
    {"max_connections", "--max-connections", "connections", 1, 65536,
     [](Options *o, long v) { o->limits.max_connections = static_cast<size_t>(v); }},
    {"max_pending_logins", "--max-pending-logins", "connections", 0, 65536,
     [](Options *o, long v) { o->limits.max_pending_logins = static_cast<size_t>(v); }},
    {"max_sessions_per_peer", "--max-sessions-per-peer", "sessions", 0, 65536,
     [](Options *o, long v) { o->limits.max_sessions_per_peer = static_cast<size_t>(v); }},
    {"max_sessions_per_user", "--max-sessions-per-user", "sessions", 0, 65536,
     [](Options *o, long v) { o->limits.max_sessions_per_user = static_cast<size_t>(v); }},
    {"admin_slots", "--admin-slots", "slots", 0, 65536,
     [](Options *o, long v) { o->limits.admin_slots = static_cast<size_t>(v); }},
    {"password_iterations", "--password-iterations", "rounds", 1, 100000000,
     [](Options *o, long v) { o->engine.password_iterations = static_cast<uint32_t>(v); }},
    {"login_backoff_ms", "--login-backoff-ms", "milliseconds", 0, kMaxWaitMs,
     [](Options *o, long v) { o->engine.login_backoff = ms(v); }},
    {"login_backoff_max_ms", "--login-backoff-max-ms", "milliseconds", 0, kMaxWaitMs,
     [](Options *o, long v) { o->engine.login_backoff_max = ms(v); }},
    {"keepalive_idle_ms", "--keepalive-idle-ms", "milliseconds", 0, kMaxTimeoutMs,
     [](Options *o, long v) { o->limits.keepalive.idle_ms = static_cast<int>(v); }},
    {"keepalive_interval_ms", "--keepalive-interval-ms", "milliseconds", 1, kMaxWaitMs,
     [](Options *o, long v) { o->limits.keepalive.interval_ms = static_cast<int>(v); }},
    {"keepalive_probes", "--keepalive-probes", "probes", 1, 100,
     [](Options *o, long v) { o->limits.keepalive.probes = static_cast<int>(v); }},
    {"tcp_user_timeout_ms", "--tcp-user-timeout-ms", "milliseconds", 0, kMaxTimeoutMs,
     [](Options *o, long v) { o->limits.keepalive.user_timeout_ms = static_cast<int>(v); }},
};

// The setting of that configuration name or option, or nullptr.
const NumberSetting *number_setting(const std::string &name) {
  for (const NumberSetting &n : kNumbers) {
    if (name == n.key || name == n.option) return &n;
  }
  return nullptr;
}

bool set_number(const NumberSetting &n, const std::string &value, Options *out,
                std::string *error) {
  long v = 0;
  if (!to_long(value, n.lo, n.hi, &v)) {
    *error = std::string(n.key) + " must be a number of " + n.unit + " from " +
             std::to_string(n.lo) + " to " + std::to_string(n.hi);
    return false;
  }
  n.apply(out, v);
  return true;
}

// Rewrites the argument vector so that the process list shows each --user value (by index in
// `secret`) as NAME:******** whatever its password's length. The process's own vector is one
// block of strings that cannot grow, so the strings are packed anew and the end of the block
// is zeroed (the process list drops trailing zeroes); the mask is narrower only when the
// passwords together are too short to leave room for it. A vector that is not one block (a
// caller's own copy) has each value masked in its own room.
void hide_passwords(int argc, char **argv, const std::vector<int> &secret) {
  if (secret.empty()) return;
  const auto is_secret = [&](int i) {
    return std::find(secret.begin(), secret.end(), i) != secret.end();
  };
  // The name with its first colon, which is where parse_user ends the name too: "tm:a:b:" gives
  // "tm:".
  const auto name_part = [](const std::string &v) { return v.substr(0, v.find(':') + 1); };
  const size_t mask = std::strlen(zor::kPasswordMask);
  bool block = true;
  for (int i = 1; i < argc; ++i) {
    block = block && argv[i] == argv[i - 1] + std::strlen(argv[i - 1]) + 1;
  }
  if (!block) {
    for (int i : secret) {
      // Here nothing may move, so the text after the name is zeroed over its whole length and then
      // starred up to the mask's width; a shorter password shows fewer stars.
      const size_t keep = name_part(argv[i]).size();
      const size_t room = std::strlen(argv[i]) - keep;
      std::memset(argv[i] + keep, 0, room);
      std::memset(argv[i] + keep, '*', std::min(room, mask));
    }
    return;
  }
  // A copy is needed because packing overwrites the strings while later ones are still to be read.
  const std::vector<std::string> was(argv, argv + argc);
  // room counts the block's bytes with the terminating zeros, fixed the bytes that remain without
  // the secret parts; the difference is what the masks can share. For "qvsd --user tm:abcd", room
  // is 5 + 7 + 8 = 20 and fixed is 5 + 7 + 4 = 16, so the mask gets at most 4 characters.
  size_t room = 0;
  size_t fixed = 0;
  for (int i = 0; i < argc; ++i) {
    room += was[size_t(i)].size() + 1;
    fixed += (is_secret(i) ? name_part(was[size_t(i)]).size() : was[size_t(i)].size()) + 1;
  }
  // Every password has at least one character, so each gets at least one.
  const size_t width = std::min(mask, (room - fixed) / secret.size());
  char *const start = argv[0];
  char *at = start;
  for (int i = 0; i < argc; ++i) {
    const std::string &v = was[size_t(i)];
    const std::string shown = is_secret(i) ? name_part(v) + std::string(width, '*') : v;
    std::memcpy(at, shown.c_str(), shown.size() + 1);
    // The strings move, so argv must point to their new places; a pointer into the old layout
    // taken earlier no longer fits.
    argv[i] = at;
    at += shown.size() + 1;
  }
  // The length cannot go below zero, because fixed plus all the masks is at most room.
  std::memset(at, 0, size_t(start + room - at));
}

// The carriage return is stripped too, so a file with CRLF line ends reads the same.
std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

qvs::EngineOptions daemon_engine_options() {
  qvs::EngineOptions o;
  o.admin_fault_injection = false;
  // Logins come over the network: each guess costs a hundred times what it costs embedded.
  o.password_iterations = 100000;
  return o;
}

// The first colon ends the name and the last one starts the flags. In "tm:a:b:" they stand at 2
// and 6, so the password is the 3 characters from 3, "a:b", and the flags are empty; "tm:a:b"
// would be password "a" with the unknown flag "b" and fail. *out is written only on success.
bool parse_user(const std::string &text, qvs::User *out, std::string *error) {
  const size_t first = text.find(':');
  if (first == std::string::npos || first == 0) {
    *error = "a user is NAME:PASSWORD[:FLAGS]";
    return false;
  }
  qvs::User u;
  u.name = text.substr(0, first);
  const size_t last = text.rfind(':');
  if (last == first) {
    u.password = text.substr(first + 1);
  } else {
    u.password = text.substr(first + 1, last - first - 1);
    if (!set_flags(text.substr(last + 1), &u, error)) return false;
  }
  if (u.password.empty()) {
    *error = "user " + u.name + " has an empty password";
    return false;
  }
  *out = std::move(u);
  return true;
}

// Without brackets the last colon separates the port. *host and *port change only when both parts
// are valid. The host is not looked up here; Server::listen resolves it.
bool parse_listen(const std::string &text, std::string *host, int *port, std::string *error) {
  std::string h;
  std::string p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "--listen takes HOST:PORT or [HOST]:PORT";
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "--listen takes HOST:PORT or [HOST]:PORT";
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  long v = 0;
  if (h.empty() || !to_long(p, 0, 65535, &v)) {
    *error = "--listen needs a host and a port from 0 to 65535";
    return false;
  }
  *host = h;
  *port = static_cast<int>(v);
  return true;
}

bool read_config(const std::string &path, Options *out, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  bool has_users = false;
  while (std::getline(in, line)) {
    ++n;
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const std::string where = path + " line " + std::to_string(n) + ": ";
    // Only the first = splits, so a value may contain more of them. A # or ; marks a comment only
    // at the start of a line; later it belongs to the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = where + "expected NAME = VALUE";
      return false;
    }
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    std::string why;
    if (const NumberSetting *number = number_setting(key); number != nullptr) {
      if (!set_number(*number, value, out, &why)) {
        *error = where + why;
        return false;
      }
    } else if (key == "user") {
      // NAME PASSWORD [nodtm] [admin]: blanks separate, so a password has none.
      std::istringstream words(value);
      qvs::User u;
      std::string flag;
      words >> u.name >> u.password;
      if (u.name.empty() || u.password.empty()) {
        *error = where + "a user line is: user = NAME PASSWORD [nodtm] [admin]";
        return false;
      }
      while (words >> flag) {
        if (!set_flags(flag, &u, &why)) {
          *error = where + why;
          return false;
        }
      }
      if (!add_user(out, std::move(u), &why)) {
        *error = where + why;
        return false;
      }
      has_users = true;
    } else if (key == "name") {
      out->engine.server_name = value;
    } else if (key == "db") {
      out->db = value;
    } else if (key == "log") {
      out->log = value;
    } else if (key == "listen") {
      if (!parse_listen(value, &out->host, &out->port, &why)) {
        *error = where + why;
        return false;
      }
    } else {
      *error = where + "unknown setting '" + key + "'";
      return false;
    }
  }
  struct stat st;
  // 077 covers all the group and other permission bits, not only reading: mode 0640 leaves 040 and
  // is refused, 0600 leaves 0 and passes. The test comes after the loop because only then is it
  // known whether the file names a user.
  if (has_users && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    *error = path + " holds passwords and must not be readable by group or others";
    return false;
  }
  return true;
}

bool parse_command_line(int argc, char **argv, Options *out, std::string *error) {
  // The passwords leave the process list however the parsing ends.
  std::vector<int> secret;
  // Its destructor runs at every return. It refers to secret, so indexes added during the loop are
  // seen, and it is declared after secret so that it is destroyed first.
  struct Hide {
    int argc;
    char **argv;
    const std::vector<int> &secret;
    ~Hide() { hide_passwords(argc, argv, secret); }
  } hide{argc, argv, secret};
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      out->help = true;
      return true;
    }
    if (opt == "--allow-fault-injection") {
      out->engine.admin_fault_injection = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = opt.rfind("--", 0) == 0 ? opt + " needs a value" : "unknown option " + opt;
      return false;
    }
    char *arg = argv[++i];
    const std::string value = arg;
    if (opt == "--db") {
      out->db = value;
    } else if (opt == "--name") {
      out->engine.server_name = value;
    } else if (opt == "--listen") {
      if (!parse_listen(value, &out->host, &out->port, error)) return false;
    } else if (opt == "--config") {
      if (!read_config(value, out, error)) return false;
    } else if (opt == "--log") {
      out->log = value;
    } else if (opt == "--user") {
      qvs::User u;
      // Noted before parse_user runs, so that a value it refuses is masked too.
      if (std::strchr(arg, ':') != nullptr) secret.push_back(i);
      if (!parse_user(value, &u, error)) return false;
      if (!add_user(out, std::move(u), error)) return false;
    } else if (const NumberSetting *number = number_setting(opt);
               number != nullptr && opt.rfind("--", 0) == 0) {
      // The test for -- keeps a bare configuration name such as idle_timeout_ms from passing as an
      // option.
      if (!set_number(*number, value, out, error)) return false;
    } else {
      *error = "unknown option " + opt;
      return false;
    }
  }
  // Checked after the loop, since the path may come from a configuration file.
  if (out->db.empty()) {
    *error = "--db PATH is required";
    return false;
  }
  if (out->engine.server_name.empty()) {
    *error = "the server name is empty";
    return false;
  }
  return true;
}

}  // namespace qvsd
