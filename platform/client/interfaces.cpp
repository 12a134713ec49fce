/*
 * interfaces.cpp: reading the interfaces file.
 *
 * NOTES
 * The file is read again at every connect, so an edited file is seen by the next connection.
 * Lines that cannot be parsed are skipped unless they name the server asked for; then the
 * connect fails with what is wrong with the line, rather than with "unknown server".
 */
#include "platform/client/interfaces.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/client/bom.h"
#include "platform/os/os.h"

namespace zorcli {

namespace {

// Any run of whitespace counts as one separator and quotes have no meaning, so a path with a space
// in it becomes two words. A blank line gives an empty vector.
std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Takes decimal digits only, so a sign or a unit suffix fails. *out is written on success alone,
// which leaves the caller's default in place after bad text.
bool to_int(const std::string &s, int lo, int hi, int *out) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop cannot overflow.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The settings a line may end with, by transport, as NAME=N.
struct Setting {
  const char *transport;
  const char *key;
  // Both bounds are inclusive: keepalive_probes takes 1 and 100 and refuses 0 and 101.
  int lo;
  int hi;
  // A function rather than a member pointer, because some targets are nested, such as
  // keepalive.idle_ms.
  int *(*field)(Address *);
};

constexpr Setting kSettings[] = {
    {"embedded", "lock_wait_ms", 0, 3600000, [](Address *a) { return &a->lock_wait_ms; }},
    {"embedded", "attach_wait_ms", 0, 3600000, [](Address *a) { return &a->attach_wait_ms; }},
    {"tcp", "keepalive_idle_ms", 0, 86400000, [](Address *a) { return &a->keepalive.idle_ms; }},
    {"tcp", "keepalive_interval_ms", 1, 3600000,
     [](Address *a) { return &a->keepalive.interval_ms; }},
    {"tcp", "keepalive_probes", 1, 100, [](Address *a) { return &a->keepalive.probes; }},
    {"tcp", "tcp_user_timeout_ms", 0, 86400000,
     [](Address *a) { return &a->keepalive.user_timeout_ms; }},
};

// Reads words from index `from` on; having none is fine. A repeated setting takes its last value,
// and settings read before a bad one stay in the address.
bool parse_settings(const std::vector<std::string> &w, size_t from, Address *a, std::string *why) {
  for (size_t i = from; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    // Without '=', eq is npos and the whole word becomes the key with an empty value, which to_int
    // refuses: a bare "keepalive_probes" is a bad setting, not an unknown one.
    const std::string key = w[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    const Setting *s = nullptr;
    for (const Setting &c : kSettings) {
      if (a->transport == c.transport && key == c.key) s = &c;
    }
    if (s == nullptr) {
      *why = "unknown setting " + key;
      return false;
    }
    if (!to_int(value, s->lo, s->hi, s->field(a))) {
      *why = "bad setting " + w[i];
      return false;
    }
  }
  return true;
}

// Fills the address from one line's words; false with a reason when the line is not usable.
bool parse_entry(const std::vector<std::string> &w, const std::filesystem::path &dir, Address *a,
                 std::string *why) {
  if (w.size() < 3) {
    *why = "a line needs a name, a transport and an address";
    return false;
  }
  a->server = w[0];
  a->transport = w[1];
  if (a->transport == "embedded") {
    // A relative path starts at the directory of the interfaces file, not at the process's own:
    // "../db/a" beside /etc/zor/interfaces gives /etc/db/a. Normalizing works on the text alone,
    // so the path need not exist.
    std::filesystem::path p(w[2]);
    if (p.is_relative()) p = dir / p;
    a->path = p.lexically_normal().string();
    return parse_settings(w, 3, a, why);
  }
  if (a->transport == "tcp") {
    if (w.size() < 4 || !to_int(w[3], 1, 65535, &a->port)) {
      *why = "a tcp line needs a host and a port from 1 to 65535";
      return false;
    }
    a->host = w[2];
    return parse_settings(w, 4, a, why);
  }
  *why = "unknown transport " + a->transport;
  return false;
}

}  // namespace

// A variable set to an empty string counts as unset. Existence is not tested here, so a missing
// file does not fall through to the next choice.
std::string interfaces_path(const std::string &ifile) {
  if (!ifile.empty()) return ifile;
  if (const char *p = zos::environment_value("QVS_INTERFACES"); p != nullptr && *p != '\0')
    return p;
  if (const char *z = zos::environment_value("ZORLEX"); z != nullptr && *z != '\0') {
    return (std::filesystem::path(z) / "interfaces").string();
  }
  return "interfaces";
}

// The first line whose name matches exactly decides, even when it cannot be parsed; later
// duplicates are not tried. After a failure *out may be partly filled.
bool resolve_server(const std::string &path, const std::string &server, Address *out, Err *error,
                    std::string *detail) {
  std::ifstream in(path);
  if (!in) {
    *error = Err::kBadInterfaces;
    *detail = "cannot read " + path;
    return false;
  }
  // Made absolute first, since a bare "interfaces" has an empty parent and would leave embedded
  // paths relative.
  const std::filesystem::path dir =
      std::filesystem::absolute(std::filesystem::path(path)).parent_path();
  std::string line;
  for (bool at_start = true; std::getline(in, line); at_start = false) {
    // The mark has to go before the tests below, or it would stick to the first word and hide a
    // '#' or a server name.
    if (at_start) strip_utf8_bom(&line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    const std::vector<std::string> words = split_words(line);
    if (words.empty() || words[0] != server) continue;
    std::string why;
    if (!parse_entry(words, dir, out, &why)) {
      *error = Err::kBadInterfaces;
      *detail = "the entry for " + server + " in " + path + ": " + why;
      return false;
    }
    return true;
  }
  *error = Err::kUnknownServer;
  *detail = server;
  return false;
}

}  // namespace zorcli
