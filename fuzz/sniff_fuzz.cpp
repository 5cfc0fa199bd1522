/*
 * Fuzz target: what the relay reads of a requester's first bytes on a
 * port that takes TLS (tls_sniff.h), beside what its framer makes of the
 * same bytes.
 *
 * Input: the requester's first bytes.  Every prefix of them is looked at
 * from a copy of exactly its size, so that a look past it is an
 * AddressSanitizer report, as the relay looks at what a peek gave it.
 *
 * What must hold: a prefix too short to tell gives kFirstMore only while
 * it is shorter than kSniffBytes; once a prefix is told, every longer
 * one is told the same (the relay decides on what it has, and more bytes
 * must not have changed that); and no stream whose head the framer takes
 * for a DSS's (whole or still arriving) is ever taken for TLS, so a
 * plaintext requester on an optional port is never handed to the TLS
 * library.
 */
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "dss_frame.h"
#include "fuzz_check.h"
#include "tls_sniff.h"

namespace {
constexpr size_t kDssHeader = 6;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pcData, size_t ulSize)
{
    FirstBytes eTold = kFirstMore;
    for (size_t ulLen = 0; ulLen <= ulSize && ulLen <= 16; ++ulLen) {
        std::vector<uint8_t> acExact(pcData, pcData + ulLen);
        const FirstBytes eNow = SniffFirstBytes(acExact.data(), acExact.size());
        if (eNow == kFirstMore)
            FUZZ_CHECK(ulLen < kSniffBytes);
        if (eTold != kFirstMore)
            FUZZ_CHECK(eNow == eTold);
        eTold = eNow;
    }
    if (ulSize >= kSniffBytes)
        FUZZ_CHECK(eTold != kFirstMore);
    if (ulSize >= kDssHeader) {
        DssFramer stFramer;
        const DssCut stCut = stFramer.Next(pcData, ulSize);
        if (stCut.eKind != DssCut::kBad)
            FUZZ_CHECK(eTold == kFirstPlain);
    }
    return 0;
}
