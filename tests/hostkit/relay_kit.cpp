/*
 * Runs the relay as a background process, puts a threaded TCP server behind it, and measures the
 * relay from outside through its output, its /proc entries and its metrics page. A test builds the
 * server first, since the relay needs its port, and then constructs the relay, which blocks until
 * the listening line appears. A port of 0 tells the test that the start failed. Clients connect to
 * the relay's port and send small DSS requests, which the server's handler threads answer. Most
 * probes report failure as -1 or an empty string, so callers must check for it before comparing.
 */
#include "relay_kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace hostkit {

// Only differences between two readings mean anything; a change of the wall clock does not disturb
// them.
long long SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int iMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
}

RelayRun::RelayRun(int iServerPort, const std::vector<std::string> &aOptions, bool bTrace,
                   const std::string &sListen)
{
    std::vector<std::string> aArgs{"relay"};
    if (bTrace) {
        char acPath[] = "/tmp/qelhost-trace.XXXXXX";
        const int iFd = mkstemp(acPath);
        if (iFd >= 0)
            close(iFd);
        sTrace_ = acPath;
        aArgs.insert(aArgs.end(), {"--trace", sTrace_});
    }
    aArgs.insert(aArgs.end(), aOptions.begin(), aOptions.end());
    // Server port 0 leaves out all three positional arguments, so the relay gets only its options.
    if (iServerPort != 0)
        aArgs.insert(aArgs.end(), {sListen, "127.0.0.1", std::to_string(iServerPort)});
    const long long llStart = SteadyMs();
    pstHost_.reset(new Background(aArgs));
    const std::string sPort =
        pstHost_->WaitFor("[0-9]+ workers in QSckAccpt on port ([0-9]+),", 15000);
    // No match gives port 0, and the start time is then left unset.
    iPort_ = sPort.empty() ? 0 : std::stoi(sPort);
    if (iPort_ != 0)
        llStartMs_ = SteadyMs() - llStart;
}

RelayRun::~RelayRun()
{
    pstHost_.reset();
    if (!sTrace_.empty())
        unlink(sTrace_.c_str());
}

std::string RelayRun::WaitFor(const char *pzPattern, int iLimitMs)
{
    return pstHost_->WaitFor(pzPattern, iLimitMs);
}

RunResult RelayRun::Stop(int iSignal)
{
    return pstHost_->Stop(iSignal);
}

// Without tracing the path is empty, the open fails and the result is an empty string.
std::string RelayRun::Trace() const
{
    std::ifstream stIn(sTrace_, std::ios::binary);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    return stAll.str();
}

RawServer::RawServer(std::function<void(int iFd)> fnServe, int iBacklog, int iAtPort)
    : fnServe_(std::move(fnServe)), stListen_(iAtPort)
{
    if (stListen_.iFd >= 0)
        (void)listen(stListen_.iFd, iBacklog);
    if (pipe2(aiStop_, O_CLOEXEC) == 0)
        stAccepter_ = std::thread(&RawServer::AcceptAll, this);
}

// The order matters. The accepter is joined first, so no thread or connection can be added
// afterwards. Shutting down the live sockets then wakes handlers blocked on them. The joins run
// without mConns_, because each handler takes that lock before it finishes and would otherwise
// deadlock.
RawServer::~RawServer()
{
    if (aiStop_[1] >= 0 && write(aiStop_[1], "x", 1) != 1)
        perror("RawServer stop");
    if (stAccepter_.joinable())
        stAccepter_.join();
    {
        std::lock_guard<std::mutex> stLock(mConns_);
        for (int iFd : aiLive_)
            (void)shutdown(iFd, SHUT_RDWR);
    }
    for (std::thread &stThread : aThreads_)
        stThread.join();
    for (int iFd : aiStop_)
        if (iFd >= 0)
            close(iFd);
}

void RawServer::AcceptAll()
{
    for (;;) {
        struct pollfd astWait[2] = {{stListen_.iFd, POLLIN, 0}, {aiStop_[0], POLLIN, 0}};
        // The stop pipe is checked before accepting, so connections still queued at shutdown are
        // not served.
        if (poll(astWait, 2, -1) < 0 || astWait[1].revents != 0)
            return;
        const int iFd = accept4(stListen_.iFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (iFd < 0)
            continue;
        ++iAccepted_;
        // Held over both additions, so a handler that returns at once cannot look for its
        // descriptor before it is listed.
        std::lock_guard<std::mutex> stLock(mConns_);
        aiLive_.push_back(iFd);
        aThreads_.emplace_back([this, iFd] {
            fnServe_(iFd);
            {
                // The entry becomes -1 before the close. Once closed, the number may be reused,
                // and the destructor would shut down an unrelated socket.
                std::lock_guard<std::mutex> stDone(mConns_);
                for (int &iLive : aiLive_)
                    if (iLive == iFd)
                        iLive = -1;
            }
            close(iFd);
        });
    }
}

void AnswerEveryChain(int iFd)
{
    for (Bytes acSeg; ReadSegment(iFd, &acSeg, 60000);) {
        // Bit 0x40 of the format byte says another segment of the chain follows, so only the last
        // one is answered: 0x41 gets no reply, 0x01 does. Under 6 bytes there is no complete
        // correlator to echo.
        if (acSeg.size() < 6 || (acSeg[3] & 0x40) != 0)
            continue;
        const unsigned uCorr = Get16(acSeg, 4);
        if (!WriteAll(iFd, Dss(0x02, uCorr, Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})))))
            return;
    }
}

Bytes Excsat(uint8_t cFormat, unsigned uCorr)
{
    return Dss(cFormat, uCorr, Ddm(0x1041, Ddm(0x115E, {0xD8, 0xC5, 0xD3})));
}

bool Exchange(int iFd, Bytes *pacReply)
{
    Bytes acReply;
    return WriteAll(iFd, Excsat()) && ReadSegment(iFd, pacReply ? pacReply : &acReply, 10000);
}

// Returns -1 if the peer is still open at the limit. 0 is a valid result, so callers test for >=
// 0.
long long MsUntilClosed(int iFd, int iLimitMs)
{
    const long long llStart = SteadyMs();
    return WaitForClose(iFd, iLimitMs) ? SteadyMs() - llStart : -1;
}

double CpuSeconds(pid_t iPid)
{
    std::ifstream stIn("/proc/" + std::to_string(iPid) + "/stat");
    std::string sStat((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
    /* The fields after the command's name, which may hold blanks. */
    const size_t ulAt = sStat.rfind(')');
    if (ulAt == std::string::npos)
        return -1;
    // Skipping the parenthesis and a blank lands on field 3, hence the loop's start. Fields 14 and
    // 15 are user and system time in clock ticks: 150 + 50 ticks at 100 a second give 2.0 s.
    std::istringstream stFields(sStat.substr(ulAt + 2));
    std::string sField;
    unsigned long long ullUser = 0, ullSys = 0;
    for (int i = 3; i <= 15 && stFields >> sField; ++i) {
        if (i == 14)
            ullUser = std::stoull(sField);
        if (i == 15)
            ullSys = std::stoull(sField);
    }
    return (double)(ullUser + ullSys) / (double)sysconf(_SC_CLK_TCK);
}

int OpenDescriptors(pid_t iPid)
{
    DIR *pstDir = opendir(("/proc/" + std::to_string(iPid) + "/fd").c_str());
    if (pstDir == nullptr)
        return -1;
    int iCount = 0;
    while (struct dirent *pstEntry = readdir(pstDir))
        iCount += pstEntry->d_name[0] != '.' ? 1 : 0;
    closedir(pstDir);
    return iCount;
}

std::string ScrapeMetrics(int iPort)
{
    const int iFd = ConnectLoopback(iPort);
    // With HTTP/1.0 the server's close marks the end of the reply, so the loop reads until recv
    // returns 0.
    const std::string sGet = "GET /metrics HTTP/1.0\r\n\r\n";
    std::string sAll;
    if (iFd >= 0 && WriteAll(iFd, Bytes(sGet.begin(), sGet.end()))) {
        char acBuf[8192];
        for (const long long llEnd = SteadyMs() + 10000; SteadyMs() < llEnd;) {
            struct pollfd stPoll = {iFd, POLLIN, 0};
            if (poll(&stPoll, 1, (int)(llEnd - SteadyMs())) <= 0)
                break;
            const ssize_t lGot = recv(iFd, acBuf, sizeof acBuf, 0);
            if (lGot <= 0)
                break;
            sAll.append(acBuf, (size_t)lGot);
        }
    }
    if (iFd >= 0)
        close(iFd);
    const size_t ulBody = sAll.find("\r\n\r\n");
    return ulBody == std::string::npos ? "" : sAll.substr(ulBody + 4);
}

PreloadEnv::PreloadEnv(const char *pzLibrary, const std::vector<std::pair<std::string, std::string>> &aVars)
{
    SetAside("LD_PRELOAD", pzLibrary);
    for (const auto &stVar : aVars)
        SetAside(stVar.first, stVar.second);
    // Read after the caller's variables are set, so an ASAN_OPTIONS among them is extended, not
    // lost. AddressSanitizer otherwise refuses to start when a preloaded library comes before its
    // runtime.
    const char *pzAsan = getenv("ASAN_OPTIONS");
    const std::string sAsan = pzAsan ? pzAsan : "";
    SetAside("ASAN_OPTIONS", sAsan + (sAsan.empty() ? "" : ":") + "verify_asan_link_order=0");
}

PreloadEnv::~PreloadEnv()
{
    // Newest first: if a name was set twice, the later record holds the first override, and the
    // earlier one must be restored last. bHad tells an unset variable from an empty one.
    for (auto itSaved = aSaved_.rbegin(); itSaved != aSaved_.rend(); ++itSaved)
        if (itSaved->bHad)
            setenv(itSaved->sName.c_str(), itSaved->sValue.c_str(), 1);
        else
            unsetenv(itSaved->sName.c_str());
}

void PreloadEnv::SetAside(const std::string &sName, const std::string &sValue)
{
    const char *pzOld = getenv(sName.c_str());
    aSaved_.push_back({sName, pzOld ? pzOld : "", pzOld != nullptr});
    setenv(sName.c_str(), sValue.c_str(), 1);
}

double MetricValue(const std::string &sScrape, const std::string &sSeries)
{
    // The newline ties the match to a line's start, and the blank stops a longer series name from
    // matching.
    const std::string sLine = "\n" + sSeries + " ";
    const size_t ulAt = ("\n" + sScrape).find(sLine);
    if (ulAt == std::string::npos)
        return -1;
    // The search text has one extra leading newline, hence the -1: for "a 5" and series "a", 0 + 3
    // - 1 = 2, the index of the 5.
    return strtod(sScrape.c_str() + ulAt + sLine.size() - 1, nullptr);
}

MetricsRelay::MetricsRelay(int iServerPort, std::vector<std::string> aOptions)
{
    // Port 0 lets the system pick a free port, which is then read from the relay's output.
    aOptions.insert(aOptions.begin(), {"--metrics", "127.0.0.1:0"});
    pstRelay.reset(new RelayRun(iServerPort, aOptions));
    const std::string sPort = pstRelay->WaitFor("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics, health on /healthz");
    iMetricsPort = sPort.empty() ? 0 : std::stoi(sPort);
}

// Waits for n more ended connections than earlier calls accounted for, summing the counter over
// all its label sets. After 3 seen, n = 2 waits for a total of 5.
std::string MetricsRelay::ScrapeAfterEnds(int n)
{
    static const char kEnded[] = "qelhost_relay_connections_ended_total{";
    const int iWant = iEndsSeen + n;
    std::string sScrape;
    for (const long long llEnd = SteadyMs() + 10000; SteadyMs() < llEnd; SleepMs(20)) {
        sScrape = Scrape();
        double dEnded = 0;
        std::istringstream stIn(sScrape);
        for (std::string sLine; std::getline(stIn, sLine);)
            if (sLine.compare(0, sizeof kEnded - 1, kEnded) == 0)
                dEnded += atof(sLine.c_str() + sLine.rfind(' ') + 1);
        if (dEnded >= iWant) {
            // Stores the wanted total, not the one read, so surplus ends count towards the next
            // call.
            iEndsSeen = iWant;
            return sScrape;
        }
    }
    ADD_FAILURE() << "the relay did not count " << iWant << " ended connections within 10 s\n" << sScrape;
    return sScrape;
}

} // namespace hostkit
