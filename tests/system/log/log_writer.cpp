// One TM process's share of a log that several processes append to at once, and the check of
// what they left. Drives the library only through its exports, as companion code would.
//
//   log_writer write LOG TAG LINES PEER   waits for PEER's process, then appends LINES lines
//   log_writer check LOG LINES TAG...     every line whole, each process's lines all there
//
// Line i of TAG carries "TAG i " and a run of one letter whose length varies from a few bytes
// to more than two pages, so that a line cut or overwritten by another process shows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "zorxa/zorxa.h"

namespace {

constexpr char kFunction[] = "writer";
constexpr int kMessage = 100;

std::string padding(const std::string &tag, int i) {
  const size_t length = 10 + static_cast<size_t>((i * 7919) % 9000);
  return std::string(length, static_cast<char>('a' + (tag[0] + i) % 26));
}

std::string text_of(const std::string &tag, int i) {
  return tag + " " + std::to_string(i) + " " + padding(tag, i);
}

bool exists(const std::string &path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// Both processes start writing together, however long each took to start.
bool meet(const std::string &log, const std::string &tag, const std::string &peer) {
  std::ofstream(log + "." + tag + ".ready") << "ready\n";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exists(log + "." + peer + ".ready")) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int write_lines(const std::string &log, const std::string &tag, int lines,
                const std::string &peer) {
  if (!meet(log, tag, peer)) {
    std::fprintf(stderr, "log_writer %s: %s never started\n", tag.c_str(), peer.c_str());
    return 1;
  }
  if (xalog_open_file(log.c_str()) != 1) {
    std::fprintf(stderr, "log_writer %s: cannot open %s\n", tag.c_str(), log.c_str());
    return 1;
  }
  for (int i = 0; i < lines; ++i) xalog_msg(kFunction, text_of(tag, i).c_str(), i, kMessage);
  return 0;
}

int check_lines(const std::string &log, int lines, int ntags, char **tags) {
  std::ifstream in(log, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "log_writer: cannot read %s\n", log.c_str());
    return 1;
  }
  std::map<std::string, int> next;
  for (int t = 0; t < ntags; ++t) next[tags[t]] = 0;
  int started = 0;
  int broken = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("[xalog_open_file/") != std::string::npos && line.size() > 8 &&
        line.compare(line.size() - 8, 8, " started") == 0) {
      ++started;
      continue;
    }
    // "<time>: 0x<pid>,N/A: [writer/<i>] Message: <tag> <i> <padding>"
    const size_t at = line.find(std::string("[") + kFunction + "/");
    const size_t close = line.find("] Message: ", at);
    bool whole = at != std::string::npos && close != std::string::npos;
    if (whole) {
      const int i = std::atoi(line.c_str() + at + std::strlen(kFunction) + 2);
      const std::string text = line.substr(close + 11);
      const std::string tag = text.substr(0, text.find(' '));
      auto it = next.find(tag);
      whole = it != next.end() && it->second == i && text == text_of(tag, i);
      if (whole) ++it->second;
    }
    if (!whole && ++broken <= 5) {
      std::fprintf(stderr, "broken line (%zu bytes): %.120s\n", line.size(), line.c_str());
    }
  }
  int missing = 0;
  for (const auto &[tag, got] : next) {
    if (got != lines) {
      std::fprintf(stderr, "%s: %d of %d lines in order\n", tag.c_str(), got, lines);
      ++missing;
    }
  }
  if (started != ntags) std::fprintf(stderr, "%d opening lines for %d processes\n", started, ntags);
  if (broken != 0) std::fprintf(stderr, "%d broken lines\n", broken);
  if (broken != 0 || missing != 0 || started != ntags) return 1;
  std::printf("%d processes, %d whole lines each\n", ntags, lines);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 6)
    return write_lines(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  if (mode == "check" && argc >= 5)
    return check_lines(argv[2], std::atoi(argv[3]), argc - 4, argv + 4);
  std::fprintf(stderr,
               "usage: log_writer write LOG TAG LINES PEER | log_writer check LOG LINES TAG...\n");
  return 2;
}
