/*
 * A TLS session over a relayed connection's socket.
 */
#include "tls_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>

#include "qhst_xfer.h"

namespace {

/* How a failed call into a session reads, taken on the thread that made
 * it, at once (errno and the error queue are that thread's). */
struct Failure {
    int iErr = SSL_ERROR_NONE;
    int iErrno = 0;
    // Stays 0 for the outcomes that are no failure, such as a wait for the socket.
    int iReason = 0; /* of the first queued error */
    std::string sWords;
};

Failure Take(SSL *pstSsl, int iRet)
{
    Failure stF;
    // Saved first, since the OpenSSL calls below may change errno.
    stF.iErrno = errno;
    stF.iErr = SSL_get_error(pstSsl, iRet);
    if (stF.iErr == SSL_ERROR_SSL || stF.iErr == SSL_ERROR_SYSCALL) {
        // Peeked rather than taken, so the error is still queued for TakeTlsErrors to put into
        // words.
        stF.iReason = ERR_GET_REASON(ERR_peek_error());
        stF.sWords = TakeTlsErrors();
    }
    return stF;
}

/* A peer's alert: OpenSSL files a received alert under its description
 * past this offset. */
bool IsAlert(const Failure &stF)
{
    // The offset is 1000, so alert 48 (unknown CA) arrives as reason 1048; 1001 to 1255 pass.
    return stF.iErr == SSL_ERROR_SSL && stF.iReason > SSL_AD_REASON_OFFSET &&
           stF.iReason < SSL_AD_REASON_OFFSET + 256;
}

/* An alert's name: OpenSSL's reason without its "tlsv1 alert " (or
 * "sslv3 alert ", "tlsv13 alert ") head, which names alerts its table of
 * names lacks (certificate required, of TLS 1.3). */
std::string AlertWords(const Failure &stF)
{
    // "alert " has six characters: "tlsv1 alert unknown ca" gives "unknown ca". Without that word
    // the name comes from the alert's number.
    const size_t ulAt = stF.sWords.find("alert ");
    if (ulAt != std::string::npos)
        return stF.sWords.substr(ulAt + 6);
    return SSL_alert_desc_string_long(stF.iReason - SSL_AD_REASON_OFFSET);
}

// The stream ended without close_notify. Newer OpenSSL reports this as an error of its own;
// otherwise it shows as a system call failure with nothing queued and errno 0 or a broken
// connection.
bool IsEndWithoutNotify(const Failure &stF)
{
    if (stF.iErr == SSL_ERROR_SSL)
        return stF.iReason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    return stF.iErr == SSL_ERROR_SYSCALL && stF.sWords.empty() &&
           (stF.iErrno == 0 || stF.iErrno == ECONNRESET || stF.iErrno == EPIPE);
}

} // namespace

TlsChannel::TlsChannel(std::shared_ptr<const TlsContext> pstCtx, int iFd, bool bAccept)
    : pstCtx_(std::move(pstCtx)), iFd_(iFd)
{
    // Non-blocking, so that no OpenSSL call sleeps on the socket while holding mLock_; the waiting
    // is done by PollUntil with the lock released.
    const int iFlags = fcntl(iFd_, F_GETFL);
    if (iFlags >= 0)
        (void)fcntl(iFd_, F_SETFL, iFlags | O_NONBLOCK);
    pstSsl_ = SSL_new(pstCtx_->Ctx());
    if (pstSsl_ == nullptr)
        return;
    // On failure pstSsl_ is left null, which Handshake turns into an error for the caller.
    if (SSL_set_fd(pstSsl_, iFd_) != 1) {
        SSL_free(pstSsl_);
        pstSsl_ = nullptr;
        return;
    }
    if (bAccept)
        SSL_set_accept_state(pstSsl_);
    else
        SSL_set_connect_state(pstSsl_);
}

TlsChannel::~TlsChannel()
{
    // SSL_free takes null, and it does not close a descriptor given by SSL_set_fd: the socket
    // stays the caller's to close.
    SSL_free(pstSsl_);
}

// Repeats SSL_do_handshake, polling between the tries for whichever direction it asks for. The
// deadline is one fixed time for the whole handshake, so a peer sending byte by byte does not
// extend it.
bool TlsChannel::Handshake(double dEndMs, const std::string &sHost, std::string *psWhy, bool *pbTimedOut)
{
    *pbTimedOut = false;
    if (pstSsl_ == nullptr) {
        *psWhy = "no memory for a TLS session";
        ERR_clear_error();
        return false;
    }
    if (!SSL_is_server(pstSsl_) && !sHost.empty()) {
        struct in_addr stAddr;
        const bool bAddress = inet_pton(AF_INET, sHost.c_str(), &stAddr) == 1;
        // Server name indication carries host names only, so a dotted address is not sent.
        if (!bAddress)
            (void)SSL_set_tlsext_host_name(pstSsl_, sHost.c_str());
        if (pstCtx_->Verifies()) {
            X509_VERIFY_PARAM *pstParam = SSL_get0_param(pstSsl_);
            // An address is matched against the certificate's IP entries, a name against its host
            // names. Length 0 makes OpenSSL measure the string itself.
            const int iSet = bAddress ? X509_VERIFY_PARAM_set1_ip_asc(pstParam, sHost.c_str())
                                      : X509_VERIFY_PARAM_set1_host(pstParam, sHost.c_str(), 0);
            // Ends here, as going on would complete a handshake without the name check that was
            // asked for.
            if (iSet != 1) {
                *psWhy = "the name " + sHost + " cannot be checked: " + TakeTlsErrors();
                return false;
            }
        }
    }
    for (;;) {
        Failure stF;
        {
            std::lock_guard<std::mutex> stLock(mLock_);
            // SSL_get_error also looks at the thread's error queue, so an old entry from another
            // session would be read as a failure of this call.
            ERR_clear_error();
            const int iRet = SSL_do_handshake(pstSsl_);
            if (iRet == 1) {
                // Runs while mLock_ is held, which KeepResumed relies on, as it takes no lock
                // itself.
                KeepResumed();
                return true;
            }
            stF = Take(pstSsl_, iRet);
            if (stF.iErr != SSL_ERROR_WANT_READ && stF.iErr != SSL_ERROR_WANT_WRITE) {
                // After a fatal error OpenSSL allows no shutdown on the session; Close looks at
                // this flag.
                bBroken_ = true;
                const long lVerify = SSL_get_verify_result(pstSsl_);
                // The verify result tells which check failed, such as an expired certificate,
                // where the queued error says only that verification failed.
                if (lVerify != X509_V_OK && stF.iReason == SSL_R_CERTIFICATE_VERIFY_FAILED)
                    stF.sWords = std::string("certificate verify failed: ") + X509_verify_cert_error_string(lVerify);
            }
        }
        if (stF.iErr == SSL_ERROR_WANT_READ || stF.iErr == SSL_ERROR_WANT_WRITE) {
            const int iReady = PollUntil(iFd_, stF.iErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dEndMs);
            if (iReady > 0)
                continue;
            if (iReady == 0) {
                *pbTimedOut = true;
                *psWhy = "not done by the deadline";
            } else {
                *psWhy = std::string("waiting failed: ") + strerror(errno);
            }
            return false;
        }
        if (IsAlert(stF))
            *psWhy = "a TLS alert from the peer: " + AlertWords(stF);
        else if (IsEndWithoutNotify(stF) || stF.iErr == SSL_ERROR_ZERO_RETURN)
            *psWhy = "the peer closed the connection";
        else if (!stF.sWords.empty())
            *psWhy = stF.sWords;
        else
            *psWhy = stF.iErrno != 0 ? strerror(stF.iErrno) : "the handshake failed";
        return false;
    }
}

// Must come before Handshake, because a session to resume is offered in the client's first
// message. Does nothing on the accepting side.
void TlsChannel::ResumeFor(const std::string &sKey)
{
    std::lock_guard<std::mutex> stLock(mLock_);
    if (pstSsl_ == nullptr || SSL_is_server(pstSsl_))
        return;
    sSessionKey_ = sKey;
    // OpenSSL keeps this address, not a copy, so the string must stay in place for as long as
    // pstSsl_ lives.
    SSL_set_app_data(pstSsl_, &sSessionKey_);
    if (SSL_SESSION *pstSession = pstCtx_->TakeSession(sKey)) {
        (void)SSL_set_session(pstSsl_, pstSession); /* it holds a reference of its own */
        SSL_SESSION_free(pstSession);
    }
}

bool TlsChannel::Resumed() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return pstSsl_ != nullptr && SSL_session_reused(pstSsl_) == 1;
}

/* A TLS 1.2 session resumed is given no new one (TLS 1.3 sends tickets
 * after every handshake): a copy goes back for the next connect (the
 * connection's own may be marked spent at its end). */
void TlsChannel::KeepResumed()
{
    // The key is empty where ResumeFor was not used, and then there is nothing to file the session
    // under.
    if (sSessionKey_.empty() || SSL_session_reused(pstSsl_) != 1 || SSL_version(pstSsl_) != TLS1_2_VERSION)
        return;
    if (SSL_SESSION *pstCopy = SSL_SESSION_dup(SSL_get0_session(pstSsl_)))
        pstCtx_->KeepSession(sSessionKey_, pstCopy);
}

bool TlsChannel::Pending()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    /* Bytes read ahead of the record last taken may hold a whole record
     * the socket will not announce again; once a read has found them to
     * be only part of one, the socket must bring the rest. */
    return pstSsl_ != nullptr && (SSL_pending(pstSsl_) > 0 || (SSL_has_pending(pstSsl_) == 1 && !bPartial_));
}

short TlsChannel::Events()
{
    // Set by the last Recv: POLLIN normally, POLLOUT when the read could not go on before the
    // session had written something.
    return sEvents_;
}

// Returns the bytes read, 0 after the peer's close_notify, or -1 with errno set: EAGAIN to poll
// for Events and try again, ECONNRESET for an end without close_notify, ECONNABORTED for an alert,
// EPROTO for the rest. For the last three *psWhy has the words.
long TlsChannel::Recv(uint8_t *pcInto, size_t ulRoom, std::string *psWhy)
{
    Failure stF;
    {
        std::lock_guard<std::mutex> stLock(mLock_);
        size_t ulGot = 0;
        ERR_clear_error();
        const int iRet = SSL_read_ex(pstSsl_, pcInto, ulRoom, &ulGot);
        if (iRet == 1) {
            sEvents_ = POLLIN;
            bPartial_ = false;
            return (long)ulGot;
        }
        stF = Take(pstSsl_, iRet);
        // The buffered bytes were less than a record. Pending must then say no, or a caller
        // relying on it would read again and again without polling.
        bPartial_ = stF.iErr == SSL_ERROR_WANT_READ;
        // A close_notify is an orderly end and leaves the session usable, so Close can still send
        // its own.
        if (stF.iErr != SSL_ERROR_WANT_READ && stF.iErr != SSL_ERROR_WANT_WRITE &&
            stF.iErr != SSL_ERROR_ZERO_RETURN)
            bBroken_ = true;
    }
    switch (stF.iErr) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        sEvents_ = stF.iErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        // Set after the calls into OpenSSL, which may overwrite errno.
        errno = EAGAIN;
        return -1;
    default:
        break;
    }
    if (IsEndWithoutNotify(stF)) {
        *psWhy = "without a TLS close_notify";
        errno = ECONNRESET;
    } else if (IsAlert(stF)) {
        *psWhy = AlertWords(stF);
        errno = ECONNABORTED;
    } else {
        *psWhy = !stF.sWords.empty() ? stF.sWords : strerror(stF.iErrno);
        errno = EPROTO;
    }
    return -1;
}

// Sends everything or reports why not. The time-out limits a wait without progress, not the whole
// call: with iSendSec 30, each successful write starts another 30 seconds.
PumpOutlet::Sent TlsChannel::Write(const uint8_t *pcBytes, size_t ulLen, int iSendSec, std::string *psWhy)
{
    size_t ulDone = 0;
    double dEndMs = iSendSec > 0 ? NowMs() + iSendSec * 1000.0 : 0;
    while (ulDone < ulLen) {
        Failure stF;
        {
            std::lock_guard<std::mutex> stLock(mLock_);
            size_t ulWrote = 0;
            ERR_clear_error();
            // After a wait the same pointer and length are passed again, since ulDone has not
            // moved; OpenSSL requires this of a repeated write.
            const int iRet = SSL_write_ex(pstSsl_, pcBytes + ulDone, ulLen - ulDone, &ulWrote);
            if (iRet == 1) {
                ulDone += ulWrote;
                if (iSendSec > 0)
                    dEndMs = NowMs() + iSendSec * 1000.0;
                // Leaves the lock's scope, so a reader on another thread can get in between two
                // writes.
                continue;
            }
            stF = Take(pstSsl_, iRet);
            if (stF.iErr != SSL_ERROR_WANT_READ && stF.iErr != SSL_ERROR_WANT_WRITE)
                bBroken_ = true;
        }
        if (stF.iErr == SSL_ERROR_WANT_READ || stF.iErr == SSL_ERROR_WANT_WRITE) {
            // A write may have to wait for input too, so the direction comes from the error. The
            // lock is free meanwhile, so Recv can go on.
            const int iReady = PollUntil(iFd_, stF.iErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dEndMs);
            if (iReady > 0)
                continue;
            if (iReady == 0)
                return PumpOutlet::kTimedOut;
            *psWhy = std::string("waiting failed: ") + strerror(errno);
            return PumpOutlet::kFailed;
        }
        if (IsAlert(stF)) {
            *psWhy = "with a TLS alert: " + AlertWords(stF);
            return PumpOutlet::kGone;
        }
        // A failed system call with nothing queued counts as the peer gone, whatever its errno.
        // GoneWords takes mLock_ itself, so it must be called here, outside the locked block.
        if (stF.iErr == SSL_ERROR_ZERO_RETURN || IsEndWithoutNotify(stF) ||
            (stF.iErr == SSL_ERROR_SYSCALL && stF.sWords.empty())) {
            *psWhy = GoneWords();
            return PumpOutlet::kGone;
        }
        *psWhy = !stF.sWords.empty() ? stF.sWords : strerror(stF.iErrno);
        return PumpOutlet::kFailed;
    }
    return PumpOutlet::kSent;
}

/* A write found the peer gone: an alert it sent before it went, still
 * to be read, says why.  A peek takes in the records that have come
 * without taking any byte of data. */
std::string TlsChannel::GoneWords()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    uint8_t cByte = 0;
    size_t ulGot = 0;
    ERR_clear_error();
    const int iRet = SSL_peek_ex(pstSsl_, &cByte, 1, &ulGot);
    // Data stands before any alert, so no reason can be told; it stays unread for Recv.
    if (iRet == 1)
        return "";
    const Failure stF = Take(pstSsl_, iRet);
    return IsAlert(stF) ? "with a TLS alert: " + AlertWords(stF) : "";
}

void TlsChannel::Close()
{
    std::lock_guard<std::mutex> stLock(mLock_);
    // Shutdown is only allowed on a session whose handshake is done and that has had no fatal
    // error. The single call sends close_notify and does not wait for the peer's.
    if (pstSsl_ == nullptr || bBroken_ || !SSL_is_init_finished(pstSsl_))
        return;
    (void)SSL_shutdown(pstSsl_);
    // A failure to send is ignored, but its error must not stay queued for the thread's next TLS
    // call.
    ERR_clear_error();
}

std::string TlsChannel::Version() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return pstSsl_ != nullptr ? SSL_get_version(pstSsl_) : "";
}

std::string TlsChannel::Cipher() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    const char *pzName = pstSsl_ != nullptr ? SSL_get_cipher_name(pstSsl_) : nullptr;
    return pzName != nullptr ? pzName : "";
}

std::string TlsChannel::PeerSubject() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    // This call returns a reference of its own, hence the X509_free below. It gives null when the
    // peer sent no certificate, which reads as an empty subject.
    X509 *pstCert = pstSsl_ != nullptr ? SSL_get1_peer_certificate(pstSsl_) : nullptr;
    if (pstCert == nullptr)
        return "";
    const std::string sText = CertSubject(pstCert);
    X509_free(pstCert);
    return sText;
}
