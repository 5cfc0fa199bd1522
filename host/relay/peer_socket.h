/*
 * One peer's connection through the module, owned by one handle: its
 * records (the module's connection record and protocol information) are
 * reached only through it, and its descriptor is closed only by its
 * destructor.  Any thread may shut it down, under the handle's own lock;
 * a shutdown of a handle whose connect is still under way is kept, and
 * done the moment the descriptor is armed.  So no thread can ever shut
 * down or read a descriptor that has been closed and given to another
 * connection.
 */
#ifndef QHST_RELAY_PEER_SOCKET_H
#define QHST_RELAY_PEER_SOCKET_H

#include <mutex>
#include <string>

#include "qhst_mod.h"

class PeerSocket {
  public:
    /* Records for a connect to port sPort (a number or a service). */
    explicit PeerSocket(const std::string &sPort);
    /* The connection an accepting worker holds: its records are moved
     * here, and left zeroed there.  Armed at once. */
    explicit PeerSocket(HostConn *pstAccepted);
    ~PeerSocket();
    PeerSocket(const PeerSocket &) = delete;
    PeerSocket &operator=(const PeerSocket &) = delete;

    /* For the owner's thread: the records, to connect, send and release. */
    SckConnEnv *Conn() { return &stHost_.stConn; }
    ProtoExtraInfo *Info() { return &stHost_.stInfo; }
    /* The descriptor, for the owner's thread: -1 while none is open. */
    int Fd() const;

    /* The connect has given the record a descriptor: shutdowns reach it
     * from now on.  False (and the socket shut down) when a shutdown came
     * first. */
    bool Arm();
    /* Both ways shut down: a receive from it and a send to it end. */
    void Shutdown();
    /* Wakes a receive from it without sending the peer a FIN: a peer that
     * answered a FIN with its own before the close would leave this side
     * in TIME_WAIT.  The sending way is shut down only where bytes wait
     * for the peer (it does not read them, so cannot answer). */
    void WakeReceive();
    /* Waits up to iWaitMs for the peer to take the bytes still queued for
     * it. */
    void DeliverQueued(int iWaitMs);

  private:
    mutable std::mutex mLock_; /* guards iFd_ and bShut_ */
    HostConn stHost_;
    int iFd_ = -1; /* what shutdowns reach; -1: not armed, or closing */
    bool bShut_ = false;
};

#endif /* QHST_RELAY_PEER_SOCKET_H */
