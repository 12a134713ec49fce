// Fuzzes the configuration reader as the library drives it: the [all] section, then the
// lookup of an LRM, and the search paths built from the environment.
//
// Input: byte 0 holds flags (bit 0: the configuration is optional; bit 1: also run the
// search with fuzzed ZORLEX and ZORLEX_RWL); the first line is the LRM name, the second the
// two environment values separated by a tab; the rest is the file. The server output and the
// settings lists are heap blocks of their exact sizes, so a write past them is caught.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/values.h"
#include "config/xa_config.h"
#include "fuzz/fuzz_support.h"
#include "log/xalog.h"
#include "tm/adapter.h"
#include "zorcli/zorcli.h"

namespace {

std::string &config_file() {
  static std::string path = [] {
    char dir[] = "/tmp/zorxa-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/xa_config";
  }();
  return path;
}

std::string take_line(const uint8_t *&p, const uint8_t *end) {
  const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(p, '\n', end - p));
  const uint8_t *stop = nl != nullptr ? nl : end;
  std::string line(reinterpret_cast<const char *>(p), stop - p);
  p = nl != nullptr ? nl + 1 : end;
  return line.c_str();
}

XC_VALUE *new_list(size_t entries) {
  auto *list = static_cast<XC_VALUE *>(std::calloc(entries, sizeof(XC_VALUE)));
  if (list == nullptr) std::abort();
  list[entries - 1].kind = XC_KIND_END;
  xacmn_clean_val(list, true);
  return list;
}

void free_list(XC_VALUE *list) {
  xacmn_clean_val(list, false);
  std::free(list);
}

void search(const std::string &env) {
  size_t tab = env.find('\t');
  std::string home = env.substr(0, tab);
  std::string rwl = tab == std::string::npos ? "" : env.substr(tab + 1);
  char *built = xal_build_config_path("xa_config", home.c_str(), rwl.c_str(), "config");
  if (built != nullptr) {
    FUZZ_CHECK(std::strlen(built) < static_cast<size_t>(XAL_PATH_MAX));
    std::free(built);
  }
  unsetenv("XACONFIGFILE");
  setenv("ZORLEX", home.c_str(), 1);
  if (rwl.empty())
    unsetenv("ZORLEX_RWL");
  else
    setenv("ZORLEX_RWL", rwl.c_str(), 1);
  xal_test_reset_config_path();
  INTL_STATE state{};
  if (xa_config_open(&state) == 1) intl_close(&state);
  FUZZ_CHECK(std::strlen(xal_config_path()) < static_cast<size_t>(XAL_PATH_MAX));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_quiet_log();
  xalog_add_traceflag("all");
  if (size == 0) return 0;
  static XA_TM_ADAPTER adapter = xa_tux_adapter;
  xa_active_adapter = &adapter;
  adapter.tm_flags = (data[0] & 1) != 0 ? XA_TMF_CONFIG_OPTIONAL : 0;

  const uint8_t *p = data + 1, *end = data + size;
  const std::string lrm = take_line(p, end);
  const std::string env = take_line(p, end);
  if ((data[0] & 2) != 0) search(env);

  FILE *f = std::fopen(config_file().c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(p, 1, end - p, f);
  std::fclose(f);
  setenv("XACONFIGFILE", config_file().c_str(), 1);
  xal_test_reset_config_path();

  XC_VALUE *ctx = new_list(10);
  INTL_STATE state{};
  if (xa_config_open(&state) == 1) {
    int log_set = 0, trace_set = 0;
    xal_read_all_section(&state, &log_set, &trace_set, ctx);
    intl_close(&state);
  }
  free_list(ctx);

  char *server = static_cast<char *>(std::malloc(XAL_SERVER_MAX + 1));
  if (server == nullptr) std::abort();
  server[0] = '\0';
  XC_VALUE *caps = new_list(90), *props = new_list(10), *opts = new_list(10);
  xal_lrm_lookup(lrm.c_str(), server, caps, props, opts);
  FUZZ_CHECK(std::strlen(server) <= static_cast<size_t>(XAL_SERVER_MAX));
  std::free(server);
  free_list(caps);
  free_list(props);
  free_list(opts);
  return 0;
}
