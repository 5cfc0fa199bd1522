/*
 * What the tests of the relay's TLS share: certificates made for the
 * run with the openssl command, a TLS requester of the tests' own over a
 * real loopback socket (OpenSSL's, as any other client's would be, and
 * able to misbehave as a hostile peer does), and a TLS DRDA server on the
 * relay kit's raw server.  Every wait is bounded.
 */
#ifndef QHST_TEST_TLS_KIT_H
#define QHST_TEST_TLS_KIT_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "relay_kit.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace hostkit {

/* A temporary folder of certificates and keys (EC P-256, PEM), removed
 * when it goes:
 *   ca, other-ca                two CAs that know nothing of each other
 *   leaf                        CN=localhost, DNS:localhost, IP:127.0.0.1, from ca
 *   renewed                     CN=localhost, O=Renewed, the same names, from ca
 *   other-leaf                  CN=localhost, the same names, from other-ca
 *   stranger                    CN=db.invalid, DNS:db.invalid only, from ca
 *   client, other-client        CN=requester, for client authentication, from ca and other-ca
 * each as NAME.pem and NAME.key (mode 0600). */
class CertDir {
  public:
    CertDir();
    ~CertDir();
    CertDir(const CertDir &) = delete;
    CertDir &operator=(const CertDir &) = delete;

    /* All were made; else Why() holds what openssl said. */
    bool Ok() const { return bOk_; }
    const std::string &Why() const { return sWhy_; }
    const std::string &Dir() const { return sDir_; }
    std::string Pem(const std::string &sName) const { return sDir_ + "/" + sName + ".pem"; }
    std::string Key(const std::string &sName) const { return sDir_ + "/" + sName + ".key"; }

    /* A further key and certificate NAME for sSubject ("/CN=..") with
     * subjectAltName sSan, signed by the CA sCa. */
    bool MakeLeaf(const std::string &sName, const std::string &sSubject, const std::string &sSan,
                  const std::string &sCa);

  private:
    bool Run(const std::string &sCommand);
    bool MakeCa(const std::string &sName, const std::string &sSubject);

    std::string sDir_;
    std::string sWhy_;
    bool bOk_ = false;
};

/* The folder of this test program, made on first use. */
const CertDir &Certs();

/* A copy of file sFrom at sTo with mode uMode. */
bool CopyFile(const std::string &sFrom, const std::string &sTo, unsigned uMode = 0600);

/* How a TLS stream ended, as the requester's side read it. */
enum TlsEnd {
    kTlsEndOpen,        /* nothing ended within the wait */
    kTlsEndCloseNotify, /* the peer's close_notify */
    kTlsEndEof,         /* the TCP stream ended without one */
    kTlsEndError,       /* an alert or a broken record (Error() says which) */
};

/* A TLS requester on 127.0.0.1 at a port.  Its socket waits at most 10 s
 * on any read or write. */
class TlsClient {
  public:
    explicit TlsClient(int iPort);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    int Fd() const { return iFd_; }
    /* The handshake, with a client certificate when sCert and sKey are
     * given, and the peer checked against sCa (its chain and the name
     * localhost) when that is given.  TLS 1.2 or 1.3; iMaxVersion
     * (TLS1_2_VERSION, ...) caps it when not 0. */
    bool Handshake(const std::string &sCert = "", const std::string &sKey = "", const std::string &sCa = "",
                   int iMaxVersion = 0);
    /* Before the handshake: the session stEarlier holds now offered for
     * resumption. */
    void OfferSessionOf(const TlsClient &stEarlier);
    /* Whether the handshake resumed the session offered. */
    bool Resumed() const;
    /* The library's reason for the last failure ("" when none). */
    const std::string &Error() const { return sError_; }
    std::string Version() const;
    std::string Cipher() const;
    /* The peer certificate's subject, as "CN=localhost,O=Renewed". */
    std::string PeerSubject() const;

    bool Send(const Bytes &acData);
    /* One DRDA segment within iLimitMs. */
    bool ReadSegment(Bytes *pacSeg, int iLimitMs = 10000);
    /* One EXCSAT and its reply segment. */
    bool Exchange(Bytes *pacReply = nullptr);
    /* Reads (and drops) what comes until the stream ends or iLimitMs. */
    TlsEnd ReadToEnd(int iLimitMs);

    /* A fatal alert (bad_record_mac) sent as the library sends one: a
     * record that does not decrypt is put in its way, and its answer goes
     * out, encrypted as the session's records are.  The session is over
     * then; the socket stays open until the peer closes it. */
    bool SendFatalAlert();
    /* A close_notify; the socket stays open. */
    bool SendCloseNotify();
    /* The TCP connection closed with no close_notify. */
    void CloseAbruptly();

  private:
    bool ReadExact(uint8_t *pcBuf, size_t ulLen, int iLimitMs);
    void TakeError(const char *pzWhat, int iRet);

    int iFd_ = -1;
    SSL_CTX *pstCtx_ = nullptr;
    SSL *pstSsl_ = nullptr;
    SSL_SESSION *pstOffer_ = nullptr;
    std::string sError_;
};

/* The first record of a real ClientHello for localhost (what a TLS
 * requester sends first). */
Bytes ClientHello();

/* A DRDA server on 127.0.0.1 that takes TLS on every connection with
 * sCert and sKey and then answers as AnswerEveryChain does; when sClientCa
 * is given, a client certificate that chains to it is required.  TLS 1.2
 * or 1.3; iMaxVersion caps it when not 0. */
class TlsServer {
  public:
    TlsServer(const std::string &sCert, const std::string &sKey, const std::string &sClientCa = "",
              int iMaxVersion = 0);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    /* 0 when the context could not be made. */
    int Port() const { return pstRaw_ ? pstRaw_->Port() : 0; }
    int Handshakes() const { return iOk_.load(); }
    int Failures() const { return iFailed_.load(); }
    /* Handshakes that resumed a session (its cache and tickets are on). */
    int Resumed() const { return iResumed_.load(); }
    /* Of the last connection that showed one. */
    std::string ClientSubject() const;
    /* The reason of the last handshake that failed. */
    std::string LastFailure() const;

  private:
    void Serve(int iFd);

    SSL_CTX *pstCtx_ = nullptr;
    std::atomic<int> iOk_{0}, iFailed_{0}, iResumed_{0};
    mutable std::mutex mSeen_;
    std::string sClientSubject_, sLastFailure_;
    std::unique_ptr<RawServer> pstRaw_;
};

/* How the relay's lines name the peer at the other end of iFd (a
 * connection to it), as a pattern: "127.0.0.1 port N", N the local port,
 * its dots escaped.  It tells one connection's lines from another's. */
std::string PeerPattern(int iFd);

/* Every byte read from a plaintext connection until the peer closes it or
 * iLimitMs pass. */
Bytes ReadUntilClosed(int iFd, int iLimitMs = 10000);
/* Whether acReply carries the relay's refusal: a command check (CMDCHKRM)
 * first and an SQLCARD whose message text is sText, its 2-byte length
 * before it. */
bool IsRefusalWithText(const Bytes &acReply, const std::string &sText);

} // namespace hostkit

#endif /* QHST_TEST_TLS_KIT_H */
