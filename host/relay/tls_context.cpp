/*
 * The relay's TLS contexts, made from the files it is given.
 */
#include "tls_context.h"

#include <errno.h>
#include <math.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "metrics_text.h"
#include "relay_log.h"

// Makes the OpenSSL contexts of the requesters' side and the servers' side from PEM files, and
// hands them out as shared pointers. TlsStore::Load or Reload calls ForListener and ForServers,
// which share NewContext, UsePair and UseCa; the first step to fail writes its reason and nothing
// half made gets out. The store's lock guards only the two pointers, so files are read without it.
// A servers' context also pools client sessions under its own lock, filled by an OpenSSL callback
// and drained by TakeSession. The handshake counts are relaxed atomics that Render prints beside
// the expiry of each certificate.
void TlsThreadEnd()
{
    OPENSSL_thread_stop();
}

// Drains the whole queue even though only the first entry is reported. The queue belongs to the
// thread, and SSL_get_error looks at it, so an entry left behind could make a later, sound call on
// this thread look failed.
std::string TakeTlsErrors()
{
    std::string sText;
    unsigned long ulErr;
    while ((ulErr = ERR_get_error()) != 0) {
        if (!sText.empty())
            continue; /* the first is the cause, the rest its consequences */
        const char *pzReason = ERR_reason_error_string(ulErr);
        // A system error carries an errno as its reason, which OpenSSL's reason table may not put
        // into words, so strerror does it. Any other code without a text is given as its number.
        if (ERR_SYSTEM_ERROR(ulErr))
            sText = strerror(ERR_GET_REASON(ulErr));
        else
            sText = pzReason != nullptr ? pzReason : "error " + std::to_string(ulErr);
    }
    return sText;
}

// Prints the name into a memory BIO and copies it out. Returns an empty string when the BIO cannot
// be made or the name cannot be printed, so callers need no error path.
std::string CertSubject(X509 *pstCert)
{
    std::string sText;
    BIO *pstBio = BIO_new(BIO_s_mem());
    if (pstBio == nullptr)
        return sText;
    if (X509_NAME_print_ex(pstBio, X509_get_subject_name(pstCert), 0, XN_FLAG_RFC2253) >= 0) {
        char *pcData = nullptr;
        // The pointer obtained here is into the BIO's own buffer, not a copy: the text must be
        // assigned before BIO_free.
        const long lLen = BIO_get_mem_data(pstBio, &pcData);
        if (lLen > 0)
            sText.assign(pcData, (size_t)lLen);
    }
    BIO_free(pstBio);
    return sText;
}

namespace {

// The end of validity in seconds since the epoch, or 0 when the time does not parse.
// ASN1_TIME_to_tm gives GMT, hence timegm and not mktime, which would shift it by the local zone:
// "700101000100Z" gives 60 wherever the relay runs.
double NotAfter(X509 *pstCert)
{
    struct tm stTm;
    memset(&stTm, 0, sizeof stTm);
    if (ASN1_TIME_to_tm(X509_get0_notAfter(pstCert), &stTm) != 1)
        return 0;
    return (double)timegm(&stTm);
}

// Copies what is shown out of the certificate and keeps no pointer to it. So it serves both for a
// certificate borrowed from a context and for one the caller frees right after.
TlsCertInfo InfoOf(X509 *pstCert, const char *pzUse, const std::string &sFile)
{
    TlsCertInfo stInfo;
    stInfo.sUse = pzUse;
    stInfo.sSubject = CertSubject(pstCert);
    stInfo.dNotAfter = NotAfter(pstCert);
    stInfo.sFile = sFile;
    return stInfo;
}

/* The first certificate of a PEM file; null with the reason. */
X509 *FirstCert(const std::string &sFile, std::string *psWhy)
{
    FILE *pstFile = fopen(sFile.c_str(), "r");
    if (pstFile == nullptr) {
        *psWhy = sFile + ": " + strerror(errno);
        return nullptr;
    }
    // Reads one certificate and stops. A CA file with several is therefore shown by its first,
    // though UseCa loads them all for checking. The caller owns the result and must free it.
    X509 *pstCert = PEM_read_X509(pstFile, nullptr, nullptr, nullptr);
    fclose(pstFile);
    if (pstCert == nullptr)
        *psWhy = sFile + ": no certificate (" + TakeTlsErrors() + ")";
    return pstCert;
}

/* The settings every context of the relay shares. */
SSL_CTX *NewContext(bool bServer, std::string *psWhy)
{
    SSL_CTX *pstCtx = SSL_CTX_new(bServer ? TLS_server_method() : TLS_client_method());
    if (pstCtx == nullptr) {
        *psWhy = "no TLS context: " + TakeTlsErrors();
        return nullptr;
    }
    (void)SSL_CTX_set_min_proto_version(pstCtx, TLS1_2_VERSION);
    (void)SSL_CTX_set_max_proto_version(pstCtx, TLS1_3_VERSION);
    // OpenSSL's renegotiation option concerns TLS 1.2, as TLS 1.3 has none. TlsChannel counts on
    // it: its writes never have to wait for something to read.
    SSL_CTX_set_options(pstCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Partial writes let SSL_write return once some of the bytes have gone, so the caller must go
    // on from the count returned. The moving buffer mode lets a write that has to be repeated come
    // from another address, as long as the bytes are the same. Released buffers save memory on
    // idle connections.
    SSL_CTX_set_mode(pstCtx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    /* A read takes what the socket has, not a record's header and then
     * its body: one system call where there would be two. */
    SSL_CTX_set_read_ahead(pstCtx, 1);
    return pstCtx;
}

/* Whether sFile can be read: false with "FILE: why". */
bool Readable(const std::string &sFile, std::string *psWhy)
{
    FILE *pstFile = fopen(sFile.c_str(), "r");
    if (pstFile == nullptr) {
        *psWhy = sFile + ": " + strerror(errno);
        return false;
    }
    fclose(pstFile);
    return true;
}

/* sCert's chain and sKey into pstCtx, the key checked against it. */
bool UsePair(SSL_CTX *pstCtx, const std::string &sCert, const std::string &sKey, std::string *psWhy)
{
    // The checks run from left to right and stop at the first failure, so *psWhy holds one reason.
    // Opening each file first gives a plain "FILE: why" from errno, and the key's mode is checked
    // before OpenSSL loads the key.
    if (!Readable(sCert, psWhy) || !Readable(sKey, psWhy) || !KeyFileIsPrivate(sKey, psWhy))
        return false;
    // Takes the whole chain, leaf first, so that the intermediates are sent in the handshake too.
    // The certificate goes in before the key so that the two can be compared.
    if (SSL_CTX_use_certificate_chain_file(pstCtx, sCert.c_str()) != 1) {
        *psWhy = sCert + ": the certificate does not load (" + TakeTlsErrors() + ")";
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(pstCtx, sKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        *psWhy = sKey + ": the key does not load (" + TakeTlsErrors() + ")";
        return false;
    }
    if (SSL_CTX_check_private_key(pstCtx) != 1) {
        *psWhy = sKey + " is not the key of the certificate in " + sCert + " (" + TakeTlsErrors() + ")";
        return false;
    }
    return true;
}

// Adds the file's certificates to those the context accepts as issuers. The system's default CA
// paths are not loaded anywhere here, so a peer is checked against this file alone.
bool UseCa(SSL_CTX *pstCtx, const std::string &sCa, std::string *psWhy)
{
    if (!Readable(sCa, psWhy))
        return false;
    if (SSL_CTX_load_verify_locations(pstCtx, sCa.c_str(), nullptr) != 1) {
        *psWhy = sCa + ": the CA certificates do not load (" + TakeTlsErrors() + ")";
        return false;
    }
    return true;
}

/* Sessions kept for a server: as many as connects to it are likely to
 * start at once, between two of its replies. */
const size_t kSessionsKept = 8;

/* A session a server gave, after a full handshake or, in TLS 1.3, as a
 * ticket at any time after it: a copy kept for the server the connection
 * names (its key is the session's application data), where it may be
 * resumed.  A copy, because OpenSSL marks the connection's own session
 * not to be resumed when the connection is let go without a close_notify
 * sent (as where the server ended it first).  0: OpenSSL keeps its own. */
int KeepNewSession(SSL *pstSsl, SSL_SESSION *pstSession)
{
    // OpenSSL calls this from inside a call on the connection, so TlsChannel's lock is already
    // held and the pool's lock is taken within it. Code holding the pool's lock must therefore not
    // call into a connection.
    const std::string *psKey = static_cast<const std::string *>(SSL_get_app_data(pstSsl));
    const TlsContext *pstCtx = static_cast<const TlsContext *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(pstSsl)));
    // A connection that named no server has nowhere to file its session, and one that cannot be
    // resumed would only waste a place in the pool.
    if (psKey == nullptr || psKey->empty() || pstCtx == nullptr || SSL_SESSION_is_resumable(pstSession) != 1)
        return 0;
    // The copy's ownership passes to the pool. If the copy cannot be made the session is just not
    // kept, and the next connect makes a full handshake.
    if (SSL_SESSION *pstCopy = SSL_SESSION_dup(pstSession))
        pstCtx->KeepSession(*psKey, pstCopy);
    return 0;
}

// These tables are indexed by TlsSide and TlsOutcome, and by the second index of aulVersions_, so
// their order must follow the enums and the counters. kSideLabels also names the side in the
// reload log lines.
const char *const kSideLabels[] = {"requester", "server"};
const char *const kOutcomeLabels[] = {"ok", "failed", "timed_out", "plaintext"};
const char *const kVersionLabels[] = {"TLSv1.2", "TLSv1.3"};

} // namespace

// Looks at the bits for others only: mode 0640 has none of them and passes, while 0644 leaves 04
// and is refused. Group access is accepted, so that a key may be shared with the relay's group. A
// file that cannot be examined is refused as well.
bool KeyFileIsPrivate(const std::string &sKey, std::string *psWhy)
{
    struct stat stStat;
    if (stat(sKey.c_str(), &stStat) != 0) {
        *psWhy = sKey + ": " + strerror(errno);
        return false;
    }
    if ((stStat.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        // Room for four octal digits and the terminator, since the mask 07777 leaves at most
        // "7777".
        char acMode[8];
        snprintf(acMode, sizeof acMode, "%04o", (unsigned)(stStat.st_mode & 07777));
        *psWhy = "the key file " + sKey + " is open to others (mode " + acMode + "): chmod o-rw it";
        return false;
    }
    return true;
}

// Runs when the last shared pointer is gone, so no lock is needed. The pool holds its own
// reference to each session and has to release them here. SSL_CTX_free accepts null, which covers
// a context whose creation failed.
TlsContext::~TlsContext()
{
    for (auto &stKept : mapSessions_)
        for (SSL_SESSION *pstSession : stKept.second)
            SSL_SESSION_free(pstSession);
    SSL_CTX_free(pstCtx_);
}

// Hands out the newest session that has not lapsed and takes it off the list under the lock, so
// two connects cannot get the same one. Lapsed sessions met on the way are freed. The caller must
// free what it gets.
SSL_SESSION *TlsContext::TakeSession(const std::string &sKey) const
{
    const time_t tNow = time(nullptr);
    std::lock_guard<std::mutex> stLock(mSessions_);
    auto itKept = mapSessions_.find(sKey);
    if (itKept == mapSessions_.end())
        return nullptr;
    std::deque<SSL_SESSION *> &aKept = itKept->second;
    while (!aKept.empty()) {
        SSL_SESSION *pstSession = aKept.back();
        aKept.pop_back();
        // A session is good strictly before its start plus its lifetime: one begun at 1000 with a
        // timeout of 300 is handed out at 1299 and freed at 1300.
        if ((time_t)(SSL_SESSION_get_time(pstSession) + SSL_SESSION_get_timeout(pstSession)) > tNow)
            return pstSession;
        SSL_SESSION_free(pstSession); /* lapsed: the server would not take it */
    }
    return nullptr;
}

// Const, as connections hold their context as const; the pool and its lock are mutable for this.
// The session belongs to the pool from here on, even if it is soon dropped.
void TlsContext::KeepSession(const std::string &sKey, SSL_SESSION *pstSession) const
{
    std::lock_guard<std::mutex> stLock(mSessions_);
    std::deque<SSL_SESSION *> &aKept = mapSessions_[sKey];
    aKept.push_back(pstSession);
    // Drops from the front, the oldest: with eight kept, a ninth pushed at the back frees the
    // first. The session is freed before its pointer is popped.
    for (; aKept.size() > kSessionsKept; aKept.pop_front())
        SSL_SESSION_free(aKept.front());
}

std::shared_ptr<const TlsContext> TlsContext::ForListener(const std::string &sCert, const std::string &sKey,
                                                          const std::string &sClientCa, std::string *psWhy)
{
    // The constructor is private, so make_shared cannot reach it. The new SSL_CTX goes into the
    // object at once, and each early return below then frees it through the destructor.
    std::shared_ptr<TlsContext> pstNew(new TlsContext);
    SSL_CTX *pstCtx = pstNew->pstCtx_ = NewContext(true, psWhy);
    if (pstCtx == nullptr || !UsePair(pstCtx, sCert, sKey, psWhy))
        return nullptr;
    /* Resumption: the server's session cache and tickets, both on by
     * default, need the context named for sessions with client
     * certificates. */
    static const unsigned char kSessionContext[] = "qelhost-relay";
    (void)SSL_CTX_set_session_id_context(pstCtx, kSessionContext, sizeof kSessionContext - 1);
    // The certificate is borrowed from the context and must not be freed here, unlike the one
    // FirstCert returns further down.
    pstNew->aCerts_.push_back(InfoOf(SSL_CTX_get0_certificate(pstCtx), "listener", sCert));
    if (!sClientCa.empty()) {
        if (!UseCa(pstCtx, sClientCa, psWhy))
            return nullptr;
        STACK_OF(X509_NAME) *pstNames = SSL_load_client_CA_file(sClientCa.c_str());
        if (pstNames == nullptr) {
            *psWhy = sClientCa + ": no CA certificate in it (" + TakeTlsErrors() + ")";
            return nullptr;
        }
        // The context takes over pstNames, so it is not freed here. The list only tells a
        // requester which issuers are accepted; the checking is done against what UseCa loaded.
        SSL_CTX_set_client_CA_list(pstCtx, pstNames);
        // Both flags are needed: with SSL_VERIFY_PEER alone a server asks for a certificate but
        // lets a requester without one through.
        SSL_CTX_set_verify(pstCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        X509 *pstCa = FirstCert(sClientCa, psWhy);
        if (pstCa == nullptr)
            return nullptr;
        pstNew->aCerts_.push_back(InfoOf(pstCa, "client_ca", sClientCa));
        X509_free(pstCa);
    }
    return pstNew;
}

std::shared_ptr<const TlsContext> TlsContext::ForServers(ServerTls eMode, const std::string &sCa,
                                                         const std::string &sCert, const std::string &sKey,
                                                         std::string *psWhy)
{
    std::shared_ptr<TlsContext> pstNew(new TlsContext);
    SSL_CTX *pstCtx = pstNew->pstCtx_ = NewContext(false, psWhy);
    if (pstCtx == nullptr)
        return nullptr;
    // In the other mode no CA is read and a client context keeps OpenSSL's default of not
    // verifying: the traffic is encrypted, but the server's identity is not established.
    if (eMode == kServerTlsVerify) {
        if (sCa.empty()) {
            *psWhy = "--server-tls verify needs --server-tls-ca";
            return nullptr;
        }
        if (!UseCa(pstCtx, sCa, psWhy))
            return nullptr;
        // This checks the chain only. The name differs from one connection to the next, so it is
        // set by TlsChannel at the handshake, which learns from Verifies() whether to do so.
        SSL_CTX_set_verify(pstCtx, SSL_VERIFY_PEER, nullptr);
        pstNew->bVerify_ = true;
        X509 *pstCa = FirstCert(sCa, psWhy);
        if (pstCa == nullptr)
            return nullptr;
        pstNew->aCerts_.push_back(InfoOf(pstCa, "server_ca", sCa));
        X509_free(pstCa);
    }
    // True when exactly one of the two is given: a certificate without a key compares false with
    // true and is refused. Both empty is fine, and the relay then shows servers no certificate.
    if (sCert.empty() != sKey.empty()) {
        *psWhy = "--server-tls-cert and --server-tls-key go together";
        return nullptr;
    }
    if (!sCert.empty()) {
        if (!UsePair(pstCtx, sCert, sKey, psWhy))
            return nullptr;
        pstNew->aCerts_.push_back(InfoOf(SSL_CTX_get0_certificate(pstCtx), "server_client", sCert));
    }
    /* A client's sessions are resumed only where it keeps them: each
     * session a server gives is handed to KeepNewSession, and the context
     * keeps it, by server, for the next connects (TlsChannel::ResumeFor).
     * OpenSSL's own store is for servers. */
    SSL_CTX_set_session_cache_mode(pstCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(pstCtx, KeepNewSession);
    // A plain pointer, because a shared one would make the context own itself and never be freed.
    // It stays good during the callback as each TlsChannel holds its context for the session's
    // life.
    SSL_CTX_set_app_data(pstCtx, pstNew.get());
    return pstNew;
}

// Rejects option combinations that contradict each other before it reads the files they concern,
// and stores nothing until both sides are made. On false the store is as it was.
bool TlsStore::Load(const RelaySettings &stSet, std::string *psWhy)
{
    std::shared_ptr<const TlsContext> pstListener, pstServers;
    if (stSet.sTlsCert.empty() != stSet.sTlsKey.empty()) {
        *psWhy = "--tls-cert and --tls-key go together";
        return false;
    }
    if (stSet.sTlsCert.empty() && (!stSet.sTlsClientCa.empty() || stSet.bTlsOptional)) {
        *psWhy = std::string(stSet.bTlsOptional ? "--tls optional" : "--tls-client-ca") +
                 " needs --tls-cert and --tls-key";
        return false;
    }
    // A side that is not configured leaves its pointer null, which is how the rest of the relay
    // sees that it speaks no TLS.
    if (!stSet.sTlsCert.empty() &&
        (pstListener = TlsContext::ForListener(stSet.sTlsCert, stSet.sTlsKey, stSet.sTlsClientCa, psWhy)) == nullptr)
        return false;
    if (stSet.eServerTls == kServerTlsOff &&
        !(stSet.sServerTlsCa.empty() && stSet.sServerTlsCert.empty() && stSet.sServerTlsKey.empty())) {
        *psWhy = "--server-tls-ca, --server-tls-cert and --server-tls-key need --server-tls on or verify";
        return false;
    }
    if (stSet.eServerTls != kServerTlsOff &&
        (pstServers = TlsContext::ForServers(stSet.eServerTls, stSet.sServerTlsCa, stSet.sServerTlsCert,
                                             stSet.sServerTlsKey, psWhy)) == nullptr)
        return false;
    std::lock_guard<std::mutex> stLock(mLock_);
    pstListener_ = pstListener;
    pstServers_ = pstServers;
    bOptional_.store(stSet.bTlsOptional);
    return true;
}

// Treats the sides separately: a bad file on one does not hold back the other. There is no result
// to return, so each refusal is logged with its reason.
void TlsStore::Reload(const RelaySettings &stSet)
{
    const std::shared_ptr<const TlsContext> pstOldListener = Listener(), pstOldServers = Servers();
    struct Side {
        const char *pzName;
        bool bWas, bWants;
    } const astSides[] = {
        {"the requesters' side", pstOldListener != nullptr, !stSet.sTlsCert.empty()},
        {"the servers' side", pstOldServers != nullptr, stSet.eServerTls != kServerTlsOff},
    };
    // Starts from the contexts in force, so a side skipped by any of the continues below is stored
    // back unchanged.
    std::shared_ptr<const TlsContext> apstNew[2] = {pstOldListener, pstOldServers};
    for (int i = 0; i < 2; ++i) {
        const Side &stSide = astSides[i];
        // Compares whether the side has TLS now with whether the new settings ask for it. Dropping
        // the certificate option from a running TLS listener gives true against false: the old
        // context stays and a warning is logged.
        if (stSide.bWas != stSide.bWants) {
            const std::string sWhy = std::string("TLS turned ") + (stSide.bWants ? "on" : "off") + " on " +
                                     stSide.pzName + " needs a restart";
            Log(kWarn, "", "tls-kept", std::string("TLS of ") + stSide.pzName + " kept: " + sWhy,
                {Str("side", kSideLabels[i]), Str("why", sWhy)});
            continue;
        }
        if (!stSide.bWants)
            continue;
        std::string sWhy;
        // Made without the lock, as reading files and parsing keys takes time and new connections
        // call Listener() and Servers() meanwhile.
        std::shared_ptr<const TlsContext> pstMade =
            i == 0 ? TlsContext::ForListener(stSet.sTlsCert, stSet.sTlsKey, stSet.sTlsClientCa, &sWhy)
                   : TlsContext::ForServers(stSet.eServerTls, stSet.sServerTlsCa, stSet.sServerTlsCert,
                                            stSet.sServerTlsKey, &sWhy);
        if (pstMade == nullptr) {
            Log(kWarn, "", "tls-kept",
                std::string("TLS of ") + stSide.pzName + " kept as it was: " + sWhy,
                {Str("side", kSideLabels[i]), Str("why", sWhy)});
            continue;
        }
        apstNew[i] = pstMade;
        std::string sSubjects;
        for (const TlsCertInfo &stCert : pstMade->Certs())
            sSubjects += (sSubjects.empty() ? "" : "; ") + stCert.sUse + " \"" + stCert.sSubject + "\"";
        Log(kInfo, "", "tls-reloaded",
            std::string("TLS of ") + stSide.pzName + " read again" +
                (sSubjects.empty() ? std::string() : ": " + sSubjects),
            {Str("side", kSideLabels[i])});
    }
    // Both pointers change under one hold of the lock. Connections already open keep the old
    // context through their own shared pointers, and it is freed when the last of them ends. Its
    // kept sessions go with it.
    std::lock_guard<std::mutex> stLock(mLock_);
    pstListener_ = apstNew[0];
    pstServers_ = apstNew[1];
    if (apstNew[0] != nullptr)
        bOptional_.store(stSet.bTlsOptional);
}

// The pointer is copied under the lock, because a shared_ptr may not be read while another thread
// assigns it. A caller should use one copy throughout, as a second call may give a newer context.
std::shared_ptr<const TlsContext> TlsStore::Listener() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return pstListener_;
}

std::shared_ptr<const TlsContext> TlsStore::Servers() const
{
    std::lock_guard<std::mutex> stLock(mLock_);
    return pstServers_;
}

// Must be called without mLock_ held: Listener() and Servers() each take it, and it is not
// recursive. The copies in the list keep both contexts alive while their entries are copied out.
std::vector<TlsCertInfo> TlsStore::Certs() const
{
    std::vector<TlsCertInfo> aAll;
    for (const std::shared_ptr<const TlsContext> &pstCtx : {Listener(), Servers()})
        if (pstCtx != nullptr)
            aAll.insert(aAll.end(), pstCtx->Certs().begin(), pstCtx->Certs().end());
    return aAll;
}

void TlsStore::CountHandshake(TlsSide eSide, TlsOutcome eOutcome)
{
    aulHandshakes_[eSide][eOutcome].fetch_add(1, std::memory_order_relaxed);
}

// Takes the name as TlsChannel::Version() gives it: "TLSv1.3" goes to index 1 and "TLSv1.2" to
// index 0. Another text is not counted.
void TlsStore::CountVersion(TlsSide eSide, const std::string &sVersion)
{
    if (sVersion == kVersionLabels[0] || sVersion == kVersionLabels[1])
        aulVersions_[eSide][sVersion == kVersionLabels[1] ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void TlsStore::CountResumed(TlsSide eSide)
{
    aulResumed_[eSide].fetch_add(1, std::memory_order_relaxed);
}

// Each combination of labels is printed even at zero, so a series exists from the first scrape.
// The counters are read one by one without a lock, so totals taken during traffic may differ
// slightly from one another.
std::string TlsStore::Render() const
{
    std::string sOut;
    MetricsText stText(&sOut);
    stText.Family("qelhost_relay_tls_handshakes_total", "counter",
                  "TLS handshakes, by side and outcome (plaintext: a plaintext requester on a TLS-only port).");
    for (int iSide = 0; iSide < 2; ++iSide)
        for (int iOut = 0; iOut < 4; ++iOut)
            stText.Sample("qelhost_relay_tls_handshakes_total",
                          MetricLabels("side", kSideLabels[iSide]).Add("outcome", kOutcomeLabels[iOut]),
                          aulHandshakes_[iSide][iOut].load(std::memory_order_relaxed));
    stText.Family("qelhost_relay_tls_connections_total", "counter",
                  "Connections over TLS, by side and protocol version.");
    for (int iSide = 0; iSide < 2; ++iSide)
        for (int iVer = 0; iVer < 2; ++iVer)
            stText.Sample("qelhost_relay_tls_connections_total",
                          MetricLabels("side", kSideLabels[iSide]).Add("version", kVersionLabels[iVer]),
                          aulVersions_[iSide][iVer].load(std::memory_order_relaxed));
    stText.Family("qelhost_relay_tls_resumed_total", "counter",
                  "TLS handshakes that resumed an earlier session (no certificate sent or checked), by side.");
    for (int iSide = 0; iSide < 2; ++iSide)
        stText.Sample("qelhost_relay_tls_resumed_total", MetricLabels("side", kSideLabels[iSide]),
                      aulResumed_[iSide].load(std::memory_order_relaxed));
    // One snapshot serves both the test and the loop, so a reload in between cannot leave the
    // family's header without samples. A certificate whose end could not be read shows as 0.
    const std::vector<TlsCertInfo> aCerts = Certs();
    if (!aCerts.empty()) {
        stText.Family("qelhost_relay_tls_certificate_expiry_timestamp_seconds", "gauge",
                      "When each certificate in use expires, in seconds since the epoch.");
        for (const TlsCertInfo &stCert : aCerts)
            stText.Sample("qelhost_relay_tls_certificate_expiry_timestamp_seconds",
                          MetricLabels("use", stCert.sUse).Add("subject", stCert.sSubject), stCert.dNotAfter);
    }
    return sOut;
}
