#include "tls_kit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace hostkit {

namespace {

std::string Quote(const std::string &s)
{
    std::string sOut = "'";
    for (char c : s)
        sOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return sOut + "'";
}

/* The library's queued errors as one line, the queue emptied. */
std::string DrainErrors()
{
    std::string sAll;
    for (unsigned long ulErr; (ulErr = ERR_get_error()) != 0;) {
        char acBuf[256];
        ERR_error_string_n(ulErr, acBuf, sizeof acBuf);
        sAll += (sAll.empty() ? "" : "; ") + std::string(acBuf);
    }
    return sAll;
}

std::string SubjectOf(X509 *pstCert)
{
    if (pstCert == nullptr)
        return "";
    BIO *pstOut = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(pstOut, X509_get_subject_name(pstCert), 0, XN_FLAG_RFC2253);
    char *pcData = nullptr;
    const long lLen = BIO_get_mem_data(pstOut, &pcData);
    std::string sOut(pcData, lLen > 0 ? (size_t)lLen : 0);
    BIO_free(pstOut);
    return sOut;
}

/* The library writes to its sockets with write(): a peer that has gone
 * must show as EPIPE, not end the test with SIGPIPE. */
void IgnoreSigpipe()
{
    static const bool bIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)bIgnored;
}

void SetWaits(int iFd, int iMs)
{
    IgnoreSigpipe();
    struct timeval stWait = {iMs / 1000, (iMs % 1000) * 1000};
    (void)setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &stWait, sizeof stWait);
    (void)setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &stWait, sizeof stWait);
}

} // namespace

/* ---- certificates ------------------------------------------------------- */

CertDir::CertDir()
{
    char acDir[] = "/tmp/qelhost-tls.XXXXXX";
    if (mkdtemp(acDir) == nullptr) {
        sWhy_ = "mkdtemp failed";
        return;
    }
    sDir_ = acDir;
    const std::string sLocal = "DNS:localhost,IP:127.0.0.1";
    bOk_ = MakeCa("ca", "/CN=qel test CA") && MakeCa("other-ca", "/CN=qel other CA") &&
           MakeLeaf("leaf", "/CN=localhost", sLocal, "ca") &&
           MakeLeaf("renewed", "/CN=localhost/O=Renewed", sLocal, "ca") &&
           MakeLeaf("other-leaf", "/CN=localhost", sLocal, "other-ca") &&
           MakeLeaf("stranger", "/CN=db.invalid", "DNS:db.invalid", "ca") &&
           MakeLeaf("client", "/CN=requester", "DNS:requester", "ca") &&
           MakeLeaf("other-client", "/CN=requester", "DNS:requester", "other-ca");
}

CertDir::~CertDir()
{
    if (!sDir_.empty() && system(("rm -rf " + Quote(sDir_)).c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", sDir_.c_str());
}

bool CertDir::Run(const std::string &sCommand)
{
    const std::string sLog = sDir_ + "/openssl.log";
    const int iRc = system(("cd " + Quote(sDir_) + " && " + sCommand + " >" + Quote(sLog) + " 2>&1").c_str());
    if (iRc == 0)
        return true;
    std::ifstream stIn(sLog);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    sWhy_ = sCommand + ": " + stAll.str();
    return false;
}

bool CertDir::MakeCa(const std::string &sName, const std::string &sSubject)
{
    return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -keyout " +
               sName + ".key -out " + sName + ".pem -subj " + Quote(sSubject) +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
           chmod(Key(sName).c_str(), 0600) == 0;
}

bool CertDir::MakeLeaf(const std::string &sName, const std::string &sSubject, const std::string &sSan,
                       const std::string &sCa)
{
    {
        std::ofstream stExt(sDir_ + "/" + sName + ".ext");
        stExt << "basicConstraints = CA:FALSE\n"
              << "keyUsage = critical,digitalSignature\n"
              << "extendedKeyUsage = serverAuth,clientAuth\n"
              << "subjectAltName = " << sSan << "\n";
    }
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + sName +
               ".key -out " + sName + ".csr -subj " + Quote(sSubject)) &&
           Run("openssl x509 -req -days 30 -in " + sName + ".csr -CA " + sCa + ".pem -CAkey " + sCa +
               ".key -CAcreateserial -extfile " + sName + ".ext -out " + sName + ".pem") &&
           chmod(Key(sName).c_str(), 0600) == 0;
}

const CertDir &Certs()
{
    static CertDir stDir;
    return stDir;
}

bool CopyFile(const std::string &sFrom, const std::string &sTo, unsigned uMode)
{
    std::ifstream stIn(sFrom, std::ios::binary);
    std::stringstream stAll;
    stAll << stIn.rdbuf();
    /* Written beside it and renamed over it, so that a reader sees the
     * old file or the new one, never half of one. */
    const std::string sTmp = sTo + ".new";
    {
        std::ofstream stOut(sTmp, std::ios::binary | std::ios::trunc);
        stOut << stAll.str();
        if (!stIn || !stOut)
            return false;
    }
    return chmod(sTmp.c_str(), uMode) == 0 && rename(sTmp.c_str(), sTo.c_str()) == 0;
}

/* ---- the requester ------------------------------------------------------ */

TlsClient::TlsClient(int iPort)
{
    iFd_ = ConnectLoopback(iPort);
    if (iFd_ >= 0)
        SetWaits(iFd_, 10000);
}

TlsClient::~TlsClient()
{
    if (pstOffer_ != nullptr)
        SSL_SESSION_free(pstOffer_);
    if (pstSsl_ != nullptr)
        SSL_free(pstSsl_);
    if (pstCtx_ != nullptr)
        SSL_CTX_free(pstCtx_);
    if (iFd_ >= 0)
        close(iFd_);
}

void TlsClient::TakeError(const char *pzWhat, int iRet)
{
    const int iErr = pstSsl_ ? SSL_get_error(pstSsl_, iRet) : 0;
    const std::string sQueue = DrainErrors();
    sError_ = std::string(pzWhat) + ": " +
              (!sQueue.empty() ? sQueue
               : iErr == SSL_ERROR_SYSCALL ? std::string("the connection ended (") + strerror(errno) + ")"
               : iErr == SSL_ERROR_ZERO_RETURN ? std::string("close_notify")
                                               : "SSL error " + std::to_string(iErr));
}

void TlsClient::OfferSessionOf(const TlsClient &stEarlier)
{
    if (pstOffer_ != nullptr)
        SSL_SESSION_free(pstOffer_);
    pstOffer_ = stEarlier.pstSsl_ != nullptr ? SSL_get1_session(stEarlier.pstSsl_) : nullptr;
}

bool TlsClient::Resumed() const
{
    return pstSsl_ != nullptr && SSL_session_reused(pstSsl_) == 1;
}

bool TlsClient::Handshake(const std::string &sCert, const std::string &sKey, const std::string &sCa,
                          int iMaxVersion)
{
    if (iFd_ < 0) {
        sError_ = "no connection";
        return false;
    }
    ERR_clear_error();
    pstCtx_ = SSL_CTX_new(TLS_client_method());
    if (pstCtx_ == nullptr || SSL_CTX_set_min_proto_version(pstCtx_, TLS1_2_VERSION) != 1 ||
        (iMaxVersion != 0 && SSL_CTX_set_max_proto_version(pstCtx_, iMaxVersion) != 1)) {
        TakeError("context", 0);
        return false;
    }
    if (!sCert.empty() && (SSL_CTX_use_certificate_chain_file(pstCtx_, sCert.c_str()) != 1 ||
                           SSL_CTX_use_PrivateKey_file(pstCtx_, sKey.c_str(), SSL_FILETYPE_PEM) != 1)) {
        TakeError("client certificate", 0);
        return false;
    }
    if (!sCa.empty()) {
        if (SSL_CTX_load_verify_locations(pstCtx_, sCa.c_str(), nullptr) != 1) {
            TakeError("CA", 0);
            return false;
        }
        SSL_CTX_set_verify(pstCtx_, SSL_VERIFY_PEER, nullptr);
    }
    pstSsl_ = SSL_new(pstCtx_);
    if (pstSsl_ == nullptr || SSL_set_fd(pstSsl_, iFd_) != 1 ||
        (pstOffer_ != nullptr && SSL_set_session(pstSsl_, pstOffer_) != 1) ||
        SSL_set_tlsext_host_name(pstSsl_, "localhost") != 1 ||
        (!sCa.empty() && SSL_set1_host(pstSsl_, "localhost") != 1)) {
        TakeError("session", 0);
        return false;
    }
    const int iRet = SSL_connect(pstSsl_);
    if (iRet != 1) {
        TakeError("handshake", iRet);
        return false;
    }
    sError_.clear();
    return true;
}

std::string TlsClient::Version() const
{
    return pstSsl_ ? SSL_get_version(pstSsl_) : "";
}

std::string TlsClient::Cipher() const
{
    return pstSsl_ ? SSL_get_cipher_name(pstSsl_) : "";
}

std::string TlsClient::PeerSubject() const
{
    return pstSsl_ ? SubjectOf(SSL_get0_peer_certificate(pstSsl_)) : "";
}

bool TlsClient::Send(const Bytes &acData)
{
    if (pstSsl_ == nullptr)
        return false;
    size_t ulDone = 0;
    while (ulDone < acData.size()) {
        const int iRet = SSL_write(pstSsl_, acData.data() + ulDone, (int)(acData.size() - ulDone));
        if (iRet <= 0) {
            TakeError("write", iRet);
            return false;
        }
        ulDone += (size_t)iRet;
    }
    return true;
}

bool TlsClient::ReadExact(uint8_t *pcBuf, size_t ulLen, int iLimitMs)
{
    const long long llEnd = SteadyMs() + iLimitMs;
    for (size_t ulGot = 0; ulGot < ulLen;) {
        if (SSL_pending(pstSsl_) == 0) {
            struct pollfd stPoll = {iFd_, POLLIN, 0};
            const long long llLeft = llEnd - SteadyMs();
            if (llLeft <= 0 || poll(&stPoll, 1, (int)llLeft) <= 0) {
                sError_ = "read: nothing within the wait";
                return false;
            }
        }
        const int iRet = SSL_read(pstSsl_, pcBuf + ulGot, (int)(ulLen - ulGot));
        if (iRet <= 0) {
            if (SSL_get_error(pstSsl_, iRet) == SSL_ERROR_WANT_READ)
                continue; /* a record other than data (a ticket, a key update) */
            TakeError("read", iRet);
            return false;
        }
        ulGot += (size_t)iRet;
    }
    return true;
}

bool TlsClient::ReadSegment(Bytes *pacSeg, int iLimitMs)
{
    if (pstSsl_ == nullptr)
        return false;
    uint8_t acLen[2];
    if (!ReadExact(acLen, 2, iLimitMs))
        return false;
    const size_t ulLen = ((size_t)acLen[0] << 8) | acLen[1];
    if (ulLen < 2)
        return false;
    pacSeg->assign(acLen, acLen + 2);
    pacSeg->resize(ulLen);
    return ReadExact(pacSeg->data() + 2, ulLen - 2, iLimitMs);
}

bool TlsClient::Exchange(Bytes *pacReply)
{
    Bytes acReply;
    return Send(Excsat()) && ReadSegment(pacReply ? pacReply : &acReply, 10000);
}

TlsEnd TlsClient::ReadToEnd(int iLimitMs)
{
    if (pstSsl_ == nullptr)
        return kTlsEndError;
    const long long llEnd = SteadyMs() + iLimitMs;
    for (;;) {
        if (SSL_pending(pstSsl_) == 0) {
            struct pollfd stPoll = {iFd_, POLLIN, 0};
            const long long llLeft = llEnd - SteadyMs();
            if (llLeft <= 0 || poll(&stPoll, 1, (int)llLeft) <= 0)
                return kTlsEndOpen;
        }
        uint8_t acBuf[4096];
        const int iRet = SSL_read(pstSsl_, acBuf, sizeof acBuf);
        if (iRet > 0)
            continue;
        const int iErr = SSL_get_error(pstSsl_, iRet);
        if (iErr == SSL_ERROR_WANT_READ)
            continue;
        TakeError("read", iRet);
        if (iErr == SSL_ERROR_ZERO_RETURN)
            return kTlsEndCloseNotify;
        /* OpenSSL 3 reports an end of stream with no close_notify as an
         * error of its own ("unexpected eof while reading"). */
        if (iErr == SSL_ERROR_SYSCALL || sError_.find("unexpected eof") != std::string::npos)
            return kTlsEndEof;
        return kTlsEndError;
    }
}

bool TlsClient::SendFatalAlert()
{
    if (pstSsl_ == nullptr)
        return false;
    /* An application data record of 32 bytes that no key decrypts, read
     * from memory in place of the socket; the write side stays the
     * socket, where the library's alert goes. */
    static const uint8_t kBogus[5] = {0x17, 0x03, 0x03, 0x00, 0x20};
    Bytes acRecord(kBogus, kBogus + 5);
    acRecord.resize(5 + 32, 0x5A);
    BIO *pstMem = BIO_new_mem_buf(acRecord.data(), (int)acRecord.size());
    if (pstMem == nullptr)
        return false;
    SSL_set0_rbio(pstSsl_, pstMem);
    uint8_t acBuf[64];
    const int iRet = SSL_read(pstSsl_, acBuf, sizeof acBuf);
    TakeError("alert", iRet);
    return iRet <= 0 && sError_.find("bad record mac") != std::string::npos;
}

bool TlsClient::SendCloseNotify()
{
    if (pstSsl_ == nullptr)
        return false;
    const int iRet = SSL_shutdown(pstSsl_);
    if (iRet < 0) {
        TakeError("shutdown", iRet);
        return false;
    }
    return true;
}

void TlsClient::CloseAbruptly()
{
    if (iFd_ >= 0)
        close(iFd_);
    iFd_ = -1;
    if (pstSsl_ != nullptr) {
        /* Freed without a shutdown: nothing more is sent. */
        SSL_free(pstSsl_);
        pstSsl_ = nullptr;
    }
}

Bytes ClientHello()
{
    Bytes acHello;
    SSL_CTX *pstCtx = SSL_CTX_new(TLS_client_method());
    SSL *pstSsl = pstCtx ? SSL_new(pstCtx) : nullptr;
    if (pstSsl != nullptr) {
        BIO *pstIn = BIO_new(BIO_s_mem()), *pstOut = BIO_new(BIO_s_mem());
        SSL_set_bio(pstSsl, pstIn, pstOut);
        SSL_set_tlsext_host_name(pstSsl, "localhost");
        (void)SSL_connect(pstSsl); /* wants to read: the hello is written */
        char *pcData = nullptr;
        const long lLen = BIO_get_mem_data(pstOut, &pcData);
        if (lLen > 0)
            acHello.assign((uint8_t *)pcData, (uint8_t *)pcData + lLen);
        SSL_free(pstSsl);
    }
    if (pstCtx != nullptr)
        SSL_CTX_free(pstCtx);
    ERR_clear_error();
    return acHello;
}

/* ---- the server --------------------------------------------------------- */

TlsServer::TlsServer(const std::string &sCert, const std::string &sKey, const std::string &sClientCa,
                     int iMaxVersion)
{
    pstCtx_ = SSL_CTX_new(TLS_server_method());
    if (pstCtx_ == nullptr || SSL_CTX_set_min_proto_version(pstCtx_, TLS1_2_VERSION) != 1 ||
        (iMaxVersion != 0 && SSL_CTX_set_max_proto_version(pstCtx_, iMaxVersion) != 1) ||
        SSL_CTX_use_certificate_chain_file(pstCtx_, sCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pstCtx_, sKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        (!sClientCa.empty() && SSL_CTX_load_verify_locations(pstCtx_, sClientCa.c_str(), nullptr) != 1)) {
        fprintf(stderr, "TlsServer: %s\n", DrainErrors().c_str());
        return;
    }
    if (!sClientCa.empty())
        SSL_CTX_set_verify(pstCtx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    pstRaw_.reset(new RawServer([this](int iFd) { Serve(iFd); }));
}

TlsServer::~TlsServer()
{
    pstRaw_.reset(); /* every connection's thread joined first */
    if (pstCtx_ != nullptr)
        SSL_CTX_free(pstCtx_);
}

std::string TlsServer::ClientSubject() const
{
    std::lock_guard<std::mutex> stLock(mSeen_);
    return sClientSubject_;
}

std::string TlsServer::LastFailure() const
{
    std::lock_guard<std::mutex> stLock(mSeen_);
    return sLastFailure_;
}

void TlsServer::Serve(int iFd)
{
    SetWaits(iFd, 20000);
    SSL *pstSsl = SSL_new(pstCtx_);
    if (pstSsl == nullptr || SSL_set_fd(pstSsl, iFd) != 1) {
        if (pstSsl != nullptr)
            SSL_free(pstSsl);
        return;
    }
    const int iRet = SSL_accept(pstSsl);
    if (iRet != 1) {
        const std::string sWhy = DrainErrors();
        ++iFailed_;
        std::lock_guard<std::mutex> stLock(mSeen_);
        sLastFailure_ = sWhy.empty() ? "the connection ended" : sWhy;
        SSL_free(pstSsl);
        return;
    }
    ++iOk_;
    if (SSL_session_reused(pstSsl) == 1)
        ++iResumed_;
    if (X509 *pstPeer = SSL_get0_peer_certificate(pstSsl)) {
        std::lock_guard<std::mutex> stLock(mSeen_);
        sClientSubject_ = SubjectOf(pstPeer);
    }
    /* Segments read whole; each that ends a chain answered. */
    for (;;) {
        uint8_t acLen[2];
        Bytes acSeg;
        bool bOk = SSL_read(pstSsl, acLen, 1) == 1 && SSL_read(pstSsl, acLen + 1, 1) == 1;
        const size_t ulLen = ((size_t)acLen[0] << 8) | acLen[1];
        if (!bOk || ulLen < 6)
            break;
        acSeg.assign(acLen, acLen + 2);
        acSeg.resize(ulLen);
        for (size_t ulGot = 2; bOk && ulGot < ulLen;) {
            const int iGot = SSL_read(pstSsl, acSeg.data() + ulGot, (int)(ulLen - ulGot));
            bOk = iGot > 0;
            ulGot += bOk ? (size_t)iGot : 0;
        }
        if (!bOk)
            break;
        if ((acSeg[3] & 0x40) != 0)
            continue;
        const Bytes acReply = Dss(0x02, Get16(acSeg, 4), Ddm(0x1443, Ddm(0x1147, {0xC4, 0xC2})));
        if (SSL_write(pstSsl, acReply.data(), (int)acReply.size()) != (int)acReply.size())
            break;
    }
    (void)SSL_shutdown(pstSsl);
    SSL_free(pstSsl);
    ERR_clear_error();
}

/* ---- plaintext replies -------------------------------------------------- */

std::string PeerPattern(int iFd)
{
    struct sockaddr_in stAddr = {};
    socklen_t ulLen = sizeof stAddr;
    if (getsockname(iFd, (struct sockaddr *)&stAddr, &ulLen) != 0)
        return "(no such peer)";
    return "127\\.0\\.0\\.1 port " + std::to_string(ntohs(stAddr.sin_port));
}

Bytes ReadUntilClosed(int iFd, int iLimitMs)
{
    Bytes acAll;
    for (const long long llEnd = SteadyMs() + iLimitMs; SteadyMs() < llEnd;) {
        struct pollfd stPoll = {iFd, POLLIN, 0};
        if (poll(&stPoll, 1, (int)(llEnd - SteadyMs())) <= 0)
            break;
        uint8_t acBuf[4096];
        const ssize_t lGot = recv(iFd, acBuf, sizeof acBuf, 0);
        if (lGot <= 0)
            break;
        acAll.insert(acAll.end(), acBuf, acBuf + lGot);
    }
    return acAll;
}

bool IsRefusalWithText(const Bytes &acReply, const std::string &sText)
{
    if (acReply.size() < 10 || Get16(acReply, 8) != 0x1254)
        return false;
    Bytes acWant;
    Put16(&acWant, (unsigned)sText.size());
    acWant.insert(acWant.end(), sText.begin(), sText.end());
    const Bytes acCard = {0x24, 0x08};
    const auto itCard = std::search(acReply.begin(), acReply.end(), acCard.begin(), acCard.end());
    return itCard != acReply.end() && std::search(itCard, acReply.end(), acWant.begin(), acWant.end()) != acReply.end();
}

} // namespace hostkit
