/*
 * workdir.h: the work directory of `xatm demo`: the interfaces file, the xa_config and the
 * open strings of examples/demo, written for that directory with a password of its own.
 */
#ifndef ZORXA_TOOLS_XATM_WORKDIR_H
#define ZORXA_TOOLS_XATM_WORKDIR_H

#include <string>
#include <vector>

namespace xatm {

struct DemoRm {
  int rmid = 0;
  std::string server;     // the embedded server behind the rmid
  std::string lrm;        // the -N of its open string
  std::string open;       // the open string, password included
  std::string open_file;  // where it is kept, readable by its owner only
};

struct DemoDir {
  std::string dir;
  std::string interfaces;
  std::string xa_config;
  std::string log;
  std::string user;
  std::string password;
  std::vector<DemoRm> rms;
};

// Lays out the work directory: dir itself when given (created when missing, refused when it
// holds anything), else a new directory under $TMPDIR or /tmp. `lookup_key` is appended to
// every open string as -K when not empty (MTS). False with the reason in *error.
bool make_demo_dir(const std::string &dir, const std::string &lookup_key, DemoDir *out,
                   std::string *error);

// Creates the file path (which must not exist) with this content and mode. False with the
// reason in *error.
bool write_new_file(const std::string &path, const std::string &content, unsigned mode,
                    std::string *error);

// A fresh password of 24 hex digits, from the system's random source; empty when it cannot
// be read.
std::string fresh_password();

}  // namespace xatm

#endif
