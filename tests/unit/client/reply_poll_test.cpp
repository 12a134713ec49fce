// Polling for replies before blocking (CS_REPLY_POLL): the socket watch, the frame reader
// that polls first, the window chosen by the kind of request, and a tcp connection with it
// on against a scripted server. No assertion here depends on how long anything took.
#include "platform/client/reply_poll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/os/net.h"
#include "platform/os/os.h"
#include "qvs/wire.h"
#include "support/loopback_listener.h"
#include "unit/client/temp_dir.h"
#include "zorcli/testhook.h"
#include "zorcli/zorcli.h"

namespace {

namespace wire = qvs::wire;
using zorcli::Request;

std::string reply_frame(uint32_t seq) {
  qvs::Reply r;
  r.items.push_back(qvs::cmd_done(static_cast<int32_t>(seq)));
  return wire::encode_reply(seq, r);
}

TEST(ReplyPollSocket, WatchEndsAtDataAtTheEndOfTheStreamOrAtItsBound) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(zos::socket_poll_readable(sv[1], 300), 0);  // nothing came within the bound
  EXPECT_EQ(zos::socket_poll_readable(sv[1], 0), 0);    // one look
  ASSERT_EQ(write(sv[0], "x", 1), 1);
  EXPECT_EQ(zos::socket_poll_readable(sv[1], 0), 1);
  EXPECT_EQ(zos::socket_poll_readable(sv[1], 2000), 1);
  char c;
  ASSERT_EQ(read(sv[1], &c, 1), 1);
  close(sv[0]);
  EXPECT_EQ(zos::socket_poll_readable(sv[1], 2000), 1);  // the end is readable
  close(sv[1]);

  // The idle figure is the machine's: only its range is known.
  zos::idle_processors();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  const int idle = zos::idle_processors();
  EXPECT_GE(idle, -1);
  EXPECT_LE(idle, static_cast<int>(std::thread::hardware_concurrency()));
}

// Frames that came together, in pieces, or after any poll was over all arrive whole and in
// order; a time-out is the same whatever the poll, and a poll never outlasts it.
TEST(ReplyPollReader, PollingReadReturnsEveryFrameAndTimesOutAsBefore) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::promise<void> timed_out;
  std::thread writer([&] {
    wire::write_all(sv[0], reply_frame(1) + reply_frame(2));
    const std::string third = reply_frame(3);
    for (size_t at = 0; at < third.size(); at += 3) {
      wire::write_all(sv[0], third.substr(at, 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wire::write_all(sv[0], reply_frame(4));
    timed_out.get_future().wait();
    close(sv[0]);
  });
  wire::FrameReader reader(sv[1]);
  wire::Frame f;
  wire::ReplyFrame rf;
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    SCOPED_TRACE(seq);
    ASSERT_EQ(reader.read(wire::kMaxServerFrame, &f, -1, 300), wire::ReadEnd::kFrame);
    ASSERT_EQ(f.type, wire::FrameType::kReply);
    ASSERT_TRUE(wire::decode_reply(f.payload, &rf));
    EXPECT_EQ(rf.seq, seq);
    ASSERT_EQ(rf.reply.items.size(), 1u);
    EXPECT_EQ(rf.reply.items[0].row_count, static_cast<int32_t>(seq));
  }
  EXPECT_EQ(reader.read(wire::kMaxServerFrame, &f, 30, 2000), wire::ReadEnd::kTimeout);
  EXPECT_EQ(reader.read(wire::kMaxServerFrame, &f, 0, 2000), wire::ReadEnd::kTimeout);
  timed_out.set_value();
  EXPECT_EQ(reader.read(wire::kMaxServerFrame, &f, -1, 300), wire::ReadEnd::kClosed);
  writer.join();
  close(sv[1]);
}

Request request(Request::Kind kind, const char *name, const char *text = "") {
  Request r;
  r.kind = kind;
  r.name = name;
  r.text = text;
  return r;
}

TEST(ReplyPollChoice, WindowFollowsWhatEachKindOfRequestTook) {
  using K = Request::Kind;
  const uint64_t prepare = zorcli::reply_kind(request(K::kRpc, "$prepareZorDtmXact"));
  const uint64_t begin = zorcli::reply_kind(request(K::kRpc, "$beginZorDtmXact"));
  const uint64_t lang = zorcli::reply_kind(request(K::kLanguage, "", "update k add 1"));
  // An RPC is known by its name, a language command by its kind, not by its text.
  EXPECT_NE(prepare, begin);
  EXPECT_EQ(lang, zorcli::reply_kind(request(K::kLanguage, "", "select k")));
  EXPECT_NE(lang, zorcli::reply_kind(request(K::kCursorFetch, "")));
  ASSERT_NE(prepare % 16, begin % 16);  // the names below learn apart

  zorcli::ReplyPoll p;
  EXPECT_EQ(p.window_us(prepare, 0), 0);      // off
  EXPECT_EQ(p.window_us(prepare, 400), 400);  // not known yet: up to the bound
  p.learn(begin, 20);
  p.learn(prepare, 250);
  struct Case {
    uint64_t kind;
    int bound, window;
  };
  const Case cases[] = {
      {begin, 400, 50},     // a simple reply: its time and some room
      {begin, 30, 30},      // never beyond the bound
      {prepare, 400, 395},  // a durable one, where the bound reaches it
      {prepare, 100, 0},    // ... and not at all where it does not
      {lang, 100, 100},     // the others have learnt nothing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(p.window_us(c.kind, c.bound), c.window);
  }
  // A stall (however long) stops the polling for a while; fast replies bring it back.
  p.learn(begin, 10'000'000);
  EXPECT_EQ(p.window_us(begin, 2000), 0);
  int replies = 0;
  while (p.window_us(begin, 400) == 0 && replies < 100) {
    p.learn(begin, 20);
    ++replies;
  }
  EXPECT_LT(replies, 100);
  EXPECT_GT(replies, 1);
}

// A server that answers each language command by its text: "now" at once, "pieces" a few
// bytes at a time, "late" after a pause longer than any poll, "never" not at all (it says
// when one came); the reply's row count is the request's sequence number.
class ScriptedServer {
 public:
  ScriptedServer() {
    listener_ = zortest::loopback_listener(&port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::future<void> never_came() { return never_.get_future(); }

 private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    wire::FrameReader reader(fd);
    wire::Frame f;
    if (reader.read(wire::kMaxClientFrame, &f, 10000) == wire::ReadEnd::kFrame &&
        f.type == wire::FrameType::kLogin) {
      wire::write_all(fd, wire::encode_login_ok({7, "FAKE"}));
      while (reader.read(wire::kMaxClientFrame, &f, 10000) == wire::ReadEnd::kFrame &&
             f.type == wire::FrameType::kRequest) {
        wire::Request q;
        if (!wire::decode_request(f.payload, &q)) break;
        if (q.text == "never") {
          never_.set_value();
          continue;
        }
        const std::string frame = reply_frame(q.seq);
        if (q.text == "late") std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t step = q.text == "pieces" ? 4 : frame.size();
        for (size_t at = 0; at < frame.size(); at += step) {
          wire::write_all(fd, frame.substr(at, step));
          if (step < frame.size()) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      }
      if (f.type == wire::FrameType::kLogout) wire::write_all(fd, wire::encode_logout_done());
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::promise<void> never_;
};

TEST(ReplyPollConnection, EveryReplyArrivesWithPollingOnAndADropEndsAWait) {
  ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  TempDir dir;
  const std::string ifile =
      dir.write("interfaces", "FAKE tcp 127.0.0.1 " + std::to_string(server.port()) + "\n");
  CS_CONTEXT *ctx = nullptr;
  ASSERT_EQ(cs_ctx_alloc(CS_VERSION_150, &ctx), CS_SUCCEED);
  ASSERT_EQ(
      ct_config(ctx, CS_SET, CS_IFILE, const_cast<char *>(ifile.c_str()), CS_NULLTERM, nullptr),
      CS_SUCCEED);
  CS_INT bound = zorcli::kReplyPollMaxUs;
  ASSERT_EQ(ct_config(ctx, CS_SET, CS_REPLY_POLL, &bound, CS_UNUSED, nullptr), CS_SUCCEED);
  ASSERT_EQ(ct_init(ctx, CS_VERSION_150), CS_SUCCEED);
  CS_CONNECTION *conn = nullptr;
  ASSERT_EQ(ct_con_alloc(ctx, &conn), CS_SUCCEED);
  ASSERT_EQ(ct_con_props(conn, CS_SET, CS_USERNAME, const_cast<char *>("tm"), CS_NULLTERM, nullptr),
            CS_SUCCEED);
  ASSERT_EQ(ct_connect(conn, "FAKE", CS_NULLTERM), CS_SUCCEED);
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(conn, &cmd), CS_SUCCEED);
  const char *const texts[] = {"now", "pieces", "late", "now", "now", "late", "pieces"};
  constexpr int kRequests = 42;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    // Half of them with the bound the connection started with, half with a small one.
    CS_INT us = i < kRequests / 2 ? zorcli::kReplyPollMaxUs : 40;
    ASSERT_EQ(ct_con_props(conn, CS_SET, CS_REPLY_POLL, &us, CS_UNUSED, nullptr), CS_SUCCEED);
    const char *text = texts[i % 7];
    ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, const_cast<char *>(text), CS_NULLTERM, CS_UNUSED),
              CS_SUCCEED);
    ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
    CS_INT type = 0, rows = -1;
    ASSERT_EQ(ct_results(cmd, &type), CS_SUCCEED);
    EXPECT_EQ(type, CS_CMD_DONE);
    ASSERT_EQ(ct_res_info(cmd, CS_ROW_COUNT, &rows, CS_UNUSED, nullptr), CS_SUCCEED);
    EXPECT_EQ(rows, i + 1);  // this request's reply, none other
    EXPECT_EQ(ct_results(cmd, &type), CS_END_RESULTS);
  }
  // A request that gets no reply, its link dropped by another thread while it polls or
  // blocks: it fails as a dead connection instead of waiting on.
  std::future<void> never = server.never_came();
  std::thread dropper([&] {
    never.wait();
    zorcli_hook_drop_connection(conn);
  });
  ASSERT_EQ(ct_command(cmd, CS_LANG_CMD, const_cast<char *>("never"), CS_NULLTERM, CS_UNUSED),
            CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
  CS_INT type = 0;
  EXPECT_EQ(ct_results(cmd, &type), CS_FAIL);
  dropper.join();
  CS_INT status = 0;
  ASSERT_EQ(ct_con_props(conn, CS_GET, CS_CON_STATUS, &status, CS_UNUSED, nullptr), CS_SUCCEED);
  EXPECT_EQ(status, CS_CONSTAT_CONNECTED | CS_CONSTAT_DEAD);
  EXPECT_EQ(ct_cmd_drop(cmd), CS_SUCCEED);
  EXPECT_EQ(ct_close(conn, CS_FORCE_CLOSE), CS_SUCCEED);
  EXPECT_EQ(ct_con_drop(conn), CS_SUCCEED);
  EXPECT_EQ(cs_ctx_drop(ctx), CS_SUCCEED);
}

}  // namespace
