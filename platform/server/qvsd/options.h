/*
 * options.h: what qvsd is told to do, from its command line and its configuration file
 * (docs/qvsd.md).
 */
#ifndef QVSD_OPTIONS_H
#define QVSD_OPTIONS_H

#include <string>

#include "qvs/engine.h"
#include "server.h"

namespace qvsd {

// The engine's options a daemon starts from: unlike the embedded engine, the faults that the
// admin commands can inject are off unless --allow-fault-injection turns them on.
qvs::EngineOptions daemon_engine_options();

struct Options {
  std::string db;  // the database file (required)
  std::string host = "127.0.0.1";
  int port = 0;                                         // 0: any free port, reported once bound
  std::string log = "stderr";                           // a file path or "stderr"
  qvs::EngineOptions engine = daemon_engine_options();  // server name, time-outs, users
  Limits limits;                                        // connections
  bool help = false;
};

// Reads the command line; --config FILE is read where it stands, so later options override
// it. The password of every --user is blanked in argv once copied, so that it does not stay
// visible in the process list. False with a message on the first bad option.
bool parse_command_line(int argc, char **argv, Options *out, std::string *error);

// Reads a configuration file into *out. A file that names users (and so holds passwords)
// must not be readable by group or others.
bool read_config(const std::string &path, Options *out, std::string *error);

// Parses "NAME:PASSWORD[:FLAGS]"; FLAGS is a comma list of nodtm and admin. A password with a
// colon needs an explicit (possibly empty) FLAGS part: "tm:a:b:" is password "a:b".
bool parse_user(const std::string &text, qvs::User *out, std::string *error);

// Parses "HOST:PORT" or "[V6HOST]:PORT", PORT 0 to 65535.
bool parse_listen(const std::string &text, std::string *host, int *port, std::string *error);

extern const char kUsage[];

}  // namespace qvsd

#endif
