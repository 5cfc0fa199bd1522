/*
 * The serving side of the sample host: one endpoint (one SckProtoEnv and
 * so one listening socket) and several worker threads that all wait in
 * QSckAccpt on it and echo every segment of the connection they get.
 */
#ifndef QHST_SRV_H
#define QHST_SRV_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qhst_mod.h"

/* What one served connection moved, told when it ends. */
struct ServedConn {
    std::string sToken;       /* the correlation token the module gave it */
    QELUINT16 usRequester;    /* the requester number of its first segment */
    uint64_t ulSegments;      /* segments echoed */
    uint64_t ulBytes;         /* bytes echoed (as many came in) */
    std::string sEnd;         /* why it ended; empty when the peer closed it */
};

/* What the endpoint has moved so far, open connections included. */
struct EndpointProgress {
    int iOpen = 0;          /* connections being served */
    uint64_t ulSegments = 0; /* segments echoed */
    uint64_t ulBytes = 0;    /* bytes echoed */
};

struct EndpointSettings {
    std::string sPort = "0"; /* number or service; "0": the system picks */
    int iWorkers = 4;
    bool bNoDelay = false;
};

class Endpoint {
  public:
    typedef std::function<void(const ServedConn &)> DoneFn;

    Endpoint(const EndpointSettings &stSet, DoneFn fnDone);
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    /* Starts the workers and waits until the listener exists.  The port
     * it listens on, or 0 when making it failed (the texts are printed). */
    int Start();
    /* Wakes every worker, in accept or in a connection; they end. */
    void Stop();
    /* Waits for the workers, then releases the endpoint's listener. */
    void Join();
    /* Whether a worker stopped the endpoint because QSckAccpt failed. */
    bool Failed() const { return bFailed_; }
    /* Counted as segments are echoed, so a long connection shows too. */
    EndpointProgress Progress() const;

  private:
    int WaitForListener();
    void WakeAll();
    void Work();
    void Fail(SckConnEnv *pstConn, QELINT32 iResult);
    void ServeOne(HostConn *pstHost);
    void Serve(SckConnEnv *pstConn, ServedConn *pstDone);
    bool Track(QSOCKET tSocket);
    void Untrack(QSOCKET tSocket);

    EndpointSettings stSet_;
    DoneFn fnDone_;
    SckProtoEnv stProto_{}; /* shared by all workers, read under the master section */
    std::vector<std::thread> aWorkers_;
    std::atomic<bool> bStopping_{false};
    std::atomic<bool> bFailed_{false};
    std::atomic<int> iRunning_{0}; /* workers not yet ended */
    std::atomic<int> iOpen_{0};
    std::atomic<uint64_t> ulSegments_{0}, ulBytes_{0};
    std::mutex mLive_; /* guards aLive_ */
    std::vector<QSOCKET> aLive_; /* connections being served */
};

#endif /* QHST_SRV_H */
