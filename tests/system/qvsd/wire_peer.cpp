/*
 * Drives one blocking TCP connection to the server and turns what comes back into short strings
 * that a test can compare. The login, language and dtm calls encode a frame, write it through
 * send() and then read exactly one frame with next(), which hands reply frames to describe().
 * Requests share the counter seq_, while session_ changes only when next() decodes an accepted
 * login. Results that start with "!" mark a failure noticed on this side, not an answer from the
 * server.
 */
#include "system/qvsd/wire_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qvs/wire.h"

namespace wire = qvs::wire;

namespace {

std::string describe(const qvs::Reply &r) {
  std::string out = r.cancelled ? "cancelled: " : "";
  for (const qvs::Item &i : r.items) {
    // The "cancelled: " prefix already ends in a space, so a cancelled reply with a zero status
    // and a done item gives "cancelled: status(0) done", with single spaces throughout.
    if (!out.empty() && out.back() != ' ') out += " ";
    switch (i.kind) {
      case qvs::ItemKind::kStatusResult:
        // A status is read from the first column of the first row; at() throws if the item has
        // none.
        out += "status(" + std::to_string(i.rows.at(0).at(0).i) + ")";
        break;
      case qvs::ItemKind::kRowResult:
        out += "rows(";
        for (const auto &row : i.rows) {
          for (const qvs::Value &v : row) {
            // Each value ends in a comma and each row in a semicolon, so rows (k, 5) and (m, 6)
            // give "rows(k,5,;m,6,;)".
            out += (v.type == qvs::Type::kInt4 ? std::to_string(v.i) : v.text) + ",";
          }
          out += ";";
        }
        out += ")";
        break;
      case qvs::ItemKind::kCmdDone:
        out += "done";
        break;
      case qvs::ItemKind::kCmdFail:
        out += "fail";
        break;
      case qvs::ItemKind::kMessage:
        out += "msg(" + std::to_string(i.message.number) + ")";
        break;
      case qvs::ItemKind::kDropped:
        out += "dropped";
        break;
      case qvs::ItemKind::kParamResult:
      case qvs::ItemKind::kCursorResult:
      case qvs::ItemKind::kCmdSucceed:
        out += "item" + std::to_string(static_cast<int>(i.kind));
        break;
    }
  }
  return out;
}

}  // namespace

WirePeer::WirePeer(int port, const char *from) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // The source port stays 0, so the system picks a free one. Binding has to come before connect,
  // which would otherwise choose the source address itself.
  const bool bound =
      from == nullptr || (inet_pton(AF_INET, from, &source.sin_addr) == 1 &&
                          bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0);
  // Failure is not thrown: a failed socket, address parse, bind or connect just leaves connected_
  // false.
  connected_ = fd_ >= 0 && bound && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

WirePeer::~WirePeer() {
  if (fd_ >= 0) close(fd_);
}

bool WirePeer::send(const std::string &bytes) const {
  return wire::write_all(fd_, bytes);
}

std::string WirePeer::login(const std::string &user, const std::string &password,
                            const std::string &application) {
  if (!send(wire::encode_login({user, password, application}))) return "!send";
  return next(10000);
}

// Reads nothing, so the caller must fetch the reply with next(). The counter is raised first: the
// first request is number 1, and a failed send still uses up its number.
bool WirePeer::send_language(const std::string &text) {
  wire::Request r;
  r.seq = ++seq_;
  r.kind = wire::RequestKind::kLanguage;
  r.text = text;
  return send(wire::encode_request(r));
}

std::string WirePeer::language(const std::string &text) {
  if (!send_language(text)) return "!send";
  return next(30000);
}

std::string WirePeer::dtm(const std::string &rpc, const std::string &name, int32_t status,
                          int32_t flags) {
  wire::Request r;
  r.seq = ++seq_;
  r.kind = wire::RequestKind::kRpc;
  r.name = rpc;
  r.params.push_back({"@name", qvs::Value::Char(name), 255});
  // Only this call carries @mode, and it goes between @name and @status.
  if (rpc == "$beginZorDtmXact") r.params.push_back({"@mode", qvs::Value::Int(0x30000), 0});
  r.params.push_back({"@status", qvs::Value::Int(status), 0});
  r.params.push_back({"@flags", qvs::Value::Int(flags), 0});
  if (!send(wire::encode_request(r))) return "!send";
  return next(30000);
}

std::string WirePeer::next(int timeout_ms) {
  wire::Frame f;
  const wire::ReadEnd end = wire::read_frame(fd_, wire::kMaxServerFrame, &f, timeout_ms);
  if (end == wire::ReadEnd::kClosed) return "closed";
  if (end == wire::ReadEnd::kTimeout) return "!timeout";
  if (end != wire::ReadEnd::kFrame) return "!read";
  wire::LoginOk ok;
  qvs::ServerMessage m;
  std::string text;
  wire::ReplyFrame reply;
  // Type and payload must both fit; a known type whose payload does not decode falls through to
  // the "frameN" text at the end.
  if (f.type == wire::FrameType::kLoginOk && wire::decode_login_ok(f.payload, &ok)) {
    session_ = ok.session;
    return "ok";
  }
  if (f.type == wire::FrameType::kLoginRefused && wire::decode_login_refused(f.payload, &m)) {
    return "refused(" + std::to_string(m.number) + ": " + m.text + ")";
  }
  if (f.type == wire::FrameType::kError && wire::decode_error(f.payload, &text)) {
    return "error(" + text + ")";
  }
  if (f.type == wire::FrameType::kReply && wire::decode_reply(f.payload, &reply)) {
    return describe(reply.reply);
  }
  if (f.type == wire::FrameType::kLogoutDone) return "logout done";
  return "frame" + std::to_string(static_cast<int>(f.type));
}

std::string WirePeer::frames_until_closed() {
  std::string out;
  wire::Frame f;
  // Eight reads of up to 10 seconds each bound the wait. The close must come after at most seven
  // frames, since eight frames end in "!open"; a time-out here reads "!read", not "!timeout".
  for (int i = 0; i < 8; ++i) {
    const wire::ReadEnd end = wire::read_frame(fd_, wire::kMaxServerFrame, &f, 10000);
    if (end == wire::ReadEnd::kClosed) return out + "closed";
    if (end != wire::ReadEnd::kFrame) return out + "!read";
    std::string text;
    if (f.type == wire::FrameType::kError && wire::decode_error(f.payload, &text)) {
      out += "error(" + text + ") ";
    } else {
      out += "frame" + std::to_string(static_cast<int>(f.type)) + " ";
    }
  }
  return out + "!open";
}
