/*
 * A TLS session over one of the relay's sockets: its handshake, bounded
 * by a deadline, then its bytes both ways.
 *
 * The two directions of a relayed connection use one session from two
 * threads: the pump of its side reads from it while the other side's pump
 * writes to it.  An OpenSSL session is not to be used by two threads at
 * once, so each call into it is made under the session's own lock, on a
 * socket that does not block; the waits for the socket are made outside
 * the lock, with poll, so that a reader waiting for bytes never holds up
 * a writer.  With renegotiation off, a write never needs to read, and a
 * read needs to write only where TLS 1.3 has something of its own to send
 * (its session tickets): both cases are waited for as the session asks.
 */
#ifndef QHST_RELAY_TLS_CHANNEL_H
#define QHST_RELAY_TLS_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "dss_pump.h"
#include "tls_context.h"

typedef struct ssl_st SSL;

class TlsChannel : public PumpSource {
  public:
    /* A session on iFd (made not to block) of pstCtx: its server's end
     * when bAccept (a requester's), else its client's (to a server). */
    TlsChannel(std::shared_ptr<const TlsContext> pstCtx, int iFd, bool bAccept);
    ~TlsChannel() override;
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    /* The handshake, whole by dEndMs.  A client's end names sHost to the
     * server (SNI, for a name) and, when its context verifies, checks the
     * certificate against it (a name or an address).  False with the
     * reason in *psWhy, and *pbTimedOut when the deadline ended it. */
    bool Handshake(double dEndMs, const std::string &sHost, std::string *psWhy, bool *pbTimedOut);
    /* A client's end, before its handshake: a session its context kept
     * for sKey ("HOST port PORT") offered for resumption, and the
     * sessions this one is given kept for sKey in turn. */
    void ResumeFor(const std::string &sKey);
    /* Whether the handshake resumed a session. */
    bool Resumed() const;

    bool Pending() override;
    short Events() override;
    long Recv(uint8_t *pcInto, size_t ulRoom, std::string *psWhy) override;
    /* Every byte written, waiting at most iSendSec for the peer to take
     * any; kSent, kGone, kTimedOut or kFailed: the reason in *psWhy (for
     * kGone, how the peer went, when it said: "with a TLS alert: ..."). */
    PumpOutlet::Sent Write(const uint8_t *pcBytes, size_t ulLen, int iSendSec, std::string *psWhy);
    /* An orderly end (close_notify) sent, where it goes out at once and
     * the session has not failed. */
    void Close();

    /* What the handshake agreed: "TLSv1.3", "TLS_AES_256_GCM_SHA384", and
     * the peer's certificate's subject ("" when it showed none). */
    std::string Version() const;
    std::string Cipher() const;
    std::string PeerSubject() const;

  private:
    std::string GoneWords();
    void KeepResumed(); /* under mLock_ */
    const std::shared_ptr<const TlsContext> pstCtx_; /* held for the session's life */
    const int iFd_;
    mutable std::mutex mLock_; /* every call into pstSsl_ */
    SSL *pstSsl_ = nullptr;
    short sEvents_ = 0x001; /* POLLIN */
    bool bBroken_ = false;  /* failed: no orderly end is sent */
    bool bPartial_ = false; /* what was read ahead is part of a record only */
    std::string sSessionKey_; /* the server its sessions are kept for; the session's application data */
};


#endif /* QHST_RELAY_TLS_CHANNEL_H */
