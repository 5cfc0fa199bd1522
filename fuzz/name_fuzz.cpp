/*
 * Fuzz target: arbitrary port texts and server names through the port and
 * address handling of both sides.
 *
 * Input: the first 64 bytes are ebTpName as the host hands it over (any
 * bytes, not necessarily terminated; a shorter input is padded with
 * zeros); the rest, up to its first zero, is the server name, and also the
 * local name.  The interposition layer makes every connect fail with
 * ECONNREFUSED and every host lookup find nothing, and on the serving side
 * every bind fail with EADDRINUSE, so nothing reaches a name server or the
 * network and no call blocks; the services database is the local one.
 *
 * The step at which each call fails is predicted independently from the
 * texts (trailing blanks trimmed, digits or a service on the requesting
 * side, a service or a non-zero decimal value on the serving side, the
 * dotted conversion or the resolver for the server), and so are the
 * system calls the module makes on the way.  Every failure must leave the
 * holds terminated and filled, the record released, no descriptor open
 * and the host's other fields untouched.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault.h"
#include "fuzz_check.h"
#include "qsck_ver.h"

namespace {

constexpr uint8_t kHostByte = 0x5A; /* fills what the module must leave alone */

/* The port text as the module must see it: at most 63 bytes, trailing
 * blanks removed. */
std::string PortText(const char *pcTpName)
{
    std::string s(pcTpName, strnlen(pcTpName, QSCK_TPNAME_SIZE - 1));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

bool AllOf(const std::string &s, const char *pzAlso)
{
    for (unsigned char c : s)
        if (!isdigit(c) && strchr(pzAlso, c) == nullptr)
            return false;
    return true;
}

bool IsService(const std::string &sName)
{
    struct servent stServ;
    struct servent *pstServ = nullptr;
    std::vector<char> vBuf(16384);
    return getservbyname_r(sName.c_str(), "tcp", &stServ, vBuf.data(), vBuf.size(), &pstServ) == 0 &&
           pstServ != nullptr;
}

/* A failure text: a sentence of the module's table or "<step> Returned <n>." */
bool PlausibleMessage(const char *pzMsg, const char *pzStep)
{
    size_t ulLen = strlen(pzMsg);
    if (ulLen == 0 || pzMsg[ulLen - 1] != '.')
        return false;
    std::string sFallback = std::string(pzStep) + " Returned ";
    if (strncmp(pzMsg, sFallback.c_str(), sFallback.size()) == 0) {
        const char *pc = pzMsg + sFallback.size();
        if (*pc == '-')
            ++pc;
        if (!isdigit((unsigned char)*pc))
            return false;
        while (isdigit((unsigned char)*pc))
            ++pc;
        return strcmp(pc, ".") == 0;
    }
    return isupper((unsigned char)pzMsg[0]) && strstr(pzMsg, "Returned") == nullptr;
}

/* The lowest free descriptor: the one the module's next socket gets. */
int NextDescriptor()
{
    int iFd = dup(2);
    FUZZ_CHECK(iFd > 0);
    close(iFd);
    return iFd;
}

void CheckHolds(const SckConnEnv &stEnv, const char *pzStep, const char *pzSide)
{
    FUZZ_CHECK(Terminated(stEnv.err1hold, QSCK_HOLD_SIZE));
    FUZZ_CHECK(Terminated(stEnv.err2hold, QSCK_HOLD_SIZE));
    std::string sStep = std::string("  ") + pzStep;
    if (sStep != stEnv.err2hold || !PlausibleMessage(stEnv.err1hold, pzStep))
        FuzzFail("%s: expected step \"%s\", got \"%s\" / \"%s\"", pzSide, sStep.c_str(),
                 Text(stEnv.err1hold, QSCK_HOLD_SIZE).c_str(),
                 Text(stEnv.err2hold, QSCK_HOLD_SIZE).c_str());
}

void CheckReleased(const SckConnEnv &stEnv, int iProbe, const char *pzSide)
{
    if (stEnv.pvPkt != nullptr || stEnv.iPktLen != 0 || stEnv.tSocket != 0)
        FuzzFail("%s: record not released: pvPkt %p, iPktLen %d, tSocket %u", pzSide,
                 (void *)stEnv.pvPkt, stEnv.iPktLen, stEnv.tSocket);
    if (fcntl(iProbe, F_GETFD) != -1)
        FuzzFail("%s: descriptor %d left open", pzSide, iProbe);
}

/* A port text's decimal value as the module takes it: read as atoi reads
 * it, and held at the nearest end of the int range beyond it, so that the
 * text means the same on both targets. */
long long PortValue(const std::string &sPort)
{
    const long long llValue = strtoll(sPort.c_str(), nullptr, 10);
    return llValue > INT_MAX ? INT_MAX : llValue < INT_MIN ? INT_MIN : llValue;
}

/* The host's record with every byte marked, then the port field. */
ProtoExtraInfo HostInfo(const uint8_t *pcInput, size_t ulSize)
{
    ProtoExtraInfo stInfo;
    memset(&stInfo, kHostByte, sizeof stInfo);
    memset(stInfo.ebTpName, 0, sizeof stInfo.ebTpName);
    memcpy(stInfo.ebTpName, pcInput, ulSize < QSCK_TPNAME_SIZE ? ulSize : QSCK_TPNAME_SIZE);
    return stInfo;
}

void Requester(const uint8_t *pcInput, size_t ulSize, const std::string &sPort, const char *pzName)
{
    ProtoExtraInfo stInfo = HostInfo(pcInput, ulSize);
    const ProtoExtraInfo stBefore = stInfo;

    const bool bNumericPort = AllOf(sPort, "");
    const bool bPortOk = bNumericPort || IsService(sPort);
    const bool bDotted = AllOf(pzName, ".");
    const char *pzStep;
    if (!bPortOk)
        pzStep = "Getservbyname";
    else if (bDotted)
        pzStep = inet_addr(pzName) == INADDR_NONE ? "Gethostbynumber" : "Connect";
    else
        pzStep = "Gethostbyname";
    const bool bAsksHost = bPortOk && !bDotted;
    const bool bConnects = strcmp(pzStep, "Connect") == 0;

    fault::Scope stFaults;
    fault::Fail(fault::kConnect, 0, -1, ECONNREFUSED);
    fault::Fail(fault::kGethostbyname, 0, 0, 0);
    SckConnEnv stEnv;
    memset(&stEnv, 0, sizeof stEnv);
    const int iProbe = NextDescriptor();
    QELINT32 iRc = QSckCnnct(&stEnv, pzName, pzName, &stInfo);

    if (iRc != QSCK_FAILED)
        FuzzFail("connect to \"%s\" port \"%s\": result %d", pzName, sPort.c_str(), iRc);
    CheckHolds(stEnv, pzStep, "connect");
    if (bConnects)
        FUZZ_CHECK(strcmp(stEnv.err1hold, "Connection refused.") == 0);
    if (bAsksHost)
        FUZZ_CHECK(strcmp(stEnv.err1hold, "Gethostbyname Returned 0.") == 0);
    CheckReleased(stEnv, iProbe, "connect");
    FUZZ_CHECK(fault::Calls(fault::kQelMalloc) == 1);
    FUZZ_CHECK(fault::Calls(fault::kSocket) == 1 && fault::Calls(fault::kClose) == 1);
    FUZZ_CHECK(fault::Calls(fault::kBind) == 1);
    FUZZ_CHECK(fault::Calls(fault::kGetservbyname) == (bNumericPort ? 0 : 1));
    FUZZ_CHECK(fault::Calls(fault::kGethostbyname) == (bAsksHost ? 1 : 0));
    FUZZ_CHECK(fault::Calls(fault::kConnect) == (bConnects ? 1 : 0));
    FUZZ_CHECK(fault::Calls(fault::kGetsockname) == 0);

    /* The local name is copied first, cut to the field; nothing else of
     * the host's record changes after a failure. */
    FUZZ_CHECK(Terminated(stInfo.pzSrvName, sizeof stInfo.pzSrvName));
    FUZZ_CHECK(strncmp(stInfo.pzSrvName, pzName, sizeof stInfo.pzSrvName - 1) == 0);
    FUZZ_CHECK(strlen(stInfo.pzSrvName) == strnlen(pzName, sizeof stInfo.pzSrvName - 1));
    memcpy(stInfo.pzSrvName, stBefore.pzSrvName, sizeof stInfo.pzSrvName);
    FUZZ_CHECK(memcmp(&stInfo, &stBefore, sizeof stInfo) == 0);

    char acErr1[QSCK_HOLD_SIZE], acErr2[QSCK_HOLD_SIZE];
    std::string sHeld1 = stEnv.err1hold, sHeld2 = stEnv.err2hold;
    QSckError(&stEnv, acErr1, acErr2);
    FUZZ_CHECK(sHeld1 == acErr1 && sHeld2 == acErr2);
    FUZZ_CHECK(stEnv.err1hold[0] == '\0' && stEnv.err2hold[0] == '\0');
}

void Server(const uint8_t *pcInput, size_t ulSize, const std::string &sPort, const char *pzName)
{
    ProtoExtraInfo stInfo = HostInfo(pcInput, ulSize);
    const ProtoExtraInfo stBefore = stInfo;
    char acRemote[64];
    memset(acRemote, kHostByte, sizeof acRemote);

    /* Serving side: a service first, else the decimal value, which must
     * not be 0. */
    const bool bPortOk = IsService(sPort) || PortValue(sPort) != 0;
    const char *pzStep = bPortOk ? "Bind" : "Getservbyname";

    fault::Scope stFaults;
    fault::Fail(fault::kBind, 0, -1, EADDRINUSE);
    SckProtoEnv stProto;
    memset(&stProto, 0, sizeof stProto);
    SckConnEnv stEnv;
    memset(&stEnv, 0, sizeof stEnv);
    const int iProbe = NextDescriptor();
    QELINT32 iRc = QSckAccpt(&stProto, &stEnv, pzName, acRemote, &stInfo);

    if (iRc != QSCK_FAILED)
        FuzzFail("accept on port \"%s\": result %d", sPort.c_str(), iRc);
    CheckHolds(stEnv, pzStep, "accept");
    if (bPortOk)
        FUZZ_CHECK(strcmp(stEnv.err1hold, "Address already in use.") == 0);
    CheckReleased(stEnv, iProbe, "accept");
    /* The half-made listener is gone and the endpoint can try again. */
    if (stProto.iAccptCnt != 0 || stProto.tListen != 0)
        FuzzFail("accept: endpoint left with iAccptCnt %d, tListen %u", stProto.iAccptCnt,
                 stProto.tListen);
    FUZZ_CHECK(fault::Calls(fault::kQelMalloc) == 1);
    FUZZ_CHECK(fault::Calls(fault::kSocket) == 1 && fault::Calls(fault::kClose) == 1);
    FUZZ_CHECK(fault::Calls(fault::kGetservbyname) == 1);
    FUZZ_CHECK(fault::Calls(fault::kBind) == (bPortOk ? 1 : 0));
    FUZZ_CHECK(fault::Calls(fault::kListen) == 0 && fault::Calls(fault::kAccept) == 0);
    /* A failed accept writes nothing for the host. */
    FUZZ_CHECK(memcmp(&stInfo, &stBefore, sizeof stInfo) == 0);
    for (char c : acRemote)
        FUZZ_CHECK((uint8_t)c == kHostByte);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pcInput, size_t ulSize)
{
    std::string sName;
    if (ulSize > QSCK_TPNAME_SIZE)
        sName.assign(reinterpret_cast<const char *>(pcInput) + QSCK_TPNAME_SIZE,
                     strnlen(reinterpret_cast<const char *>(pcInput) + QSCK_TPNAME_SIZE,
                             ulSize - QSCK_TPNAME_SIZE));
    ProtoExtraInfo stShape = HostInfo(pcInput, ulSize);
    const std::string sPort = PortText(stShape.ebTpName);

    Requester(pcInput, ulSize, sPort, sName.c_str());
    Server(pcInput, ulSize, sPort, sName.c_str());
    return 0;
}
