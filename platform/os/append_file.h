/*
 * append_file.h: a file that any number of threads and processes append whole records to.
 *
 * The log of the XA library is shared by every transaction-manager process of an
 * installation, and operators rotate it while those processes run. So the file is opened
 * append-only (each write lands at the end of the file as it is then, in one piece, whatever
 * other processes write meanwhile) and shared for reading, writing, renaming and removal;
 * whether its path still names it can be asked at any time.
 *
 * Thread safety: append_write may run on any number of threads at once on one handle;
 * append_close must not run while another call on the same handle does.
 */
#ifndef ZOR_PLATFORM_OS_APPEND_FILE_H
#define ZOR_PLATFORM_OS_APPEND_FILE_H

#include <cstddef>

namespace zos {

struct AppendFile;  // opaque; one per open, freed by append_close()

// Opens path for appending: created when missing (readable and writable by those the process
// creates files for), earlier content kept. nullptr on failure, with *error set to the
// C library's error number for the cause (2 for a missing directory, 13 for a refusal).
// A relative path is taken from the current directory now, once.
AppendFile *append_open(const char *path, int *error);
// The full path the file was opened by; it lives as long as f.
const char *append_path(const AppendFile *f);
// Appends the n bytes as one record at the end of the file. false when the system refused
// the write or wrote only part of it.
bool append_write(AppendFile *f, const char *data, size_t n);
// Whether f's path still names the file f has open; false when the file was renamed away or
// removed (or its path cannot be examined), so that the caller opens the path afresh.
bool append_still_named(const AppendFile *f);
void append_close(AppendFile *f);

}  // namespace zos

#endif
