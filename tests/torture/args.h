// Command-line options of the torture modes: "--name value" pairs after the mode.
#ifndef ZORXA_TESTS_TORTURE_ARGS_H
#define ZORXA_TESTS_TORTURE_ARGS_H

#include <map>
#include <string>

namespace torture {

class Args {
 public:
  Args(int argc, char **argv) {
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string k = argv[i];
      if (k.rfind("--", 0) == 0) k.erase(0, 2);
      values_[k] = argv[i + 1];
    }
  }
  std::string get(const std::string &name, const std::string &fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace torture

#endif
