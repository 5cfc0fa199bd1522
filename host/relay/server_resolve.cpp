/*
 * Servers' names and ports turned into numbers, bounded.
 */
#include "server_resolve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "qhst_xfer.h"

namespace {

/* A lookup that could not be made for want of the relay's own means. */
bool IsLocalErrno(int iErrno)
{
    return iErrno == EMFILE || iErrno == ENFILE || iErrno == ENOMEM || iErrno == ENOBUFS ||
           iErrno == EAGAIN;
}

} // namespace

bool IsDottedAddress(const std::string &sHost)
{
    struct in_addr stAddr;
    return inet_pton(AF_INET, sHost.c_str(), &stAddr) == 1;
}

std::shared_ptr<NameLookup> NameLookup::Start(const std::string &sHost)
{
    std::shared_ptr<NameLookup> pstLookup(new NameLookup);
    if (IsDottedAddress(sHost)) {
        pstLookup->Answer(true, sHost, false);
        return pstLookup;
    }
    try {
        std::thread(Run, pstLookup, sHost).detach();
    } catch (const std::system_error &stError) {
        pstLookup->Answer(false, std::string("no thread for the lookup: ") + stError.what(), true);
    }
    return pstLookup;
}

void NameLookup::Run(std::shared_ptr<NameLookup> pstLookup, std::string sHost)
{
    struct addrinfo stHints;
    memset(&stHints, 0, sizeof stHints);
    stHints.ai_family = AF_INET; /* the module speaks IPv4 only */
    stHints.ai_socktype = SOCK_STREAM;
    struct addrinfo *pstFound = nullptr;
    const int iRc = getaddrinfo(sHost.c_str(), nullptr, &stHints, &pstFound);
    const int iErrno = errno;
    if (iRc == 0 && pstFound != nullptr) {
        char acAddr[INET_ADDRSTRLEN] = {0};
        const struct sockaddr_in *pstIn = (const struct sockaddr_in *)pstFound->ai_addr;
        inet_ntop(AF_INET, &pstIn->sin_addr, acAddr, sizeof acAddr);
        freeaddrinfo(pstFound);
        pstLookup->Answer(true, acAddr, false);
        return;
    }
    if (iRc == EAI_SYSTEM)
        pstLookup->Answer(false, std::string("the lookup failed: ") + strerror(iErrno),
                          IsLocalErrno(iErrno));
    else
        pstLookup->Answer(false, gai_strerror(iRc), iRc == EAI_MEMORY);
}

void NameLookup::Answer(bool bFound, const std::string &sText, bool bLocal)
{
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        bDone_ = true;
        bFound_ = bFound;
        bLocal_ = bLocal;
        sText_ = sText;
    }
    cvDone_.notify_all();
}

bool NameLookup::Wait(double dEndMs)
{
    std::unique_lock<std::mutex> stLock(mLock_);
    const double dLeftMs = dEndMs - NowMs();
    if (dLeftMs > 0)
        cvDone_.wait_for(stLock, std::chrono::microseconds((long long)(dLeftMs * 1000)),
                         [this] { return bDone_ || bCancelled_; });
    return bDone_;
}

void NameLookup::Cancel()
{
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        bCancelled_ = true;
    }
    cvDone_.notify_all();
}

bool NameLookup::Found(std::string *psAddr, std::string *psWhy, bool *pbLocal)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    *pbLocal = bLocal_;
    if (bFound_)
        *psAddr = sText_;
    else
        *psWhy = sText_;
    return bFound_;
}

bool PortNumber(const std::string &sPort, std::string *psNumber, std::string *psWhy)
{
    if (!sPort.empty() && sPort.size() <= 5 && sPort.find_first_not_of("0123456789") == std::string::npos) {
        const int iPort = std::stoi(sPort);
        if (iPort >= 1 && iPort <= 65535) {
            *psNumber = std::to_string(iPort);
            return true;
        }
        *psWhy = "port " + sPort + " is out of range";
        return false;
    }
    struct servent stServ;
    struct servent *pstServ = nullptr;
    std::vector<char> acBuf(4096);
    if (getservbyname_r(sPort.c_str(), "tcp", &stServ, acBuf.data(), acBuf.size(), &pstServ) != 0 ||
        pstServ == nullptr) {
        *psWhy = "no TCP service '" + sPort + "' in the services file";
        return false;
    }
    *psNumber = std::to_string(ntohs((uint16_t)pstServ->s_port));
    return true;
}
