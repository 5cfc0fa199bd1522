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
#include <string>

#include "qhst_mod.h"
#include "qhst_pool.h"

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

/* Echoes every segment of every connection its workers accept. */
class Endpoint : public AcceptPool {
  public:
    typedef std::function<void(const ServedConn &)> DoneFn;

    Endpoint(const EndpointSettings &stSet, DoneFn fnDone);
    ~Endpoint() override;

    /* Counted as segments are echoed, so a long connection shows too. */
    EndpointProgress Progress() const;

  private:
    void Handle(HostConn *pstHost) override;
    void Serve(SckConnEnv *pstConn, ServedConn *pstDone);

    EndpointSettings stSet_;
    DoneFn fnDone_;
    std::atomic<int> iOpen_{0};
    std::atomic<uint64_t> ulSegments_{0}, ulBytes_{0};
};

#endif /* QHST_SRV_H */
