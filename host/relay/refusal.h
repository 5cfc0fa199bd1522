/*
 * What the relay says to a requester it refuses (its connection limit is
 * reached, or no database server can be reached) before it closes: DRDA
 * replies to the requester's opening chain, so that its driver reports
 * the cause, in the relay's words, as the first error it shows.
 *
 * A requester such as Derby's client opens with EXCSAT chained to ACCSEC.
 * The relay answers the EXCSAT with a server attributes reply that claims
 * nothing (EXCSATRD without parameters: every one is optional) and the
 * ACCSEC with an access failure (RDBAFLRM, severity ERROR) followed, as
 * that message must be, by TYPDEFNAM, TYPDEFOVR and an SQLCARD whose
 * SQLSTATE and message text carry the cause.  Derby's client reads the
 * failure's SQLCARD as the outcome of the connect and raises it alone,
 * so getMessage() and ij's first line are the relay's:
 *
 *   ERROR 08004: DERBY SQL error: ERRORCODE: 40000, SQLSTATE: 08004, SQLERRMC: TEXT
 *
 * A requester whose EXCSAT comes alone (or whose chain goes on with
 * something other than ACCSEC) is answered as before: a command check
 * (CMDCHKRM, severity SESDMG) and, chained to it with the same
 * correlation id, the same SQLCARD.  Derby's client turns that pair into
 * a protocol error (08006) with the SQLCARD's error behind it: the text
 * still reaches the user, second.  Of the replies to EXCSAT alone, it is
 * the one that carries a text of the relay's own: the client accepts no
 * diagnostic parameter (SRVDGN) on any of them, and reply messages it has
 * no parser for there come out as "DDM object not supported".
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
    kRefusedNoServer, /* no database server can be reached: SQLSTATE 08001 */
};

/* The command check and SQLCARD, for correlation id usCorr, that tell a
 * requester whose EXCSAT came alone that it is refused for eCause, sWhy
 * as the message text (an empty sWhy: a text of the cause's own).
 * Characters outside printable ASCII become '?', and the text is cut at
 * QHST_REFUSAL_TEXT_MAX bytes. */
std::vector<uint8_t> RefusalReply(RefusalCause eCause, uint16_t usCorr, const std::string &sWhy);

/* The replies that tell the requester it is refused, for the ulLen bytes
 * at hand at pcAtHand: its first DSS whole (an opening EXCSAT, as
 * IsDrdaRequest takes it) and whatever of its chain came with it.  When
 * the EXCSAT is chained to a further request, the replies answer that
 * one as ACCSEC (above): its correlation id and database name are taken
 * from it when it is at hand and is an ACCSEC; when it is not yet at
 * hand, the id is the EXCSAT's plus one, as requesters number a chain.
 * Empty when the first DSS is no opening EXCSAT. */
std::vector<uint8_t> RefusalFor(RefusalCause eCause, const uint8_t *pcAtHand, size_t ulLen,
                                const std::string &sWhy);

#endif /* QHST_RELAY_REFUSAL_H */
