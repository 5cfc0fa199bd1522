/*
 * What the relay is told: where it listens, the server it relays to, who
 * it admits, and the bound of every wait.
 */
#ifndef QHST_RELAY_SETTINGS_H
#define QHST_RELAY_SETTINGS_H

#include <stdint.h>

#include <string>
#include <vector>

/* IPv4 addresses whose first iBits bits are those of ulNet (host order). */
struct PeerRange {
    uint32_t ulNet = 0;
    int iBits = 32;
    bool Holds(uint32_t ulAddr) const
    {
        return iBits == 0 || ((ulAddr ^ ulNet) >> (32 - iBits)) == 0;
    }
};

/* "192.0.2.0/24", or one address ("192.0.2.7", as /32).  False when the
 * text is neither; bits beyond the prefix must be zero. */
bool ParsePeerRange(const std::string &sText, PeerRange *pstRange);

/* "192.0.2.0/24" */
std::string RangeText(const PeerRange &stRange);

/* A database server: a host name or address, and a port or service. */
struct ServerAddr {
    std::string sHost;
    std::string sPort;
    std::string Text() const { return sHost + ":" + sPort; }
};

/* "HOST:PORT"; false when the text is not of that form. */
bool ParseServerAddr(const std::string &sText, ServerAddr *pstAddr);

/* The servers' side of TLS: off, encrypted without checking the server,
 * or the server's chain checked against a CA and its name or address
 * against its certificate. */
enum ServerTls { kServerTlsOff, kServerTlsOn, kServerTlsVerify };

struct RelaySettings {
    std::string sPort = "0"; /* where requesters connect; "0": the system picks */
    std::string sServerHost; /* the first of aServers */
    std::string sServerPort;
    std::vector<ServerAddr> aServers; /* in the order given */
    int iCheckSec = 2;                /* between a server's health checks */
    int iFall = 3;                    /* failed checks that mark a server down */
    int iRise = 2;                    /* good checks that mark it up again */
    bool bBalanceLeast = false;       /* least open connections; else the first up */
    int iWorkers = 4;
    bool bNoDelay = true;
    int iMaxConns = 1000;
    int iHandshakeSec = 30; /* accept to the requester's first whole DSS */
    int iStallSec = 30;     /* a segment's first byte to its last; a chain's DSS to the next */
    int iIdleSec = 0;       /* between chains; 0: never */
    int iMinRate = 1024;    /* bytes/s a DSS or chain under way keeps to, past the stall time-out; 0: none */
    int iSendSec = 30;      /* a side that takes no byte */
    int iConnectSec = 5;    /* the connect to the server */
    std::vector<PeerRange> aAllow; /* empty: 127.0.0.0/8 */
    std::string sTrace;            /* empty: no trace */
    uint64_t ulTraceMaxSize = 1ull << 30; /* bytes the trace file may hold; 0: no bound */
    std::string sMetrics;          /* "ADDR:PORT" the metrics are served on; empty: none */
    int iDrainSec = 10;            /* how long a stop lets open connections finish */
    std::string sLogFile;          /* empty: the error stream */
    bool bLogJson = false;         /* the log's lines as JSON objects */
    std::string sAdminSocket;      /* the admin socket's path; empty: none */
    /* TLS towards the requesters: a certificate and key put the listener
     * in TLS; a client CA requires their certificates. */
    std::string sTlsCert, sTlsKey, sTlsClientCa;
    bool bTlsOptional = false; /* plaintext taken too, told apart by the first bytes */
    /* TLS towards the servers. */
    ServerTls eServerTls = kServerTlsOff;
    std::string sServerTlsCa, sServerTlsCert, sServerTlsKey;
};

/* The settings in words, as the "settings" and "reloaded" lines tell
 * them: "admits 127.0.0.0/8; at most 1000 connections; time-outs: ...". */
std::string SettingsText(const RelaySettings &stSet);

#endif /* QHST_RELAY_SETTINGS_H */
