/*
 * Runs a program in a child process and hands back its exit code and output, and reads single
 * values straight from a database server to check what that program left there. Each run builds
 * the child's environment and argument list, sends its output to two files in the caller's
 * temporary directory, waits, then reads the files back. The value lookup is independent of those
 * runs: it logs in through its own client context and tears it down again before returning.
 */
#include "tests/system/xatm/xatm_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zorcli/embedded.h"
#include "zorcli/zorcli.h"

extern char **environ;

namespace zortest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/xatm-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The path stays empty when mkdtemp failed, and then there is nothing to remove. The error code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

XatmRun run_xatm(const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, const TempDir &dir) {
  std::map<std::string, std::string> merged;
  for (char **e = environ; *e != nullptr; ++e) {
    // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives key "A" and
    // value "b=c".
    const char *eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  // A test names its own configuration; none may leak in from the environment.
  merged.erase("XACONFIGFILE");
  merged.erase("XALOGFILE");
  merged.erase("ZORLEX");
  merged["ZORXA_LIB"] = ZORXA_LIB_PATH;
  // Applied after the erasures above, so a test can still pass its own XACONFIGFILE.
  for (const auto &[k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto &[k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char *> envp;
  // The pointers go into the strings themselves, so env_text must be complete first: a later
  // push_back could move the strings.
  for (std::string &s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{XATM_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string out = dir.file("xatm.out"), err = dir.file("xatm.err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Truncating lets several runs share one directory, each result holding just its own output.
  // Files also need no reader while the child runs, as pipes would.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  XatmRun r;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, XATM_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number, and exit_code keeps its initial -1.
  if (rc != 0) {
    r.err = std::string("posix_spawn: ") + std::strerror(rc);
    return r;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal also leaves -1 here.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::optional<std::string> server_value(const std::string &interfaces, const std::string &server,
                                        const std::string &user, const std::string &password,
                                        const std::string &key) {
  CS_CONTEXT *ctx = nullptr;
  if (cs_ctx_alloc(CS_VERSION_150, &ctx) != CS_SUCCEED) return std::nullopt;
  std::optional<std::string> value;
  CS_CONNECTION *conn = nullptr;
  CS_COMMAND *cmd = nullptr;
  if (ct_init(ctx, CS_VERSION_150) == CS_SUCCEED &&
      ct_config(ctx, CS_SET, CS_IFILE, const_cast<char *>(interfaces.c_str()), CS_NULLTERM,
                nullptr) == CS_SUCCEED &&
      ct_con_alloc(ctx, &conn) == CS_SUCCEED) {
    ct_con_props(conn, CS_SET, CS_USERNAME, const_cast<char *>(user.c_str()), CS_NULLTERM, nullptr);
    ct_con_props(conn, CS_SET, CS_PASSWORD, const_cast<char *>(password.c_str()), CS_NULLTERM,
                 nullptr);
    const std::string text = "select " + key;
    if (ct_connect(conn, server.c_str(), CS_NULLTERM) == CS_SUCCEED &&
        ct_cmd_alloc(conn, &cmd) == CS_SUCCEED &&
        ct_command(cmd, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED) == CS_SUCCEED &&
        ct_send(cmd) == CS_SUCCEED) {
      CS_INT type = 0;
      while (ct_results(cmd, &type) == CS_SUCCEED) {
        // Results without rows are passed over, but the loop goes on until none are left.
        if (type != CS_ROW_RESULT) continue;
        CS_DATAFMT fmt{};
        fmt.datatype = CS_CHAR_TYPE;
        fmt.format = CS_FMT_UNUSED;
        fmt.maxlength = 256;
        fmt.count = 1;
        char buf[256];
        CS_INT len = 0, rows = 0;
        if (ct__bind(cmd, 2, &fmt, buf, &len, nullptr) != CS_SUCCEED) continue;
        while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows) == CS_SUCCEED) {
          // The bound text has no terminator, so len sets its end. With several rows, the last one
          // wins.
          if (rows == 1) value = std::string(buf, static_cast<size_t>(len));
        }
      }
      ct_close(conn, CS_UNUSED);
    }
    // Covers the paths where the login or a later step failed and the orderly close above was not
    // reached.
    ct_close(conn, CS_FORCE_CLOSE);
    if (cmd != nullptr) ct_cmd_drop(cmd);
    ct_con_drop(conn);
  }
  // The next process must find the database file free.
  zorcli::embedded_close(ctx, server.c_str(), false);
  ct_exit(ctx, CS_UNUSED);
  cs_ctx_drop(ctx);
  return value;
}

}  // namespace zortest
