/*
 * format.h: the attribute that checks printf-style formats against the C library's printf.
 *
 * Where the C library's own printf lacks the C99 conversions (%zu, %lld), the build uses the
 * compiler runtime's printf, which has them; its formats are checked as GNU ones.
 */
#ifndef ZOR_PLATFORM_OS_FORMAT_H
#define ZOR_PLATFORM_OS_FORMAT_H

#if defined(__MINGW32__)
#define ZOS_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define ZOS_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

#endif
