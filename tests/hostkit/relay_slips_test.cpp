/*
 * What a user sees of the relay in cases its other tests pass by: the
 * memory it holds after requesters that no server could serve.
 */
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "relay_kit.h"

namespace hostkit {
namespace {

/* The address space a process has mapped (VmSize), in KiB; -1 when it
 * cannot be read. */
long long MappedKib(pid_t iPid)
{
    std::ifstream stStatus("/proc/" + std::to_string(iPid) + "/status");
    for (std::string sLine; std::getline(stStatus, sLine);)
        if (sLine.compare(0, 7, "VmSize:") == 0)
            return std::stoll(sLine.substr(7));
    return -1;
}

/* One requester whose first DSS finds no server: it is told so and
 * closed.  True when it was closed within 10 s. */
bool OneUnserved(int iRelayPort)
{
    const int iFd = ConnectLoopback(iRelayPort);
    if (iFd < 0)
        return false;
    const bool bClosed = WriteAll(iFd, Excsat()) && WaitForClose(iFd, 10000);
    close(iFd);
    return bClosed;
}

/* Every requester takes a receive buffer for the server's direction
 * before the server is tried; one that no server serves gives it back.
 * After a warm-up, two hundred such requesters in turn leave the relay's
 * mapped memory where it was (each buffer kept would be 64 KiB more). */
TEST(RelayMemoryTest, RequestersNoServerServedLeaveNoBufferBehind)
{
    const int kWarmUp = 20, kMany = 200;
    RelayRun stRelay(ClosedPort(), {"--connect-timeout", "2"});
    ASSERT_NE(0, stRelay.Port()) << stRelay.Stop(SIGKILL).sOut;
    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_TRUE(OneUnserved(stRelay.Port())) << "requester " << i << " was not closed";
    EXPECT_NE("", stRelay.WaitFor(" relay: conn ended .*no connection to the server"));
    const long long llBefore = MappedKib(stRelay.Pid());
    ASSERT_GT(llBefore, 0);
    for (int i = 0; i < kMany; ++i)
        ASSERT_TRUE(OneUnserved(stRelay.Port())) << "requester " << kWarmUp + i << " was not closed";
    SleepMs(200);
    const long long llAfter = MappedKib(stRelay.Pid());
    EXPECT_LT(llAfter - llBefore, 4 * 1024)
        << "mapped memory grew from " << llBefore << " KiB to " << llAfter << " KiB over " << kMany
        << " requesters no server served";
    const RunResult stDone = stRelay.Stop(SIGTERM);
    EXPECT_EQ(0, stDone.iExit) << stDone.sOut;
}

} // namespace
} // namespace hostkit
