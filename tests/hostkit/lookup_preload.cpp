/*
 * Name lookups of a program a test starts (the sample host), watched and
 * steered from a folder named by QHST_LOOKUP_DIR in its environment:
 *
 *   DIR/log    each lookup appended as "getaddrinfo NAME" or
 *              "gethostbyname_r NAME" (the latter is the module's)
 *   DIR/fail   names, one a line, that find nothing while they are there
 *   DIR/delay  milliseconds each lookup waits before it is made
 *
 * The files are read at every lookup, so a test changes the resolver's
 * answers while the program runs.  No lookup ever leaves the machine:
 * the tests use names of /etc/hosts only, and a name that does not
 * resolve comes from here.
 */
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

std::string Dir()
{
    const char *pzDir = getenv("QHST_LOOKUP_DIR");
    return pzDir ? pzDir : "";
}

/* Logs the lookup, waits the delay; true when sName must find nothing. */
bool Steer(const char *pzCall, const char *pzName)
{
    const std::string sDir = Dir();
    if (sDir.empty() || pzName == nullptr)
        return false;
    if (FILE *pstLog = fopen((sDir + "/log").c_str(), "a")) {
        fprintf(pstLog, "%s %s\n", pzCall, pzName);
        fclose(pstLog);
    }
    std::ifstream stDelay(sDir + "/delay");
    int iMs = 0;
    if (stDelay >> iMs && iMs > 0)
        usleep((useconds_t)iMs * 1000);
    std::ifstream stFail(sDir + "/fail");
    for (std::string sLine; std::getline(stFail, sLine);)
        if (sLine == pzName)
            return true;
    return false;
}

template <typename Fn> Fn Real(const char *pzName)
{
    void *pv = dlsym(RTLD_NEXT, pzName);
    if (pv == nullptr)
        abort();
    return reinterpret_cast<Fn>(pv);
}

} // namespace

extern "C" {

int getaddrinfo(const char *pzNode, const char *pzService, const struct addrinfo *pstHints,
                struct addrinfo **ppstResult)
{
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const Fn pfnReal = Real<Fn>("getaddrinfo");
    if (Steer("getaddrinfo", pzNode))
        return EAI_NONAME;
    return pfnReal(pzNode, pzService, pstHints, ppstResult);
}

int gethostbyname_r(const char *pzName, struct hostent *pstBuf, char *pcBuf, size_t ulLen,
                    struct hostent **ppstResult, int *piHErr)
{
    using Fn = int (*)(const char *, struct hostent *, char *, size_t, struct hostent **, int *);
    static const Fn pfnReal = Real<Fn>("gethostbyname_r");
    if (Steer("gethostbyname_r", pzName)) {
        *ppstResult = nullptr;
        *piHErr = HOST_NOT_FOUND;
        return 0;
    }
    return pfnReal(pzName, pstBuf, pcBuf, ulLen, ppstResult, piHErr);
}

} // extern "C"
