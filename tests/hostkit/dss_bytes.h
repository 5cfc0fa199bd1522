/*
 * DRDA bytes built by hand for the relay's unit tests, independently of
 * the relay's own code: DSSs, continuation pieces and DDM objects.
 */
#ifndef QHST_TEST_DSS_BYTES_H
#define QHST_TEST_DSS_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace hostkit {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> aParts)
{
    Bytes acAll;
    for (const Bytes &acPart : aParts)
        acAll.insert(acAll.end(), acPart.begin(), acPart.end());
    return acAll;
}

inline Bytes Text(const char *pz)
{
    return Bytes(pz, pz + std::char_traits<char>::length(pz));
}

/* ulLen bytes of v, most significant first. */
inline Bytes Be(uint64_t v, size_t ulLen)
{
    Bytes ac(ulLen);
    for (size_t i = ulLen; i > 0; --i, v >>= 8)
        ac[i - 1] = (uint8_t)v;
    return ac;
}

/* A DSS (or the first piece of a continued one: bMore) with its header. */
inline Bytes Dss(uint8_t cFormat, uint16_t usCorr, const Bytes &acBody, bool bMore = false)
{
    const size_t ulLen = 6 + acBody.size();
    return Cat({Be(ulLen | (bMore ? 0x8000 : 0), 2), {0xD0, cFormat}, Be(usCorr, 2), acBody});
}

/* A continuation piece: its length counts itself. */
inline Bytes Piece(const Bytes &acData, bool bMore)
{
    return Cat({Be((2 + acData.size()) | (bMore ? 0x8000 : 0), 2), acData});
}

/* A DDM object or parameter with a 2-byte length. */
inline Bytes Obj(uint16_t usCp, const Bytes &acData)
{
    return Cat({Be(4 + acData.size(), 2), Be(usCp, 2), acData});
}

/* The same with an extended length of ulExt bytes (4, 6 or 8) holding
 * ulData, whatever follows. */
inline Bytes ObjExt(uint16_t usCp, size_t ulExt, uint64_t ulData, const Bytes &acData)
{
    return Cat({Be(0x8000 | (4 + ulExt), 2), Be(usCp, 2), Be(ulData, ulExt), acData});
}

} // namespace hostkit

#endif /* QHST_TEST_DSS_BYTES_H */
