/*
 * workdir.cpp: the demo's work directory.
 *
 * NOTES
 * The templates are the files of examples/demo, compiled in (demo_files.h is generated from
 * them), so what the demo writes is what the example shows. The password never comes from
 * a template: each directory gets its own, and only the owner can read the files holding it.
 */
#include "tools/xatm/workdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "demo_files.h"
#include "tools/xatm/names.h"

namespace xatm {

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // matched again: a"b becomes a""b and the search goes on at b. `from` must not be empty, or the
  // loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A value inside the double quotes of the configuration syntax.
std::string quoted_value(const std::string &s) {
  return replace_all(s, "\"", "\"\"");
}

bool comment_or_blank(const std::string &line) {
  const size_t at = line.find_first_not_of(" \t");
  return at == std::string::npos || line[at] == '#' || line[at] == ';';
}

// A directory made here is open to its owner only (0700); an existing empty one keeps its mode.
bool prepare_directory(const std::string &wanted, std::string *dir, std::string *error) {
  if (wanted.empty()) {
    // TMPDIR, else the system's own place for temporary files.
    std::error_code tmp_ec;
    std::string tmp = std::filesystem::temp_directory_path(tmp_ec).string();
    if (tmp_ec || tmp.empty()) tmp = "/tmp";
    // "/var/tmp/" becomes "/var/tmp", so the name built next has no doubled separator; a lone "/"
    // stays.
    if (tmp.size() > 1 && (tmp.back() == '/' || tmp.back() == '\\')) tmp.pop_back();
    std::string tmpl = tmp + "/xatm-demo-XXXXXX";
    // mkdtemp replaces the X's in the string's own buffer, so afterwards tmpl is the name of the
    // new directory.
    if (mkdtemp(tmpl.data()) == nullptr) {
      *error = "cannot make a work directory from " + tmpl + ": " + std::strerror(errno);
      return false;
    }
    *dir = tmpl;
    return true;
  }
  for (char c : wanted) {
    // The name goes into xa_config, where quoted_value deals with quotes only and a line break
    // would split the entry. Without the cast, UTF-8 bytes could be negative chars and be refused
    // too.
    if (static_cast<unsigned char>(c) < 0x20) {
      *error = "the work directory name holds a control character";
      return false;
    }
  }
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(wanted, ec);
  if (ec) {
    *error = "cannot use the work directory " + wanted + ": " + ec.message();
    return false;
  }
  // Creating first and looking at errno afterwards leaves no gap between a check and the creation.
  // One level is made: a missing parent is an error.
  if (::mkdir(p.string().c_str(), 0700) != 0) {
    if (errno != EEXIST || !std::filesystem::is_directory(p, ec)) {
      *error = "cannot make the work directory " + p.string() + ": " + std::strerror(errno);
      return false;
    }
    // A directory that cannot be listed is refused as well.
    if (!std::filesystem::is_empty(p, ec) || ec) {
      *error = "the work directory " + p.string() + " is not empty";
      return false;
    }
  }
  *dir = p.lexically_normal().string();
  // lexically_normal keeps a trailing slash, which would double in the file paths built from *dir.
  if (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  return true;
}

}  // namespace

bool write_new_file(const std::string &path, const std::string &content, unsigned mode,
                    std::string *error) {
  // O_EXCL refuses any existing name, a symbolic link included. The mode applies from creation, so
  // a password file is at no moment readable more widely.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write may take only part of the content, hence the offset. An interrupted one is repeated;
    // a result of 0 counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string fresh_password() {
  // The system's entropy source (the kernel's random device, or the system's secure generator
  // where there is no such device).
  unsigned char bytes[12];
  std::random_device source;
  // Each draw gives a wider number, of which the low 8 bits are kept.
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(source());
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    // The zero padding fixes the length: byte 0x0a gives "0a", so 12 bytes make 24 digits. buf
    // needs room for two digits and the terminator.
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// *out is set only on success. A failure later on leaves the directory and the files written so
// far in place, and a second run on the same directory is then refused.
bool make_demo_dir(const std::string &wanted, const std::string &lookup_key, DemoDir *out,
                   std::string *error) {
  DemoDir d;
  if (!prepare_directory(wanted, &d.dir, error)) return false;
  d.interfaces = d.dir + "/interfaces";
  d.xa_config = d.dir + "/xa_config";
  d.log = d.dir + "/xa.log";
  d.password = fresh_password();
  if (d.password.empty()) {
    *error = "cannot read the system's random source for a password";
    return false;
  }

  // Server names in file order; the n-th open string below belongs to the n-th server.
  std::vector<std::string> servers;
  std::istringstream ifile(kDemoInterfaces);
  for (std::string line; std::getline(ifile, line);) {
    if (comment_or_blank(line)) continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    servers.push_back(name);
  }
  std::istringstream opens(kDemoOpenStrings);
  for (std::string line; std::getline(opens, line);) {
    if (comment_or_blank(line)) continue;
    DemoRm rm;
    std::istringstream words(line);
    // Takes the number and leaves the rest of the line: "7  -Nabc" gives rmid 7 and, once the
    // blanks are skipped, the open string "-Nabc".
    words >> rm.rmid;
    std::string rest;
    std::getline(words, rest);
    const size_t at = rest.find_first_not_of(" \t");
    rm.open = replace_all(at == std::string::npos ? "" : rest.substr(at), "@PASSWORD@", d.password);
    if (!lookup_key.empty()) rm.open += " -K" + lookup_key;
    rm.lrm = open_flag_value(rm.open, 'N');
    d.user = open_flag_value(rm.open, 'U');
    // rms.size() is still this entry's index, as the push comes later. The bound guards against
    // surplus open strings, which the count check after the loop refuses.
    if (d.rms.size() < servers.size()) rm.server = servers[d.rms.size()];
    rm.open_file = d.dir + "/rm" + std::to_string(rm.rmid) + ".open";
    d.rms.push_back(rm);
  }
  if (d.rms.empty() || d.rms.size() != servers.size()) {
    *error = "the demo's open strings and servers do not pair up";
    return false;
  }

  // The path is put inside double quotes, so a quote in it has to be doubled.
  const std::string config = replace_all(kDemoXaConfig, "@DIR@", quoted_value(d.dir));
  if (!write_new_file(d.interfaces, kDemoInterfaces, 0644, error) ||
      !write_new_file(d.xa_config, config, 0644, error)) {
    return false;
  }
  for (const DemoRm &rm : d.rms) {
    // These hold the password, hence 0600 where the two files above have 0644. Two entries with
    // one rmid would share a file name, and the second creation would fail.
    if (!write_new_file(rm.open_file, rm.open + "\n", 0600, error)) return false;
  }
  *out = std::move(d);
  return true;
}

}  // namespace xatm
