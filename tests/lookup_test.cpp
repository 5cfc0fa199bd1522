/*
 * The lookups of a connect: the services database and the host resolver
 * are asked with a work buffer on the stack, and again with larger ones
 * from the module's memory while they answer that the buffer is too
 * small; and a resolver entry that holds no IPv4 address is no address.
 * Every block taken for a lookup is given back by the call itself, and a
 * connection's buffer by its close, on the requesting and serving side.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fault.h"
#include "support/peer.h"

namespace {

/* Work buffers tried after the one on the stack: 8 KiB doubling up to
 * 1 MiB. */
constexpr int kLargerBuffers = 8;

struct GrowRow {
    const char *pzName;
    fault::Call eLookup;
    int nth;          /* 0: the lookup says "too small" every time */
    int iMallocFails; /* which allocation of the connect fails, 0 none */
    const char *pzErr1; /* null: the connect succeeds */
    const char *pzErr2;
    int iLookups, iAllocations;
};

class LookupBuffer : public testing::TestWithParam<GrowRow> {};

/* The service lookup is made for "ssh" (a database entry on every
 * system), the host lookup for "localhost"; the connect itself goes to
 * the test's listener, and for the service it is made to fail, so that
 * reaching it shows that the service was found. */
TEST_P(LookupBuffer, GrowsWhileTooSmallThenGivesUp)
{
    const GrowRow &stRow = GetParam();
    const bool bService = stRow.eLookup == fault::kGetservbyname;
    fault::Scope stFaults;
    peer::Listener stServer;
    peer::Conn c;
    c.info = bService ? peer::InfoWithPort("ssh") : peer::InfoWithPort(stServer.Port());
    fault::Fail(stRow.eLookup, stRow.nth, ERANGE, ERANGE);
    if (stRow.iMallocFails > 0)
        fault::FailNth(fault::kQelMalloc, stRow.iMallocFails, ENOMEM);
    if (bService)
        fault::FailNth(fault::kConnect, 1, ECONNREFUSED);

    const QELINT32 iRc = QSckCnnct(&c.env, "LOCAL", bService ? "127.0.0.1" : "localhost", &c.info);

    EXPECT_EQ(stRow.iLookups, fault::Calls(stRow.eLookup));
    EXPECT_EQ(stRow.iAllocations, fault::Calls(fault::kQelMalloc));
    if (stRow.pzErr1 == nullptr) {
        ASSERT_EQ(QSCK_OK, iRc) << peer::Errors(&c.env).first;
        EXPECT_EQ(QSCK_TOKEN_LEN, c.info.siCrrLen);
        const int iFd = stServer.Accept();
        ASSERT_GE(iFd, 0);
        EXPECT_EQ(peer::LocalToken((int)c.env.tSocket), std::string(c.info.pCrrTkn));
        close(iFd);
        return;
    }
    ASSERT_EQ(QSCK_FAILED, iRc);
    EXPECT_EQ(std::make_pair(std::string(stRow.pzErr1), std::string(stRow.pzErr2)),
              peer::Errors(&c.env));
    EXPECT_EQ(nullptr, c.env.pvPkt);
    EXPECT_EQ(QSCK_NO_SOCKET, c.env.tSocket);
    EXPECT_EQ(1, fault::Returns(fault::kClose));
    EXPECT_EQ(bService && stRow.nth != 0 && stRow.iMallocFails == 0 ? 1 : 0,
              fault::Calls(fault::kConnect));
}

const GrowRow g_astGrowRows[] = {
    /* Too small once: the second try, with 8 KiB, finds the service. */
    {"ServiceFoundInLargerBuffer", fault::kGetservbyname, 1, 0, "Connection refused.", "  Connect",
     2, 2},
    {"HostFoundInLargerBuffer", fault::kGethostbyname, 1, 0, nullptr, nullptr, 2, 2},
    /* Too small every time: 1 MiB is the last size tried. */
    {"ServiceGivesUpAfterOneMebibyte", fault::kGetservbyname, 0, 0, "Getservbyname Returned 34.",
     "  Getservbyname", 1 + kLargerBuffers, 1 + kLargerBuffers},
    {"HostGivesUpAfterOneMebibyte", fault::kGethostbyname, 0, 0, "Gethostbyname Returned 34.",
     "  Gethostbyname", 1 + kLargerBuffers, 1 + kLargerBuffers},
    /* No memory for the larger buffer: the lookup fails with that. */
    {"ServiceBufferNotAllocated", fault::kGetservbyname, 1, 2, "Getservbyname Returned 12.",
     "  Getservbyname", 1, 2},
    {"HostBufferNotAllocated", fault::kGethostbyname, 1, 2, "Gethostbyname Returned 12.",
     "  Gethostbyname", 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, LookupBuffer, testing::ValuesIn(g_astGrowRows),
                         [](const testing::TestParamInfo<GrowRow> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

/* Where the call of a memory row goes. */
enum Target {
    kListening,  /* the test's listener, by its port number */
    kClosedPort, /* a loopback port nobody listens on: the system refuses */
    kSsh,        /* the service "ssh", the connect itself made to fail */
    kServe,      /* QSckAccpt, which makes the endpoint's listener */
};

struct MemoryRow {
    const char *pzName;
    Target eTarget;
    const char *pzServer;  /* the server's name or address for a connect */
    fault::Call eTooSmall; /* the lookup that answers "too small"; kCallCount none */
    int nth;               /* 1: its first call only, 0: every call */
    fault::Call eFails;    /* a later call that fails; kCallCount none */
    int iFailsNth, iErrno;
    int iBlocks;     /* blocks the module is given */
    bool bConnected; /* the call leaves a connection, whose buffer waits for the close */
};

class LookupMemory : public testing::TestWithParam<MemoryRow> {};

/* A larger lookup buffer kept past its lookup would pass every other test:
 * only the count of the module's frees against its blocks shows it, both
 * when the call returns and after the close. */
TEST_P(LookupMemory, EveryBlockIsGivenBack)
{
    const MemoryRow &stRow = GetParam();
    fault::Scope stFaults;
    peer::Listener stServer;
    peer::Conn c;
    SckProtoEnv stProto{};
    switch (stRow.eTarget) {
    case kListening:
        c.info = peer::InfoWithPort(stServer.Port());
        break;
    case kClosedPort:
    case kServe:
        c.info = peer::InfoWithPort(peer::ClosedPort());
        break;
    case kSsh:
        c.info = peer::InfoWithPort("ssh");
        break;
    }
    if (stRow.eTooSmall != fault::kCallCount)
        fault::Fail(stRow.eTooSmall, stRow.nth, ERANGE, ERANGE);
    if (stRow.eFails != fault::kCallCount)
        fault::FailNth(stRow.eFails, stRow.iFailsNth, stRow.iErrno);

    QELINT32 iRc = QSCK_FAILED;
    int iClient = -1;
    if (stRow.eTarget == kServe) {
        char acRemote[32];
        std::thread stAcceptor(
            [&] { iRc = QSckAccpt(&stProto, &c.env, "DBSERVER", acRemote, &c.info); });
        if (stRow.bConnected) {
            const int iPort = peer::WaitForListener(stProto);
            iClient = iPort > 0 ? peer::ConnectRaw(iPort) : -1;
        }
        stAcceptor.join();
    } else {
        iRc = QSckCnnct(&c.env, "LOCAL", stRow.pzServer, &c.info);
    }

    ASSERT_EQ(stRow.bConnected ? QSCK_OK : QSCK_FAILED, iRc) << peer::Errors(&c.env).first;
    const int iNulls = stRow.eFails == fault::kQelMalloc ? 1 : 0;
    EXPECT_EQ(stRow.iBlocks + iNulls, fault::Returns(fault::kQelMalloc));
    EXPECT_EQ(stRow.iBlocks - (stRow.bConnected ? 1 : 0), fault::Returns(fault::kQelFree))
        << "blocks the call should have given back before it returned";
    void *pvPkt = c.env.pvPkt;

    EXPECT_EQ(QSCK_OK, QSckClose(stRow.eTarget == kServe ? &stProto : nullptr, &c.env));

    EXPECT_EQ(fault::Returns(fault::kQelMalloc) - iNulls, fault::Returns(fault::kQelFree))
        << "blocks still held after the close";
    if (stRow.bConnected) {
        EXPECT_EQ(pvPkt, fault::LastFreed()) << "the close gave back another block";
    }
    if (iClient >= 0)
        close(iClient);
}

const MemoryRow g_astMemoryRows[] = {
    /* The buffer on the stack is enough: the connection's is the one block. */
    {"ConnectByName", kListening, "localhost", fault::kCallCount, 0, fault::kCallCount, 0, 0, 1,
     true},
    {"HostFoundInLargerBuffer", kListening, "localhost", fault::kGethostbyname, 1,
     fault::kCallCount, 0, 0, 2, true},
    {"HostInLargerBufferThenRefused", kClosedPort, "localhost", fault::kGethostbyname, 1,
     fault::kCallCount, 0, 0, 2, false},
    {"HostGivesUpAfterOneMebibyte", kListening, "localhost", fault::kGethostbyname, 0,
     fault::kCallCount, 0, 0, 1 + kLargerBuffers, false},
    {"HostBufferNotAllocated", kListening, "localhost", fault::kGethostbyname, 1,
     fault::kQelMalloc, 2, ENOMEM, 1, false},
    {"ServiceFoundInLargerBuffer", kSsh, "127.0.0.1", fault::kGetservbyname, 1, fault::kConnect, 1,
     ECONNREFUSED, 2, false},
    /* The serving side looks its port text up as a service first. */
    {"AcceptPortInLargerBuffer", kServe, nullptr, fault::kGetservbyname, 1, fault::kCallCount, 0,
     0, 2, true},
    {"AcceptBindFailsAfterLargerBuffer", kServe, nullptr, fault::kGetservbyname, 1, fault::kBind, 1,
     EADDRINUSE, 2, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, LookupMemory, testing::ValuesIn(g_astMemoryRows),
                         [](const testing::TestParamInfo<MemoryRow> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

struct AnswerRow {
    const char *pzName;
    int iFamily;
    int iCount;
    bool bConnects;
};

class HostAnswer : public testing::TestWithParam<AnswerRow> {};

/* Only the first address of an IPv4 entry is used; an entry of another
 * family, or one without addresses, is a failed lookup. */
TEST_P(HostAnswer, OnlyAnIpv4AddressIsUsed)
{
    const AnswerRow &stRow = GetParam();
    fault::Scope stFaults;
    peer::Listener stServer;
    peer::Conn c;
    c.info = peer::InfoWithPort(stServer.Port());
    memcpy(c.info.pCrrTkn, "earlier", 8);
    fault::AnswerHost(1, stRow.iFamily, stRow.iCount);

    const QELINT32 iRc = QSckCnnct(&c.env, "LOCAL", "dbserver", &c.info);

    EXPECT_EQ(1, fault::Calls(fault::kGethostbyname));
    if (stRow.bConnects) {
        ASSERT_EQ(QSCK_OK, iRc) << peer::Errors(&c.env).first;
        const int iFd = stServer.Accept();
        ASSERT_GE(iFd, 0);
        EXPECT_EQ(peer::PeerToken(iFd), std::string(c.info.pCrrTkn));
        close(iFd);
        return;
    }
    ASSERT_EQ(QSCK_FAILED, iRc);
    EXPECT_EQ(std::make_pair(std::string("Gethostbyname Returned 0."),
                             std::string("  Gethostbyname")),
              peer::Errors(&c.env));
    EXPECT_EQ(0, fault::Calls(fault::kConnect));
    EXPECT_EQ(nullptr, c.env.pvPkt);
    EXPECT_EQ(QSCK_NO_SOCKET, c.env.tSocket);
    EXPECT_STREQ("earlier", c.info.pCrrTkn);
}

const AnswerRow g_astAnswerRows[] = {
    {"Ipv4", AF_INET, 2, true},
    {"Ipv4WithoutAddress", AF_INET, 0, false},
    {"Ipv6", AF_INET6, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, HostAnswer, testing::ValuesIn(g_astAnswerRows),
                         [](const testing::TestParamInfo<AnswerRow> &stInfo) {
                             return std::string(stInfo.param.pzName);
                         });

} // namespace
