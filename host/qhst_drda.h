/*
 * The sample host's one DRDA exchange: exchange server attributes
 * (EXCSAT), the first request a requester sends, and its reply data
 * (EXCSATRD), which names the server's class, release level and the
 * levels of the managers it offers.
 *
 * On the wire a request is one data stream structure (DSS): 2-byte
 * length, 0xD0, a format byte (its low half the type: 1 request, 2 reply,
 * 3 object; 0x40 chained to a next structure), a 2-byte correlation id;
 * then the command as a DDM object: 2-byte length, 2-byte code point and
 * its parameters, each a DDM object too.  Texts are EBCDIC; all numbers
 * are most significant byte first.  A DSS read whole is one segment of
 * the module.
 */
#ifndef QHST_DRDA_H
#define QHST_DRDA_H

#include <string>
#include <utility>
#include <vector>

#include "qhst_xfer.h"

/* Code points of the exchange. */
enum : QELUINT16 {
    kCpExcsat = 0x1041,
    kCpExcsatrd = 0x1443,
    kCpExtnam = 0x115E,
    kCpSrvnam = 0x116D,
    kCpSrvrlslv = 0x115A,
    kCpMgrlvlls = 0x1404,
    kCpSrvclsnm = 0x1147,
};

/* What the server said about itself. */
struct ServerAttributes {
    std::string sClass;   /* SRVCLSNM */
    std::string sRelease; /* SRVRLSLV */
    std::string sSrvName; /* SRVNAM */
    std::string sExtName; /* EXTNAM */
    std::vector<std::pair<QELUINT16, QELUINT16>> aMgrLevels; /* MGRLVLLS */
};

/* EBCDIC (CCSID 500) to and from ASCII; characters without a counterpart
 * become '?'.  The host sends only characters that read the same in
 * CCSID 37. */
Bytes ToEbcdic(const std::string &sText);
std::string FromEbcdic(const QELUINT8 *pcText, size_t ulLen);

/* The bytes of an EXCSAT with correlation id 1, as SendExcsat hands them
 * to the module, for a sender of the host's own (a TLS session). */
Bytes ExcsatBytes(const std::string &sExtName, const std::string &sSrvName);

/* Hands an EXCSAT with correlation id 1 to the module piece by piece:
 * the DSS header, the command header, then each parameter's header and
 * data.  0, or the module's failure result. */
QELINT32 SendExcsat(SckConnEnv *pstConn, const std::string &sExtName, const std::string &sSrvName);

/* Decodes a reply segment.  False with the reason in *psWhy when it is no
 * well-formed EXCSATRD for correlation id 1. */
bool ParseExcsatrd(const QELUINT8 *pcSeg, QELINT32 iLen, ServerAttributes *pstAttr,
                   std::string *psWhy);

/* "AGENT 7, SQLAM 7, ..."; managers without a name by their code point. */
std::string MgrLevelsText(const ServerAttributes &stAttr);

#endif /* QHST_DRDA_H */
