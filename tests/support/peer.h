/*
 * Helpers shared by the tests: raw POSIX peers on loopback, records set up
 * the way a host sets them up, and the texts a failure left behind.
 */
#ifndef QEL_TEST_PEER_H
#define QEL_TEST_PEER_H

#include <netinet/in.h>
#include <stddef.h>

#include <string>
#include <utility>

#include "qsck_ver.h"

namespace peer {

/* A plain listening socket on 127.0.0.1 at a port the system picks. */
class Listener {
  public:
    Listener();
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int Port() const { return iPort_; }
    /* Waits up to iTimeoutMs for a connection; returns its descriptor or -1. */
    int Accept(int iTimeoutMs = 10000);
    void Close();

  private:
    int iFd_ = -1;
    int iPort_ = 0;
};

/* Held while a test uses a fixed port (65535, say): test programs run in
 * parallel, and two of them listening there at once would fail each other.
 * Blocks until no other process holds the same port. */
class FixedPortLock {
  public:
    explicit FixedPortLock(int iPort);
    ~FixedPortLock();
    FixedPortLock(const FixedPortLock &) = delete;
    FixedPortLock &operator=(const FixedPortLock &) = delete;

  private:
    int iFd_ = -1;
};

/* A loopback port on which nothing listens (bound, then released). */
int ClosedPort();

/* A raw client connected to 127.0.0.1:iPort, or -1. */
int ConnectRaw(int iPort);

/* Exactly ulLen bytes, waiting at most iTimeoutMs in all; false on EOF,
 * error or time-out. */
bool ReadExact(int iFd, void *pvBuf, size_t ulLen, int iTimeoutMs = 10000);
bool WriteAll(int iFd, const void *pvBuf, size_t ulLen);

/* How many bytes arrive on iFd within iWaitMs, read and discarded. */
size_t Drain(int iFd, int iWaitMs);

/* A zeroed ProtoExtraInfo whose ebTpName holds pzTpName (not padded). */
ProtoExtraInfo InfoWithPort(const char *pzTpName);
ProtoExtraInfo InfoWithPort(int iPort);

/* The token both ends must compute for this address. */
std::string TokenOf(const struct sockaddr_in &stAddr);
std::string LocalToken(int iFd);
std::string PeerToken(int iFd);

/* The port the endpoint's listener is bound to (host order). */
int ListenerPort(const SckProtoEnv &stProto);

/* Waits until another thread's QSckAccpt has made the endpoint's listener
 * and returns its port, or -1 after iTimeoutMs.  The record is read under
 * the master section, which is where the module writes it. */
int WaitForListener(const SckProtoEnv &stProto, int iTimeoutMs = 10000);

/* QSckError's two texts. */
std::pair<std::string, std::string> Errors(SckConnEnv *pstEnv);

/* Whether iFd is an open descriptor of this process. */
bool IsOpen(int iFd);

/* A segment of ulLen bytes (length field included) with a recognisable
 * body derived from uSeed. */
std::string Segment(size_t ulLen, unsigned uSeed = 0);

/* A connection record released when the test ends, whatever happens. */
struct Conn {
    SckConnEnv env{};
    ProtoExtraInfo info{};
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { QSckClose(nullptr, &env); }
};

} // namespace peer

#endif
