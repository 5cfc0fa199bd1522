/*
 * What the fuzz targets share: a failed check prints what was expected and
 * aborts, so that libFuzzer keeps the input that broke it.
 */
#ifndef QEL_FUZZ_CHECK_H
#define QEL_FUZZ_CHECK_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

__attribute__((noreturn, format(printf, 1, 2))) inline void FuzzFail(const char *pzFormat, ...)
{
    va_list stArgs;
    va_start(stArgs, pzFormat);
    fputs("fuzz check failed: ", stderr);
    vfprintf(stderr, pzFormat, stArgs);
    fputc('\n', stderr);
    va_end(stArgs);
    abort();
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            FuzzFail("%s:%d: %s", __FILE__, __LINE__, #cond);                                      \
    } while (0)

/* A hold is a zero-terminated text within its field. */
inline bool Terminated(const char *pc, size_t ulSize) { return memchr(pc, '\0', ulSize) != nullptr; }

/* The text of a bounded field, for messages. */
inline std::string Text(const char *pc, size_t ulSize) { return std::string(pc, strnlen(pc, ulSize)); }

#endif
