// qvsd's command line and configuration file.
#include "platform/server/qvsd/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "unit/client/temp_dir.h"

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> args) : store(std::move(args)) {
    // The insert shifts the strings already stored, and a short string keeps its characters inside
    // the object, so the pointers may be taken only after it. It also moves each argument up by
    // one: args[0] is read back as ptrs[1]. Copying an Argv would leave the copy's pointers aimed
    // at the source's strings.
    store.insert(store.begin(), "qvsd");
    for (std::string &s : store) ptrs.push_back(s.data());
  }
  int argc() { return static_cast<int>(ptrs.size()); }
  std::vector<std::string> store;
  std::vector<char *> ptrs;
};

// The rows that must fail leave out the fields after ok, so their name and password are null. The
// loop therefore leaves such a row with continue before it compares them, having checked that the
// parser gave a reason.
TEST(QvsdOptions, UserArguments) {
  struct Case {
    const char *text;
    bool ok;
    const char *name;
    const char *password;
    bool dtm;
    bool admin;
  };
  // With two or more colons, the text after the last one is read as flags. So "tm:a:b:" gives the
  // password "a:b" and an empty flags part, while "tm:a:b" is refused over "b". Flags are
  // separated by commas, and dtm is on unless nodtm turns it off. An empty name or an empty
  // password is an error, as "tm::admin" shows.
  const Case cases[] = {
      {"tm:secret", true, "tm", "secret", true, false},
      {"tm:secret:nodtm", true, "tm", "secret", false, false},
      {"op:pw:admin,nodtm", true, "op", "pw", false, true},
      {"tm:a:b:", true, "tm", "a:b", true, false},  // a colon needs the flags part
      {"tm:a:b", false},                            // "b" is not a flag
      {"tm", false},
      {":pw", false},
      {"tm:", false},
      {"tm::admin", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    qvs::User u;
    std::string error;
    ASSERT_EQ(qvsd::parse_user(c.text, &u, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(u.name, c.name);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.dtm, c.dtm);
    EXPECT_EQ(u.admin, c.admin);
  }
}

TEST(QvsdOptions, ListenAddresses) {
  struct Case {
    const char *text;
    bool ok;
    const char *host;
    int port;
  };
  // The brackets of an IPv6 address are taken off the host, and a colon must follow the closing
  // one. Ports run from 0 to 65535, both accepted; 65536, -1 and an empty port are refused, and so
  // is an empty host.
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:4100", true, "::1", 4100},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1:65536", false},
      {"127.0.0.1", false},
      {":4100", false},
      {"[::1]4100", false},
      {"127.0.0.1:-1", false},
      {"127.0.0.1:", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as a value that no row yields, so that the check after a refused address can tell
    // that the parser did not write to it.
    std::string host = "unchanged";
    int port = -7;
    std::string error;
    ASSERT_EQ(qvsd::parse_listen(c.text, &host, &port, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(host, "unchanged");
    }
  }
}

// Zero counts as a value and not as "unset", whichever side gives it: the file's idle timeout of
// 1500 becomes 0 and its branch timeout of 0 becomes 60000. Settings given on one side only are
// kept, such as the file's 250 ms lock wait and the command line's 1500 ms keepalive interval.
TEST(QvsdOptions, CommandLineOverridesTheConfigFileAndHidesPasswords) {
  TempDir dir;
  const std::string conf = dir.write("qvsd.conf",
                                     "# settings\n"
                                     "name = FROMFILE\n"
                                     "lock_wait_ms = 250\n"
                                     "attach_wait_ms = 0\n"
                                     "branch_timeout_ms = 0\n"
                                     "suspended_timeout_ms = 900000\n"
                                     "login_timeout_ms = 700\n"
                                     "idle_timeout_ms = 1500\n"
                                     "max_connections = 9\n"
                                     "keepalive_idle_ms = 4000\n"
                                     "keepalive_probes = 2\n"
                                     "user = op oppass admin nodtm\n"
                                     "listen = 127.0.0.1:4100\n");
  // The file holds a password, and the parser refuses such a file when group or others can read
  // it.
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  Argv a({"--db",
          "x.db",
          "--config",
          conf,
          "--name",
          "CLI",
          "--user",
          "tm:topsecret",
          "--listen",
          "[::1]:0",
          "--log",
          "stderr",
          "--idle-timeout-ms",
          "0",
          "--branch-timeout-ms",
          "60000",
          "--keepalive-interval-ms",
          "1500",
          "--tcp-user-timeout-ms",
          "0"});
  qvsd::Options o;
  std::string error;
  ASSERT_TRUE(qvsd::parse_command_line(a.argc(), a.ptrs.data(), &o, &error)) << error;
  EXPECT_EQ(o.db, "x.db");
  EXPECT_EQ(o.engine.server_name, "CLI");
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.engine.lock_wait_timeout.count(), 250);
  EXPECT_EQ(o.engine.attach_wait_timeout.count(), 0);
  EXPECT_EQ(o.engine.branch_timeout.count(), 60000);
  EXPECT_EQ(o.engine.suspended_timeout.count(), 900000);
  EXPECT_EQ(o.limits.login_timeout.count(), 700);
  EXPECT_EQ(o.limits.idle_timeout.count(), 0);
  EXPECT_EQ(o.limits.max_connections, 9u);
  EXPECT_EQ(o.limits.keepalive.idle_ms, 4000);
  EXPECT_EQ(o.limits.keepalive.interval_ms, 1500);
  EXPECT_EQ(o.limits.keepalive.probes, 2);
  EXPECT_EQ(o.limits.keepalive.user_timeout_ms, 0);
  EXPECT_FALSE(o.engine.admin_fault_injection);
  // Users add up where other settings are replaced: the one from the file comes first, the one
  // from the command line second.
  ASSERT_EQ(o.engine.users.size(), 2u);
  EXPECT_EQ(o.engine.users[0].name, "op");
  EXPECT_TRUE(o.engine.users[0].admin);
  EXPECT_FALSE(o.engine.users[0].dtm);
  EXPECT_EQ(o.engine.users[1].password, "topsecret");
  // The password is gone from the argument vector the process list shows.
  const std::string shown = a.ptrs[8];
  // Index 8 is the value of --user, counting "qvsd" as 0, "--db" as 1 and "--user" as 7. The
  // parser masks through the pointers it was given; the name stays, while the options keep the
  // real password checked above.
  EXPECT_EQ(shown.rfind("tm:", 0), 0u);
  EXPECT_EQ(shown.find("topsecret"), std::string::npos);
}

// An argument vector as the process gets it: one block of strings, back to back.
struct BlockArgv {
  explicit BlockArgv(std::vector<std::string> args) {
    args.insert(args.begin(), "qvsd");
    // Collects offsets rather than pointers, because the block may be reallocated while it grows.
    // For "qvsd", "--db", "x.db" they are 0, 5 and 10, each counting the zero that ends the string
    // before it.
    std::vector<size_t> at;
    for (const std::string &a : args) {
      at.push_back(block.size());
      block.insert(block.end(), a.begin(), a.end());
      block.push_back('\0');
    }
    for (size_t i : at) ptrs.push_back(block.data() + i);
  }
  int argc() { return static_cast<int>(ptrs.size()); }
  // What the process list shows: the block with trailing zeroes dropped, zeroes as blanks.
  std::string shown() const {
    std::string s(block.begin(), block.end());
    // In a block of nothing but zeroes the search returns npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    s.erase(s.find_last_not_of('\0') + 1);
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
  }
  std::vector<char> block;
  std::vector<char *> ptrs;
};

TEST(QvsdOptions, ThePasswordsOfTheCommandLineShowAsAMaskOfFixedWidth) {
  struct Case {
    std::vector<std::string> users;
    const char *shown;
  };
  // The mask replaces all that follows the name, flags included, with eight stars where they fit.
  // In the third row the two values leave 4 and 18 characters, enough for two masks of eight
  // although the first value alone is too short. In the last row "ab" and "c" leave three
  // characters for two masks, so each gets one star.
  const Case cases[] = {
      {{"tm:a-long-password"}, "qvsd --db x.db --user tm:******** --name Q"},
      {{"tm:pw:admin"}, "qvsd --db x.db --user tm:******** --name Q"},
      {{"tm:a:b:", "op:xyz123456789:admin"},
       "qvsd --db x.db --user tm:******** --user op:******** --name Q"},
      // No room for the whole mask: narrower, but the same for every password.
      {{"tm:ab", "op:c"}, "qvsd --db x.db --user tm:* --user op:* --name Q"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = {"--db", "x.db"};
    for (const std::string &u : c.users) args.insert(args.end(), {"--user", u});
    args.insert(args.end(), {"--name", "Q"});
    BlockArgv a(args);
    const size_t size = a.block.size();
    qvsd::Options o;
    std::string error;
    ASSERT_TRUE(qvsd::parse_command_line(a.argc(), a.ptrs.data(), &o, &error)) << error;
    EXPECT_EQ(a.shown(), c.shown);
    EXPECT_EQ(a.block.size(), size);
    ASSERT_EQ(o.engine.users.size(), c.users.size());
    EXPECT_EQ(o.engine.server_name, "Q");
    // The vector still reads as the arguments it now shows.
    EXPECT_STREQ(a.ptrs.back(), "Q");
  }
}

TEST(QvsdOptions, BadCommandLinesAndConfigFiles) {
  TempDir dir;
  // Sets the mode after writing, so the file's permissions do not depend on the umask.
  auto conf = [&](const std::string &name, const std::string &text, mode_t mode) {
    const std::string p = dir.write(name, text);
    chmod(p.c_str(), mode);
    return p;
  };
  // The mode matters only when the file holds a password: this one is refused at 0644, while the
  // next, with just a lock wait, is accepted at the same mode.
  const std::string open_pw = conf("open.conf", "user = tm pw\n", 0644);
  const std::string no_pw_ok = conf("plain.conf", "lock_wait_ms = 10\n", 0644);
  const std::string bad_wait = conf("wait.conf", "lock_wait_ms = 3600001\n", 0600);
  const std::string bad_key = conf("key.conf", "colour = blue\n", 0600);
  const std::string no_eq = conf("eq.conf", "user tm pw\n", 0600);
  const std::string dup = conf("dup.conf", "user = tm pw\n", 0600);
  struct Case {
    std::vector<std::string> args;
    const char *error;  // empty: accepted
  };
  // The expected text is a fragment to be found in the message. A user name must be unique across
  // both sources, so tm in the file and tm on the command line clash instead of one overriding the
  // other.
  const Case cases[] = {
      {{"--db", "x.db", "--config", no_pw_ok}, ""},
      {{"--name", "Q"}, "--db PATH is required"},
      {{"--db"}, "--db needs a value"},
      {{"--db", "x.db", "--port", "1"}, "unknown option --port"},
      {{"--db", "x.db", "--name", ""}, "the server name is empty"},
      {{"--db", "x.db", "--config", open_pw}, "must not be readable by group or others"},
      {{"--db", "x.db", "--config", bad_wait}, "line 1: lock_wait_ms must be"},
      {{"--db", "x.db", "--config", bad_key}, "unknown setting 'colour'"},
      {{"--db", "x.db", "--max-connections", "0"},
       "max_connections must be a number of connections from 1 to 65536"},
      {{"--db", "x.db", "--login-timeout-ms", "0"},
       "login_timeout_ms must be a number of milliseconds from 1"},
      {{"--db", "x.db", "--branch-timeout-ms", "86400001"}, "branch_timeout_ms must be"},
      {{"--db", "x.db", "--idle-timeout-ms", "-1"}, "idle_timeout_ms must be"},
      {{"--db", "x.db", "--keepalive-probes", "0"},
       "keepalive_probes must be a number of probes from 1 to 100"},
      {{"--db", "x.db", "--keepalive-interval-ms", "0"}, "keepalive_interval_ms must be"},
      {{"--db", "x.db", "max_connections", "5"}, "unknown option max_connections"},
      {{"--db", "x.db", "--config", no_eq}, "expected NAME = VALUE"},
      {{"--db", "x.db", "--config", dup, "--user", "tm:other"}, "user tm is given twice"},
      {{"--db", "x.db", "--config", dir.file("missing")}, "cannot read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Argv a(c.args);
    qvsd::Options o;
    std::string error;
    const bool ok = qvsd::parse_command_line(a.argc(), a.ptrs.data(), &o, &error);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
