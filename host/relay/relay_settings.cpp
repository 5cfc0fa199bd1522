/*
 * The relay's settings: the admitted address ranges, the servers, and
 * all of them in words.
 */
#include "relay_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

// Turns the text of address ranges and server addresses into structures and back, and words a
// whole RelaySettings as one line. Both parsers return false on text they cannot take and write to
// the caller's structure only once their tests have passed. SettingsText puts the line together
// with the help of the other text functions. Nothing here keeps state between calls.
bool ParsePeerRange(const std::string &sText, PeerRange *pstRange)
{
    const size_t ulSlash = sText.find('/');
    // Without a slash ulSlash is npos and substr takes the whole text, so a lone address goes the
    // same way and keeps the default of 32 bits.
    const std::string sAddr = sText.substr(0, ulSlash);
    struct in_addr stAddr;
    if (sAddr.empty() || inet_pton(AF_INET, sAddr.c_str(), &stAddr) != 1)
        return false;
    PeerRange stRange;
    stRange.ulNet = ntohl(stAddr.s_addr);
    if (ulSlash != std::string::npos) {
        const std::string sBits = sText.substr(ulSlash + 1);
        // One or two digits, tested before atoi, so the number is 0 to 99 and no sign, space or
        // overflow can reach it.
        if (sBits.empty() || sBits.size() > 2 ||
            sBits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        stRange.iBits = atoi(sBits.c_str());
        if (stRange.iBits > 32)
            return false;
    }
    // The mask of the bits past the prefix: /24 gives 0xFFFFFFFF >> 24 = 0xFF. /32 needs a case of
    // its own in Holds' manner of counting: it has no host bits, so its mask is 0.
    const uint32_t ulHostBits = stRange.iBits == 0    ? 0xFFFFFFFFu
                                : stRange.iBits == 32 ? 0u
                                                      : 0xFFFFFFFFu >> stRange.iBits;
    if ((stRange.ulNet & ulHostBits) != 0)
        return false;
    *pstRange = stRange;
    return true;
}

std::string RangeText(const PeerRange &stRange)
{
    struct in_addr stAddr;
    // ulNet is held in host order, while inet_ntop reads network order.
    stAddr.s_addr = htonl(stRange.ulNet);
    char acAddr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr, acAddr, sizeof acAddr);
    return std::string(acAddr) + "/" + std::to_string(stRange.iBits);
}

bool ParseServerAddr(const std::string &sText, ServerAddr *pstAddr)
{
    // The last colon divides, so "db1:50000" gives "db1" and "50000". The port's own text is not
    // tested here; ServerPool does that through PortNumber.
    const size_t ulColon = sText.rfind(':');
    if (ulColon == std::string::npos || ulColon == 0 || ulColon + 1 == sText.size())
        return false;
    pstAddr->sHost = sText.substr(0, ulColon);
    pstAddr->sPort = sText.substr(ulColon + 1);
    return true;
}

namespace {

/* "; servers A:1, B:2 (first up; checks every 2 s, down after 3, up after 2)",
 * for more than one server. */
std::string ServersText(const RelaySettings &stSet)
{
    if (stSet.aServers.size() < 2)
        return "";
    std::string sList;
    for (const ServerAddr &stAddr : stSet.aServers)
        sList += (sList.empty() ? "" : ", ") + stAddr.Text();
    return "; servers " + sList + " (" + (stSet.bBalanceLeast ? "least connections" : "first up") +
           "; checks every " + std::to_string(stSet.iCheckSec) + " s, down after " +
           std::to_string(stSet.iFall) + ", up after " + std::to_string(stSet.iRise) + ")";
}

/* "; TLS from requesters required, ..." where either side speaks TLS. */
std::string TlsText(const RelaySettings &stSet)
{
    // Stays empty when neither side speaks TLS, so SettingsText adds nothing. Each certificate
    // detail is told only inside its own side's branch.
    std::string sText;
    if (!stSet.sTlsCert.empty())
        sText += std::string("; TLS from requesters ") + (stSet.bTlsOptional ? "optional" : "required") +
                 (stSet.sTlsClientCa.empty() ? "" : ", client certificates of " + stSet.sTlsClientCa);
    if (stSet.eServerTls != kServerTlsOff)
        sText += std::string("; TLS to servers ") + (stSet.eServerTls == kServerTlsVerify ? "verified" : "not verified") +
                 (stSet.sServerTlsCert.empty() ? "" : ", with a client certificate");
    return sText;
}

} // namespace

std::string SettingsText(const RelaySettings &stSet)
{
    std::string sRanges;
    for (const PeerRange &stRange : stSet.aAllow)
        sRanges += (sRanges.empty() ? "" : ", ") + RangeText(stRange);
    return "admits " + (sRanges.empty() ? std::string("127.0.0.0/8") : sRanges) + "; at most " +
           std::to_string(stSet.iMaxConns) + " connections; time-outs: handshake " +
           std::to_string(stSet.iHandshakeSec) + " s, stall " + std::to_string(stSet.iStallSec) +
           " s, idle " + (stSet.iIdleSec ? std::to_string(stSet.iIdleSec) + " s" : "none") + ", min-rate " +
           (stSet.iMinRate ? std::to_string(stSet.iMinRate) + " bytes/s" : "none") +
           ", send " + std::to_string(stSet.iSendSec) + " s, connect " +
           std::to_string(stSet.iConnectSec) + " s; TCP_NODELAY " + (stSet.bNoDelay ? "on" : "off") +
           "; trace " + (stSet.sTrace.empty() ? "off" : stSet.sTrace) + ServersText(stSet) + TlsText(stSet) +
           "; drain " + std::to_string(stSet.iDrainSec) + " s; log " +
           (stSet.sLogFile.empty() ? std::string("on stderr") : stSet.sLogFile) + " as " +
           (stSet.bLogJson ? "json" : "text");
}
