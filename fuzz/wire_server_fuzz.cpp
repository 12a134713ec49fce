// Fuzzes what qvsd reads from a client: the input is the byte stream of one connection,
// read frame by frame under the server's 1 MiB cap, each frame given to the decoder of its
// type. A decoded frame re-encodes to its own bytes, and no length or count makes the
// reader or a decoder allocate beyond what the cap and the payload allow.
#include <cstdint>
#include <string>

#include "fuzz/wire_fuzz.h"

namespace wire = qvs::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wirefuzz::play(data, size, wire::kMaxClientFrame, false, [](const wire::Frame &f) {
    switch (f.type) {
      case wire::FrameType::kLogin:
        return wirefuzz::round_trip<wire::Login>(f, wire::decode_login, wire::encode_login);
      case wire::FrameType::kRequest:
        return wirefuzz::round_trip<wire::Request>(f, wire::decode_request, wire::encode_request);
      case wire::FrameType::kCancel:
        return wirefuzz::round_trip<uint32_t>(f, wire::decode_cancel, wire::encode_cancel);
      case wire::FrameType::kLogout:
      case wire::FrameType::kLoginOk:
      case wire::FrameType::kLoginRefused:
      case wire::FrameType::kReply:
      case wire::FrameType::kLogoutDone:
      case wire::FrameType::kError:
        return;
    }
  });
  return 0;
}
