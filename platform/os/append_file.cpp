/*
 * append_file.cpp: the append-only file of append_file.h on POSIX descriptors.
 *
 * O_APPEND moves to the end and writes in one step, so records of several processes never
 * overwrite each other; one write() a record keeps each whole. POSIX never stops a rename or
 * an unlink of an open file, and the file's identity (device, inode) tells whether a path
 * still names it.
 */
#include "platform/os/append_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

namespace zos {

struct AppendFile {
  int fd;
  std::string path;
};

namespace {

std::string full_path(const char *path) {
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

AppendFile *append_open(const char *path, int *error) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  auto *f = new (std::nothrow) AppendFile{fd, full_path(path)};
  if (f == nullptr) {
    ::close(fd);
    *error = ENOMEM;
  }
  return f;
}

const char *append_path(const AppendFile *f) {
  return f->path.c_str();
}

bool append_write(AppendFile *f, const char *data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(f->fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // Only a full disk or a file size limit writes part of a record; the rest follows it.
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool append_still_named(const AppendFile *f) {
  struct stat open_file;
  struct stat named;
  if (::fstat(f->fd, &open_file) != 0 || ::stat(f->path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void append_close(AppendFile *f) {
  if (f == nullptr) return;
  ::close(f->fd);
  delete f;
}

}  // namespace zos
