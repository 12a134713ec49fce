// What the two frame-decoder targets share: the input played as the byte stream of one
// connection, read frame by frame under the reader's cap, and a count of what each step
// allocates.
//
// A length field may make the reader allocate up to its cap and no more; a count field may
// make a decoder allocate only in proportion to the bytes really in the payload (every
// counted element takes a minimum number of bytes on the wire and a few times that in
// memory). Either check failing aborts the target.
#ifndef ZORXA_FUZZ_WIRE_FUZZ_H
#define ZORXA_FUZZ_WIRE_FUZZ_H

#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "qvs/wire.h"

namespace wirefuzz {

// What a decoder may allocate per byte of payload: the widest in-memory element (a row
// vector, 24 bytes) over the narrowest wire element (its 4-byte count) is 6; strings add
// their own bytes once more.
inline constexpr size_t kExpansion = 8;
inline constexpr size_t kSlack = 4096;

struct Allocations {
  bool on = false;
  size_t total = 0;
  size_t largest = 0;
};
inline Allocations &allocations() {
  static Allocations a;
  return a;
}

inline void on_malloc(const volatile void *, size_t size) {
  Allocations &a = allocations();
  if (!a.on) return;
  a.total += size;
  if (size > a.largest) a.largest = size;
}
inline void on_free(const volatile void *) {}

inline void count_allocations() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  if (!installed) std::abort();
}

// Runs fn with the allocation count on; what it allocated.
template <typename Fn>
Allocations counted(Fn &&fn) {
  Allocations &a = allocations();
  a = Allocations{};
  a.on = true;
  fn();
  Allocations seen = a;
  seen.on = false;
  a.on = false;
  return seen;
}

// The frame's bytes as an encoder writes them.
inline std::string frame_bytes(const qvs::wire::Frame &f) {
  std::string out(qvs::wire::kHeaderSize, '\0');
  const uint32_t len = static_cast<uint32_t>(f.payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (24 - 8 * i));
  out[4] = static_cast<char>(f.type);
  return out + f.payload;
}

// Feeds data to one end of a socket pair and reads frames from the other with the cap,
// calling on_frame(frame) for each until the stream ends or a frame is refused. A reader
// that decodes a frame must re-encode it to the same bytes: the codec has one spelling.
//
// With skip_truncated, a header that announces more bytes than the input still holds (but
// no more than the cap) ends the stream without being read: the reader would size its
// buffer to the announcement, up to 256 MiB for a client, only to see the peer close, and
// the target would spend its time clearing memory instead of decoding.
template <typename OnFrame>
void play(const uint8_t *data, size_t size, uint32_t cap, bool skip_truncated, OnFrame &&on_frame) {
  count_allocations();
  // The socket buffer holds the whole input, so no writer thread is needed.
  if (size > 128 * 1024) size = 128 * 1024;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int buf = 512 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (size > 0 &&
      !qvs::wire::write_all(sv[0], std::string_view(reinterpret_cast<const char *>(data), size))) {
    std::abort();
  }
  shutdown(sv[0], SHUT_WR);
  for (size_t at = 0;;) {
    if (skip_truncated && size - at >= qvs::wire::kHeaderSize) {
      uint32_t len = 0;
      for (size_t i = 0; i < 4; ++i) len = (len << 8) | data[at + i];
      if (len <= cap && len > size - at - qvs::wire::kHeaderSize) break;
    }
    qvs::wire::Frame f;
    qvs::wire::ReadEnd end = qvs::wire::ReadEnd::kClosed;
    const Allocations read = counted([&] { end = qvs::wire::read_frame(sv[1], cap, &f, 1000); });
    // The header's length may ask for up to the cap, never beyond it.
    FUZZ_CHECK(read.largest <= size_t{cap} + 64);
    if (end != qvs::wire::ReadEnd::kFrame) break;
    FUZZ_CHECK(f.payload.size() <= cap);
    at += qvs::wire::kHeaderSize + f.payload.size();
    on_frame(f);
  }
  close(sv[0]);
  close(sv[1]);
}

// Runs a decoder under the allocation count and checks it against the payload's size.
template <typename Decode>
bool decode_counted(const std::string &payload, Decode &&decode) {
  bool ok = false;
  const Allocations a = counted([&] { ok = decode(); });
  FUZZ_CHECK(a.total <= payload.size() * kExpansion + kSlack);
  return ok;
}

// Decodes the frame's payload into a T under the allocation count and, when it decodes,
// checks that encode(T) spells the frame again byte for byte.
template <typename T, typename Decode, typename Encode>
void round_trip(const qvs::wire::Frame &f, Decode &&decode, Encode &&encode) {
  T value{};
  if (decode_counted(f.payload, [&] { return decode(f.payload, &value); })) {
    FUZZ_CHECK(encode(value) == frame_bytes(f));
  }
}

}  // namespace wirefuzz

#endif
