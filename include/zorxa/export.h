/*
 * export.h: the one macro that makes a name visible outside libzorxa.so (zorxa.dll).
 *
 * Everything is built with hidden visibility; only the names of the library's public
 * interface carry ZORXA_EXPORT, and the linker version script lists the same names.
 *
 * On Windows the library's own build (which defines ZORXA_BUILD) exports the names; everyone
 * else imports them, so a transaction manager that names a switch table (data of the DLL)
 * links against zorxa.dll's import library as it is, without the linker's auto-import.
 */
#ifndef ZORXA_EXPORT_H
#define ZORXA_EXPORT_H

#if defined(_WIN32)
#if defined(ZORXA_BUILD)
#define ZORXA_EXPORT __declspec(dllexport)
#else
#define ZORXA_EXPORT __declspec(dllimport)
#endif
#else
#define ZORXA_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define ZORXA_EXTERN_C extern "C"
#else
#define ZORXA_EXTERN_C extern
#endif

#endif
