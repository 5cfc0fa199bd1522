/*
 * A relay short of threads or memory, on the test's word: preloaded into
 * the relay a test starts,
 *
 *   LD_PRELOAD=librelay_resource.so QHST_SHORT_FILE=PATH qelhost relay ...
 *
 * while the file PATH holds "threads", every new thread fails with
 * EAGAIN; while it holds "buffers", every private anonymous mapping of
 * 64 KiB (the size of the relay's receive buffers) fails with ENOMEM.
 * Without the file nothing fails.  This is how a test meets a relay that
 * has run out of what no peer on loopback can use up on cue.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* What the file asks to fail now: "threads", "buffers" or nothing. */
bool Short(const char *pzWhat)
{
    const char *pzFile = getenv("QHST_SHORT_FILE");
    if (pzFile == nullptr)
        return false;
    const int iFd = (int)syscall(SYS_openat, AT_FDCWD, pzFile, O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
        return false;
    char acText[32] = {0};
    const ssize_t lGot = syscall(SYS_read, iFd, acText, sizeof acText - 1);
    syscall(SYS_close, iFd);
    return lGot > 0 && strncmp(acText, pzWhat, strlen(pzWhat)) == 0;
}

} // namespace

extern "C" int pthread_create(pthread_t *ptThread, const pthread_attr_t *pstAttr, void *(*pfnMain)(void *),
                              void *pvArg)
{
    typedef int (*CreateFn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static CreateFn pfnNext = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
    if (Short("threads"))
        return EAGAIN;
    return pfnNext(ptThread, pstAttr, pfnMain, pvArg);
}

/* The relay's buffers are mapped through one of these two, as the
 * target's file offsets are 32 or 64 bits wide.  The mapping itself is
 * the system call, not the next definition: a sanitizer's runtime maps
 * its own memory through here before anything else can be looked up. */
static bool FailsMapping(size_t ulLen, int iProt, int iFlags, int iFd)
{
    return ulLen == (64u << 10) && iFd == -1 && (iFlags & MAP_ANONYMOUS) && (iFlags & MAP_PRIVATE) &&
           iProt == (PROT_READ | PROT_WRITE) && Short("buffers");
}

static void *Map(void *pvAt, size_t ulLen, int iProt, int iFlags, int iFd, long long llOff)
{
#if defined(__i386__)
    const long lRet = syscall(SYS_mmap2, pvAt, ulLen, iProt, iFlags, iFd, (long)(llOff >> 12));
#else
    const long lRet = syscall(SYS_mmap, pvAt, ulLen, iProt, iFlags, iFd, (long)llOff);
#endif
    return (void *)lRet;
}

extern "C" void *mmap(void *pvAt, size_t ulLen, int iProt, int iFlags, int iFd, off_t lOff)
{
    if (FailsMapping(ulLen, iProt, iFlags, iFd)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return Map(pvAt, ulLen, iProt, iFlags, iFd, lOff);
}

extern "C" void *mmap64(void *pvAt, size_t ulLen, int iProt, int iFlags, int iFd, off64_t lOff)
{
    if (FailsMapping(ulLen, iProt, iFlags, iFd)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return Map(pvAt, ulLen, iProt, iFlags, iFd, lOff);
}
