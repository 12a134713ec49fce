/*
 * posix.h: the few POSIX calls the tree makes beyond the C and C++ libraries, on Windows.
 *
 * The Windows build includes this header ahead of every file (cmake/Windows.cmake), and puts
 * posix/ on the include path for the POSIX headers Windows lacks, so that code which differs
 * from its POSIX form only by a call compiles unchanged. Each call does what its POSIX
 * namesake does for the arguments the tree passes; posix.cpp has the bodies.
 */
#ifndef ZOR_PLATFORM_OS_WIN32_POSIX_H
#define ZOR_PLATFORM_OS_WIN32_POSIX_H

// localtime_r and friends, which the C library of mingw-w64 has under this switch.
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

// Descriptors are not inherited unless asked for; and the tree writes bytes, never text with
// line ends to translate, so files opened close-on-exec are opened binary too.
#ifndef O_CLOEXEC
#define O_CLOEXEC (0x0080 /* _O_NOINHERIT */ | 0x8000 /* _O_BINARY */)
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct tm;

int setenv(const char *name, const char *value, int overwrite);
int unsetenv(const char *name);
// Replaces the trailing XXXXXX of tmpl and creates that directory, private to the user.
char *mkdtemp(char *tmpl);
// The conversions %Y %m %d %H %M %S and literal characters; enough for the log's time stamp.
char *strptime(const char *s, const char *format, struct tm *out);

#ifdef __cplusplus
}

// POSIX mkdir takes the permission bits, which Windows directories do not have.
int mkdir(const char *path, unsigned mode);
#endif

#endif
