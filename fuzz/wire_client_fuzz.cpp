// Fuzzes what the client library's tcp transport reads from a server: the input is the byte
// stream of one connection, read frame by frame under the client's 256 MiB cap, each frame
// given to the decoder of its type. A decoded frame re-encodes to its own bytes, and no
// length or count makes the reader or a decoder allocate beyond what the cap and the payload
// allow.
#include <cstdint>
#include <string>

#include "fuzz/wire_fuzz.h"

namespace wire = qvs::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wirefuzz::play(data, size, wire::kMaxServerFrame, true, [](const wire::Frame &f) {
    const std::string bytes = wirefuzz::frame_bytes(f);
    switch (f.type) {
      case wire::FrameType::kLoginOk: {
        wire::LoginOk ok;
        if (wirefuzz::decode_counted(f.payload,
                                     [&] { return wire::decode_login_ok(f.payload, &ok); })) {
          FUZZ_CHECK(wire::encode_login_ok(ok) == bytes);
        }
        return;
      }
      case wire::FrameType::kLoginRefused: {
        qvs::ServerMessage m;
        if (wirefuzz::decode_counted(f.payload,
                                     [&] { return wire::decode_login_refused(f.payload, &m); })) {
          FUZZ_CHECK(wire::encode_login_refused(m) == bytes);
        }
        return;
      }
      case wire::FrameType::kReply: {
        wire::ReplyFrame r;
        if (wirefuzz::decode_counted(f.payload,
                                     [&] { return wire::decode_reply(f.payload, &r); })) {
          FUZZ_CHECK(wire::encode_reply(r.seq, r.reply) == bytes);
        }
        return;
      }
      case wire::FrameType::kError: {
        std::string text;
        if (wirefuzz::decode_counted(f.payload,
                                     [&] { return wire::decode_error(f.payload, &text); })) {
          FUZZ_CHECK(wire::encode_error(text) == bytes);
        }
        return;
      }
      case wire::FrameType::kLogoutDone:
      case wire::FrameType::kLogin:
      case wire::FrameType::kRequest:
      case wire::FrameType::kCancel:
      case wire::FrameType::kLogout:
        return;
    }
  });
  return 0;
}
