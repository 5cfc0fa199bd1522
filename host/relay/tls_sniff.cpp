/*
 * Telling a TLS requester from a plaintext one by its first bytes.
 */
#include "tls_sniff.h"

FirstBytes SniffFirstBytes(const uint8_t *pcBytes, size_t ulLen)
{
    static const uint8_t kHandshake = 22, kMajor = 3, kMinorMax = 4;
    if (ulLen == 0)
        return kFirstMore;
    if (pcBytes[0] != kHandshake)
        return kFirstPlain;
    if (ulLen == 1)
        return kFirstMore;
    if (pcBytes[1] != kMajor)
        return kFirstPlain;
    if (ulLen == 2)
        return kFirstMore;
    return pcBytes[2] <= kMinorMax ? kFirstTls : kFirstPlain;
}
