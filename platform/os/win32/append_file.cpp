/*
 * win32/append_file.cpp: the append-only file of append_file.h on a Windows file handle.
 *
 * A handle with FILE_APPEND_DATA and without FILE_WRITE_DATA writes every WriteFile at the
 * end of the file as it is at that moment, across processes; the C library's append mode
 * seeks and then writes, and two processes overwrite each other's lines. Sharing read, write
 * and delete lets readers, other writers and a rotation's MoveFile or DeleteFile work while
 * the file is open. The volume serial number and the file index tell whether a path still
 * names the open file; a removed file that some handle keeps open cannot be opened at all,
 * which reads as "not named" too.
 */
#include "platform/os/append_file.h"

#include <windows.h>

#include <cerrno>
#include <new>
#include <string>

namespace zos {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The C library's numbers for the causes an open of a log file meets; others read EINVAL.
struct ErrnoOf {
  DWORD system;
  int c_error;
};
constexpr ErrnoOf kErrnoOf[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},         {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},       {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},   {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},       {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},         {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_DISK_FULL, ENOSPC},
};

int c_error_of(DWORD system) {
  for (const ErrnoOf &e : kErrnoOf) {
    if (e.system == system) return e.c_error;
  }
  return EINVAL;
}

bool identity(HANDLE h, BY_HANDLE_FILE_INFORMATION *out) {
  return GetFileInformationByHandle(h, out) != 0;
}

std::string full_path(const char *path) {
  std::string full(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetFullPathNameA(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // n counts the terminator when the buffer was too small
  }
}

}  // namespace

struct AppendFile {
  HANDLE handle;
  std::string path;
};

AppendFile *append_open(const char *path, int *error) {
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = c_error_of(GetLastError());
    return nullptr;
  }
  auto *f = new (std::nothrow) AppendFile{h, full_path(path)};
  if (f == nullptr) {
    CloseHandle(h);
    *error = ENOMEM;
  }
  return f;
}

bool append_write(AppendFile *f, const char *data, size_t n) {
  while (n > 0) {
    const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!WriteFile(f->handle, data, chunk, &put, nullptr) || put == 0) return false;
    data += put;
    n -= put;
  }
  return true;
}

const char *append_path(const AppendFile *f) {
  return f->path.c_str();
}

bool append_still_named(const AppendFile *f) {
  HANDLE named = CreateFileA(f->path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool same = identity(f->handle, &a) && identity(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

void append_close(AppendFile *f) {
  if (f == nullptr) return;
  CloseHandle(f->handle);
  delete f;
}

}  // namespace zos
