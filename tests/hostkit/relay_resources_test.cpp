/*
 * A relay that runs out of threads or memory tells the requester so in a
 * DRDA reply its driver shows, and goes on serving once it has them
 * again: never a reset, never a dead relay.  The shortage comes from a
 * preload of the tests (resource_preload.cpp), switched by a file.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay_kit.h"

using namespace hostkit;

namespace {

/* The relay, started with the preload and its switch file. */
class ShortRelay {
  public:
    explicit ShortRelay(int iServerPort)
    {
        char acDir[] = "/tmp/qelhost-short.XXXXXX";
        sDir_ = mkdtemp(acDir) ? acDir : "";
        sFile_ = sDir_ + "/short";
        const PreloadEnv stEnv(QHST_RESOURCE_PRELOAD, {{"QHST_SHORT_FILE", sFile_}});
        pstRelay.reset(new RelayRun(iServerPort, {}));
    }
    ~ShortRelay()
    {
        pstRelay.reset();
        unlink(sFile_.c_str());
        rmdir(sDir_.c_str());
    }
    void Short(const char *pzWhat) { std::ofstream(sFile_) << pzWhat; }
    void Plenty() { unlink(sFile_.c_str()); }
    std::unique_ptr<RelayRun> pstRelay;

  private:
    std::string sDir_, sFile_;
};

/* Every byte the relay sends a requester that sent one EXCSAT, until the
 * relay closes; false when it reset the connection or held it. */
bool Answer(int iPort, Bytes *pacAll)
{
    const int iFd = ConnectLoopback(iPort);
    if (iFd < 0 || !WriteAll(iFd, Excsat()))
        return false;
    Bytes acSeg;
    while (ReadSegment(iFd, &acSeg, 10000))
        pacAll->insert(pacAll->end(), acSeg.begin(), acSeg.end());
    const bool bWhole = MsUntilClosed(iFd, 100) >= 0;
    close(iFd);
    return bWhole && !pacAll->empty();
}

bool Holds(const Bytes &acAll, const std::string &sText)
{
    return std::search(acAll.begin(), acAll.end(), sText.begin(), sText.end()) != acAll.end();
}

struct ShortCase {
    const char *pzName;
    const char *pzShortOf; /* what the preload's file names */
    const char *pzLine;    /* the relay's line for it */
};

std::ostream &operator<<(std::ostream &stOut, const ShortCase &stCase)
{
    return stOut << stCase.pzName;
}

class ShortageTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortageTest, IsToldInAReplyAndServedOnceOver)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the preload replaces mmap and pthread_create, which the sanitizer's runtime "
                    "must intercept itself";
#endif
    const ShortCase &stCase = GetParam();
    RawServer stServer(AnswerEveryChain);
    ShortRelay stShort(stServer.Port());
    RelayRun &stRelay = *stShort.pstRelay;
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    stShort.Short(stCase.pzShortOf);
    for (int i = 0; i < 3; ++i) {
        Bytes acAll;
        ASSERT_TRUE(Answer(stRelay.Port(), &acAll)) << "requester " << i << " got no whole reply";
        EXPECT_EQ(0x1254u, acAll.size() >= 10 ? Get16(acAll, 8) : 0u) << "no refusal (CMDCHKRM)";
        EXPECT_TRUE(Holds(acAll, "relay: out of resources, try again later"));
    }
    EXPECT_EQ(0, stServer.Accepted()) << "a requester the relay could not hold reached the server";
    EXPECT_NE("", stRelay.WaitFor(stCase.pzLine)) << stRelay.Stop(SIGKILL).sOut;
    stShort.Plenty();
    const int iFd = ConnectLoopback(stRelay.Port());
    Bytes acServed;
    EXPECT_TRUE(iFd >= 0 && Exchange(iFd, &acServed)) << "the relay did not serve again";
    close(iFd);
    EXPECT_EQ(1, stServer.Accepted()) << "the relay did not serve again once it had what it needs";
    EXPECT_FALSE(Holds(acServed, "out of resources"));
    const RunResult stRun = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stRun.iExit) << stRun.sOut;
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ShortageTest,
    ::testing::Values(ShortCase{"NoThread", "threads",
                                " relay: refused 127\\.0\\.0\\.1 port [0-9]+: no thread for it: Resource temporarily "
                                "unavailable; told in a DRDA reply; accepting again shortly$"},
                      ShortCase{"NoBuffer", "buffers",
                                " relay: refused 127\\.0\\.0\\.1 port [0-9]+: no memory for its receive buffer; told "
                                "in a DRDA reply; accepting again shortly$"}),
    [](const ::testing::TestParamInfo<ShortCase> &stInfo) { return stInfo.param.pzName; });

} // namespace
