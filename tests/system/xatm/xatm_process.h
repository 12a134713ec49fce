/*
 * xatm_process.h: runs the built xatm as a separate process and reads what it printed.
 */
#ifndef ZORXA_TESTS_SYSTEM_XATM_PROCESS_H
#define ZORXA_TESTS_SYSTEM_XATM_PROCESS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zortest {

struct XatmRun {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out, err;
};

// A private temporary directory, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs xatm with args; env entries are added to (or replace in) the test's environment,
// and ZORXA_LIB always names the library of this build. Output goes through files in dir.
XatmRun run_xatm(const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, const TempDir &dir);

std::string read_file(const std::string &path);

// The value of key on the embedded server `server` of the interfaces file, read with a
// login of its own; nothing when the key is missing or the login fails.
std::optional<std::string> server_value(const std::string &interfaces, const std::string &server,
                                        const std::string &user, const std::string &password,
                                        const std::string &key);

}  // namespace zortest

#endif
