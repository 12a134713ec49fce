// A private temporary directory for one test, removed with everything in it.
#ifndef TESTS_UNIT_CLIENT_TEMP_DIR_H
#define TESTS_UNIT_CLIENT_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a mutable string; path_ stays
    // empty on failure.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorcli.XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing from the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &content) const {
    const std::string p = file(name);
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

#endif
