/*
 * Segments, pieces, round-trip figures and socket settings of the sample
 * host.
 */
#include "qhst_xfer.h"

#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include "qhst_mod.h"

namespace {

// Writes the low 16 bits of ulValue, high byte first: 0x1234 gives 0x12, 0x34. Higher bits are
// dropped, so a 32-bit number needs two calls.
void PutBig16(QELUINT8 *pcAt, QELUINT32 ulValue)
{
    pcAt[0] = (QELUINT8)(ulValue >> 8);
    pcAt[1] = (QELUINT8)ulValue;
}

} // namespace

Bytes MakeSegment(QELINT32 iSize, QELUINT16 usRequester, QELUINT32 ulSeq)
{
    // iSize must be at least QHST_MIN_SEGMENT: the header writes below index the first 8 bytes
    // without a check.
    Bytes acSeg((size_t)iSize);
    PutBig16(&acSeg[0], (QELUINT32)iSize);
    PutBig16(&acSeg[2], usRequester);
    PutBig16(&acSeg[4], ulSeq >> 16);
    PutBig16(&acSeg[6], ulSeq & 0xFFFF);
    // Each byte is the low 8 bits of ulSeq * 31 + i, so neighbouring segments differ: at offset 8,
    // sequence 1 gives 39 and sequence 2 gives 70.
    for (size_t i = QHST_MIN_SEGMENT; i < acSeg.size(); ++i)
        acSeg[i] = (QELUINT8)(ulSeq * 31 + i);
    return acSeg;
}

QELUINT16 RequesterOf(const QELUINT8 *pcSeg, QELINT32 iLen)
{
    if (iLen < 4)
        return 0;
    return (QELUINT16)((pcSeg[2] << 8) | pcSeg[3]);
}

QELINT32 SendPieces(SckConnEnv *pstConn, const QELUINT8 *pcData, QELINT32 iLen, QELINT32 iFirst,
                    QELINT32 iPiece)
{
    // iPiece must be positive, or the loop would not advance. With iLen 9, iFirst 2 and iPiece 4
    // the pieces are 2, 4 and 3 bytes. A failure ends the loop at once, with the earlier pieces
    // already handed over.
    QELINT32 iDone = 0;
    while (iDone < iLen) {
        QELINT32 iNext = iDone == 0 && iFirst > 0 ? iFirst : iPiece;
        iNext = std::min(iNext, iLen - iDone);
        QELINT32 iRc = g_stSck.QSckSendp(pstConn, pcData + iDone, iNext);
        if (iRc != QSCK_OK)
            return iRc;
        iDone += iNext;
    }
    return QSCK_OK;
}

void RttStats::Add(double dMs)
{
    // The first figure replaces the initial 0, which would otherwise stay the minimum for good.
    dMinMs = ulCount == 0 ? dMs : std::min(dMinMs, dMs);
    dMaxMs = std::max(dMaxMs, dMs);
    dSumMs += dMs;
    ++ulCount;
}

void RttStats::Merge(const RttStats &stOther)
{
    // An empty set still has dMinMs 0, and merging it would pull the minimum down to 0.
    if (stOther.ulCount == 0)
        return;
    dMinMs = ulCount == 0 ? stOther.dMinMs : std::min(dMinMs, stOther.dMinMs);
    dMaxMs = std::max(dMaxMs, stOther.dMaxMs);
    dSumMs += stOther.dSumMs;
    ulCount += stOther.ulCount;
}

std::string RttStats::Text() const
{
    char acText[96];
    snprintf(acText, sizeof acText, "min %.3f avg %.3f max %.3f ms", dMinMs, MeanMs(), dMaxMs);
    return acText;
}

double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int PollUntil(int iFd, short sEvents, double dEndMs)
{
    for (;;) {
        // The time left is worked out anew each turn, so an interrupted wait does not start its
        // full length again.
        const double dLeftMs = dEndMs > 0 ? dEndMs - NowMs() : -1;
        if (dEndMs > 0 && dLeftMs <= 0)
            return 0;
        struct pollfd stPoll = {iFd, sEvents, 0};
        // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin
        // until the end.
        const int iReady = poll(&stPoll, 1, dEndMs > 0 ? (int)ceil(dLeftMs) : -1);
        if (iReady > 0)
            return 1;
        if (iReady < 0 && errno != EINTR)
            return -1;
    }
}

bool SetNoDelay(QSOCKET tSocket)
{
    int iOn = 1;
    if (setsockopt((int)tSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof iOn) == 0)
        return true;
    fprintf(stderr, "qelhost: TCP_NODELAY refused: %s\n", strerror(errno));
    return false;
}

bool SetWaitLimit(QSOCKET tSocket, int iSeconds)
{
    struct timeval stWait;
    stWait.tv_sec = iSeconds;
    stWait.tv_usec = 0;
    // If the second call is refused, the receive time-out set by the first stays in force.
    if (setsockopt((int)tSocket, SOL_SOCKET, SO_RCVTIMEO, &stWait, sizeof stWait) == 0 &&
        setsockopt((int)tSocket, SOL_SOCKET, SO_SNDTIMEO, &stWait, sizeof stWait) == 0)
        return true;
    fprintf(stderr, "qelhost: socket time-out refused: %s\n", strerror(errno));
    return false;
}

bool SetReceiveLimit(QSOCKET tSocket, int iSeconds)
{
    struct timeval stWait;
    stWait.tv_sec = iSeconds;
    stWait.tv_usec = 0;
    if (setsockopt((int)tSocket, SOL_SOCKET, SO_RCVTIMEO, &stWait, sizeof stWait) == 0)
        return true;
    fprintf(stderr, "qelhost: socket time-out refused: %s\n", strerror(errno));
    return false;
}
