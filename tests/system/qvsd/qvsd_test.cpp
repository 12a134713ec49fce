// qvsd as a process: the client library reaches it through the tcp transport and sees what
// it sees embedded; cancel and dropped connections reach the engine; prepared branches
// survive kill -9; SIGTERM stops it cleanly. Only loopback addresses, ports chosen by qvsd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvs/wire.h"
#include "system/qvsd/qvsd_process.h"
#include "system/qvsd/wire_peer.h"
#include "unit/client/server_fixture.h"

namespace {

constexpr const char *kServer = "QVST";
// The passwords are unusual strings, so that a search for one in the log or the process list
// cannot match by chance.
constexpr const char *kTmPassword = "tm-Pa55-word";
constexpr const char *kPlainPassword = "plain-Pa55-word";
constexpr const char *kAdminPassword = "adm-Pa55-word";

// A client context with its own interfaces file, and the connections made through it.
class Client {
 public:
  // Only the path is set here. set_line() has to write the file before the first login, since that
  // is where ct_connect finds the server.
  Client(const TempDir &dir, const std::string &name) : ifile_(dir.file(name)) {
    EXPECT_EQ(cs_ctx_alloc(CS_VERSION_150, &ctx_), CS_SUCCEED);
    EXPECT_EQ(
        ct_config(ctx_, CS_SET, CS_IFILE, const_cast<char *>(ifile_.c_str()), CS_NULLTERM, nullptr),
        CS_SUCCEED);
    EXPECT_EQ(ct_init(ctx_, CS_VERSION_150), CS_SUCCEED);
  }
  ~Client() {
    // Connections go before the context they were allocated from, and the forced close also works
    // on a dead one. Every Cmd on these connections must have been destroyed by now.
    for (CS_CONNECTION *c : conns_) {
      ct_close(c, CS_FORCE_CLOSE);
      ct_con_drop(c);
    }
    cs_ctx_drop(ctx_);
  }
  CS_CONTEXT *ctx() const { return ctx_; }
  // Opening the stream truncates the file, so it holds just this line, and the temporary closes it
  // at the end of the statement. A later login through the same context uses the new line, which
  // is how a client follows a restarted server to its new port.
  void set_line(const std::string &line) const { std::ofstream(ifile_) << line << "\n"; }

  // A connection with inline messages; connected when ct_connect succeeded (*rc tells).
  CS_CONNECTION *login(const char *user, const char *password, CS_RETCODE *rc = nullptr) {
    CS_CONNECTION *c = nullptr;
    EXPECT_EQ(ct_con_alloc(ctx_, &c), CS_SUCCEED);
    // Stored before the connect, so that a refused connection is dropped by the destructor too and
    // the caller can still read its messages.
    conns_.push_back(c);
    // Inline message handling has to be on before ct_connect, or the messages of a refused login
    // would not be kept for reading.
    EXPECT_EQ(ct__diag(c, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr), CS_SUCCEED);
    ct_con_props(c, CS_SET, CS_USERNAME, const_cast<char *>(user), CS_NULLTERM, nullptr);
    ct_con_props(c, CS_SET, CS_PASSWORD, const_cast<char *>(password), CS_NULLTERM, nullptr);
    ct_con_props(c, CS_SET, CS_APPNAME, const_cast<char *>("qvsd test"), CS_NULLTERM, nullptr);
    const CS_RETCODE r = ct_connect(c, kServer, CS_NULLTERM);
    // A caller that passes rc expects a failure or checks for itself; without it, a failed login
    // fails the test with the client's message.
    if (rc != nullptr) {
      *rc = r;
    } else {
      EXPECT_EQ(r, CS_SUCCEED) << last_client_text(c);
    }
    return c;
  }

  // Messages are numbered from 1, so the count n is also the index of the newest. With no message,
  // or when it cannot be read, the result is an empty string.
  static std::string last_client_text(CS_CONNECTION *c) {
    CS_INT n = 0;
    CS_CLIENTMSG m;
    if (ct__diag(c, CS_STATUS, CS_CLIENTMSG_TYPE, CS_UNUSED, &n) != CS_SUCCEED || n < 1 ||
        ct__diag(c, CS_GET, CS_CLIENTMSG_TYPE, n, &m) != CS_SUCCEED) {
      return "";
    }
    return std::string(m.msgstring, static_cast<size_t>(m.msgstringlen));
  }

  // Every server message of the connection as "number/severity/text/server/proc; ".
  static std::string server_messages(CS_CONNECTION *c) {
    CS_INT n = 0;
    EXPECT_EQ(ct__diag(c, CS_STATUS, CS_SERVERMSG_TYPE, CS_UNUSED, &n), CS_SUCCEED);
    std::string out;
    for (CS_INT i = 1; i <= n; ++i) {
      CS_SERVERMSG m;
      // The marker makes a transcript that was cut short differ from a complete one. Reading does
      // not clear the messages, so a second call returns them again from the first.
      if (ct__diag(c, CS_GET, CS_SERVERMSG_TYPE, i, &m) != CS_SUCCEED) return out + "!get";
      out += std::to_string(m.msgnumber) + "/" + std::to_string(m.severity) + "/" +
             std::string(m.text, static_cast<size_t>(m.textlen)) + "/" +
             std::string(m.svrname, static_cast<size_t>(m.svrnlen)) + "/" +
             std::string(m.proc, static_cast<size_t>(m.proclen)) + "; ";
    }
    return out;
  }

 private:
  std::string ifile_;
  CS_CONTEXT *ctx_ = nullptr;
  std::vector<CS_CONNECTION *> conns_;
};

// One command on its own CS_COMMAND.
class Cmd {
 public:
  explicit Cmd(CS_CONNECTION *c) { EXPECT_EQ(ct_cmd_alloc(c, &cmd_), CS_SUCCEED); }
  ~Cmd() {
    // ct_cmd_drop fails while results are pending, so whatever a test left unread is cancelled
    // first.
    ct_cancel(nullptr, cmd_, CS_CANCEL_ALL);
    ct_cmd_drop(cmd_);
  }
  CS_COMMAND *get() const { return cmd_; }

  // Sends without reading, so that a test can wait for the results in another thread while the
  // request is blocked.
  CS_RETCODE send_language(const std::string &text) {
    if (ct_command(cmd_, CS_LANG_CMD, text.c_str(), CS_NULLTERM, CS_UNUSED) != CS_SUCCEED) {
      return CS_FAIL;
    }
    return ct_send(cmd_);
  }
  // The answer comes back as one string: "row[key,value(k1,v1)] done" is the column names followed
  // by one bracket for each row, and "row[key,value] done" is a result with no rows. "!send"
  // stands for a request that was not sent.
  std::string language(const std::string &text) {
    if (send_language(text) != CS_SUCCEED) return "!send";
    return drain_results(cmd_);
  }
  // Calls one of the branch procedures and returns its answer, such as "status[(0)] done" for a
  // begin. In this file's tests a branch answers 1 once detached, 2 when attached again, 7 when
  // prepared, 100 when committed, 101 when rolled back and -2 when the server no longer knows it.
  std::string dtm(const char *rpc, const std::string &name, CS_INT status, CS_INT flags) {
    EXPECT_EQ(ct_command(cmd_, CS_RPC_CMD, rpc, CS_NULLTERM, CS_NO_RECOMPILE), CS_SUCCEED);
    EXPECT_EQ(add_char_param(cmd_, "@name", name), CS_SUCCEED);
    // Only the begin call takes @mode, and it goes between @name and @status.
    if (std::string(rpc) == "$beginZorDtmXact") {
      EXPECT_EQ(add_int_param(cmd_, "@mode", 0x30000), CS_SUCCEED);
    }
    EXPECT_EQ(add_int_param(cmd_, "@status", status), CS_SUCCEED);
    EXPECT_EQ(add_int_param(cmd_, "@flags", flags), CS_SUCCEED);
    if (ct_send(cmd_) != CS_SUCCEED) return "!send";
    return drain_results(cmd_);
  }
  // Lists the prepared branches by name, followed by a status. A branch that has ended without
  // being prepared does not appear.
  std::string recover() {
    EXPECT_EQ(ct_command(cmd_, CS_RPC_CMD, "sp_transactions", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
    EXPECT_EQ(add_char_param(cmd_, "@query_type", "xa_recover"), CS_SUCCEED);
    if (ct_send(cmd_) != CS_SUCCEED) return "!send";
    return drain_results(cmd_);
  }

 private:
  CS_COMMAND *cmd_ = nullptr;
};

// Begins a branch with one write and leaves it ended and, if asked, prepared.
void branch_with_write(CS_CONNECTION *c, const std::string &name, const std::string &write,
                       bool prepare) {
  // The command lives only as long as this function, which leaves the connection free for the
  // caller's own. A failed ASSERT here ends just this function: the test is marked as failed, but
  // the caller goes on.
  Cmd cmd(c);
  ASSERT_EQ(cmd.dtm("$beginZorDtmXact", name, 1, 0x10), "status[(0)] done");
  ASSERT_EQ(cmd.language(write), "done");
  ASSERT_EQ(cmd.dtm("$detachZorDtmXact", name, 2, 0), "status[(1)] done");
  if (prepare) {
    ASSERT_EQ(cmd.dtm("$prepareZorDtmXact", name, 7, 0), "status[(7)] done");
  }
}

// The id of the one session of user tm, as "admin list sessions" shows it; empty if none.
std::string tm_session_id(Cmd &admin) {
  const std::string sessions = admin.language("admin list sessions");
  // Finds the user name as a whole column and takes what stands between the row's opening bracket
  // and it: a row starting "(12,tm," gives "12". With several sessions of tm it would be the first
  // one listed, so callers keep just one open.
  const size_t at = sessions.find(",tm,");
  if (at == std::string::npos) return {};
  const size_t open = sessions.rfind('(', at);
  return sessions.substr(open + 1, at - open - 1);
}

// Gives each test a server of its own with a new directory, database and log. A test may stop the
// server and call start() again: the database and the log stay, while the port changes. The
// members are destroyed in reverse order, so the directory outlives the process that writes into
// it.
class QvsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const std::string conf = dir_.write("qvsd.conf",
                                        "# long lock waits: a request that was not cancelled\n"
                                        "# would still be waiting\n"
                                        "lock_wait_ms = 30000\n"
                                        "attach_wait_ms = 200\n"
                                        "keepalive_idle_ms = 7000\n"
                                        "user = adm " +
                                            std::string(kAdminPassword) + " admin\n");
    // The server refuses a configuration file with a password in it that group or others can read.
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    // The client has to exist before start(), which writes the server's port into the client's
    // interfaces file.
    client_ = std::make_unique<Client>(dir_, "interfaces");
    start();
  }
  void TearDown() override {
    // The client closes its connections while the server is still running. A test that has already
    // stopped and reaped its server leaves running() false, and the rest is skipped.
    client_.reset();
    if (qvsd_ && qvsd_->running()) {
      qvsd_->signal(SIGTERM);
      // wait_exit() returns -1 when it had to kill the process, so a server that ignores SIGTERM
      // for 20 s fails the test.
      EXPECT_NE(qvsd_->wait_exit(20000), -1);
    }
  }

  // host: a loopback address, "127.0.0.1" or "::1".
  void start(const std::string &host = "127.0.0.1") {
    // Replacing the pointer destroys the previous object, which kills a server still running.
    // Tests that restart stop the old one first, so that the way it ended is the one under test.
    qvsd_ = std::make_unique<QvsdProcess>();
    std::string error;
    const std::string listen =
        host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    ASSERT_TRUE(
        qvsd_->start({"--db", dir_.file("qvs.db"), "--name", kServer, "--listen", listen, "--log",
                      dir_.file("qvsd.log"), "--config", dir_.file("qvsd.conf"), "--user",
                      std::string("tm:") + kTmPassword, "--user",
                      std::string("plain:") + kPlainPassword + ":nodtm", "--allow-fault-injection"},
                     &error))
        << error;
    // Written after each start, because the port is a new one. The interfaces line takes the host
    // without brackets.
    client_->set_line(std::string(kServer) + " tcp " + host + " " + std::to_string(qvsd_->port()));
  }

  // A snapshot, complete once the process has ended. While the server runs, log_has() is the one
  // to ask, since it waits for a line that may come after the client's answer.
  std::string log() const { return read_text_file(dir_.file("qvsd.log")); }
  bool log_has(const std::string &text) const {
    return file_comes_to_hold(dir_.file("qvsd.log"), text);
  }

  TempDir dir_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<QvsdProcess> qvsd_;
};

// The same calls through one client context; the transcript of everything it read.
std::string exchange(Client &client) {
  std::string out;
  CS_CONNECTION *tm = client.login("tm", kTmPassword);
  CS_CONNECTION *plain = client.login("plain", kPlainPassword);
  Cmd t(tm);
  Cmd p(plain);
  // The second insert meets an existing key and is refused with message 30012, and the update of
  // k3 counts 3 + 39 = 42. The "add 1" is aimed at a value that is not a number, and k1 still
  // holds "two words" afterwards.
  const char *commands[] = {
      "insert k1 v1",
      "insert k1 again",
      "update k1 set 'two words'",
      "insert k3 3",
      "update k3 add 39",
      "update k1 add 1",
      "select *",
      "select k1",
      "select nokey",
      "select value from master.dbo.sysconfigures where name = \"enable DTM\"",
  };
  for (const char *c : commands) out += std::string(c) + " -> " + t.language(c) + "\n";
  // Takes branch b1 through its whole life: begun, written to, read from inside, detached,
  // prepared, listed, committed. Its status is then asked for once more, and the second listing
  // shows the server without it.
  out += t.dtm("$beginZorDtmXact", "b1", 1, 0x10) + "\n";
  out += t.language("insert k2 in-branch") + "\n";
  out += t.language("select k2") + "\n";
  out += t.dtm("$detachZorDtmXact", "b1", 2, 0) + "\n";
  out += t.dtm("$prepareZorDtmXact", "b1", 7, 0) + "\n";
  out += t.recover() + "\n";
  out += t.dtm("$commitZorDtmXact", "b1", 100, 0) + "\n";
  out += t.dtm("$statusZorDtmXact", "b1", 0, 0) + "\n";
  out += t.dtm("$detachZorDtmXact", "nobranch", 2, 0) + "\n";
  out += t.recover() + "\n";
  // The send itself succeeds for an unknown procedure; the server's refusal comes with the
  // results, so it becomes part of the transcript.
  EXPECT_EQ(ct_command(t.get(), CS_RPC_CMD, "$noSuchRpc", CS_NULLTERM, CS_UNUSED), CS_SUCCEED);
  EXPECT_EQ(ct_send(t.get()), CS_SUCCEED);
  out += drain_results(t.get()) + "\n";
  // The user plain was set up without dtm, so this records how a begin is answered for such a
  // user.
  out += p.dtm("$beginZorDtmXact", "b2", 1, 0x10) + "\n";
  // A cursor, declared and opened in one send, fetched, then dropped.
  EXPECT_EQ(ct_cursor(t.get(), CS_CURSOR_DECLARE, "cur1", CS_NULLTERM, "select *", CS_NULLTERM,
                      CS_UNUSED),
            CS_SUCCEED);
  EXPECT_EQ(ct_cursor(t.get(), CS_CURSOR_OPEN, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_UNUSED),
            CS_SUCCEED);
  EXPECT_EQ(ct_send(t.get()), CS_SUCCEED);
  // The results of the open must be read to the end before the close can be sent on the same
  // command.
  out += drain_results(t.get()) + "\n";
  EXPECT_EQ(ct_cursor(t.get(), CS_CURSOR_CLOSE, nullptr, CS_UNUSED, nullptr, CS_UNUSED, CS_DEALLOC),
            CS_SUCCEED);
  EXPECT_EQ(ct_send(t.get()), CS_SUCCEED);
  out += drain_results(t.get()) + "\n";
  // Read last, since the messages pile up over the whole exchange: one string covers all the
  // errors above in their order.
  out += "tm messages: " + Client::server_messages(tm) + "\n";
  out += "plain messages: " + Client::server_messages(plain) + "\n";
  return out;
}

TEST_F(QvsdTest, TheSameCallsAnswerOverTcpAsEmbedded) {
  Client embedded(dir_, "interfaces.embedded");
  // The embedded server gets the same name as the process, because the name is part of each server
  // message and the transcripts must match to the letter.
  embedded.set_line(std::string(kServer) + " embedded embedded.db");
  // The two users match those on the qvsd command line: the last argument is CS_TRUE for tm, which
  // may use dtm, and CS_FALSE for plain, which is given there with ":nodtm".
  ASSERT_EQ(zorcli_embedded_add_user(embedded.ctx(), kServer, "tm", kTmPassword, CS_TRUE),
            CS_SUCCEED);
  ASSERT_EQ(zorcli_embedded_add_user(embedded.ctx(), kServer, "plain", kPlainPassword, CS_FALSE),
            CS_SUCCEED);
  // Both runs start from an empty database, so each insert meets the same state in both.
  const std::string want = exchange(embedded);
  const std::string got = exchange(*client_);
  EXPECT_EQ(got, want);
  // Both saw real work, not two empty transcripts.
  EXPECT_NE(got.find("select * -> row[key,value(k1,two words)(k3,42)] done"), std::string::npos)
      << got;
  EXPECT_NE(got.find("row[xactname(b1)] done status[(0)] done"), std::string::npos) << got;
  EXPECT_NE(got.find("status[(-6)] done"), std::string::npos) << got;
  EXPECT_NE(got.find("cursor[key,value(k1,two words)(k2,in-branch)(k3,42)]"), std::string::npos)
      << got;
  EXPECT_NE(got.find("30012/14/Attempt to insert duplicate key 'k1'./QVST/"), std::string::npos)
      << got;
  zorcli::embedded_close(embedded.ctx(), kServer, false);
}

TEST_F(QvsdTest, RefusedLoginsAndUnreachableServers) {
  struct Case {
    const char *what;
    const char *user;
    const char *password;
    const char *server_message;  // empty: none expected
    const char *client_text;
  };
  // A wrong password and an unknown user get the same number and text, so the answer does not tell
  // which of the two was wrong.
  const Case cases[] = {
      {"wrong password", "tm", "not-the-password", "30001/14/Login failed./QVST/",
       "the server refused the login: Login failed."},
      {"unknown user", "nobody", kTmPassword, "30001/14/Login failed./QVST/",
       "the server refused the login"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CS_RETCODE rc = CS_SUCCEED;
    CS_CONNECTION *conn = client_->login(c.user, c.password, &rc);
    EXPECT_EQ(rc, CS_FAIL);
    EXPECT_NE(Client::server_messages(conn).find(c.server_message), std::string::npos)
        << Client::server_messages(conn);
    EXPECT_NE(Client::last_client_text(conn).find(c.client_text), std::string::npos)
        << Client::last_client_text(conn);
  }
  // The administrator closes the door; then it opens again.
  CS_CONNECTION *adm = client_->login("adm", kAdminPassword);
  Cmd a(adm);
  // Turning logins off refuses new ones but leaves this session alone, which is what makes it
  // possible to turn them on again from here.
  ASSERT_EQ(a.language("admin logins off"), "done");
  CS_RETCODE rc = CS_SUCCEED;
  CS_CONNECTION *refused = client_->login("tm", kTmPassword, &rc);
  EXPECT_EQ(rc, CS_FAIL);
  EXPECT_NE(Client::server_messages(refused).find("30002/14/"), std::string::npos);
  ASSERT_EQ(a.language("admin logins on"), "done");
  // No rc is passed, so login() itself checks that this one succeeds.
  client_->login("tm", kTmPassword);

  // A port where nothing listens (taken by qvsd's old run, now stopped).
  const int old_port = qvsd_->port();
  qvsd_->signal(SIGTERM);
  ASSERT_NE(qvsd_->wait_exit(20000), -1);
  CS_CONNECTION *nothing = client_->login("tm", kTmPassword, &rc);
  EXPECT_EQ(rc, CS_FAIL);
  EXPECT_NE(Client::last_client_text(nothing).find("transport tcp (to 127.0.0.1 port " +
                                                   std::to_string(old_port) + ") is not available"),
            std::string::npos)
      << Client::last_client_text(nothing);

  // Logins are logged, passwords never, and none is left in the process list.
  const std::string text = log();
  // The text ends at the colon because the client's port, which follows it, differs from run to
  // run. The server has exited by now, so a single read of the log is enough.
  EXPECT_NE(text.find("login of tm (qvsd test) from 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("refused: Login failed."), std::string::npos) << text;
  // The rejected password is searched for as well: a refused login must not put into the log what
  // the user typed.
  for (const char *secret : {kTmPassword, kPlainPassword, kAdminPassword, "not-the-password"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// The keepalive timer the system runs on the established connection from local_port to
// remote_port (either 0: any), from /proc/net/tcp: its time left in hundredths of a second,
// or -1 when the connection's timer is another one or none.
long keepalive_left(int local_port, int remote_port) {
  // On the loopback both ends of a connection are in this table, each on its own line. Giving the
  // server's port as local_port finds the server's end, giving it as remote_port finds the
  // client's. The first established match decides, whatever its timer.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the line with the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string slot, local, remote, state, queues, timer;
    w >> slot >> local >> remote >> state >> queues >> timer;
    const auto port = [](const std::string &a) {
      // The port follows the colon in hexadecimal: "0100007F:1004" gives 0x1004 = 4100.
      return std::stoi(a.substr(a.find(':') + 1), nullptr, 16);
    };
    // State 01 is an established connection; the listening socket on the same port has another
    // state and is passed over.
    if (state != "01" || (local_port != 0 && port(local) != local_port) ||
        (remote_port != 0 && port(remote) != remote_port)) {
      continue;
    }
    // "tr:when": timer 2 is the keepalive timer.
    if (timer.rfind("02:", 0) == 0) return std::stol(timer.substr(3), nullptr, 16);
    return -1;
  }
  return -1;
}

TEST_F(QvsdTest, BothEndsProbeAnIdleConnectionAsConfigured) {
  // The first two have a value that is not allowed for a known name; the third is a setting of
  // qvsd's configuration file and unknown on an interfaces line. The login fails in the client,
  // with a message that speaks of the setting.
  for (const char *bad : {"keepalive_probes=0", "keepalive_idle_ms=x", "lock_wait_ms=5"}) {
    SCOPED_TRACE(bad);
    client_->set_line(std::string(kServer) + " tcp 127.0.0.1 " + std::to_string(qvsd_->port()) +
                      " " + bad);
    CS_RETCODE rc = CS_SUCCEED;
    CS_CONNECTION *c = client_->login("tm", kTmPassword, &rc);
    EXPECT_EQ(rc, CS_FAIL);
    EXPECT_NE(Client::last_client_text(c).find(" setting "), std::string::npos)
        << Client::last_client_text(c);
  }
  client_->set_line(std::string(kServer) + " tcp 127.0.0.1 " + std::to_string(qvsd_->port()) +
                    " keepalive_idle_ms=9000 keepalive_interval_ms=1000 keepalive_probes=3");
  CS_CONNECTION *tm = client_->login("tm", kTmPassword);
  Cmd t(tm);
  ASSERT_EQ(t.language("insert k v"), "done");
  // Once idle, the server's end waits 7 s (its configuration) to probe, the client's 9 s (its
  // interfaces line): a vanished peer is found out on either side.
  long server = -1, client = -1;
  // While data waits for its acknowledgement the connection runs another timer and
  // keepalive_left() returns -1, so both ends are asked again until each shows its keepalive
  // timer, for at least 5 s in all.
  for (int i = 0; i < 500 && (server < 0 || client < 0); ++i) {
    server = keepalive_left(qvsd_->port(), 0);
    client = keepalive_left(0, qvsd_->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The timers count down from 700 and 900 hundredths. Being above 700 is what shows that the
  // client runs on its own 9 s and not on the server's 7 s; this holds when the timer is read
  // within 2 s of the last traffic.
  EXPECT_GT(server, 0);
  EXPECT_LE(server, 700);
  EXPECT_GT(client, 700);
  EXPECT_LE(client, 900);
}

TEST_F(QvsdTest, ThePasswordsOfTheCommandLineAreNotShownInTheProcessList) {
  std::ifstream in("/proc/" + std::to_string(qvsd_->pid()) + "/cmdline");
  std::stringstream s;
  s << in.rdbuf();
  const std::string cmdline = s.str();
  // The length of 12 takes in the zero that ends the argument: 3 characters for "tm:", 8 stars and
  // the zero. A longer mask, or anything left behind it, would not match.
  EXPECT_NE(cmdline.find(std::string("tm:********\0", 12)), std::string::npos);
  EXPECT_EQ(cmdline.find(kTmPassword), std::string::npos);
  EXPECT_EQ(cmdline.find(kPlainPassword), std::string::npos);
}

TEST_F(QvsdTest, ServesTheIpv6Loopback) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to ::1 with port 0 tells whether the machine has an IPv6 loopback at all, since a
  // socket alone can be created without one.
  const bool have_v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  qvsd_->signal(SIGTERM);
  ASSERT_NE(qvsd_->wait_exit(20000), -1);
  start("::1");
  CS_CONNECTION *conn = client_->login("tm", kTmPassword);
  Cmd c(conn);
  EXPECT_EQ(c.language("insert k1 v1"), "done");
  EXPECT_EQ(c.language("select k1"), "row[key,value(k1,v1)] done");
  // The peer's address is logged in brackets, the form in which --listen takes it.
  EXPECT_TRUE(log_has("login of tm (qvsd test) from [::1]:")) << log();
}

TEST_F(QvsdTest, CancelEndsARequestBlockedOnALock) {
  CS_CONNECTION *holder = client_->login("tm", kTmPassword);
  CS_CONNECTION *waiter = client_->login("tm", kTmPassword);
  Cmd h(holder);
  // Outside a branch an insert is committed at once. The update made inside b1 below is not, so b1
  // keeps the lock on k1 that the waiter runs into.
  ASSERT_EQ(h.language("insert k1 v1"), "done");
  ASSERT_EQ(h.dtm("$beginZorDtmXact", "b1", 1, 0x10), "status[(0)] done");
  ASSERT_EQ(h.language("update k1 set mine"), "done");

  Cmd w(waiter);
  ASSERT_EQ(w.send_language("update k1 set yours"), CS_SUCCEED);
  CS_RETCODE got = CS_SUCCEED;
  // The send returns at once, and it is ct_results that blocks. It gets a thread of its own so
  // that this one can cancel it.
  std::thread t([&] {
    CS_INT type = 0;
    got = ct_results(w.get(), &type);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait
  // The attention ends the request on the server and leaves the connection usable. Without it, the
  // request would wait for as long as lock_wait_ms allows, which is 30 s here.
  EXPECT_EQ(ct_cancel(waiter, nullptr, CS_CANCEL_ATTN), CS_SUCCEED);
  // The thread writes got, so it may be read only after the join.
  t.join();
  EXPECT_EQ(got, CS_CANCELED);
  // Both sessions go on: the waiter works on other keys, the branch keeps its change.
  Cmd w2(waiter);
  EXPECT_EQ(w2.language("insert k2 v2"), "done");
  EXPECT_EQ(h.language("select k1"), "row[key,value(k1,mine)] done");
  EXPECT_EQ(h.dtm("$detachZorDtmXact", "b1", 2, 0), "status[(1)] done");
  // b1 was ended but never prepared, and this commit passes 0x20 where the commits of prepared
  // branches in this file pass 0. The waiter then reads the committed value, so the lock is free
  // again.
  EXPECT_EQ(h.dtm("$commitZorDtmXact", "b1", 100, 0x20), "status[(100)] done");
  EXPECT_EQ(w2.language("select k1"), "row[key,value(k1,mine)] done");
}

TEST_F(QvsdTest, ALostConnectionDropsItsSessionAndRollsBackItsBranch) {
  CS_CONNECTION *owner = client_->login("tm", kTmPassword);
  CS_CONNECTION *blocked = client_->login("tm", kTmPassword);
  Cmd o(owner);
  ASSERT_EQ(o.language("insert k1 v1"), "done");
  ASSERT_EQ(o.dtm("$beginZorDtmXact", "b1", 1, 0x10), "status[(0)] done");
  ASSERT_EQ(o.language("update k1 set changed"), "done");

  // A connection lost while its request waits for a lock: the request ends, the session goes.
  Cmd b(blocked);
  ASSERT_EQ(b.send_language("update k1 set other"), CS_SUCCEED);
  CS_RETCODE got = CS_SUCCEED;
  std::thread t([&] {
    CS_INT type = 0;
    got = ct_results(b.get(), &type);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait
  // Dropping the connection makes ct_results in the other thread return with CS_FAIL, where a
  // cancel would give CS_CANCELED.
  zorcli_hook_drop_connection(blocked);
  t.join();
  EXPECT_EQ(got, CS_FAIL);
  // Once the server has seen it go, the request can no longer run when the lock comes free.
  ASSERT_TRUE(log_has("lost (closed by the client): session dropped")) << log();

  // The owner's connection is lost with its branch attached and not prepared: the server
  // rolls it back, so the key is free again and has its old value.
  zorcli_hook_drop_connection(owner);
  CS_CONNECTION *after = client_->login("tm", kTmPassword);
  Cmd c(after);
  // The value goes from v1 to changed and back to v1. "changed" here would mean that the branch
  // was committed, and "other" that the blocked request ran after all.
  EXPECT_EQ(c.language("select k1"), "row[key,value(k1,v1)] done");
  EXPECT_EQ(c.dtm("$statusZorDtmXact", "b1", 0, 0), "status[(-2)] done");
}

TEST_F(QvsdTest, ASessionTheServerDropsEndsItsConnection) {
  CS_CONNECTION *victim = client_->login("tm", kTmPassword);
  branch_with_write(victim, "b1", "insert k1 v1", false);
  Cmd v(victim);
  // branch_with_write() leaves the branch detached, and a detached one does not belong to the
  // session. It is attached again so that dropping the session has a branch to take along.
  ASSERT_EQ(v.dtm("$attachZorDtmXact", "b1", 1, 0), "status[(2)] done");
  CS_CONNECTION *adm = client_->login("adm", kAdminPassword);
  Cmd a(adm);
  // The victim is the only session of tm at this point, so the id cannot be another's.
  const std::string id = tm_session_id(a);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(a.language("admin drop " + id), "done");

  // How the call fails is left open; it must just not return the empty result that a working
  // session would get.
  EXPECT_NE(v.language("select k1"), "row[key,value] done");
  CS_INT st = 0;
  ASSERT_EQ(ct_con_props(victim, CS_GET, CS_CON_STATUS, &st, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_NE(st & CS_CONSTAT_DEAD, 0);
  // Its attached branch went as at logout.
  EXPECT_EQ(a.dtm("$statusZorDtmXact", "b1", 0, 0), "status[(-2)] done");
  // The insert of k1 is undone and its lock released, since another session can read the key
  // without waiting.
  EXPECT_EQ(a.language("select k1"), "row[key,value] done");
  EXPECT_TRUE(log_has("session " + id + " dropped by the server")) << log();
}

// A lost reply over tcp: the commit is carried out and durable, the client sees only a dead
// connection.
TEST_F(QvsdTest, ALostReplyIsCarriedOutAndEndsTheConnection) {
  CS_CONNECTION *victim = client_->login("tm", kTmPassword);
  branch_with_write(victim, "p1", "insert k1 v1", true);
  CS_CONNECTION *adm = client_->login("adm", kAdminPassword);
  Cmd a(adm);
  const std::string id = tm_session_id(a);
  ASSERT_FALSE(id.empty());
  // With "reply" the session is not ended at once: its next request is carried out, and the
  // connection goes in place of the answer.
  ASSERT_EQ(a.language("admin drop " + id + " reply"), "done");

  Cmd v(victim);
  EXPECT_NE(v.dtm("$commitZorDtmXact", "p1", 100, 0), "status[(100)] done");
  CS_INT st = 0;
  ASSERT_EQ(ct_con_props(victim, CS_GET, CS_CON_STATUS, &st, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_NE(st & CS_CONSTAT_DEAD, 0);
  // Status -2 alone would also fit a branch that was rolled back. Together with the row found next
  // it shows that the commit took place.
  EXPECT_EQ(a.dtm("$statusZorDtmXact", "p1", 0, 0), "status[(-2)] done");
  EXPECT_EQ(a.language("select k1"), "row[key,value(k1,v1)] done");
  EXPECT_TRUE(log_has("session " + id + " dropped by the server")) << log();
}

TEST_F(QvsdTest, APreparedBranchSurvivesKillAndRestart) {
  CS_CONNECTION *conn = client_->login("tm", kTmPassword);
  branch_with_write(conn, "prepared1", "insert p1 kept", true);
  // Three kinds of work are on record when the server is killed: a prepared branch, one ended but
  // not prepared, and a plain insert. The first must come back undecided, the second must be gone
  // and the third must be there.
  branch_with_write(conn, "ended1", "insert e1 lost", false);
  {
    Cmd c(conn);
    ASSERT_EQ(c.language("insert plain committed"), "done");
  }
  ASSERT_TRUE(qvsd_->signal(SIGKILL));
  const int status = qvsd_->wait_exit(20000);
  // The status must show death by a signal, so that the restart has to recover from a kill and not
  // from an orderly stop.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  {
    // The old connection finds the server gone.
    Cmd c(conn);
    EXPECT_NE(c.language("select p1"), "row[key,value(p1,kept)] done");
    CS_INT st = 0;
    ASSERT_EQ(ct_con_props(conn, CS_GET, CS_CON_STATUS, &st, CS_UNUSED, nullptr), CS_SUCCEED);
    EXPECT_NE(st & CS_CONSTAT_DEAD, 0);
  }

  // Opens the same database and gives the client the new port; the old connection stays dead and a
  // new login is needed.
  start();
  CS_CONNECTION *again = client_->login("tm", kTmPassword);
  Cmd c(again);
  EXPECT_EQ(c.recover(), "row[xactname(prepared1)] done status[(0)] done");
  EXPECT_EQ(c.dtm("$statusZorDtmXact", "prepared1", 0, 0), "status[(7)] done");
  EXPECT_EQ(c.dtm("$statusZorDtmXact", "ended1", 0, 0), "status[(-2)] done");
  EXPECT_EQ(c.language("select e1"), "row[key,value] done");  // gone, and not locked
  // The outcome of a prepared branch can still be decided after the restart, from a session that
  // did not create it.
  EXPECT_EQ(c.dtm("$commitZorDtmXact", "prepared1", 100, 0), "status[(100)] done");
  EXPECT_EQ(c.language("select *"), "row[key,value(p1,kept)(plain,committed)] done");
  EXPECT_EQ(c.recover(), "row[xactname] done status[(0)] done");
}

TEST_F(QvsdTest, SigtermStopsCleanly) {
  CS_CONNECTION *owner = client_->login("tm", kTmPassword);
  CS_CONNECTION *waiter = client_->login("tm", kTmPassword);
  branch_with_write(owner, "prepared1", "insert p1 kept", true);
  Cmd o(owner);
  // This branch is still open and attached when the server stops, so it has to be rolled back,
  // unlike prepared1, which has to be kept.
  ASSERT_EQ(o.dtm("$beginZorDtmXact", "open1", 1, 0x10), "status[(0)] done");
  ASSERT_EQ(o.language("insert o1 undone"), "done");

  // A request blocked on the prepared branch's lock while the server stops.
  Cmd w(waiter);
  ASSERT_EQ(w.send_language("update p1 set other"), CS_SUCCEED);
  CS_RETCODE got = CS_SUCCEED;
  std::thread t([&] {
    CS_INT type = 0;
    got = ct_results(w.get(), &type);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait
  ASSERT_TRUE(qvsd_->signal(SIGTERM));
  const int status = qvsd_->wait_exit(20000);
  // The blocked call returns when the stopping server closes its connection, so the join cannot
  // hang once the process has ended.
  t.join();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, CS_FAIL);
  const std::string text = log();
  EXPECT_NE(text.find("SIGTERM: stopping"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped"), std::string::npos) << text;

  start();
  CS_CONNECTION *again = client_->login("tm", kTmPassword);
  Cmd c(again);
  EXPECT_EQ(c.recover(), "row[xactname(prepared1)] done status[(0)] done");
  EXPECT_EQ(c.dtm("$statusZorDtmXact", "open1", 0, 0), "status[(-2)] done");
  // Rolls back where the test with SIGKILL commits, so both decisions are tried on a recovered
  // branch. Neither p1 nor o1 is left afterwards.
  EXPECT_EQ(c.dtm("$rollbackZorDtmXact", "prepared1", 101, 0), "status[(101)] done");
  EXPECT_EQ(c.language("select *"), "row[key,value] done");
}

TEST_F(QvsdTest, ABadlySpokenConnectionIsEndedAndTheServerGoesOn) {
  const std::string login = qvs::wire::encode_login({"tm", kTmPassword, "raw"});
  qvs::wire::Request q;
  const std::string request = qvs::wire::encode_request(q);
  std::string bad_kind = request;
  // Changes one byte behind the header and leaves the header alone, so the frame itself is well
  // formed and the refusal is about its content.
  bad_kind[qvs::wire::kHeaderSize + 4] = 0x7f;
  struct Case {
    const char *what;
    std::string bytes;
    const char *answer;
  };
  // A frame starts with four bytes of length and one byte of type. The length is checked first, so
  // "GET " is read as a size far too large and gives "frame too long" instead of an unknown type.
  // The strings with zero bytes need their length of 5 given, or they would end at the first zero.
  // Frame 129 answers the login and frame 132 the logout.
  const Case cases[] = {
      {"a frame of 4 GiB", std::string("\xff\xff\xff\xff\x01", 5), "error(frame too long) closed"},
      {"a request before the login", request, "error(expected a login) closed"},
      {"another protocol", "GET / HTTP/1.0\r\n\r\n", "error(frame too long) closed"},
      {"an unknown frame type", std::string("\0\0\0\0\x42", 5), "error(unknown frame type) closed"},
      {"a request of an unknown kind after the login", login + bad_kind,
       "frame129 error(malformed request) closed"},
      {"logout", login + qvs::wire::encode_logout(), "frame129 frame132 closed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WirePeer peer(qvsd_->port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(c.bytes));
    // Collects frames until the server closes the connection, so each row checks both the answer
    // and that nothing is served after it.
    EXPECT_EQ(peer.frames_until_closed(), c.answer);
  }
  // The server still serves well-behaved clients.
  CS_CONNECTION *conn = client_->login("tm", kTmPassword);
  Cmd cmd(conn);
  // The key here is "after" and the value "1"; the insert shows that the broken connections did
  // not take the server down.
  EXPECT_EQ(cmd.language("insert after 1"), "done");
}

}  // namespace
