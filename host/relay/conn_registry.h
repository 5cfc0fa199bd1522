/*
 * The connections the relay holds: the registry owns each from its
 * admission to its end, counts the relayed and the refused apart, and is
 * what a stop reaches.  Who may come in is admission's business
 * (relay_admit.cpp); the registry only keeps the places.
 */
#ifndef QHST_RELAY_CONN_REGISTRY_H
#define QHST_RELAY_CONN_REGISTRY_H

#include <stddef.h>

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/* A relayed connection as it is at one moment, for a listing. */
struct ConnSnapshot {
    std::string sToken;
    std::string sPeer;       /* "127.0.0.1 port 40312" */
    std::string sServer;     /* "HOST:PORT" as configured; empty: not connected yet */
    double dAgeSec = 0;      /* since it was accepted */
    uint64_t aulBytes[2] = {0, 0}; /* moved so far, by RelayWay: to the server, to the requester */
};

/* A connection as the registry holds it. */
class RegistryEntry {
  public:
    virtual ~RegistryEntry() = default;
    /* Ends the connection, from any thread: its sockets shut down, a
     * connect under way interrupted.  Called again, it interrupts again. */
    virtual void Stop() = 0;
    /* The same, its end told in sWhy's words ("killed by the admin"). */
    virtual void StopFor(const std::string &sWhy) = 0;
    /* What it is now; cheap, and safe from any thread while the registry
     * holds it. */
    virtual void Snapshot(ConnSnapshot *pstOut) const = 0;
};

class ConnRegistry {
  public:
    enum Place {
        kRelayed,  /* taken, to be relayed */
        kRefusing, /* taken, to be told its refusal in a reply */
        kFull,     /* not taken: too many relayed, and too many being refused */
        kClosing,  /* not taken: the relay is stopping */
    };
    /* Takes pstEntry to relay while fewer than iMaxRelayed are relayed;
     * past that, to refuse in a reply while fewer than iMaxRefusing are
     * being refused.  *piRelayed: those relayed, before it. */
    Place Add(RegistryEntry *pstEntry, int iMaxRelayed, int iMaxRefusing, int *piRelayed);
    /* The end of an entry: removed, then deleted.  The last thing its
     * thread does with it. */
    void Remove(RegistryEntry *pstEntry);
    /* Relayed connections open. */
    size_t Relayed() const;
    /* Waits until none is held or iWaitMs have passed; true when none is. */
    bool WaitForNone(int iWaitMs);
    /* From now on none is taken; every entry held is stopped, and stopped
     * again each interval while it is still there, for at most iWaitMs.
     * The number stopped; *pulLeft: those still there at the end. */
    size_t CloseAll(int iWaitMs, size_t *pulLeft);
    /* The relayed connections now (not those being refused), in no
     * particular order.  The lock is held only while they are copied. */
    std::vector<ConnSnapshot> List() const;
    /* Stops, with StopFor(sWhy), each relayed connection fnWhich picks;
     * the number stopped. */
    size_t StopWhere(const std::function<bool(const ConnSnapshot &)> &fnWhich, const std::string &sWhy);

  private:
    mutable std::mutex mLock_; /* guards everything below */
    std::condition_variable cvGone_;
    std::unordered_map<RegistryEntry *, bool> mapEntries_; /* entry: refusing */
    size_t ulRelayed_ = 0;
    size_t ulRefusing_ = 0;
    bool bClosing_ = false;
};

#endif /* QHST_RELAY_CONN_REGISTRY_H */
