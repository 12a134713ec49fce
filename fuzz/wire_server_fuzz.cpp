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
    const std::string bytes = wirefuzz::frame_bytes(f);
    switch (f.type) {
      case wire::FrameType::kLogin: {
        wire::Login l;
        if (wirefuzz::decode_counted(f.payload,
                                     [&] { return wire::decode_login(f.payload, &l); })) {
          FUZZ_CHECK(wire::encode_login(l) == bytes);
        }
        return;
      }
      case wire::FrameType::kRequest: {
        wire::Request q;
        if (wirefuzz::decode_counted(f.payload,
                                     [&] { return wire::decode_request(f.payload, &q); })) {
          FUZZ_CHECK(static_cast<uint8_t>(q.kind) < wire::kRequestKindCount);
          FUZZ_CHECK(wire::encode_request(q) == bytes);
        }
        return;
      }
      case wire::FrameType::kCancel: {
        uint32_t seq = 0;
        if (wire::decode_cancel(f.payload, &seq)) FUZZ_CHECK(wire::encode_cancel(seq) == bytes);
        return;
      }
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
