// The frame codec: what one side encodes the other decodes unchanged, and nothing a peer
// sends can make a decoder read past its payload or allocate by a count it was told.
#include "qvs/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

namespace wire = qvs::wire;

std::string payload_of(const std::string &frame) {
  return frame.substr(wire::kHeaderSize);
}

// A reply with every item kind and the awkward values: nulls, negatives, embedded NULs.
qvs::Reply rich_reply() {
  qvs::Reply r;
  r.cancelled = true;
  r.items.push_back(qvs::param_result("@xactstatus", -2));
  r.items.push_back(qvs::status_result(-128));
  r.items.push_back(
      qvs::row_result({{"key", qvs::Type::kChar, 255}, {"n", qvs::Type::kInt4, 4}},
                      {{qvs::Value::Char(std::string("a\0b", 3)), qvs::Value::Int(INT32_MIN)},
                       {qvs::Value::Null(qvs::Type::kChar), qvs::Value::Null(qvs::Type::kInt4)}}));
  r.items.push_back(qvs::cursor_result({{"value", qvs::Type::kChar, 10}}, {}));
  r.items.push_back(qvs::cmd_done(7));
  r.items.push_back(qvs::cmd_succeed());
  r.items.push_back(qvs::cmd_fail());
  r.items.push_back(qvs::message({30015, 17, 2, "Could not acquire", "QVS1", "$proc", 9}));
  r.items.push_back(qvs::dropped());
  // A scripted item may carry fields its kind does not use; they travel too.
  qvs::Item odd = qvs::cmd_done(-1);
  odd.message.text = "kept";
  odd.rows = {{qvs::Value::Int(1), qvs::Value::Int(2)}, {}};
  r.items.push_back(odd);
  return r;
}

TEST(WireCodec, EveryFrameRoundTrips) {
  const qvs::Reply reply = rich_reply();
  wire::ReplyFrame rf;
  ASSERT_TRUE(wire::decode_reply(payload_of(wire::encode_reply(41, reply)), &rf));
  EXPECT_EQ(rf.seq, 41u);
  EXPECT_EQ(rf.reply, reply);

  wire::Request q;
  q.seq = 0xfffffffe;
  q.kind = wire::RequestKind::kDynamicExecute;
  q.name = "stmt";
  q.text = std::string("x\0y", 3);
  q.params = {{"@name", qvs::Value::Char("b1"), 255},
              {"", qvs::Value::Null(qvs::Type::kInt4), 0},
              {"@flags", qvs::Value::Int(-1), 0}};
  q.rows = -5;
  wire::Request back;
  ASSERT_TRUE(wire::decode_request(payload_of(wire::encode_request(q)), &back));
  EXPECT_EQ(back.seq, q.seq);
  EXPECT_EQ(back.kind, q.kind);
  EXPECT_EQ(back.name, q.name);
  EXPECT_EQ(back.text, q.text);
  ASSERT_EQ(back.params.size(), 3u);
  for (size_t i = 0; i < q.params.size(); ++i) {
    EXPECT_EQ(back.params[i].name, q.params[i].name);
    EXPECT_EQ(back.params[i].value, q.params[i].value);
    EXPECT_EQ(back.params[i].max_length, q.params[i].max_length);
  }
  EXPECT_EQ(back.rows, -5);

  wire::Login login;
  ASSERT_TRUE(wire::decode_login(payload_of(wire::encode_login({"tm", "pw:x", "app"})), &login));
  EXPECT_EQ(login.user, "tm");
  EXPECT_EQ(login.password, "pw:x");
  EXPECT_EQ(login.application, "app");

  qvs::ServerMessage refusal;
  const qvs::ServerMessage m{30001, 14, 1, "Login failed.", "QVS1", "", 0};
  ASSERT_TRUE(wire::decode_login_refused(payload_of(wire::encode_login_refused(m)), &refusal));
  EXPECT_EQ(refusal, m);

  wire::LoginOk ok;
  ASSERT_TRUE(wire::decode_login_ok(payload_of(wire::encode_login_ok({12, "QVS1"})), &ok));
  EXPECT_EQ(ok.session, 12u);
  EXPECT_EQ(ok.server, "QVS1");

  uint32_t seq = 0;
  ASSERT_TRUE(wire::decode_cancel(payload_of(wire::encode_cancel(99)), &seq));
  EXPECT_EQ(seq, 99u);
}

TEST(WireCodec, TruncatedOrPaddedPayloadsAreRefused) {
  const std::string reply = payload_of(wire::encode_reply(1, rich_reply()));
  wire::Request q;
  q.params = {{"@status", qvs::Value::Int(0), 0}};
  const std::string request = payload_of(wire::encode_request(q));
  const std::string login = payload_of(wire::encode_login({"u", "p", "a"}));
  for (size_t n = 0; n < reply.size(); ++n) {
    wire::ReplyFrame rf;
    ASSERT_FALSE(wire::decode_reply(reply.substr(0, n), &rf)) << n;
  }
  for (size_t n = 0; n < request.size(); ++n) {
    wire::Request r;
    ASSERT_FALSE(wire::decode_request(request.substr(0, n), &r)) << n;
  }
  for (size_t n = 0; n < login.size(); ++n) {
    wire::Login l;
    ASSERT_FALSE(wire::decode_login(login.substr(0, n), &l)) << n;
  }
  wire::ReplyFrame rf;
  wire::Request r;
  wire::Login l;
  EXPECT_FALSE(wire::decode_reply(reply + '\0', &rf));
  EXPECT_FALSE(wire::decode_request(request + '\0', &r));
  EXPECT_FALSE(wire::decode_login(login + '\0', &l));
}

TEST(WireCodec, LyingCountsAndOutOfRangeValuesAreRefused) {
  // Offsets into a reply payload: seq(4) cancelled(1) count(4) kind(1) ncols(4)...
  const std::string good = payload_of(wire::encode_reply(1, rich_reply()));
  struct Case {
    const char *what;
    size_t offset;
    std::string bytes;
  };
  const Case cases[] = {
      {"cancelled flag 2", 4, std::string("\x02", 1)},
      {"four billion items", 5, std::string("\xff\xff\xff\xff", 4)},
      {"an unknown item kind", 9, std::string("\x09", 1)},
      {"four billion columns", 10, std::string("\xff\xff\xff\xff", 4)},
      {"a string longer than the payload", 14, std::string("\x7f\xff\xff\xff", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    wire::ReplyFrame rf;
    EXPECT_FALSE(wire::decode_reply(bad, &rf));
  }
  wire::Request q;
  std::string request = payload_of(wire::encode_request(q));
  request[4] = static_cast<char>(wire::kRequestKindCount);
  wire::Request r;
  EXPECT_FALSE(wire::decode_request(request, &r));
  std::string login = payload_of(wire::encode_login({"u", "p", "a"}));
  login[0] = 'X';  // not our protocol
  wire::Login l;
  EXPECT_FALSE(wire::decode_login(login, &l));
}

TEST(WireFrames, ReaderRefusesOverLongAndUnknownFramesBeforeReading) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  wire::Frame f;
  // A header announcing 4 GiB: refused from the header alone.
  ASSERT_TRUE(wire::write_all(sv[0], std::string("\xff\xff\xff\xff\x02", 5)));
  EXPECT_EQ(wire::read_frame(sv[1], wire::kMaxClientFrame, &f, 1000), wire::ReadEnd::kTooLong);
  // Exactly at the limit passes the header check; one more does not.
  std::string at_limit = wire::encode_cancel(1);
  ASSERT_TRUE(wire::write_all(sv[0], at_limit));
  EXPECT_EQ(wire::read_frame(sv[1], 4, &f, 1000), wire::ReadEnd::kFrame);
  EXPECT_EQ(f.type, wire::FrameType::kCancel);
  ASSERT_TRUE(wire::write_all(sv[0], at_limit));
  EXPECT_EQ(wire::read_frame(sv[1], 3, &f, 1000), wire::ReadEnd::kTooLong);
  char drain[4];
  ASSERT_EQ(read(sv[1], drain, 4), 4);
  ASSERT_TRUE(wire::write_all(sv[0], std::string("\0\0\0\0\x42", 5)));
  EXPECT_EQ(wire::read_frame(sv[1], wire::kMaxClientFrame, &f, 1000), wire::ReadEnd::kBadType);
  // Half a frame, then nothing: a bounded read gives up.
  ASSERT_TRUE(wire::write_all(sv[0], wire::encode_cancel(1).substr(0, 7)));
  EXPECT_EQ(wire::read_frame(sv[1], wire::kMaxClientFrame, &f, 50), wire::ReadEnd::kTimeout);
  close(sv[0]);
  EXPECT_EQ(wire::read_frame(sv[1], wire::kMaxClientFrame, &f, 1000), wire::ReadEnd::kClosed);
  close(sv[1]);
}

TEST(WireFrames, ReaderAllocatesForTheBytesThatArriveNotForTheAnnouncedLength) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  wire::Frame f;
  // A reply announcing the whole cap, then ten bytes and the end of the connection.
  std::string header("\x10\x00\x00\x00\x83", 5);
  ASSERT_EQ(wire::kMaxServerFrame, 0x10000000u);
  ASSERT_TRUE(wire::write_all(sv[0], header + std::string(10, 'x')));
  close(sv[0]);
  EXPECT_EQ(wire::read_frame(sv[1], wire::kMaxServerFrame, &f, 1000), wire::ReadEnd::kClosed);
  EXPECT_LT(f.payload.capacity(), size_t{1} << 20);
  close(sv[1]);

  // A frame larger than the first chunk still arrives whole, byte for byte.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string body(300 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n), '\x83'};
  std::thread writer([&] { wire::write_all(sv[0], frame + body); });
  EXPECT_EQ(wire::read_frame(sv[1], wire::kMaxServerFrame, &f, 5000), wire::ReadEnd::kFrame);
  writer.join();
  EXPECT_EQ(f.payload, body);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace

namespace {

// The buffered reader: frames that came in one piece are served one by one from its room,
// in order and byte for byte; a frame split over many writes, and one far larger than the
// room, arrive whole; the refusals and the time-out are read_frame's.
TEST(WireFrames, BufferedReaderServesFramesThatCameTogetherOrInPieces) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  wire::Request q;
  q.seq = 2;
  q.name = "sp_transactions";
  q.text = std::string(5000, 't');  // past the room a reader starts with
  const std::string together =
      wire::encode_cancel(1) + wire::encode_request(q) + wire::encode_cancel(3);
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  q.seq = 4;
  q.text = big;
  const std::string split = wire::encode_request(q);
  std::thread writer([&] {
    wire::write_all(sv[0], together);
    // Two bytes at a time for a while, then the rest of it and a last frame in one go.
    for (size_t at = 0; at < 64; at += 2) {
      wire::write_all(sv[0], split.substr(at, 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wire::write_all(sv[0], split.substr(64) + wire::encode_logout());
    close(sv[0]);
  });
  wire::FrameReader reader(sv[1]);
  EXPECT_FALSE(reader.buffered());
  wire::Frame f;
  uint32_t seq = 0;
  wire::Request r;
  ASSERT_EQ(reader.read(wire::kMaxClientFrame, &f, 5000), wire::ReadEnd::kFrame);
  ASSERT_TRUE(wire::decode_cancel(f.payload, &seq));
  EXPECT_EQ(seq, 1u);
  ASSERT_EQ(reader.read(wire::kMaxClientFrame, &f, 5000), wire::ReadEnd::kFrame);
  ASSERT_TRUE(wire::decode_request(f.payload, &r));
  EXPECT_EQ(r.seq, 2u);
  EXPECT_EQ(r.text, std::string(5000, 't'));
  // The third came with the first two: no recv needed, so the socket need not be polled.
  EXPECT_TRUE(reader.buffered());
  ASSERT_EQ(reader.read(wire::kMaxClientFrame, &f, 5000), wire::ReadEnd::kFrame);
  ASSERT_TRUE(wire::decode_cancel(f.payload, &seq));
  EXPECT_EQ(seq, 3u);
  ASSERT_EQ(reader.read(wire::kMaxClientFrame, &f, 5000), wire::ReadEnd::kFrame);
  ASSERT_TRUE(wire::decode_request(f.payload, &r));
  EXPECT_EQ(r.seq, 4u);
  EXPECT_TRUE(r.text == big);
  ASSERT_EQ(reader.read(wire::kMaxClientFrame, &f, 5000), wire::ReadEnd::kFrame);
  EXPECT_EQ(f.type, wire::FrameType::kLogout);
  EXPECT_EQ(reader.read(wire::kMaxClientFrame, &f, 5000), wire::ReadEnd::kClosed);
  writer.join();
  close(sv[1]);

  struct Case {
    const char *name;
    std::string bytes;
    uint32_t max;
    wire::ReadEnd end;
  };
  const Case cases[] = {
      {"4 GiB announced", std::string("\xff\xff\xff\xff\x02", 5), wire::kMaxClientFrame,
       wire::ReadEnd::kTooLong},
      {"one byte over the limit", wire::encode_cancel(1), 3, wire::ReadEnd::kTooLong},
      {"unknown type", std::string("\0\0\0\0\x42", 5), wire::kMaxClientFrame,
       wire::ReadEnd::kBadType},
      {"half a frame, then nothing", wire::encode_cancel(1).substr(0, 7), wire::kMaxClientFrame,
       wire::ReadEnd::kTimeout},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_TRUE(wire::write_all(sv[0], c.bytes));
    wire::FrameReader bad(sv[1]);
    EXPECT_EQ(bad.read(c.max, &f, 50), c.end);
    close(sv[0]);
    close(sv[1]);
  }
}

}  // namespace
