/*
 * The relay's settings: the admitted address ranges.
 */
#include "relay_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

// Turns the text of a range or a server address into the relay's structures, and a range back into
// text. Both parsers fill the caller's structure only once the whole text has passed, so a false
// return leaves it untouched. Addresses are kept in host order and swapped only next to inet_pton
// and inet_ntop.
bool ParsePeerRange(const std::string &sText, PeerRange *pstRange)
{
    const size_t ulSlash = sText.find('/');
    const std::string sAddr = sText.substr(0, ulSlash);
    struct in_addr stAddr;
    if (sAddr.empty() || inet_pton(AF_INET, sAddr.c_str(), &stAddr) != 1)
        return false;
    PeerRange stRange;
    stRange.ulNet = ntohl(stAddr.s_addr);
    if (ulSlash != std::string::npos) {
        const std::string sBits = sText.substr(ulSlash + 1);
        // Two digits at most keep atoi far from overflow; a sign, a blank or "/024" is refused
        // here.
        if (sBits.empty() || sBits.size() > 2 ||
            sBits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        stRange.iBits = atoi(sBits.c_str());
        if (stRange.iBits > 32)
            return false;
    }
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
    stAddr.s_addr = htonl(stRange.ulNet);
    char acAddr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr, acAddr, sizeof acAddr);
    return std::string(acAddr) + "/" + std::to_string(stRange.iBits);
}

bool ParseServerAddr(const std::string &sText, ServerAddr *pstAddr)
{
    const size_t ulColon = sText.rfind(':');
    if (ulColon == std::string::npos || ulColon == 0 || ulColon + 1 == sText.size())
        return false;
    pstAddr->sHost = sText.substr(0, ulColon);
    pstAddr->sPort = sText.substr(ulColon + 1);
    return true;
}
