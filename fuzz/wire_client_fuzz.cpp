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
    switch (f.type) {
      case wire::FrameType::kLoginOk:
        return wirefuzz::round_trip<wire::LoginOk>(f, wire::decode_login_ok, wire::encode_login_ok);
      case wire::FrameType::kLoginRefused:
        return wirefuzz::round_trip<qvs::ServerMessage>(f, wire::decode_login_refused,
                                                        wire::encode_login_refused);
      case wire::FrameType::kReply:
        return wirefuzz::round_trip<wire::ReplyFrame>(
            f, wire::decode_reply,
            [](const wire::ReplyFrame &r) { return wire::encode_reply(r.seq, r.reply); });
      case wire::FrameType::kError:
        return wirefuzz::round_trip<std::string>(
            f, wire::decode_error, [](const std::string &t) { return wire::encode_error(t); });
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
