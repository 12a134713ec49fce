/*
 * wire.h: the frames qvsd and the client library's tcp transport exchange (docs/qvsd.md).
 *
 * Every frame is a 4-byte big-endian payload length, a 1-byte frame type and the payload.
 * Integers are big-endian; a string is a 4-byte length and its bytes. A reply frame carries a
 * qvs::Reply field by field, so the client rebuilds exactly the Reply the engine built.
 *
 * Nothing read from the wire is trusted: a frame longer than the reader's limit is refused
 * before anything is allocated, every count and length is checked against the bytes that are
 * really left in the payload, enumerations are range-checked, and a payload must be consumed
 * exactly. Decoders return false on any of these; the caller then ends the connection.
 */
#ifndef QVS_WIRE_H
#define QVS_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvs/reply.h"

namespace qvs::wire {

inline constexpr uint32_t kMagic = 0x51565331;  // "QVS1", first word of a login
inline constexpr size_t kHeaderSize = 5;
// Frames a server accepts from a client: a command text is at most 16 KiB, so requests are
// small; the limit only has to stop a peer from making the server allocate at will.
inline constexpr uint32_t kMaxClientFrame = 1u << 20;
// Frames a client accepts from a server: a whole reply, which may hold many rows.
inline constexpr uint32_t kMaxServerFrame = 256u << 20;

enum class FrameType : uint8_t {
  // client to server
  kLogin = 1,    // magic, user, password, application
  kRequest = 2,  // seq, kind, name, text, params, rows
  kCancel = 3,   // seq of the request to give up
  kLogout = 4,   // empty
  // server to client
  kLoginOk = 0x81,       // session id, server name
  kLoginRefused = 0x82,  // the server message
  kReply = 0x83,         // seq, cancelled, items
  kLogoutDone = 0x84,    // empty; the session is closed
  kError = 0x85,         // text; the server ends the connection after it
};

// The request kinds, in the order of the client library's Request::Kind.
enum class RequestKind : uint8_t {
  kRpc,
  kLanguage,
  kCursorDeclare,
  kCursorOpen,
  kCursorFetch,
  kCursorClose,
  kCursorDeallocate,
  kDynamicPrepare,
  kDynamicExecute,
  kDynamicDeallocate,
};
inline constexpr uint8_t kRequestKindCount = 10;

struct Login {
  std::string user;
  std::string password;
  std::string application;
};

struct Request {
  uint32_t seq = 0;
  RequestKind kind = RequestKind::kLanguage;
  std::string name;
  std::string text;
  std::vector<Param> params;
  int32_t rows = 0;
};

struct LoginOk {
  uint32_t session = 0;
  std::string server;
};

struct ReplyFrame {
  uint32_t seq = 0;
  Reply reply;
};

// Whole frames, header included.
std::string encode_login(const Login &login);
std::string encode_request(const Request &request);
std::string encode_cancel(uint32_t seq);
std::string encode_logout();
std::string encode_login_ok(const LoginOk &ok);
std::string encode_login_refused(const ServerMessage &refusal);
std::string encode_reply(uint32_t seq, const Reply &reply);
std::string encode_logout_done();
std::string encode_error(std::string_view text);

// Payload decoders (the bytes after the header). False on a malformed payload.
bool decode_login(std::string_view payload, Login *out);
bool decode_request(std::string_view payload, Request *out);
bool decode_cancel(std::string_view payload, uint32_t *seq);
bool decode_login_ok(std::string_view payload, LoginOk *out);
bool decode_login_refused(std::string_view payload, ServerMessage *out);
bool decode_reply(std::string_view payload, ReplyFrame *out);
bool decode_error(std::string_view payload, std::string *text);

// ---- Frames over a blocking socket ---------------------------------------------------

struct Frame {
  FrameType type = FrameType::kError;
  std::string payload;
};

enum class ReadEnd : uint8_t {
  kFrame,    // *out holds a frame
  kClosed,   // the peer closed (or reset) the connection
  kTooLong,  // the header announced more than max_payload bytes; nothing more was read
  kBadType,  // an unknown frame type
  kTimeout,  // nothing complete within timeout_ms
};

// Reads one frame, exactly its bytes. timeout_ms < 0 waits for ever; otherwise the whole
// frame must arrive within that time.
ReadEnd read_frame(int fd, uint32_t max_payload, Frame *out, int timeout_ms = -1);

// The frames of one socket, read with one recv for each frame that arrives whole (a request
// or a reply mostly does) and none for a frame that came in behind another: what a recv
// brings beyond the frame waits here for the next read. So every read of the socket goes
// through its one reader, and a caller that polls the socket asks buffered() first. Its
// room starts small and grows with the bytes that really arrive, at most doubling, as
// read_frame's does; it is never larger than the largest frame read plus one recv's worth.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // As read_frame. With poll_us above 0 and no frame's bytes buffered, it first watches the
  // socket for up to poll_us microseconds without sleeping (zos::socket_poll_readable), within
  // the same timeout_ms.
  ReadEnd read(uint32_t max_payload, Frame *out, int timeout_ms = -1, int poll_us = 0);
  // Bytes of a next frame are already here: the socket need not be readable for it.
  bool buffered() const { return end_ > begin_; }
  // Zeroes the bytes of the frames read so far that are still in the room (a login's).
  void wipe_read();

 private:
  // Reads what arrives, at least up to `need` bytes from begin_. 1: done, 0: closed, -1:
  // timed out.
  int fill(size_t need, int timeout_ms, std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string room_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes
};
// Writes all bytes (no SIGPIPE); false when the connection is gone.
bool write_all(int fd, std::string_view bytes);

}  // namespace qvs::wire

#endif
