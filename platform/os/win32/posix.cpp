/*
 * posix.cpp: the bodies of posix.h and of the headers in posix/.
 */
#include "platform/os/win32/posix.h"

#include <direct.h>
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/os/win32/posix/dlfcn.h"
#include "platform/os/win32/posix/sys/syscall.h"

// Sets the variable in the C library's copy first, then in the process's own block. A failure of
// the first step returns before the block is touched.
extern "C" int setenv(const char *name, const char *value, int overwrite) {
  if (!name || !*name || std::strchr(name, '=') || !value) {
    errno = EINVAL;
    return -1;
  }
  if (!overwrite && std::getenv(name)) return 0;
  // The C library's copy of the environment, which getenv reads; an empty value would
  // remove the variable there, as it does in the process's own block.
  if (_putenv_s(name, value) != 0) return -1;
  return SetEnvironmentVariableA(name, value) ? 0 : -1;
}

extern "C" int unsetenv(const char *name) {
  if (!name || !*name || std::strchr(name, '=')) {
    errno = EINVAL;
    return -1;
  }
  // Neither result is checked, so removing a variable that is not set still returns 0, as POSIX
  // has it.
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
  return 0;
}

extern "C" char *mkdtemp(char *tmpl) {
  const size_t n = tmpl ? std::strlen(tmpl) : 0;
  if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 gen(seed() ^ GetCurrentProcessId() ^ static_cast<unsigned>(GetTickCount()));
  // Only a name already taken earns another try; any other cause, such as a missing parent, ends
  // the loop with the errno of _mkdir. tmpl is rewritten in place, so after a failure it holds the
  // last name tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // sizeof counts the terminator: 37 - 1 leaves the indexes 0 to 35.
    for (size_t i = n - 6; i < n; ++i) tmpl[i] = kChars[gen() % (sizeof kChars - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// Fills just the fields the format names and leaves the rest of *out as the caller had it. With
// "%Y-%m", "2024-03" gives tm_year 2024 - 1900 = 124 and tm_mon 3 - 1 = 2.
extern "C" char *strptime(const char *s, const char *format, struct tm *out) {
  for (; *format; ++format) {
    if (*format != '%') {
      if (*s != *format) return nullptr;
      ++s;
      continue;
    }
    int *field = nullptr;
    int width = 2;
    int offset = 0;
    // A format that ends in a lone % reads its terminator here and takes the default.
    switch (*++format) {
      case 'Y':
        field = &out->tm_year;
        width = 4;
        offset = -1900;
        break;
      case 'm':
        field = &out->tm_mon;
        offset = -1;
        break;
      case 'd':
        field = &out->tm_mday;
        break;
      case 'H':
        field = &out->tm_hour;
        break;
      case 'M':
        field = &out->tm_min;
        break;
      case 'S':
        field = &out->tm_sec;
        break;
      default:
        return nullptr;
    }
    int value = 0;
    int digits = 0;
    // Fewer digits than the width will do; the width is what ends %Y after 2024 in "20240301".
    for (; digits < width && *s >= '0' && *s <= '9'; ++digits, ++s) value = value * 10 + (*s - '0');
    if (digits == 0) return nullptr;
    *field = value + offset;
  }
  return const_cast<char *>(s);
}

int mkdir(const char *path, unsigned) {
  return _mkdir(path);
}

namespace {
thread_local char t_dlerror[512];
thread_local bool t_dlerror_set = false;

void dl_failed(const char *what) {
  // Read before anything else, since the calls below can change the thread's last error.
  const DWORD code = GetLastError();
  // Starts empty, so that without a system text the message ends after the number, as in "a.dll:
  // error 126".
  char text[400] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  for (size_t len = std::strlen(text); len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r');)
    text[--len] = '\0';
  std::snprintf(t_dlerror, sizeof t_dlerror, "%s: error %lu%s%s", what,
                static_cast<unsigned long>(code), *text ? ": " : "", text);
  t_dlerror_set = true;
}
}  // namespace

extern "C" void *dlopen(const char *path, int) {
  HMODULE h = LoadLibraryA(path);
  if (!h) dl_failed(path ? path : "(null)");
  return reinterpret_cast<void *>(h);
}

extern "C" void *dlsym(void *handle, const char *name) {
  FARPROC p = GetProcAddress(static_cast<HMODULE>(handle), name);
  if (!p) dl_failed(name);
  return reinterpret_cast<void *>(p);
}

extern "C" int dlclose(void *handle) {
  if (FreeLibrary(static_cast<HMODULE>(handle))) return 0;
  dl_failed("FreeLibrary");
  return -1;
}

extern "C" char *dlerror(void) {
  if (!t_dlerror_set) return nullptr;
  // Clears the flag but not the text: a failure is reported once, and the returned buffer holds
  // until this thread's next failure overwrites it.
  t_dlerror_set = false;
  return t_dlerror;
}

extern "C" long syscall(long number, ...) {
  if (number == SYS_gettid) return static_cast<long>(GetCurrentThreadId());
  errno = ENOSYS;
  return -1;
}
