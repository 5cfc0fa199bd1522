/*
 * Prints the module's interface as a host compiled for this target sees
 * it through the host header: every exported function with its C type,
 * every exported data object with its type and size, and the three
 * records with the offset and size of each field.  check_abi.sh compares
 * the output with the record of the target, beside what libabigail reads
 * from the built library itself.
 *
 * The types are the compiler's own spelling with every typedef resolved,
 * so a field that changes from 32 to 64 bits, or a parameter that changes
 * its width or constness, shows as a changed line.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qelsock.h"

namespace {

/* The compiler's spelling of T, from the pretty name
 * "... [with T = <type>; std::string = ...]". */
template <typename T> std::string TypeName()
{
    const std::string sPretty = __PRETTY_FUNCTION__;
    const std::string sKey = "T = ";
    const size_t ulAt = sPretty.find(sKey);
    if (ulAt == std::string::npos)
        return sPretty;
    std::string sName = sPretty.substr(ulAt + sKey.size());
    const size_t ulEnd = sName.find("; ");
    return ulEnd == std::string::npos ? sName.substr(0, sName.size() - 1) : sName.substr(0, ulEnd);
}

} // namespace

#define QEL_FUNCTION(name) printf("function %s: %s\n", #name, TypeName<decltype(&name)>().c_str());
#define QEL_DATA(name)                                                                             \
    printf("data %s: %s, %u bytes\n", #name, TypeName<decltype(name)>().c_str(), (unsigned)sizeof name);
#define QEL_RECORD(type) printf("record %s: %u bytes, aligned to %u\n", #type, (unsigned)sizeof(type), \
                                (unsigned)alignof(type));
#define QEL_FIELD(type, field)                                                                     \
    printf("  %s.%s: %s at %u, %u bytes\n", #type, #field,                                         \
           TypeName<decltype(((type *)nullptr)->field)>().c_str(), (unsigned)offsetof(type, field), \
           (unsigned)sizeof(((type *)nullptr)->field));

int main()
{
    QEL_FUNCTION(QSckInit)
    QEL_FUNCTION(GetVer)
    QEL_FUNCTION(QSckStartup)
    QEL_FUNCTION(QSckShutdown)
    QEL_FUNCTION(QSckError)
    QEL_FUNCTION(QSckClose)
    QEL_FUNCTION(QSckCnnct)
    QEL_FUNCTION(QSckAccpt)
    QEL_FUNCTION(QSckSendp)
    QEL_FUNCTION(QSckRecvp)
    QEL_FUNCTION(GetSem)
    QEL_FUNCTION(RelSem)
    QEL_FUNCTION(SckMalloc)
    QEL_FUNCTION(SckFree)
    QEL_FUNCTION(SocketError)
    QEL_FUNCTION(CloseSocketEnv)
    QEL_FUNCTION(CloseListenEnv)
    QEL_FUNCTION(trim)
    QEL_FUNCTION(swapLI)
    QEL_FUNCTION(swapSI)
    QEL_FUNCTION(SI2IBM)
    QEL_FUNCTION(LI2IBM)
    QEL_FUNCTION(BI2IBM)
    QEL_FUNCTION(FlushSend)
    QEL_FUNCTION(SckSend)
    QEL_FUNCTION(SckRecv)
    QEL_DATA(MasterSem)
    QEL_DATA(stMasterSem)

    QEL_RECORD(SckConnEnv)
    QEL_FIELD(SckConnEnv, err1hold)
    QEL_FIELD(SckConnEnv, err2hold)
    QEL_FIELD(SckConnEnv, tSocket)
    QEL_FIELD(SckConnEnv, iPktLen)
    QEL_FIELD(SckConnEnv, pvPkt)
    QEL_RECORD(SckProtoEnv)
    QEL_FIELD(SckProtoEnv, iAccptCnt)
    QEL_FIELD(SckProtoEnv, tListen)
    QEL_RECORD(ProtoExtraInfo)
    QEL_FIELD(ProtoExtraInfo, siLenghtofStruct)
    QEL_FIELD(ProtoExtraInfo, SecTok)
    QEL_FIELD(ProtoExtraInfo, ebUserId)
    QEL_FIELD(ProtoExtraInfo, ebPassWd)
    QEL_FIELD(ProtoExtraInfo, ebTpName)
    QEL_FIELD(ProtoExtraInfo, ebModeName)
    QEL_FIELD(ProtoExtraInfo, siConvType)
    QEL_FIELD(ProtoExtraInfo, siSecurity)
    QEL_FIELD(ProtoExtraInfo, pzSrvName)
    QEL_FIELD(ProtoExtraInfo, siCrrLen)
    QEL_FIELD(ProtoExtraInfo, pCrrTkn)
    QEL_FIELD(ProtoExtraInfo, iSecType)
    QEL_FIELD(ProtoExtraInfo, ebTransFlags)

    /* The name a host loads and the version text are part of the promise. */
    char acVersion[QSCK_VERSION_SIZE];
    GetVer(acVersion, sizeof acVersion);
    printf("library %s, version text \"%s\"\n", QSCK_LIBRARY_NAME, acVersion);
    return 0;
}
