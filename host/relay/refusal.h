/*
 * What the relay says to a requester it refuses (its connection limit is
 * reached, or the database server cannot be reached) before it closes:
 * a DRDA reply to the requester's opening EXCSAT, so that the driver
 * reports an error that names the cause instead of a connection that
 * ended mid-read ("Insufficient data while reading from the network").
 *
 * The reply is a command check (CMDCHKRM, severity SESDMG: the session
 * ends) and, chained to it with the same correlation id, an SQLCARD whose
 * SQLSTATE and message text carry the cause.  Derby's client turns the
 * pair into two errors, and ij prints both, the text last:
 *
 *   ERROR 08006: A network protocol error was encountered and the connection has been ...
 *   ERROR 08004: DERBY SQL error: ERRORCODE: 40000, SQLSTATE: 08004, SQLERRMC: TEXT
 *
 * Of the replies a server may give to EXCSAT, this is the one that
 * carries a text of the relay's own to the user: the client accepts no
 * diagnostic parameter (SRVDGN) on any of them, and reply messages it has
 * no parser for at this point (RSCLMTRM, AGNPRMRM, MGRDEPRM) come out as
 * "DDM object not supported".  No EXCSATRD is sent: the relay has no
 * server's attributes to claim.
 *
 * Only the bytes at hand are read; a peer's lengths are never trusted.
 * No I/O here: the relay sends the bytes.
 */
#ifndef QHST_RELAY_REFUSAL_H
#define QHST_RELAY_REFUSAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* The SQLCARD's message text holds at most this many bytes (the SQLCA's
 * SQLERRMC); a longer text is cut there. */
#define QHST_REFUSAL_TEXT_MAX 70

/* True when the ulLen bytes at pcDss (a whole DSS as the framer cut it:
 * at least 6 bytes, the third 0xD0) are a request DSS, not continued,
 * whose first object is an EXCSAT command lying wholly inside it, each of
 * its parameters wholly inside the command.  The DSS's correlation id is
 * then in *pusCorr. */
bool IsDrdaRequest(const uint8_t *pcDss, size_t ulLen, uint16_t *pusCorr);

enum RefusalCause {
    kRefusedLimit,    /* the connection limit is reached: SQLSTATE 08004 */
    kRefusedNoServer, /* the database server cannot be reached: SQLSTATE 08001 */
};

/* The reply DSSs, for correlation id usCorr, that tell the requester it
 * is refused for eCause, sWhy as the message text (an empty sWhy: a text
 * of the cause's own).  Characters outside printable ASCII become '?',
 * and the text is cut at QHST_REFUSAL_TEXT_MAX bytes. */
std::vector<uint8_t> RefusalReply(RefusalCause eCause, uint16_t usCorr, const std::string &sWhy);

#endif /* QHST_RELAY_REFUSAL_H */
