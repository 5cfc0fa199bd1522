/*
 * The relay's words for what it does.
 */
#include "relay_log.h"

#include <stdio.h>

namespace {

typedef unsigned long long Count; /* for printf */

} // namespace

std::string FlowText(const RelayFlow &stFlow)
{
    std::string sText = std::to_string((Count)stFlow.ulSegments) + " segments (largest " +
                        std::to_string((Count)stFlow.ulLargest) + "), " +
                        std::to_string((Count)stFlow.ulBytes) + " bytes, " +
                        std::to_string((Count)stFlow.ulChains) + " chains";
    if (stFlow.ulContinued != 0)
        sText += ", " + std::to_string((Count)stFlow.ulContinued) + " continued";
    return sText;
}

std::string TotalsText(const RelayFlow astWay[2])
{
    return "requester to server " + FlowText(astWay[kToServer]) + "; server to requester " +
           FlowText(astWay[kToRequester]);
}

void ReportRelayed(const RelayedConn &stConn)
{
    printf("relay: conn %s: %s; %s\n", stConn.sToken.c_str(), TotalsText(stConn.astWay).c_str(),
           stConn.sEnd.c_str());
}

void PrintTexts(const std::string &sWhat, QELINT32 iResult, const FailureTexts &stTexts)
{
    fprintf(stderr, "qelhost: %s (result %d):\n%s\n%s\n", sWhat.c_str(), (int)iResult,
            stTexts.sMsg.c_str(), stTexts.sStep.c_str());
}

bool IsPeerGone(const FailureTexts &stTexts)
{
    if (stTexts.sMsg == "Connection reset by peer.")
        return stTexts.sStep == "  Recv" || stTexts.sStep == "  recv" ||
               stTexts.sStep == "  Send" || stTexts.sStep == "  send";
    return stTexts.sMsg == "send Returned 32." && stTexts.sStep == "  send"; /* EPIPE */
}
