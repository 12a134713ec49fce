/*
 * export.h: the one macro that makes a name visible outside libzorxa.so.
 *
 * Everything is built with hidden visibility; only the names of the library's public
 * interface carry ZORXA_EXPORT, and the linker version script lists the same names.
 */
#ifndef ZORXA_EXPORT_H
#define ZORXA_EXPORT_H

#if defined(_WIN32)
#define ZORXA_EXPORT __declspec(dllexport)
#else
#define ZORXA_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define ZORXA_EXTERN_C extern "C"
#else
#define ZORXA_EXTERN_C extern
#endif

#endif
