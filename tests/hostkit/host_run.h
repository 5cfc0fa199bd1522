/*
 * Helpers of the sample host's tests: running the program as a user
 * does, and raw peers on loopback that stand in for servers.  Every wait
 * is bounded.
 */
#ifndef QHST_TEST_RUN_H
#define QHST_TEST_RUN_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hostkit {

typedef std::vector<uint8_t> Bytes;

/* What a finished run left: its exit status (128 + signal when killed,
 * -1 when it had to be killed at the time limit) and its output, the
 * error stream mixed in. */
struct RunResult {
    int iExit = -1;
    std::string sOut;
    std::string sErr; /* the error stream, when RunHostApart kept it apart */
    std::vector<std::string> Lines() const;
    bool HasLine(const std::string &sLine) const;
};

/* Runs the sample host with aArgs and waits for its end. */
RunResult RunHost(const std::vector<std::string> &aArgs, int iLimitMs = 60000);
/* The same with the output stream in sOut and the error stream in sErr. */
RunResult RunHostApart(const std::vector<std::string> &aArgs, int iLimitMs = 60000);

/* The sample host running in the background (a server). */
class Background {
  public:
    explicit Background(const std::vector<std::string> &aArgs);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    /* Reads output until a line matches pzPattern (ECMAScript); the
     * pattern's first group, or "" when none came within iLimitMs. */
    std::string WaitFor(const char *pzPattern, int iLimitMs = 10000);
    /* Sends iSignal, then collects the rest of the output and the exit. */
    RunResult Stop(int iSignal, int iLimitMs = 20000);
    /* The process's id while it runs.  Once it has been stopped (or never
     * started) an id no process has, never 0 or -1: a test's kill() after
     * a failed start must not signal its own process group, or every
     * process there is. */
    pid_t Pid() const { return iPid_ > 0 ? iPid_ : kNoProcess; }
    static constexpr pid_t kNoProcess = 0x7FFFFFFF;

  private:
    pid_t iPid_ = -1;
    int iFd_ = -1;
    RunResult stRun_;
};

/* A loopback port on which nothing listens (bound, then given back). */
int ClosedPort();

/* A listening socket on 127.0.0.1 at iAtPort (0: a port the system
 * picks); iPort is 0 when it could not be made. */
struct RawListener {
    int iFd = -1;
    int iPort = 0;
    explicit RawListener(int iAtPort = 0);
    ~RawListener();
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;
};

/* A peer that accepts one connection on its own thread and hands it to
 * fnServe; the connection is closed after fnServe, the thread joined on
 * destruction.  The accept waits at most 20 s. */
class RawPeer {
  public:
    explicit RawPeer(std::function<void(int iFd)> fnServe);
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    int Port() const { return stListen_.iPort; }

  private:
    RawListener stListen_;
    std::thread stThread_;
};

/* A connection to 127.0.0.1 at iPort, or -1. */
int ConnectLoopback(int iPort);

/* Exactly ulLen bytes within iLimitMs; false on end, error or time-out. */
bool ReadExact(int iFd, void *pvBuf, size_t ulLen, int iLimitMs = 20000);
/* One segment (its 2-byte length counts itself) into *pacSeg. */
bool ReadSegment(int iFd, Bytes *pacSeg, int iLimitMs = 20000);
bool WriteAll(int iFd, const Bytes &acData);
/* Waits until the peer closes (true) or iLimitMs pass (false). */
bool WaitForClose(int iFd, int iLimitMs = 20000);

/* DRDA bytes built by hand, independently of the host's own encoder. */
void Put16(Bytes *pacOut, unsigned uValue); /* most significant byte first */
unsigned Get16(const Bytes &acIn, size_t ulAt);
Bytes Cat(const std::vector<Bytes> &aParts);
/* A DDM object: length (header included), code point, data. */
Bytes Ddm(unsigned uCp, const Bytes &acData);
/* A DSS: length, 0xD0, format, correlation id, then the body. */
Bytes Dss(uint8_t cFormat, unsigned uCorr, const Bytes &acBody);

} // namespace hostkit

#endif /* QHST_TEST_RUN_H */
