/*
 * Connects once over loopback and checks that both ends give the same token.
 */
#include <gtest/gtest.h>

#include "fault.h"
#include "support/peer.h"

TEST(Smoke, ConnectsToLoopbackListener)
{
    peer::Listener stL;
    peer::Conn c;
    c.info = peer::InfoWithPort(stL.Port());
    ASSERT_EQ(0, QSckCnnct(&c.env, "LOCAL", "127.0.0.1", &c.info));
    // The kernel's backlog completes the connect, so one thread can accept afterwards.
    int iFd = stL.Accept();
    ASSERT_GE(iFd, 0);
    EXPECT_EQ(peer::PeerToken(iFd), c.info.pCrrTkn);
    close(iFd);
}
