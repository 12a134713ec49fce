/*
 * log_capture.h: test helpers for the library's log.
 *
 * LogCapture puts the log back in its state at load (xalog_test_reset), opens it to a file
 * in a fresh temporary directory and hands back the lines written since, parsed into
 * {function, line, category, text} with the time, process and thread fields dropped. A text
 * with embedded newlines spans several physical lines; a new logical line starts only where
 * a physical line begins with the line prefix, so such a text comes back whole. The line
 * that the open itself writes ("... started") is not returned.
 *
 * ScopedTrace sets the trace mask for the life of one scope and puts the previous mask back.
 * MessageBoxCapture collects what would have been shown to the user in a message box.
 *
 * Link the test with zorxa_log. The log is process-wide: one LogCapture at a time.
 * Never compare line numbers with literals; compare them with each other if at all.
 */
#ifndef ZORXA_TESTS_SUPPORT_LOG_CAPTURE_H
#define ZORXA_TESTS_SUPPORT_LOG_CAPTURE_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/xalog.h"
#include "platform/os/os.h"
#include "zorxa/zorxa.h"

namespace zortest {

struct LogLine {
  std::string function;
  int line = 0;
  std::string category;  // the printed name, e.g. "XA trace"; empty for an unknown code
  std::string text;

  bool operator==(const LogLine &o) const {
    return function == o.function && line == o.line && category == o.category && text == o.text;
  }
};

inline std::ostream &operator<<(std::ostream &os, const LogLine &l) {
  return os << "[" << l.function << "/" << l.line << "] " << l.category << ": " << l.text;
}

// Splits log text into logical lines. Physical lines that do not start with the prefix
// continue the text of the line before them.
inline std::vector<LogLine> parse_log(const std::string &content) {
  static const std::regex prefix(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}: 0x[0-9a-f]+,[^:]*: \[(.*?)/(-?\d+)\] ([^:]*): )");
  std::vector<LogLine> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    bool terminated = nl != std::string::npos;
    std::string phys = content.substr(pos, terminated ? nl - pos : std::string::npos);
    pos = terminated ? nl + 1 : content.size();
    // The prefix is short: matching only the head keeps the regex off long texts.
    const std::string head = phys.substr(0, 1024);
    std::smatch m;
    if (std::regex_search(head, m, prefix)) {
      out.push_back({m[1].str(), std::stoi(m[2].str()), m[3].str(),
                     phys.substr(static_cast<size_t>(m.length(0)))});
    } else if (!out.empty()) {
      out.back().text += "\n" + phys;
    } else {
      out.push_back({"", 0, "", phys});  // junk before the first line: keep it visible
    }
  }
  return out;
}

class LogCapture {
 public:
  LogCapture() {
    xalog_test_reset();
    char tmpl[] = "/tmp/zorxa-log-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    path_ = dir_ + "/xa.log";
    opened_ = xalog_open_file(path_.c_str()) == 1;
    start_ = raw_all().size();
    taken_ = start_;
  }
  ~LogCapture() {
    xalog_test_reset();
    std::remove(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  bool opened() const { return opened_; }
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

  // Everything written since the open, as it stands in the file.
  std::string raw() const { return raw_all().substr(start_); }
  // The logical lines written since the open.
  std::vector<LogLine> lines() const { return parse_log(raw()); }
  // The logical lines written since the previous take() (or the open).
  std::vector<LogLine> take() {
    std::string all = raw_all();
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return parse_log(fresh);
  }
  // The texts of the lines that `function` wrote, in order.
  std::vector<std::string> texts_of(const std::string &function) const {
    std::vector<std::string> out;
    for (const LogLine &l : lines())
      if (l.function == function) out.push_back(l.text);
    return out;
  }

 private:
  std::string raw_all() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string path_;
  bool opened_ = false;
  size_t start_ = 0;
  size_t taken_ = 0;
};

// Sets the trace mask to exactly `bits` for one scope (0 clears it); the mask it found is
// restored at the end.
class ScopedTrace {
 public:
  explicit ScopedTrace(uint32_t bits) : saved_(xalog_trace_mask.load()) {
    xalog_trace_mask.store(bits);
  }
  ~ScopedTrace() { xalog_trace_mask.store(saved_); }
  ScopedTrace(const ScopedTrace &) = delete;
  ScopedTrace &operator=(const ScopedTrace &) = delete;

 private:
  uint32_t saved_;
};

// Collects message boxes instead of showing them, for one scope.
class MessageBoxCapture {
 public:
  MessageBoxCapture() {
    std::lock_guard<std::mutex> g(mu());
    store().clear();
    zos::os_set_message_box_hook(&hook);
  }
  ~MessageBoxCapture() { zos::os_set_message_box_hook(nullptr); }
  MessageBoxCapture(const MessageBoxCapture &) = delete;
  MessageBoxCapture &operator=(const MessageBoxCapture &) = delete;

  // {caption, text} of every box shown since the capture began.
  std::vector<std::pair<std::string, std::string>> boxes() const {
    std::lock_guard<std::mutex> g(mu());
    return store();
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<std::string, std::string>> &store() {
    static std::vector<std::pair<std::string, std::string>> s;
    return s;
  }
  static void hook(const char *caption, const char *text) {
    std::lock_guard<std::mutex> g(mu());
    store().emplace_back(caption ? caption : "", text ? text : "");
  }
};

}  // namespace zortest

#endif
