/*
 * Byte-order conversions and trimming of trailing blanks.
 */
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qsck_ver.h"

namespace {

typedef std::vector<unsigned char> Bytes;

/* Each conversion behind one signature, so that one table drives them all.
 * The typed ones get properly aligned storage of their own type. */
typedef void (*Convert)(unsigned char *pcBytes);

void BySwapSI(unsigned char *pcBytes) { swapSI(pcBytes); }
void BySwapLI(unsigned char *pcBytes) { swapLI(pcBytes); }

template <typename T, void (*Fn)(T *)> void ByTyped(unsigned char *pcBytes)
{
    T iValue;
    memcpy(&iValue, pcBytes, sizeof iValue);
    Fn(&iValue);
    memcpy(pcBytes, &iValue, sizeof iValue);
}

struct OrderCase {
    const char *pzName;
    Convert pfnConvert;
    Bytes acIn;
    Bytes acOut;
};

/* The sign bits are set in some rows: a conversion built on arithmetic
 * shifts of signed values smears them into the other bytes. */
const OrderCase g_astOrder[] = {
    {"swapSI", BySwapSI, {0x12, 0x34}, {0x34, 0x12}},
    {"swapSI_sign", BySwapSI, {0x00, 0x80}, {0x80, 0x00}},
    {"SI2IBM", ByTyped<QELINT16, SI2IBM>, {0x12, 0x34}, {0x34, 0x12}},
    {"SI2IBM_sign", ByTyped<QELINT16, SI2IBM>, {0x01, 0xFF}, {0xFF, 0x01}},
    {"SI2IBM_low_sign", ByTyped<QELINT16, SI2IBM>, {0x80, 0x00}, {0x00, 0x80}},
    {"swapLI", BySwapLI, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
    {"swapLI_sign", BySwapLI, {0x00, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x00}},
    {"LI2IBM", ByTyped<QELINT32, LI2IBM>, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
    {"LI2IBM_sign", ByTyped<QELINT32, LI2IBM>, {0x7F, 0x00, 0x01, 0xFE}, {0xFE, 0x01, 0x00, 0x7F}},
    /* Each 4-byte half is reversed in its place; the halves are not swapped. */
    {"BI2IBM",
     ByTyped<QELINT64, BI2IBM>,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}},
    {"BI2IBM_sign",
     ByTyped<QELINT64, BI2IBM>,
     {0x00, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x00},
     {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
};

/* Test names and failure messages show the case's name, not its bytes. */
void PrintTo(const OrderCase &stCase, std::ostream *pOut) { *pOut << stCase.pzName; }

class ByteOrder : public ::testing::TestWithParam<OrderCase> {};

/* The bytes around the value are watched too: a conversion must not touch
 * memory beyond its width. */
TEST_P(ByteOrder, ReversesInPlaceAndTwiceRestores)
{
    const OrderCase &stCase = GetParam();
    const size_t ulWidth = stCase.acIn.size();
    unsigned char acBuf[16];
    memset(acBuf, 0xA5, sizeof acBuf);
    memcpy(acBuf + 4, stCase.acIn.data(), ulWidth);

    stCase.pfnConvert(acBuf + 4);
    EXPECT_EQ(Bytes(acBuf + 4, acBuf + 4 + ulWidth), stCase.acOut);

    stCase.pfnConvert(acBuf + 4);
    EXPECT_EQ(Bytes(acBuf + 4, acBuf + 4 + ulWidth), stCase.acIn);

    for (size_t i = 0; i < sizeof acBuf; ++i) {
        if (i < 4 || i >= 4 + ulWidth) {
            EXPECT_EQ(acBuf[i], 0xA5) << "byte " << i << " outside the value changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, ByteOrder, ::testing::ValuesIn(g_astOrder),
                         [](const ::testing::TestParamInfo<OrderCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* The host's view of the conversion: a port in network order becomes the
 * number it names. */
TEST(ByteOrder, SI2IBMTurnsNetworkOrderIntoTheHostNumber)
{
    const unsigned char acWire[2] = {0x04, 0x01}; /* 1025, most significant first */
    QELINT16 siPort;
    memcpy(&siPort, acWire, sizeof siPort);
    SI2IBM(&siPort);
    EXPECT_EQ(siPort, 1025);

    const unsigned char acAddr[4] = {10, 1, 2, 3};
    QELINT32 iAddr;
    memcpy(&iAddr, acAddr, sizeof iAddr);
    LI2IBM(&iAddr);
    EXPECT_EQ((QELUINT32)iAddr, 0x0A010203u);
}

struct TrimCase {
    const char *pzName;
    std::string sIn;
    std::string sOut;
};

const TrimCase g_astTrim[] = {
    {"port_with_blanks", "446   ", "446"},
    {"blanks_only", "   ", ""},
    {"one_blank", " ", ""},
    {"empty", "", ""},
    {"trailing_tab_kept", "446\t", "446\t"},
    {"tab_behind_blanks_kept", "446 \t", "446 \t"},
    {"blanks_before_tab_kept", " \t ", " \t"},
    {"leading_blanks_kept", "  446", "  446"},
    {"inner_blanks_kept", "a b  c  ", "a b  c"},
    {"nothing_to_trim", "server1", "server1"},
    {"long_text", std::string(1000, 'x') + std::string(500, ' '), std::string(1000, 'x')},
};

void PrintTo(const TrimCase &stCase, std::ostream *pOut) { *pOut << stCase.pzName; }

class Trim : public ::testing::TestWithParam<TrimCase> {};

/* Only the terminator moves: no byte behind the original text is written. */
TEST_P(Trim, RemovesTrailingBlanksOnly)
{
    const TrimCase &stCase = GetParam();
    std::vector<char> acBuf(stCase.sIn.size() + 1 + 8, 'Z');
    memcpy(acBuf.data(), stCase.sIn.c_str(), stCase.sIn.size() + 1);

    trim(acBuf.data());

    EXPECT_EQ(std::string(acBuf.data()), stCase.sOut);
    for (size_t i = stCase.sIn.size() + 1; i < acBuf.size(); ++i)
        EXPECT_EQ(acBuf[i], 'Z') << "byte " << i << " behind the text changed";
}

INSTANTIATE_TEST_SUITE_P(Texts, Trim, ::testing::ValuesIn(g_astTrim),
                         [](const ::testing::TestParamInfo<TrimCase> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

} // namespace
