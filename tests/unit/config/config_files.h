// Configuration files for tests: a temporary directory, the search variables cleared and
// restored, and the recorded configuration path forgotten before and after.
#ifndef ZORXA_TESTS_UNIT_CONFIG_FILES_H
#define ZORXA_TESTS_UNIT_CONFIG_FILES_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/values.h"
#include "config/xa_config.h"

namespace zortest {

class ConfigDir {
 public:
  ConfigDir() {
    char tmpl[] = "/tmp/zorxa-config-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    for (const char *v : kVars) {
      const char *value = getenv(v);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(v);
    }
    xal_test_reset_config_path();
  }
  ~ConfigDir() {
    xal_test_reset_config_path();
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      // Files, then their directories (std::remove takes directories on POSIX only).
      std::error_code ec;
      std::filesystem::remove(*it, ec);
    }
    rmdir(dir_.c_str());
  }
  ConfigDir(const ConfigDir &) = delete;
  ConfigDir &operator=(const ConfigDir &) = delete;

  const std::string &dir() const { return dir_; }

  // Writes dir()/rel (making its directories) and returns the full path.
  std::string write(const std::string &rel, const std::string &content) {
    std::string path = dir_;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
      path += "/" + rel.substr(start, slash - start);
      if (mkdir(path.c_str(), 0700) == 0) made_.push_back(path);
    }
    path += "/" + rel.substr(start);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    made_.push_back(path);
    return path;
  }

  // Writes the file and records it as the configuration path, as the first open does.
  std::string use(const std::string &content, const std::string &rel = "xa_config") {
    std::string path = write(rel, content);
    setenv("XACONFIGFILE", path.c_str(), 1);
    xal_test_reset_config_path();
    INTL_STATE state{};
    if (xa_config_open(&state) == 1) intl_close(&state);
    unsetenv("XACONFIGFILE");
    return path;
  }

 private:
  static constexpr const char *kVars[] = {"XACONFIGFILE", "ZORLEX", "ZORLEX_RWL"};
  std::string dir_;
  std::vector<std::optional<std::string>> saved_;
  std::vector<std::string> made_;
};

// A settings list with `capacity` usable entries; emptied (strings released) at the end.
struct SettingsList {
  std::vector<XC_VALUE> v;
  explicit SettingsList(size_t capacity) : v(capacity + 1, XC_VALUE{}) {
    v.back().kind = XC_KIND_END;
    xacmn_clean_val(v.data(), true);
  }
  ~SettingsList() { xacmn_clean_val(v.data(), false); }
  XC_VALUE *data() { return v.data(); }
  // {code, integer value} of every used entry, in order.
  std::vector<std::pair<int32_t, int32_t>> used() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const XC_VALUE &e : v) {
      if (e.kind == XC_KIND_END || e.kind == XC_KIND_FREE) break;
      out.emplace_back(e.code, e.int_value);
    }
    return out;
  }
};

}  // namespace zortest

#endif
