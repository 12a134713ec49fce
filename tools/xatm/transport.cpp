/*
 * transport.cpp: an LRM's server and that server's transport, from xa_config and the
 * interfaces file.
 */
#include "tools/xatm/transport.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/xatm/names.h"
#include "zorcli/zorcli.h"

namespace xatm {

namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The candidates the library tries, without ZORLEX_RWL (docs/xa_config.md).
std::vector<std::string> config_candidates() {
  if (const std::string f = env("XACONFIGFILE"); !f.empty()) return {f};
  if (const std::string z = env("ZORLEX"); !z.empty())
    return {z + "/config/xa_config", z + "/xa_config"};
  return {};
}

struct ConfigFacts {
  std::string ifile;   // CS_IFILE of the first [all] section's properties
  std::string server;  // the server of the first [xa] section of the LRM
};

bool read_config(const std::string &path, const std::string &lrm, ConfigFacts *facts) {
  INTL_STATE st{};
  if (intl_open(path.c_str(), &st) != CS_SUCCEED) return false;
  CS_INT status = 0;
  bool all_seen = false, lrm_seen = false;
  // A text of the reader lasts until its next call: names are copied before the values.
  for (char *sec; (sec = intl_nextsection(&st, &status)) != nullptr;) {
    const bool all = strcasecmp(sec, "all") == 0 && !all_seen;
    const bool xa = strcasecmp(sec, "xa") == 0 && !lrm_seen;
    all_seen = all_seen || all;
    std::string server;
    bool mine = false;
    for (char *e; (all || xa) && (e = intl_nextentry(&st, &status)) != nullptr;) {
      const std::string entry = e;
      const bool properties = all && strcasecmp(entry.c_str(), "properties") == 0;
      const bool name =
          xa && (strcasecmp(entry.c_str(), "lrm") == 0 || strcasecmp(entry.c_str(), "dsn") == 0);
      const bool server_entry = xa && strcasecmp(entry.c_str(), "server") == 0;
      for (char *v; (v = intl_nextvalue(&st, &status)) != nullptr;) {
        if (properties && strncasecmp(v, "CS_IFILE=", 9) == 0) facts->ifile = v + 9;
        if (name) mine = mine || strcasecmp(v, lrm.c_str()) == 0;
        if (server_entry) server = v;
      }
    }
    if (mine) {
      lrm_seen = true;
      facts->server = server;
    }
  }
  intl_close(&st);
  return true;
}

// The second word of the first usable line of server in the interfaces file at path.
std::string transport_of(const std::string &path, const std::string &server) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, transport;
    if (!(words >> name) || name[0] == '#' || name[0] == ';') continue;
    if (name == server && (words >> transport)) return transport;
  }
  return "";
}

}  // namespace

ServerRoute server_route(const std::string &open_string) {
  ServerRoute r;
  ConfigFacts facts;
  for (const std::string &path : config_candidates()) {
    if (read_config(path, open_flag_value(open_string, 'N'), &facts)) break;
  }
  r.server = open_flag_value(open_string, 'S');
  if (r.server.empty()) r.server = facts.server;
  if (r.server.empty()) return r;
  std::string ifile = facts.ifile;
  if (ifile.empty()) ifile = env("QVS_INTERFACES");
  if (ifile.empty() && !env("ZORLEX").empty()) ifile = env("ZORLEX") + "/interfaces";
  if (ifile.empty()) ifile = "interfaces";
  r.transport = transport_of(ifile, r.server);
  return r;
}

}  // namespace xatm
