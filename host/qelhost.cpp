/*
 * qelhost: a sample host of the Native TCP/IP module.
 *
 * It uses the module the way the product's requester and server do: it
 * loads the library at run time, finds the entry points by their names,
 * and hands the module records declared from the installed host header.
 * Exit status: 0 done, 1 a failure (the module's texts are printed),
 * 2 a usage error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "qhst_cmd.h"
#include "qhst_mod.h"
#include "qhst_xfer.h"

namespace {

const char kUsage[] =
    "usage: qelhost [--lib FILE] COMMAND [OPTIONS] [OPERANDS]\n"
    "\n"
    "commands:\n"
    "  demo [--nodelay]\n"
    "      a serving endpoint with 4 workers and 4 requesters in this process, on\n"
    "      loopback; prints both ends' tokens, bytes, segments and round trips\n"
    "  serve [--nodelay] [--workers N] PORT\n"
    "      echo every segment on PORT (0: the system picks one) until stopped\n"
    "  request [--nodelay] HOST PORT [COUNT SIZE]\n"
    "      send COUNT requests (10) of SIZE bytes (1000, 8 to 65535) to an echo\n"
    "      server and check each reply\n"
    "  ping [--wait SECONDS] HOST PORT\n"
    "      ask a DRDA server for its attributes (EXCSAT) and print them\n"
    "\n"
    "options:\n"
    "  --lib FILE      the module to load (default " QSCK_LIBRARY_NAME ")\n"
    "  --nodelay       set TCP_NODELAY on every connection after connect or accept\n"
    "  --workers N     serving threads (4)\n"
    "  --wait SECONDS  longest wait for the server's reply (10)\n";

int UsageError(const std::string &sWhy)
{
    fprintf(stderr, "qelhost: %s\n%s", sWhy.c_str(), kUsage);
    return QHST_EXIT_USAGE;
}

/* A decimal number from iMin to iMax, the whole text. */
bool ParseNumber(const std::string &sText, long lMin, long lMax, int *piOut)
{
    if (sText.empty() || sText.find_first_not_of("0123456789") != std::string::npos ||
        sText.size() > 10)
        return false;
    long lValue = strtol(sText.c_str(), nullptr, 10);
    if (lValue < lMin || lValue > lMax)
        return false;
    *piOut = (int)lValue;
    return true;
}

/* A port is a number up to 65535 or the name of a TCP service; the module
 * reads at most 63 characters of it.  A number is rewritten without
 * leading zeros: the serving side of the module takes "00" for a service
 * name, and "0" is how serve asks for a port of the system's choice. */
bool ValidPort(std::string *psPort, bool bZeroToo)
{
    const std::string &sPort = *psPort;
    int iPort = 0;
    if (!sPort.empty() && sPort.find_first_not_of("0123456789") == std::string::npos) {
        if (!ParseNumber(sPort.substr(std::min(sPort.find_first_not_of('0'), sPort.size() - 1)),
                         bZeroToo ? 0 : 1, 65535, &iPort))
            return false;
        *psPort = std::to_string(iPort);
        return true;
    }
    return !sPort.empty() && sPort.size() < QSCK_TPNAME_SIZE &&
           sPort.find_first_of(" \t") == std::string::npos;
}

/* An option's value: the next argument. */
bool OptionValue(int argc, char **argv, int *pi, long lMin, long lMax, int *piOut,
                 std::string *psWhy)
{
    const std::string sName = argv[*pi];
    if (++*pi >= argc || !ParseNumber(argv[*pi], lMin, lMax, piOut)) {
        *psWhy = sName + " needs a number from " + std::to_string(lMin) + " to " +
                 std::to_string(lMax);
        return false;
    }
    return true;
}

bool ParseOptions(int argc, char **argv, Options *pstOpt, std::string *psWhy)
{
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (sArg == "--lib") {
            if (++i >= argc) {
                *psWhy = "--lib needs a file";
                return false;
            }
            pstOpt->sLib = argv[i];
        } else if (sArg == "--nodelay")
            pstOpt->bNoDelay = true;
        else if (sArg == "--workers") {
            if (!OptionValue(argc, argv, &i, 1, 64, &pstOpt->iWorkers, psWhy))
                return false;
        } else if (sArg == "--wait") {
            if (!OptionValue(argc, argv, &i, 1, 3600, &pstOpt->iWaitSec, psWhy))
                return false;
        } else if (sArg == "--help" || sArg == "-h")
            pstOpt->bHelp = true;
        else if (sArg.size() > 1 && sArg[0] == '-') {
            *psWhy = "unknown option " + sArg;
            return false;
        } else
            pstOpt->aArgs.push_back(sArg);
    }
    return true;
}

/* Operands of each command, checked before the module is loaded. */
bool CheckDemo(Options *pstOpt, std::string *psWhy)
{
    (void)pstOpt;
    (void)psWhy;
    return true;
}

bool CheckServe(Options *pstOpt, std::string *psWhy)
{
    pstOpt->sPort = pstOpt->aArgs[1];
    if (!ValidPort(&pstOpt->sPort, true)) {
        *psWhy = "no port: " + pstOpt->aArgs[1];
        return false;
    }
    return true;
}

bool CheckHostPort(Options *pstOpt, std::string *psWhy)
{
    pstOpt->sHost = pstOpt->aArgs[1];
    pstOpt->sPort = pstOpt->aArgs[2];
    if (!ValidPort(&pstOpt->sPort, false)) {
        *psWhy = "no port: " + pstOpt->aArgs[2];
        return false;
    }
    return true;
}

bool CheckRequest(Options *pstOpt, std::string *psWhy)
{
    if (!CheckHostPort(pstOpt, psWhy))
        return false;
    const std::vector<std::string> &aArgs = pstOpt->aArgs;
    if (aArgs.size() == 4) {
        *psWhy = "COUNT needs a SIZE";
        return false;
    }
    if (aArgs.size() == 5 && (!ParseNumber(aArgs[3], 1, 2147483647, &pstOpt->iCount) ||
                              !ParseNumber(aArgs[4], QHST_MIN_SEGMENT, QSCK_MAX_SEGMENT,
                                           &pstOpt->iSize))) {
        *psWhy = "COUNT must be 1 or more, SIZE from 8 to 65535";
        return false;
    }
    return true;
}

bool CheckRelay(Options *pstOpt, std::string *psWhy)
{
    pstOpt->sListenPort = pstOpt->aArgs[1];
    pstOpt->sHost = pstOpt->aArgs[2];
    pstOpt->sPort = pstOpt->aArgs[3];
    if (!ValidPort(&pstOpt->sListenPort, true)) {
        *psWhy = "no port: " + pstOpt->aArgs[1];
        return false;
    }
    if (!ValidPort(&pstOpt->sPort, false)) {
        *psWhy = "no port: " + pstOpt->aArgs[3];
        return false;
    }
    return true;
}

struct Command {
    const char *pzName;
    size_t ulMinArgs, ulMaxArgs; /* the command included */
    bool bNoDelay, bWorkers, bWait; /* options it takes */
    bool (*pfnCheck)(Options *, std::string *);
    int (*pfnRun)(const Options &);
};

const Command kCommands[] = {
    {"demo", 1, 1, true, false, false, CheckDemo, RunDemo},
    {"serve", 2, 2, true, true, false, CheckServe, RunServe},
    {"request", 3, 5, true, false, false, CheckRequest, RunRequest},
    {"ping", 3, 3, false, false, true, CheckHostPort, RunPing},
    {"relay", 4, 4, true, true, false, CheckRelay, RunRelay},
};

const Command *FindCommand(Options *pstOpt, std::string *psWhy)
{
    const std::string &sName = pstOpt->aArgs[0];
    for (const Command &stCmd : kCommands) {
        if (sName != stCmd.pzName)
            continue;
        if (pstOpt->aArgs.size() < stCmd.ulMinArgs || pstOpt->aArgs.size() > stCmd.ulMaxArgs)
            *psWhy = "wrong number of operands for " + sName;
        else if ((pstOpt->bNoDelay && !stCmd.bNoDelay) || (pstOpt->iWorkers && !stCmd.bWorkers) ||
                 (pstOpt->iWaitSec && !stCmd.bWait))
            *psWhy = "an option that " + sName + " does not take";
        else if (stCmd.pfnCheck(pstOpt, psWhy))
            return &stCmd;
        return nullptr;
    }
    *psWhy = "unknown command " + sName;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    /* Line by line, so that a script watching a running server sees it. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options stOpt;
    std::string sWhy;
    if (!ParseOptions(argc, argv, &stOpt, &sWhy))
        return UsageError(sWhy);
    if (stOpt.bHelp) {
        fputs(kUsage, stdout);
        return QHST_EXIT_OK;
    }
    if (stOpt.aArgs.empty())
        return UsageError("no command");
    const Command *pstCmd = FindCommand(&stOpt, &sWhy);
    if (pstCmd == nullptr)
        return UsageError(sWhy);
    if (!LoadModule(stOpt.sLib.c_str(), &sWhy)) {
        fprintf(stderr, "qelhost: cannot load the module: %s\n", sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    const int iRc = pstCmd->pfnRun(stOpt);
    g_stSck.QSckShutdown(); /* the host's last call into the module */
    return iRc;
}
