/*
 * The commands of the sample host and the options they share.
 */
#ifndef QHST_CMD_H
#define QHST_CMD_H

#include <string>
#include <vector>

#include "qelsock.h"

#define QHST_EXIT_OK 0
#define QHST_EXIT_FAILED 1
#define QHST_EXIT_USAGE 2

struct Options {
    std::string sLib = QSCK_LIBRARY_NAME; /* --lib */
    bool bNoDelay = false;                /* --nodelay */
    int iWorkers = 0;                     /* --workers; 0: the command's own number */
    int iWaitSec = 0;                     /* --wait; 0: the command's own limit */
    /* The relay's own. */
    bool bRelayNoDelay = true;            /* off with --no-nodelay */
    int iMaxConns = 1000;                 /* --max-connections */
    int iHandshakeSec = 30;               /* --handshake-timeout */
    int iStallSec = 30;                   /* --stall-timeout */
    int iIdleSec = 0;                     /* --idle-timeout; 0: never */
    int iMinRate = 1024;                  /* --min-rate, bytes/s; 0: none */
    int iSendSec = 30;                    /* --send-timeout */
    int iConnectSec = 5;                  /* --connect-timeout */
    int iDrainSec = 10;                   /* --drain */
    std::string sTrace;                   /* --trace; empty: none */
    unsigned long long ullTraceMaxSize = 1ull << 30; /* --trace-max-size; 0: no bound */
    std::vector<std::string> aAllow;      /* --allow, as given */
    bool bCheckOnly = false;              /* --check: the settings read, nothing opened */
    std::string sConfig;                  /* --config; empty: none */
    std::string sConfigListen;            /* the file's "listen" */
    std::vector<std::string> aServers;    /* --server and the file's "server", HOST:PORT */
    int iCheckSec = 2;                    /* --check-interval */
    int iFall = 3;                        /* --fall */
    int iRise = 2;                        /* --rise */
    bool bBalanceLeast = false;           /* --balance least */
    std::string sLogFile;                 /* --log-file; empty: the error stream */
    std::string sMetrics;                 /* --metrics [ADDR:]PORT; empty: none */
    std::string sAdminSocket;             /* --admin-socket PATH; empty: none */
    bool bLogJson = false;                /* --log-format json */
    std::string sTlsCert, sTlsKey;        /* --tls-cert, --tls-key */
    std::string sTlsClientCa;             /* --tls-client-ca */
    bool bTlsOptional = false;            /* --tls optional */
    int iServerTls = 0;                   /* --server-tls: 0 off, 1 on, 2 verify */
    std::string sServerTlsCa, sServerTlsCert, sServerTlsKey; /* --server-tls-ca, -cert, -key */
    std::vector<std::string> aArgs;       /* the command and its operands */
    /* Operands, once checked. */
    std::string sHost;
    std::string sPort;
    std::string sListenPort; /* relay: where requesters connect */
    int iCount = 10;
    int iSize = 1000;
};

int RunDemo(const Options &stOpt);
int RunServe(const Options &stOpt);
int RunRequest(const Options &stOpt);
int RunPing(const Options &stOpt);
int RunRelay(const Options &stOpt); /* in relay/relay_main.cpp */

/* The command line read again, its configuration file too, as at the
 * start: false with what is wrong, *pstOpt as it was. */
bool ReloadOptions(Options *pstOpt, std::string *psWhy);

#endif /* QHST_CMD_H */
