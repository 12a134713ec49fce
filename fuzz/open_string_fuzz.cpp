// Fuzzes the open-string parser and the password mask.
//
// Byte 0 chooses the adapter and the client version in use; the rest is the open string.
// Every text output is a heap block of exactly 33 bytes, so a write past a field is caught by
// the address sanitizer; the masked copy must show no -P value but the mask.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/client_state.h"
#include "config/lrminfo.h"
#include "config/open_string.h"
#include "fuzz/fuzz_support.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

XA_TM_ADAPTER *const kAdapters[] = {&xa_tux_adapter, &xa_mts_adapter, &xa_txs_adapter,
                                    &xa_txs2_adapter};
constexpr int32_t kVersions[] = {0, 1101, 1100, 12501, 12500, 15001, 15000, 4242};

// After "-P", the masked text holds nothing but the mask up to the next white space.
void check_masked(const std::string &m) {
  for (size_t i = 0; i + 1 < m.size(); ++i) {
    if (m[i] != '-' || (m[i + 1] != 'P' && m[i + 1] != 'p')) continue;
    size_t v = i + 2;
    size_t end = v;
    while (end < m.size() && !xacmn_is_space(m[end])) ++end;
    FUZZ_CHECK(end == v || m.compare(v, end - v, XA_PASSWORD_MASK) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_log();
  xalog_add_traceflag("all");
  if (size == 0) return 0;
  xa_active_adapter = kAdapters[data[0] % 4];
  xal_client_version = kVersions[(data[0] >> 2) % 8];
  std::string info(reinterpret_cast<const char *>(data + 1), size - 1);
  info = info.c_str();  // the TM passes a C string

  char *fields[5];
  for (char *&f : fields) {
    f = static_cast<char *>(std::malloc(XA_NAME_LEN + 1));
    if (f == nullptr) std::abort();
  }
  uint32_t options = 0;
  int status = xacmn_parse_open_info(info.c_str(), fields[0], fields[1], fields[2], fields[3],
                                     fields[4], &options);
  FUZZ_CHECK(status == 0 || status == -5);
  for (char *f : fields) {
    FUZZ_CHECK(std::strlen(f) <= static_cast<size_t>(XA_NAME_LEN));
    std::free(f);
  }
  FUZZ_CHECK((options & ~0xC62u) == 0);
  FUZZ_CHECK((options & XA_LRM_OPT10) == 0 || (options & XA_LRM_OPT11) != 0);

  const std::string masked = xacmn_masked(info.c_str());
  check_masked(masked);
  // The bounded copy is the same text, cut to its buffer.
  const size_t cap = 1 + data[0] % 40;
  char *out = static_cast<char *>(std::malloc(cap));
  if (out == nullptr) std::abort();
  FUZZ_CHECK(xacmn_mask_open_info(info.c_str(), out, cap) == masked.size());
  FUZZ_CHECK(masked.substr(0, cap - 1) == out);
  std::free(out);
  return 0;
}
