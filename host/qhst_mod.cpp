/*
 * Loading the module and the small services every command of the sample
 * host shares: the version text, failure texts and record set-up.
 */
#include "qhst_mod.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

QSckModule g_stSck;

const char *const g_pzLocalName = "QELHOST";

namespace {

/* dlsym hands back an object pointer; POSIX guarantees that it converts
 * to the function's type. */
template <typename Fn> bool FindEntry(void *pvLib, const char *pzName, Fn *ppfn)
{
    void *pvSym = dlsym(pvLib, pzName);
    *ppfn = reinterpret_cast<Fn>(pvSym);
    return pvSym != nullptr;
}

} // namespace

bool LoadModule(const char *pzLib, std::string *psWhy)
{
    /* Immediate binding: a library that lacks a function fails here, not
     * in the middle of a connection. */
    void *pvLib = dlopen(pzLib, RTLD_NOW | RTLD_LOCAL);
    if (pvLib == nullptr) {
        *psWhy = dlerror();
        return false;
    }
#define QHST_FIND(name)                                                                           \
    if (!FindEntry(pvLib, #name, &g_stSck.name)) {                                                \
        *psWhy = std::string(pzLib) + " has no entry point " #name;                               \
        return false;                                                                             \
    }
    QHST_ENTRY_POINTS(QHST_FIND)
#undef QHST_FIND
    /* The library entry routine: module handle, reason "process attach". */
    (void)g_stSck.QSckInit(0, 1, 0);
    return true;
}

std::string ModuleVersion()
{
    char acVer[QSCK_VERSION_SIZE] = {0};
    g_stSck.GetVer(acVer, sizeof acVer);
    return acVer;
}

FailureTexts TakeFailure(SckConnEnv *pstConn)
{
    char acMsg[QSCK_HOLD_SIZE] = {0};
    char acStep[QSCK_HOLD_SIZE] = {0};
    g_stSck.QSckError(pstConn, acMsg, acStep);
    return FailureTexts{acMsg, acStep};
}

void PrintFailure(const std::string &sWhat, QELINT32 iResult, SckConnEnv *pstConn)
{
    FailureTexts stTexts = TakeFailure(pstConn);
    if (stTexts.sMsg.empty() && stTexts.sStep.empty()) {
        fprintf(stderr, "qelhost: %s (result %d, no text)\n", sWhat.c_str(), (int)iResult);
        return;
    }
    fprintf(stderr, "qelhost: %s (result %d):\n%s\n%s\n", sWhat.c_str(), (int)iResult,
            stTexts.sMsg.c_str(), stTexts.sStep.c_str());
}

HostConn::HostConn(const std::string &sTpName)
{
    stInfo.siLenghtofStruct = (QELINT16)sizeof stInfo;
    memset(stInfo.ebTpName, ' ', sizeof stInfo.ebTpName);
    memcpy(stInfo.ebTpName, sTpName.data(),
           std::min(sTpName.size(), sizeof stInfo.ebTpName - 1));
}
