/*
 * The relay's trace line of a DSS: what it carries, named by DDM code
 * point, never what is in it.
 *
 *   TIME TOKEN WAY TYPE corr=N chain=C samecorr=S len=L cont=yes|no[ total=T pieces=P] OBJECTS
 *
 * TIME is UTC with microseconds; TOKEN the correlation token the module
 * gave the requester's connection; WAY "r>s" (requester to server) or
 * "s>r"; TYPE request, reply, object, communications, request-noreply,
 * or the DSS type in hex; C and S the chaining and same-correlator bits
 * (1 or 0); L the length of the DSS's first (or only) piece.  A continued
 * DSS adds its whole length and the number of its pieces.  OBJECTS are
 * the DDM objects of the DSS, each as NAME(0xCODE):LENGTH, LENGTH
 * counting its data (the header not), or "stream" for an object that
 * runs to the DSS's end; a name this host does not know is "?".  The
 * command or reply message of a request or reply DSS is followed by its
 * parameters in brackets, the same way.
 *
 * Only the bytes of the DSS's own first piece are read.  An object whose
 * header is cut short by the piece's end, whose length is below its
 * header or an extended length of an unknown size, or which runs past
 * the DSS (or, for a parameter, past its command), stands as
 * "?(0xCODE):left=N" (N: the bytes left from its header on, in the piece,
 * or for a parameter in its command's part of the piece; "?:left=N" when
 * not even the code point is there), and nothing after it in the same
 * list is walked: a malformed parameter ends its command's brackets, a
 * malformed object the line.  No value is ever written: passwords, security tokens,
 * SQL text and data appear only as their lengths.
 */
#ifndef QHST_RELAY_DSS_DESCRIBE_H
#define QHST_RELAY_DSS_DESCRIBE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* The name of a DDM code point, or null for one this host does not know. */
const char *DdmName(uint16_t usCp);

/* What one DSS was, for its trace line. */
struct DssSeen {
    const char *pzToken = "";
    bool bToServer = true;
    const uint8_t *pcPiece = nullptr; /* the first (or only) piece, its header included */
    size_t ulPieceLen = 0;
    bool bContinued = false;
    uint64_t ulTotal = 0; /* all pieces with their length fields, for a continued DSS */
    uint64_t ulPieces = 1;
};

/* Appends the line (with its newline) for stDss to *psOut. */
void DescribeDss(const DssSeen &stDss, std::string *psOut);

#endif /* QHST_RELAY_DSS_DESCRIBE_H */
