/*
 * The relay's TLS settings made ready: one context for the requesters'
 * side (the listener's certificate and key, and the CA its requesters'
 * certificates must chain to) and one for the servers' side (the CA the
 * servers' certificates are checked against, and the relay's own client
 * certificate).  The cryptography is OpenSSL's; nothing here is of the
 * relay's own beyond the choice of settings: TLS 1.2 and 1.3 only, the
 * library's default ciphers, no renegotiation, no compression, sessions
 * resumed on both sides, and buffers given back while a connection is
 * quiet.
 *
 * A context is immutable once made.  TlsStore holds the ones in force: a
 * handshake takes the current one (and keeps it for the connection's
 * life, so open connections are not touched), and a reload makes new ones
 * from the files, swapping them in only when they load whole; else the
 * old ones stay and the log says why.
 */
#ifndef QHST_RELAY_TLS_CONTEXT_H
#define QHST_RELAY_TLS_CONTEXT_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay_settings.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_st X509;

/* The two sides of a relayed connection, for the TLS counts. */
enum TlsSide { kTlsRequester, kTlsServer };
/* How a TLS handshake came out. */
enum TlsOutcome { kTlsOk, kTlsFailed, kTlsTimedOut, kTlsPlaintext };

/* One certificate in use, as the admin socket and the metrics show it. */
struct TlsCertInfo {
    std::string sUse;     /* "listener", "client_ca", "server_ca", "server_client" */
    std::string sSubject; /* "CN=localhost,O=..." */
    double dNotAfter = 0; /* seconds since the epoch */
    std::string sFile;
};

class TlsContext {
  public:
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    /* The listener's: sCert (a PEM chain, the leaf first) and sKey, and
     * when sClientCa is not empty, a client certificate required that
     * chains to it.  Null with the reason in *psWhy. */
    static std::shared_ptr<const TlsContext> ForListener(const std::string &sCert, const std::string &sKey,
                                                         const std::string &sClientCa, std::string *psWhy);
    /* The servers': eMode on or verify (against sCa, which verify needs);
     * sCert and sKey, when given, the relay's client certificate. */
    static std::shared_ptr<const TlsContext> ForServers(ServerTls eMode, const std::string &sCa,
                                                        const std::string &sCert, const std::string &sKey,
                                                        std::string *psWhy);

    SSL_CTX *Ctx() const { return pstCtx_; }
    /* The servers' side: their chain and name are checked. */
    bool Verifies() const { return bVerify_; }
    const std::vector<TlsCertInfo> &Certs() const { return aCerts_; }

    /* The servers' side keeps the sessions its servers give it, a few a
     * server (sKey: "HOST port PORT"), for the next connects to resume:
     * a session is taken by one connect (TLS 1.3 wants a ticket used
     * once), and each handshake brings new ones.  They live as long as
     * the context: a reload, which may change what is checked, starts
     * afresh.  Take: a session the caller then owns, or null. */
    SSL_SESSION *TakeSession(const std::string &sKey) const;
    /* pstSession, owned by the caller until now, kept for sKey. */
    void KeepSession(const std::string &sKey, SSL_SESSION *pstSession) const;

  private:
    TlsContext() = default;
    SSL_CTX *pstCtx_ = nullptr;
    bool bVerify_ = false;
    std::vector<TlsCertInfo> aCerts_;
    mutable std::mutex mSessions_; /* guards mapSessions_ */
    mutable std::unordered_map<std::string, std::deque<SSL_SESSION *>> mapSessions_; /* the newest last */
};

/* The first of OpenSSL's errors queued on this thread, in its words (a
 * system error's as strerror has it), the queue emptied; "" when none. */
std::string TakeTlsErrors();

/* OpenSSL's state of the calling thread freed (its error queue, its
 * random generators): for a pooled thread as it ends. */
void TlsThreadEnd();

/* A certificate's subject, as RFC 2253 writes it: "CN=localhost,O=...". */
std::string CertSubject(X509 *pstCert);

/* Whether a key file may be used: false, with the reason naming its mode,
 * when others may read or write it. */
bool KeyFileIsPrivate(const std::string &sKey, std::string *psWhy);

class TlsStore {
  public:
    TlsStore() = default;
    TlsStore(const TlsStore &) = delete;
    TlsStore &operator=(const TlsStore &) = delete;

    /* The contexts the settings ask for, made at the start; false with
     * the reason (the relay does not start). */
    bool Load(const RelaySettings &stSet, std::string *psWhy);
    /* The files read again at a reload: each side's new context swapped
     * in when it loads, kept with a "tls-kept" line when it does not.  A
     * side turned on or off needs a restart: kept, and said so. */
    void Reload(const RelaySettings &stSet);

    /* The contexts in force; null where that side speaks no TLS. */
    std::shared_ptr<const TlsContext> Listener() const;
    std::shared_ptr<const TlsContext> Servers() const;
    bool Optional() const { return bOptional_.load(); }
    /* Every certificate in force, the listener's first. */
    std::vector<TlsCertInfo> Certs() const;

    /* The counts the metrics show. */
    void CountHandshake(TlsSide eSide, TlsOutcome eOutcome);
    void CountVersion(TlsSide eSide, const std::string &sVersion);
    void CountResumed(TlsSide eSide);
    /* The TLS metrics in the text format. */
    std::string Render() const;

  private:
    mutable std::mutex mLock_; /* guards the two contexts */
    std::shared_ptr<const TlsContext> pstListener_;
    std::shared_ptr<const TlsContext> pstServers_;
    std::atomic<bool> bOptional_{false};
    std::atomic<uint64_t> aulHandshakes_[2][4] = {};
    std::atomic<uint64_t> aulVersions_[2][2] = {}; /* TLSv1.2, TLSv1.3 */
    std::atomic<uint64_t> aulResumed_[2] = {};
};

#endif /* QHST_RELAY_TLS_CONTEXT_H */
