/*
 * What a requester's first bytes are, on a port that takes TLS: a TLS
 * handshake record, or anything else (a DSS, or bytes the framer then
 * refuses).
 *
 * A TLS record begins with its content type (22 for a handshake) and its
 * version, 3 and then 1 to 4; a DSS begins with its two-byte length and
 * then 0xD0.  Three bytes tell them apart always: a DSS of 5,632 to 5,887
 * bytes begins 0x16 as a handshake record does, but its third byte is
 * 0xD0, never a version.  Only the bytes at hand are read.
 */
#ifndef QHST_RELAY_TLS_SNIFF_H
#define QHST_RELAY_TLS_SNIFF_H

#include <stddef.h>
#include <stdint.h>

enum FirstBytes {
    kFirstMore,  /* too few bytes to tell yet */
    kFirstTls,   /* a TLS handshake record */
    kFirstPlain, /* not TLS */
};

/* The bytes needed to tell, at most. */
const size_t kSniffBytes = 3;

FirstBytes SniffFirstBytes(const uint8_t *pcBytes, size_t ulLen);

#endif /* QHST_RELAY_TLS_SNIFF_H */
