/*
 * What the relay's tests share: the relay started as a user starts it, a
 * raw server that takes any number of connections, DRDA bytes built by
 * hand, and what a user reads of a running process (its CPU time, its
 * descriptors).  Every wait is bounded.
 */
#ifndef QHST_TEST_RELAY_KIT_H
#define QHST_TEST_RELAY_KIT_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"

namespace hostkit {

/* `qelhost relay [--trace FILE] OPTIONS LISTEN 127.0.0.1 SERVERPORT`,
 * running; iServerPort 0: no operands (a configuration file names them). */
class RelayRun {
  public:
    RelayRun(int iServerPort, const std::vector<std::string> &aOptions, bool bTrace = false,
             const std::string &sListen = "0");
    ~RelayRun();
    RelayRun(const RelayRun &) = delete;
    RelayRun &operator=(const RelayRun &) = delete;

    /* The port requesters connect to; 0 when the relay did not start. */
    int Port() const { return iPort_; }
    /* Milliseconds from the start until it listened. */
    long long StartMs() const { return llStartMs_; }
    pid_t Pid() const { return pstHost_->Pid(); }
    /* The first line of the output that matches pzPattern from here on
     * (its first group, if it has one), or "" after iLimitMs. */
    std::string WaitFor(const char *pzPattern, int iLimitMs = 10000);
    RunResult Stop(int iSignal = SIGTERM);
    /* What the trace file holds now. */
    std::string Trace() const;

  private:
    std::unique_ptr<Background> pstHost_;
    std::string sTrace_;
    int iPort_ = 0;
    long long llStartMs_ = -1;
};

/* A server on 127.0.0.1 that serves every connection it accepts on a
 * thread of its own with fnServe; the connection is closed after it.
 * Destroying it shuts every connection down and joins the threads. */
class RawServer {
  public:
    explicit RawServer(std::function<void(int iFd)> fnServe, int iBacklog = 64, int iAtPort = 0);
    ~RawServer();
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;
    int Port() const { return stListen_.iPort; }
    int Accepted() const { return iAccepted_.load(); }

  private:
    void AcceptAll();

    std::function<void(int)> fnServe_;
    RawListener stListen_;
    int aiStop_[2] = {-1, -1};
    std::thread stAccepter_;
    std::mutex mConns_;
    std::vector<int> aiLive_;
    std::vector<std::thread> aThreads_;
    std::atomic<int> iAccepted_{0};
};

/* A server that answers every DSS that ends a chain with one reply DSS
 * (EXCSATRD-like) until its peer closes. */
void AnswerEveryChain(int iFd);

/* An EXCSAT request DSS with correlation id uCorr and format cFormat
 * (0x01: a request that ends its chain; 0x41: chained). */
Bytes Excsat(uint8_t cFormat = 0x01, unsigned uCorr = 1);

/* Milliseconds on a steady clock, and a pause of that many. */
long long SteadyMs();
void SleepMs(int iMs);

/* One EXCSAT on iFd and a reply segment within 10 s (in *pacReply, when
 * given). */
bool Exchange(int iFd, Bytes *pacReply = nullptr);

/* Milliseconds from now until the peer closes iFd (the end of its
 * stream or a reset), or -1 when it stays open iLimitMs. */
long long MsUntilClosed(int iFd, int iLimitMs);

/* A library of the tests preloaded into the programs started while it
 * lives, with the variables that steer it; the environment as it was
 * again when it goes.  The sanitizers' runtime asks to come first: the
 * preload is first, so that check is turned off. */
class PreloadEnv {
  public:
    PreloadEnv(const char *pzLibrary, const std::vector<std::pair<std::string, std::string>> &aVars);
    ~PreloadEnv();
    PreloadEnv(const PreloadEnv &) = delete;
    PreloadEnv &operator=(const PreloadEnv &) = delete;

  private:
    void SetAside(const std::string &sName, const std::string &sValue);
    struct Saved {
        std::string sName, sValue;
        bool bHad;
    };
    std::vector<Saved> aSaved_;
};

/* The body of "GET /metrics" on 127.0.0.1:iPort, read until the endpoint
 * closes (HTTP/1.0), within 10 s; "" when there is no answer. */
std::string ScrapeMetrics(int iPort);
/* The value of one series in a scrape; -1 when it is not there. */
double MetricValue(const std::string &sScrape, const std::string &sSeries);

/* The relay with --metrics on a port of the system's choosing. */
struct MetricsRelay {
    std::unique_ptr<RelayRun> pstRelay;
    int iMetricsPort = 0;
    MetricsRelay(int iServerPort, std::vector<std::string> aOptions);
    std::string Scrape() const { return ScrapeMetrics(iMetricsPort); }
    /* A scrape once the relay has counted the end of n more connections
     * than at the last call (their figures are in by then). */
    std::string ScrapeAfterEnds(int n);
    int iEndsSeen = 0;
};

/* User and system CPU time of a process so far, in seconds. */
double CpuSeconds(pid_t iPid);
/* The descriptors a process has open. */
int OpenDescriptors(pid_t iPid);

} // namespace hostkit

#endif /* QHST_TEST_RELAY_KIT_H */
