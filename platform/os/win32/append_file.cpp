/*
 * win32/append_file.cpp: the append-only file of append_file.h on a Windows file handle.
 *
 * A handle with FILE_APPEND_DATA and without FILE_WRITE_DATA writes every WriteFile at the
 * end of the file as it is at that moment; the C library's append mode seeks and then writes,
 * and two processes overwrite each other's lines. Some file systems and emulators still
 * position an append and write it in two steps, so the writers of every process also take an
 * exclusive lock on one byte far beyond any end of file around each record: it orders the
 * appends and keeps every other byte of the file free for readers and writers. Reading access
 * is what the lock needs; it does not move where the writes go.
 *
 * Sharing read, write and delete lets readers, other writers and a rotation's MoveFile or
 * DeleteFile work while the file is open. The volume serial number and the file index tell
 * whether a path still names the open file. A removed file that some handle keeps open is
 * "delete pending": it cannot be opened, or opens as a file on its way out; both read as
 * "not named", and append_open refuses such a file so that its caller closes its own handle
 * first and the name becomes free.
 */
#include <windows.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/os/append_file.h"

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

bool delete_pending(HANDLE h) {
  FILE_STANDARD_INFO info;
  return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) != 0 &&
         info.DeletePending != 0;
}

// The byte whose lock orders the appends: far beyond any end of file a log reaches.
OVERLAPPED append_lock_place() {
  OVERLAPPED where = {};
  where.Offset = 0xFFFFFFF0u;
  where.OffsetHigh = 0x7FFFFFFFu;
  return where;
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
  HANDLE h = CreateFileA(path, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = c_error_of(GetLastError());
    return nullptr;
  }
  if (delete_pending(h)) {
    CloseHandle(h);
    *error = EACCES;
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
  OVERLAPPED where = append_lock_place();
  // Where the file system has no locks, the append alone has to do.
  const bool locked = LockFileEx(f->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
  bool written = true;
  while (n > 0 && written) {
    const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD put = 0;
    written = WriteFile(f->handle, data, chunk, &put, nullptr) && put != 0;
    data += put;
    n -= put;
  }
  if (locked) {
    where = append_lock_place();
    UnlockFileEx(f->handle, 0, 1, 0, &where);
  }
  return written;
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
  const bool same = !delete_pending(f->handle) && identity(f->handle, &a) && identity(named, &b) &&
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
