// Fuzzes the client library's tcp transport end to end: a fake server on the loopback reads
// the login frame and answers with the input, byte for byte, then closes. The client logs in,
// runs one command and reads every result, as an application would; whatever the bytes, it
// must end with a refused login, a dropped connection or a well-formed reply, and never hang,
// crash or read past a buffer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "qvs/wire.h"
#include "zorcli/zorcli.h"

namespace wire = qvs::wire;

namespace {

// The fake server: one connection per input, served by a thread of its own.
class FakeServer {
 public:
  FakeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }

  // Serves one connection with these bytes; joined by finish().
  void serve(std::string bytes) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;  // the client gave up before connecting
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      wire::Frame login;
      if (wire::read_frame(c, wire::kMaxClientFrame, &login, 2000) == wire::ReadEnd::kFrame) {
        wire::write_all(c, bytes);
      }
      ::shutdown(c, SHUT_WR);
      // Drain what the client still sends (its request, its logout) until it closes.
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      while (::poll(&q, 1, 2000) == 1 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

CS_RETCODE quiet_client(CS_CONTEXT *, CS_CONNECTION *, CS_CLIENTMSG *) {
  return CS_SUCCEED;
}
CS_RETCODE quiet_server(CS_CONTEXT *, CS_CONNECTION *, CS_SERVERMSG *) {
  return CS_SUCCEED;
}

struct Client {
  FakeServer server;
  CS_CONTEXT *ctx = nullptr;
  Client() {
    char dir[] = "/tmp/zorxa-fuzz-tcp-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string ifile = std::string(dir) + "/interfaces";
    std::ofstream(ifile) << "FAKE tcp 127.0.0.1 " << server.port() << "\n";
    FUZZ_CHECK(cs_ctx_alloc(CS_VERSION_150, &ctx) == CS_SUCCEED);
    FUZZ_CHECK(ct_init(ctx, CS_VERSION_150) == CS_SUCCEED);
    ct_callback(ctx, nullptr, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<CS_VOID *>(&quiet_client));
    ct_callback(ctx, nullptr, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<CS_VOID *>(&quiet_server));
    FUZZ_CHECK(ct_config(ctx, CS_SET, CS_IFILE, const_cast<char *>(ifile.c_str()), CS_NULLTERM,
                         nullptr) == CS_SUCCEED);
  }
};

void run_command(CS_CONNECTION *conn) {
  CS_COMMAND *cmd = nullptr;
  if (ct_cmd_alloc(conn, &cmd) != CS_SUCCEED) return;
  if (ct_command(cmd, CS_LANG_CMD, const_cast<char *>("select *"), CS_NULLTERM, CS_UNUSED) ==
          CS_SUCCEED &&
      ct_send(cmd) == CS_SUCCEED) {
    CS_INT type = 0;
    CS_RETCODE rc;
    int results = 0;
    while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
      FUZZ_CHECK(++results < 1000000);
      if (type == CS_ROW_RESULT || type == CS_PARAM_RESULT || type == CS_STATUS_RESULT ||
          type == CS_CURSOR_RESULT) {
        CS_INT n = 0;
        while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &n) == CS_SUCCEED) {
        }
      }
    }
    if (rc != CS_END_RESULTS) ct_cancel(nullptr, cmd, CS_CANCEL_ALL);
  }
  ct_cmd_drop(cmd);
}

// The input up to the first header that announces more than the input still holds (within
// the client's cap): the transport would size a buffer of up to 256 MiB for it only to see
// the server close, and the target would spend its time clearing memory. A header beyond
// the cap is kept: the transport refuses it unread.
size_t playable(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (size - at >= wire::kHeaderSize) {
    uint32_t len = 0;
    for (size_t i = 0; i < 4; ++i) len = (len << 8) | data[at + i];
    if (len > wire::kMaxServerFrame) return size;
    if (len > size - at - wire::kHeaderSize) return at;
    at += wire::kHeaderSize + len;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Client *client = new Client();  // lives for the process, as a TM's context does
  client->server.serve(std::string(reinterpret_cast<const char *>(data), playable(data, size)));
  CS_CONNECTION *conn = nullptr;
  FUZZ_CHECK(ct_con_alloc(client->ctx, &conn) == CS_SUCCEED);
  ct_con_props(conn, CS_SET, CS_USERNAME, const_cast<char *>("fuzz"), CS_NULLTERM, nullptr);
  ct_con_props(conn, CS_SET, CS_PASSWORD, const_cast<char *>("fuzz"), CS_NULLTERM, nullptr);
  if (ct_connect(conn, const_cast<char *>("FAKE"), CS_NULLTERM) == CS_SUCCEED) {
    run_command(conn);
    if (ct_close(conn, CS_UNUSED) != CS_SUCCEED) ct_close(conn, CS_FORCE_CLOSE);
  }
  ct_con_drop(conn);
  client->server.finish();
  return 0;
}
