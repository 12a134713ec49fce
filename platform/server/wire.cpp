// The frame codec shared by qvsd and the tcp transport, and frame I/O over sockets.
#include "qvs/wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/os/net.h"

namespace qvs::wire {
namespace {

// Turns typed messages into frames and back, and moves frames over a socket. A frame is a header,
// with the payload length in its first four bytes and the type in the fifth, followed by the
// payload. An encode function writes fields through a Writer and returns the whole frame; its
// decode twin gets the payload alone and reads the same fields in the same order through a Reader,
// so the two must change together. A decoder that returns false may have filled part of its
// output. read_frame takes one frame straight from the socket, while FrameReader keeps bytes that
// arrived early for its next read.
class Writer {
 public:
  // Leaves room for the header at the front and sets the type; the length stays zero until done()
  // knows it.
  explicit Writer(FrameType type) : out_(kHeaderSize, '\0') { out_[4] = static_cast<char>(type); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void value(const Value &v) {
    u8(static_cast<uint8_t>(v.type));
    // The number and the text follow even for a null value, so a value has one layout whatever its
    // type.
    u8(v.is_null ? 1 : 0);
    i32(v.i);
    str(v.text);
  }
  void message(const ServerMessage &m) {
    i32(m.number);
    i32(m.severity);
    i32(m.state);
    str(m.text);
    str(m.server);
    str(m.proc);
    i32(m.line);
  }
  std::string done() {
    // The header is not counted in the length: a payload of 300 bytes gives 0, 0, 1, 44. The
    // buffer is moved out, so the writer is finished after this call.
    const uint32_t len = static_cast<uint32_t>(out_.size() - kHeaderSize);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>(len >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Every read checks what is left, so a count can never make us allocate more than the
// payload could hold: each counted element takes at least min_size bytes.
class Reader {
 public:
  // Holds a view, not a copy: the payload must stay alive while it is being read.
  explicit Reader(std::string_view in) : in_(in) {}
  bool u8(uint8_t *v) {
    if (in_.size() < 1) return false;
    *v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t *v) {
    if (in_.size() < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) r = (r << 8) | static_cast<uint8_t>(in_[i]);
    in_.remove_prefix(4);
    *v = r;
    return true;
  }
  bool i32(int32_t *v) {
    uint32_t u = 0;
    if (!u32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool str(std::string *s) {
    uint32_t n = 0;
    // The length is checked against what is left after it, before any bytes are copied.
    if (!u32(&n) || n > in_.size()) return false;
    s->assign(in_.data(), n);
    in_.remove_prefix(n);
    return true;
  }
  bool count(uint32_t *n, size_t min_size) {
    // The product is taken in 64 bits so that a large count cannot wrap round to a small one.
    // Three parameters of at least 18 bytes need 54 bytes left; with 53 the count is refused.
    return u32(n) && static_cast<uint64_t>(*n) * min_size <= in_.size();
  }
  bool value(Value *v) {
    uint8_t type = 0, null = 0;
    // Both bytes are range-checked before they are used, so no value outside the enum gets into
    // v->type.
    if (!u8(&type) || type > static_cast<uint8_t>(Type::kChar) || !u8(&null) || null > 1) {
      return false;
    }
    v->type = static_cast<Type>(type);
    v->is_null = null == 1;
    return i32(&v->i) && str(&v->text);
  }
  bool message(ServerMessage *m) {
    return i32(&m->number) && i32(&m->severity) && i32(&m->state) && str(&m->text) &&
           str(&m->server) && str(&m->proc) && i32(&m->line);
  }
  bool end() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// These are the sizes of an element whose strings and lists are empty, here 1 + 1 + 4 + 4. They
// must follow the encoders: one set too high would refuse valid frames, one set too low would
// loosen the bound on allocation.
constexpr size_t kMinValue = 10;  // type, null, int, text length
constexpr size_t kMinParam = 18;  // name length, value, max length
constexpr size_t kMinColumn = 9;  // name length, type, max length
constexpr size_t kMinRow = 4;     // value count
// 1 for the kind, 4 for each of the three counts, and 28 for a message of four integers and three
// empty strings: 41.
constexpr size_t kMinItem = 41;   // kind, two counts, row count, an empty message

bool valid_kind(uint8_t k) {
  // Takes kDropped as the highest kind; a kind numbered above it is refused until this bound
  // moves.
  return k <= static_cast<uint8_t>(ItemKind::kDropped);
}

}  // namespace

std::string encode_login(const Login &login) {
  Writer w(FrameType::kLogin);
  w.u32(kMagic);
  w.str(login.user);
  w.str(login.password);
  w.str(login.application);
  return w.done();
}

bool decode_login(std::string_view payload, Login *out) {
  Reader r(payload);
  uint32_t magic = 0;
  // The magic number is tested before any string is read, so a peer speaking something else is
  // turned away early. end() refuses a payload with bytes to spare.
  return r.u32(&magic) && magic == kMagic && r.str(&out->user) && r.str(&out->password) &&
         r.str(&out->application) && r.end();
}

std::string encode_request(const Request &q) {
  Writer w(FrameType::kRequest);
  w.u32(q.seq);
  w.u8(static_cast<uint8_t>(q.kind));
  w.str(q.name);
  w.str(q.text);
  w.u32(static_cast<uint32_t>(q.params.size()));
  for (const Param &p : q.params) {
    w.str(p.name);
    w.value(p.value);
    w.i32(p.max_length);
  }
  w.i32(q.rows);
  return w.done();
}

bool decode_request(std::string_view payload, Request *out) {
  Reader r(payload);
  uint8_t kind = 0;
  uint32_t n = 0;
  // The parameter count is checked here, before the vector below is sized by it.
  if (!r.u32(&out->seq) || !r.u8(&kind) || kind >= kRequestKindCount || !r.str(&out->name) ||
      !r.str(&out->text) || !r.count(&n, kMinParam)) {
    return false;
  }
  out->kind = static_cast<RequestKind>(kind);
  out->params.assign(n, Param{});
  for (Param &p : out->params) {
    if (!r.str(&p.name) || !r.value(&p.value) || !r.i32(&p.max_length)) return false;
  }
  return r.i32(&out->rows) && r.end();
}

std::string encode_cancel(uint32_t seq) {
  Writer w(FrameType::kCancel);
  w.u32(seq);
  return w.done();
}

bool decode_cancel(std::string_view payload, uint32_t *seq) {
  Reader r(payload);
  return r.u32(seq) && r.end();
}

std::string encode_logout() {
  // Nothing is written to the payload, so the frame is a bare header with length 0.
  return Writer(FrameType::kLogout).done();
}

std::string encode_login_ok(const LoginOk &ok) {
  Writer w(FrameType::kLoginOk);
  w.u32(ok.session);
  w.str(ok.server);
  return w.done();
}

bool decode_login_ok(std::string_view payload, LoginOk *out) {
  Reader r(payload);
  return r.u32(&out->session) && r.str(&out->server) && r.end();
}

std::string encode_login_refused(const ServerMessage &refusal) {
  Writer w(FrameType::kLoginRefused);
  w.message(refusal);
  return w.done();
}

bool decode_login_refused(std::string_view payload, ServerMessage *out) {
  Reader r(payload);
  return r.message(out) && r.end();
}

std::string encode_reply(uint32_t seq, const Reply &reply) {
  Writer w(FrameType::kReply);
  w.u32(seq);
  w.u8(reply.cancelled ? 1 : 0);
  w.u32(static_cast<uint32_t>(reply.items.size()));
  for (const Item &it : reply.items) {
    w.u8(static_cast<uint8_t>(it.kind));
    w.u32(static_cast<uint32_t>(it.columns.size()));
    for (const Column &c : it.columns) {
      w.str(c.name);
      w.u8(static_cast<uint8_t>(c.type));
      w.i32(c.max_length);
    }
    w.u32(static_cast<uint32_t>(it.rows.size()));
    for (const std::vector<Value> &row : it.rows) {
      // A row carries its own value count, independent of the number of columns, and the decoder
      // does not compare the two.
      w.u32(static_cast<uint32_t>(row.size()));
      for (const Value &v : row) w.value(v);
    }
    w.i32(it.row_count);
    w.message(it.message);
  }
  return w.done();
}

bool decode_reply(std::string_view payload, ReplyFrame *out) {
  Reader r(payload);
  uint8_t cancelled = 0;
  uint32_t n = 0;
  // The count is weighed against the bytes left before room is made for the items; columns, rows
  // and values get the same check at their own level.
  if (!r.u32(&out->seq) || !r.u8(&cancelled) || cancelled > 1 || !r.count(&n, kMinItem)) {
    return false;
  }
  out->reply.cancelled = cancelled == 1;
  out->reply.items.assign(n, Item{});
  for (Item &it : out->reply.items) {
    uint8_t kind = 0;
    uint32_t ncols = 0, nrows = 0;
    if (!r.u8(&kind) || !valid_kind(kind) || !r.count(&ncols, kMinColumn)) return false;
    it.kind = static_cast<ItemKind>(kind);
    it.columns.assign(ncols, Column{});
    for (Column &c : it.columns) {
      uint8_t type = 0;
      if (!r.str(&c.name) || !r.u8(&type) || type > static_cast<uint8_t>(Type::kChar) ||
          !r.i32(&c.max_length)) {
        return false;
      }
      c.type = static_cast<Type>(type);
    }
    if (!r.count(&nrows, kMinRow)) return false;
    // The rows start empty, and each is sized once its own count has been read and checked.
    it.rows.assign(nrows, {});
    for (std::vector<Value> &row : it.rows) {
      uint32_t nvals = 0;
      if (!r.count(&nvals, kMinValue)) return false;
      row.assign(nvals, Value{});
      for (Value &v : row) {
        if (!r.value(&v)) return false;
      }
    }
    if (!r.i32(&it.row_count) || !r.message(&it.message)) return false;
  }
  return r.end();
}

std::string encode_logout_done() {
  return Writer(FrameType::kLogoutDone).done();
}

std::string encode_error(std::string_view text) {
  Writer w(FrameType::kError);
  w.str(text);
  return w.done();
}

bool decode_error(std::string_view payload, std::string *text) {
  Reader r(payload);
  return r.str(text) && r.end();
}

// ---- Frame I/O ------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

bool known_type(uint8_t t) {
  switch (static_cast<FrameType>(t)) {
    case FrameType::kLogin:
    case FrameType::kRequest:
    case FrameType::kCancel:
    case FrameType::kLogout:
    case FrameType::kLoginOk:
    case FrameType::kLoginRefused:
    case FrameType::kReply:
    case FrameType::kLogoutDone:
    case FrameType::kError:
      return true;
  }
  return false;
}

// A reader's first room: a request or a reply of the DTM's fits, with room to spare; and
// the most it keeps between frames.
constexpr size_t kFirstRoom = 4096;
// Only a buffer that has grown beyond this is given back after a read; smaller ones are kept for
// the next frame.
constexpr size_t kKeptRoom = 64 * 1024;

// One recv of at most n bytes, waited for until the deadline when timeout_ms >= 0. The byte
// count; 0: closed; -1: timed out.
long recv_some(int fd, char *buf, size_t n, int timeout_ms, Clock::time_point deadline) {
  // A negative time-out skips the wait, and the receive below is not bounded by the deadline.
  if (timeout_ms >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Less than a whole millisecond left is cut to 0 and counts as timed out, even if bytes are
    // ready. A time-out of 0 thus never gets as far as a receive.
    if (left <= 0) return -1;
    const int pr = zos::socket_wait_readable(fd, static_cast<int>(left));
    if (pr == 0) return -1;
    // A failed wait, like a failed receive below, is reported as closed: callers do not tell an
    // error from an orderly end.
    if (pr < 0) return 0;
  }
  const long r = zos::socket_recv(fd, buf, n);
  return r < 0 ? 0 : r;
}

// Reads exactly n bytes. 1: done, 0: closed, -1: timed out.
int read_exact(int fd, char *buf, size_t n, int timeout_ms, Clock::time_point deadline) {
  // The pieces share one deadline, so a peer sending a byte at a time cannot stretch the wait.
  // Bytes read before a failure are not put back.
  for (size_t got = 0; got < n;) {
    const long r = recv_some(fd, buf + got, n - got, timeout_ms, deadline);
    if (r <= 0) return static_cast<int>(r);
    got += static_cast<size_t>(r);
  }
  return 1;
}

}  // namespace

ReadEnd read_frame(int fd, uint32_t max_payload, Frame *out, int timeout_ms) {
  // One deadline for header and payload together. With a negative time-out it lies in the past,
  // but is then never looked at.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char header[kHeaderSize];
  int r = read_exact(fd, header, kHeaderSize, timeout_ms, deadline);
  if (r <= 0) return r == 0 ? ReadEnd::kClosed : ReadEnd::kTimeout;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(header[i]);
  const uint8_t type = static_cast<uint8_t>(header[4]);
  // The payload is left unread, so the stream is no longer at the start of a frame and no further
  // frame can be read from it. The same holds for a bad type and for a time-out part way.
  if (len > max_payload) return ReadEnd::kTooLong;
  if (!known_type(type)) return ReadEnd::kBadType;
  out->type = static_cast<FrameType>(type);
  // The buffer grows with the bytes that arrive, at most doubling, so a header alone cannot
  // make the reader allocate the length it announces.
  constexpr size_t kFirstChunk = 64 * 1024;
  out->payload.clear();
  while (out->payload.size() < len) {
    const size_t have = out->payload.size();
    // For 200,000 bytes the steps are 65,536, 65,536 and 68,928. A length of 0 skips the loop and
    // gives an empty payload.
    const size_t step = std::min<size_t>(len - have, std::max(kFirstChunk, have));
    out->payload.resize(have + step);
    r = read_exact(fd, out->payload.data() + have, step, timeout_ms, deadline);
    if (r <= 0) return r == 0 ? ReadEnd::kClosed : ReadEnd::kTimeout;
  }
  return ReadEnd::kFrame;
}

// Makes sure that at least need unread bytes lie together from begin_ on; the unread ones are
// those from begin_ up to end_. Returns as read_exact does, but what has arrived stays in the room
// after a time-out, so a later call carries on from there.
int FrameReader::fill(size_t need, int timeout_ms, Clock::time_point deadline) {
  if (end_ - begin_ >= need) return 1;
  // With nothing unread, starting again at the front saves a move.
  if (begin_ == end_) begin_ = end_ = 0;
  if (room_.size() - begin_ < need) {
    // Unread bytes move to the front; the room grows to the need (read() asks for at most
    // twice what has arrived) and a first room more, for what comes in behind it.
    if (begin_ > 0) {
      // memmove, because the old and the new place may overlap. end_ must be shifted while begin_
      // still has its old value.
      std::memmove(room_.data(), room_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (room_.size() < need) room_.resize(need + kFirstRoom);
  }
  while (end_ - begin_ < need) {
    // Asks for all the free room, not just the need, so one receive may bring in the following
    // frames as well. There is free room whenever the loop runs, since the steps above left at
    // least need bytes from begin_ on.
    const long r = recv_some(fd_, room_.data() + end_, room_.size() - end_, timeout_ms, deadline);
    if (r <= 0) return static_cast<int>(r);
    end_ += static_cast<size_t>(r);
  }
  return 1;
}

ReadEnd FrameReader::read(uint32_t max_payload, Frame *out, int timeout_ms, int poll_us) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls only when nothing is buffered, since a frame may already be waiting in the room. The
  // result is ignored: fill finds out what there is.
  if (poll_us > 0 && begin_ == end_) {
    if (timeout_ms >= 0)
      poll_us = static_cast<int>(std::min<int64_t>(poll_us, 1000LL * timeout_ms));
    zos::socket_poll_readable(fd_, poll_us);
  }
  int r = fill(kHeaderSize, timeout_ms, deadline);
  if (r <= 0) return r == 0 ? ReadEnd::kClosed : ReadEnd::kTimeout;
  // Points into the room, so it is good only until the next fill, which may move or reallocate the
  // bytes; length and type are taken out before that.
  const char *header = room_.data() + begin_;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(header[i]);
  const uint8_t type = static_cast<uint8_t>(header[4]);
  // begin_ has not moved, so a refused frame stays at the front and the next read meets the same
  // header again.
  if (len > max_payload) return ReadEnd::kTooLong;
  if (!known_type(type)) return ReadEnd::kBadType;
  // The room grows with the bytes that arrive, at most doubling, so a header alone cannot
  // make the reader allocate the length it announces.
  const size_t whole = kHeaderSize + len;
  // Never waits for more than this frame. With a room of 5,000 and a frame of 20,000 bytes in all,
  // the waits are for 5,000, 10,000 and 20,000.
  for (size_t want = std::min(whole, std::max(room_.size(), kFirstRoom));;
       want = std::min(whole, 2 * want)) {
    r = fill(want, timeout_ms, deadline);
    if (r <= 0) return r == 0 ? ReadEnd::kClosed : ReadEnd::kTimeout;
    if (want == whole) break;
  }
  out->type = static_cast<FrameType>(type);
  out->payload.assign(room_.data() + begin_ + kHeaderSize, len);
  // The frame counts as read only now: after a time-out above, the next read begins again at its
  // header with the bytes already here.
  begin_ += whole;
  // A room grown for one large reply goes back once it is read, as a read_frame's did.
  if (begin_ == end_ && room_.size() > kKeptRoom) {
    // The swap gives the memory back, which clearing the string need not do. It happens only with
    // nothing unread, so no bytes of a next frame are lost.
    std::string().swap(room_);
    begin_ = end_ = 0;
  }
  return ReadEnd::kFrame;
}

// Zeroes the part of the room already read and leaves unread bytes alone. It belongs right after
// the read, because the next fill may set begin_ back to 0 and the old bytes then fall outside the
// range.
void FrameReader::wipe_read() {
  std::memset(room_.data(), 0, begin_);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long w = zos::socket_send(fd, bytes.data(), bytes.size());
    // A send may take only part of the bytes, hence the loop; a result of 0 counts as failure, so
    // it cannot spin. After false an unknown part of the frame may have gone out, so the
    // connection cannot carry another one.
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace qvs::wire
