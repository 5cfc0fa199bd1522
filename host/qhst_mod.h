/*
 * The module as the sample host sees it: a shared library loaded at run
 * time, its entry points found by their undecorated names.  The host takes
 * the records and the function types from the installed host header and
 * links none of the module's code.
 */
#ifndef QHST_MOD_H
#define QHST_MOD_H

#include <string>

#include "qelsock.h"

/* Every entry point the host calls, once. */
#define QHST_ENTRY_POINTS(X)                                                                      \
    X(QSckInit)                                                                                   \
    X(GetVer)                                                                                     \
    X(QSckStartup)                                                                                \
    X(QSckShutdown)                                                                               \
    X(QSckError)                                                                                  \
    X(QSckClose)                                                                                  \
    X(QSckCnnct)                                                                                  \
    X(QSckAccpt)                                                                                  \
    X(QSckSendp)                                                                                  \
    X(QSckRecvp)                                                                                  \
    X(GetSem)                                                                                     \
    X(RelSem)

/* The entry points of the loaded module, typed as the header declares them. */
struct QSckModule {
#define QHST_MEMBER(name) decltype(&::name) name = nullptr;
    QHST_ENTRY_POINTS(QHST_MEMBER)
#undef QHST_MEMBER
};

/* Filled by LoadModule; the host calls the module only through it. */
extern QSckModule g_stSck;

/* Loads the module from pzLib (a path, or a name the dynamic loader
 * searches for), finds every entry point and calls the library entry
 * routine.  False with the loader's reason in *psWhy. */
bool LoadModule(const char *pzLib, std::string *psWhy);

/* The module's 32-character version text. */
std::string ModuleVersion();

/* The connection's two failure texts, fetched (and so cleared) with
 * QSckError: the message and the step, which starts with two blanks. */
struct FailureTexts {
    std::string sMsg;
    std::string sStep;
};
FailureTexts TakeFailure(SckConnEnv *pstConn);

/* Prints what failed and its result, then the module's two texts as they
 * are, each on a line of its own, to the error stream. */
void PrintFailure(const std::string &sWhat, QELINT32 iResult, SckConnEnv *pstConn);

/* A requesting or serving record set up as a host sets it up: the
 * connection record zeroed, the protocol information zeroed but for its
 * length and the port text, blank-padded as fixed-width fields are. */
struct HostConn {
    SckConnEnv stConn{};
    ProtoExtraInfo stInfo{};
    explicit HostConn(const std::string &sTpName);
};

/* The name every connection of the sample host gives the module as its
 * local name (it lands in pzSrvName, at most 9 characters). */
extern const char *const g_pzLocalName;

#endif /* QHST_MOD_H */
