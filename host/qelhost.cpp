/*
 * qelhost: a sample host of the Native TCP/IP module.
 *
 * It uses the module the way the product's requester and server do: it
 * loads the library at run time, finds the entry points by their names,
 * and hands the module records declared from the installed host header.
 * Exit status: 0 done, 1 a failure (the module's texts are printed),
 * 2 a usage error (one line on the error stream).
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "admin_socket.h"
#include "metrics_http.h"
#include "qhst_cmd.h"
#include "qhst_mod.h"
#include "relay_settings.h"
#include "qhst_xfer.h"

#ifndef QHST_VERSION
#error "QHST_VERSION is the project's version"
#endif

namespace {

const char kHelp[] =
    "usage: qelhost [--lib FILE] COMMAND [OPTIONS] OPERANDS\n"
    "       qelhost --help | --version\n"
    "\n"
    "Commands:\n"
    "  demo [--nodelay]\n"
    "      a serving endpoint with 4 workers and 4 requesters in this process, on\n"
    "      loopback; prints both ends' tokens, bytes, segments and round trips\n"
    "  serve [--nodelay] [--workers N] PORT\n"
    "      echo every segment on PORT (0 to 65535; 0: the system picks) until\n"
    "      SIGINT or SIGTERM\n"
    "  request [--nodelay] HOST PORT [COUNT SIZE]\n"
    "      send COUNT requests (10) of SIZE bytes (1000; 8 to 65535) to an echo\n"
    "      server at PORT (1 to 65535) and check each reply\n"
    "  ping [--wait S] HOST PORT\n"
    "      ask a DRDA server for its attributes (EXCSAT) and print them\n"
    "  relay [--workers N] [RELAY OPTIONS] PORT HOST SERVERPORT\n"
    "  relay --config FILE [RELAY OPTIONS] [PORT HOST SERVERPORT]\n"
    "      a DRDA gateway: every requester that connects on PORT (0 to 65535;\n"
    "      0: the system picks) is relayed to the server at HOST SERVERPORT\n"
    "      (1 to 65535) until SIGINT or SIGTERM; SIGHUP reloads FILE\n"
    "  relay --check [--config FILE] [RELAY OPTIONS] [PORT HOST SERVERPORT]\n"
    "      read every setting as the relay would and open nothing (no port, no\n"
    "      file, no connect, no name looked up); prints \"configuration is\n"
    "      valid\" and exits 0, or says what is wrong, with the file and line\n"
    "      of a bad setting, and exits 2\n"
    "  relay-admin PATH COMMAND...\n"
    "      send COMMAND to the admin socket at PATH of a running relay and print\n"
    "      the answer; exit 1 when it is an error (\"help\" lists the commands)\n"
    "\n"
    "Options:\n"
    "  --lib FILE             the module to load (default " QSCK_LIBRARY_NAME ")\n"
    "  --nodelay              demo, serve, request: TCP_NODELAY on every connection\n"
    "                         (relay: its default; accepted and ignored)\n"
    "  --workers N            serve, relay: threads in QSckAccpt (4; 1 to 64)\n"
    "  --wait S               ping: longest wait for the reply, seconds (10; 1 to 3600)\n"
    "  --help, -h             this text\n"
    "  --version              qelhost's version and the module's\n"
    "  --                     ends the options\n"
    "\n"
    "Relay options:\n"
    "  --max-connections N    relayed connections open at once; past it a new one\n"
    "                         is closed at once (1000; 1 to 100000; lowered to what\n"
    "                         the system's thread, map and address limits hold)\n"
    "  --handshake-timeout S  drop a requester whose first DSS is not complete\n"
    "                         S seconds after it connected (30; 1 to 3600)\n"
    "  --stall-timeout S      drop a side whose DSS (or continuation piece) is not\n"
    "                         complete S seconds after its first byte, or that\n"
    "                         leaves a chain open as long (30; 1 to 3600)\n"
    "  --idle-timeout S       drop a connection idle between chains for S seconds\n"
    "                         (0: never; 0 to 86400)\n"
    "  --min-rate B           drop a side whose DSS or chain under way takes longer\n"
    "                         than the stall time-out and a second for each B\n"
    "                         bytes of it (1024; 0: none; 0 to 1000000000)\n"
    "  --send-timeout S       drop a side that takes no byte for S seconds\n"
    "                         (30; 1 to 3600)\n"
    "  --connect-timeout S    give up the connect to the server after S seconds\n"
    "                         (5; 1 to 3600)\n"
    "  --drain S              on SIGINT or SIGTERM, let open connections finish for\n"
    "                         up to S seconds, then close them (10; 0 to 3600); a\n"
    "                         second signal closes them at once\n"
    "  --allow CIDR           relay requesters from CIDR, for example 192.0.2.0/24,\n"
    "                         and no others (repeatable; without it 127.0.0.0/8)\n"
    "  --trace FILE           a line per DSS to FILE; passwords, security tokens\n"
    "                         and user data appear as their lengths only\n"
    "  --trace-max-size N     stop the trace once its file holds N bytes (a number,\n"
    "                         or one with K, M or G; 1G; 0: no bound)\n"
    "  --no-nodelay           leave TCP_NODELAY off on both connections of a pair\n"
    "  --check                check the settings and exit (relay --check above)\n"
    "  --config FILE          settings as \"name = value\" lines, the names those of\n"
    "                         the options without \"--\", and \"listen = PORT\",\n"
    "                         \"server = HOST:PORT\"; options given here win\n"
    "  --log-file FILE        the log, appended to FILE (default: the error stream)\n"
    "  --log-format F         text (default) or json, one object a line\n"
    "  --server HOST:PORT     a further server (repeatable; after SERVERPORT's, or\n"
    "                         in its place with PORT alone); each is checked with\n"
    "                         EXCSAT, and new requesters go to one that is up\n"
    "  --check-interval S     between a server's checks (2; 1 to 3600)\n"
    "  --fall N               failed checks that mark a server down (3; 1 to 100)\n"
    "  --rise N               good checks that mark it up again (2; 1 to 100)\n"
    "  --balance B            first (default: the first server up) or least (the\n"
    "                         one up with the fewest connections)\n"
    "  --metrics [ADDR:]PORT  serve Prometheus metrics on http://ADDR:PORT/metrics\n"
    "                         and health on /healthz (ADDR 127.0.0.1 unless given)\n"
    "  --admin-socket PATH    take commands on a Unix socket made at PATH, mode\n"
    "                         0600, for this uid and root only (qelhost\n"
    "                         relay-admin PATH help lists them)\n"
    "  --tls-cert FILE        the listener speaks TLS with this certificate (PEM,\n"
    "                         the chain after it) and --tls-key FILE, its key\n"
    "                         (a key file others may read is refused)\n"
    "  --tls T                required (default with --tls-cert) or optional:\n"
    "                         plaintext requesters too, told apart by their first\n"
    "                         bytes\n"
    "  --tls-client-ca FILE   requesters must show a certificate that chains to\n"
    "                         a CA in FILE\n"
    "  --server-tls M         off (default), on (encrypted, the server not\n"
    "                         checked) or verify (its chain against\n"
    "                         --server-tls-ca FILE, its name or address against\n"
    "                         its certificate); the checks speak it too\n"
    "  --server-tls-cert FILE and --server-tls-key FILE: the relay's certificate\n"
    "                         for servers that require one; SIGHUP reads every\n"
    "                         TLS file again\n"
    "\n"
    "Exit status: 0 done, 1 a failure, 2 a usage error.\n";

/* An admin socket's path: what a Unix socket's address holds. */
const size_t kAdminPathMax = 107;
/* How long relay-admin waits for the answer (a reload's takes longest). */
const int kAdminWaitMs = 30000;

/* A usage error: what is wrong and where help is, on one line; exit 2. */
int UsageError(const std::string &sWhy)
{
    fprintf(stderr, "qelhost: %s; see 'qelhost --help'\n", sWhy.c_str());
    return QHST_EXIT_USAGE;
}

/* A decimal number from lMin to lMax, the whole text. */
bool ParseNumber(const std::string &sText, long lMin, long lMax, int *piOut)
{
    // Digits only, so a sign, a blank or an empty text is refused here rather than read leniently
    // by strtoll. On each false return *piOut keeps what it held, so a caller's default survives.
    if (sText.empty() || sText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Skips leading zeros so that they do not count towards the length limit, but leaves one
    // digit. "00042" gives 3, and "42" is read; for "000" the search finds nothing, so size() - 1
    // = 2 wins and the last "0" is read.
    const size_t ulFirst = std::min(sText.find_first_not_of('0'), sText.size() - 1);
    // Ten digits are enough for 2147483647, the largest limit a caller passes, and 9999999999
    // still fits a long long. So strtoll cannot overflow, the range test below sees the true
    // value, and the cast to int loses nothing.
    if (sText.size() - ulFirst > 10)
        return false;
    long long llValue = strtoll(sText.c_str() + ulFirst, nullptr, 10);
    if (llValue < lMin || llValue > lMax)
        return false;
    *piOut = (int)llValue;
    return true;
}

/* A number of bytes, "1073741824" or with a suffix K, M or G (1024,
 * 1024^2, 1024^3), the whole text; at most 2^62. */
bool ParseSize(const std::string &sText, unsigned long long *pullOut)
{
    static const char kUnits[] = "KMG";
    std::string sDigits = sText;
    int iShift = 0;
    if (!sDigits.empty() && sDigits.back() != '\0') {
        const char *pcUnit = strchr(kUnits, toupper((unsigned char)sDigits.back()));
        if (pcUnit != nullptr) {
            iShift = 10 * (int)(pcUnit - kUnits + 1);
            sDigits.pop_back();
        }
    }
    if (sDigits.empty() || sDigits.size() > 19 ||
        sDigits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long ullValue = strtoull(sDigits.c_str(), nullptr, 10);
    if (ullValue > (1ull << 62) >> iShift)
        return false;
    *pullOut = ullValue << iShift;
    return true;
}

/* The length of the UTF-8 sequence at ulAt of sText, or 0 where the
 * bytes there are no such sequence (overlong forms, surrogates and code
 * points past U+10FFFF included).  The C1 controls count as none: a
 * terminal acts on them. */
size_t Utf8Length(const std::string &sText, size_t ulAt)
{
    const unsigned char *pcAt = (const unsigned char *)sText.data() + ulAt;
    const size_t ulLeft = sText.size() - ulAt;
    const unsigned cLead = pcAt[0];
    size_t ulLen = 0;
    unsigned cMin = 0x80, cMax = 0xBF; /* the second byte's range */
    if (cLead >= 0xC2 && cLead <= 0xDF) {
        ulLen = 2;
        if (cLead == 0xC2)
            cMin = 0xA0;
    } else if (cLead >= 0xE0 && cLead <= 0xEF) {
        ulLen = 3;
        cMin = cLead == 0xE0 ? 0xA0 : 0x80;
        cMax = cLead == 0xED ? 0x9F : 0xBF;
    } else if (cLead >= 0xF0 && cLead <= 0xF4) {
        ulLen = 4;
        cMin = cLead == 0xF0 ? 0x90 : 0x80;
        cMax = cLead == 0xF4 ? 0x8F : 0xBF;
    }
    if (ulLen == 0 || ulLeft < ulLen || pcAt[1] < cMin || pcAt[1] > cMax)
        return 0;
    for (size_t i = 2; i < ulLen; ++i)
        if (pcAt[i] < 0x80 || pcAt[i] > 0xBF)
            return 0;
    return ulLen;
}

/* sText as a message may show it: a control byte, and a byte that is no
 * part of a UTF-8 character, as \xNN; the backslash doubled.  A file
 * or a command line can hold anything, and neither a terminal nor the
 * log may take it raw. */
std::string Escaped(const std::string &sText)
{
    std::string sOut;
    for (size_t i = 0; i < sText.size();) {
        const unsigned char cByte = (unsigned char)sText[i];
        if (cByte >= 0x20 && cByte < 0x7F) {
            sOut += cByte == '\\' ? "\\\\" : std::string(1, (char)cByte);
            ++i;
            continue;
        }
        const size_t ulLen = cByte >= 0x80 ? Utf8Length(sText, i) : 0;
        if (ulLen > 0) {
            sOut.append(sText, i, ulLen);
            i += ulLen;
            continue;
        }
        char acEsc[8];
        snprintf(acEsc, sizeof acEsc, "\\x%02X", cByte);
        sOut += acEsc;
        ++i;
    }
    return sOut;
}

std::string Quoted(const std::string &sText)
{
    return "'" + Escaped(sText) + "'";
}

/* A port is a number or the name of a TCP service; the module reads at
 * most 63 characters of it.  A number is rewritten without leading zeros:
 * the serving side of the module takes "00" for a service name, and "0"
 * is how serve and relay ask for a port of the system's choice.  Empty
 * when it is good, else what is wrong with it. */
std::string CheckPort(std::string *psPort, bool bZeroToo)
{
    // A copy, because *psPort may be rewritten below while the messages still quote the text as it
    // was given.
    const std::string sPort = *psPort;
    const long lMin = bZeroToo ? 0 : 1;
    const std::string sRange = std::to_string(lMin) + "-65535";
    // A text made of digits alone is settled in this branch and never tried as a service name, so
    // "70000" is reported as out of range. A good one is rewritten through the int: "0446" becomes
    // "446", and "00" becomes "0" where zero is allowed.
    if (!sPort.empty() && sPort.find_first_not_of("0123456789") == std::string::npos) {
        int iPort = 0;
        if (!ParseNumber(sPort, lMin, 65535, &iPort))
            return "port " + sPort + " is out of range " + sRange;
        *psPort = std::to_string(iPort);
        return "";
    }
    /* A service name starts with a letter: the module would read "-1" or
     * "+5" as a number. */
    if (sPort.empty() || !isalpha((unsigned char)sPort[0]) || sPort.size() >= QSCK_TPNAME_SIZE ||
        sPort.find_first_of(" \t") != std::string::npos)
        return "port " + Quoted(sPort) + " is neither a number in " + sRange +
               " nor a service name (a letter, then up to " +
               std::to_string(QSCK_TPNAME_SIZE - 2) + " characters, no blanks)";
    return "";
}

/* A host as a server's address or the metrics' may name it: four
 * decimal numbers of 0 to 255 with dots between, or a name of labels of
 * letters, digits, '-' and '_' (1 to 63 each, dots between, 253 in all,
 * a last dot allowed).  Only its form is looked at: no name is looked
 * up, so that --check asks nothing of the resolver.  A name whose labels
 * are all numbers is taken as a mistyped address.  Empty when it is
 * good, else what is wrong with it. */
std::string CheckHostName(const std::string &sHost)
{
    std::string sName = sHost;
    if (!sName.empty() && sName.back() == '.')
        sName.pop_back();
    const std::string sBad = "host " + Quoted(sHost) + " is neither an IPv4 address nor a host name";
    if (sName.empty() || sName.size() > 253)
        return sBad;
    bool bAllNumbers = true, bEachByte = true;
    int iLabels = 0;
    for (size_t ulFrom = 0; ulFrom <= sName.size(); ++iLabels) {
        size_t ulDot = sName.find('.', ulFrom);
        if (ulDot == std::string::npos)
            ulDot = sName.size();
        const std::string sLabel = sName.substr(ulFrom, ulDot - ulFrom);
        if (sLabel.empty() || sLabel.size() > 63 ||
            sLabel.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                std::string::npos ||
            sLabel.front() == '-' || sLabel.back() == '-')
            return sBad;
        if (sLabel.find_first_not_of("0123456789") != std::string::npos)
            bAllNumbers = false;
        else if (sLabel.size() > 3 || atoi(sLabel.c_str()) > 255)
            bEachByte = false;
        ulFrom = ulDot + 1;
    }
    if (bAllNumbers && (iLabels != 4 || !bEachByte))
        return "host " + Quoted(sHost) + " is no IPv4 address (four numbers of 0 to 255)";
    return "";
}

/* Whether the relay could write sPath, a file it appends to, looked at
 * without opening or making anything: an existing file that is no
 * folder and may be written, or a new name in a folder that may be
 * written.  Empty, or what is wrong. */
std::string CheckWritable(const std::string &sPath)
{
    struct stat stInfo;
    if (stat(sPath.c_str(), &stInfo) == 0) {
        if (S_ISDIR(stInfo.st_mode))
            return "a folder, not a file";
        if (access(sPath.c_str(), W_OK) != 0)
            return std::string("cannot be written: ") + strerror(errno);
        return "";
    }
    if (errno != ENOENT)
        return strerror(errno);
    const size_t ulSlash = sPath.rfind('/');
    const std::string sDir = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : sPath.substr(0, ulSlash);
    if (stat(sDir.c_str(), &stInfo) != 0)
        return "its folder " + Quoted(sDir) + ": " + strerror(errno);
    if (!S_ISDIR(stInfo.st_mode))
        return "its folder " + Quoted(sDir) + " is not a folder";
    if (access(sDir.c_str(), W_OK | X_OK) != 0)
        return "no file can be made in " + Quoted(sDir) + ": " + strerror(errno);
    return "";
}

/* Every option: its name, the kind of value it takes, and the commands
 * that take it (null: every command). */
enum ValueKind { kFlag, kNumber, kText };

// One row of the option table. lMin and lMax are inclusive and are read for kNumber rows only,
// hence the zeros in the others. pzCommands is searched as whole words by TakenBy, so its names
// have to be spelled as in kCommands.
struct OptionSpec {
    const char *pzName;
    ValueKind eKind;
    long lMin, lMax;
    const char *pzCommands; /* blank-separated */
};

const OptionSpec kOptionSpecs[] = {
    {"--lib", kText, 0, 0, nullptr},
    {"--nodelay", kFlag, 0, 0, "demo serve request relay"},
    {"--workers", kNumber, 1, 64, "serve relay"},
    {"--wait", kNumber, 1, 3600, "ping"},
    {"--max-connections", kNumber, 1, 100000, "relay"},
    {"--handshake-timeout", kNumber, 1, 3600, "relay"},
    {"--stall-timeout", kNumber, 1, 3600, "relay"},
    {"--idle-timeout", kNumber, 0, 86400, "relay"},
    {"--min-rate", kNumber, 0, 1000000000, "relay"},
    {"--send-timeout", kNumber, 1, 3600, "relay"},
    {"--connect-timeout", kNumber, 1, 3600, "relay"},
    {"--drain", kNumber, 0, 3600, "relay"},
    {"--allow", kText, 0, 0, "relay"},
    {"--trace", kText, 0, 0, "relay"},
    {"--trace-max-size", kText, 0, 0, "relay"},
    {"--no-nodelay", kFlag, 0, 0, "relay"},
    {"--check", kFlag, 0, 0, "relay"},
    {"--config", kText, 0, 0, "relay"},
    {"--log-file", kText, 0, 0, "relay"},
    {"--log-format", kText, 0, 0, "relay"},
    {"--server", kText, 0, 0, "relay"},
    {"--check-interval", kNumber, 1, 3600, "relay"},
    {"--fall", kNumber, 1, 100, "relay"},
    {"--rise", kNumber, 1, 100, "relay"},
    {"--balance", kText, 0, 0, "relay"},
    {"--metrics", kText, 0, 0, "relay"},
    {"--admin-socket", kText, 0, 0, "relay"},
    {"--tls-cert", kText, 0, 0, "relay"},
    {"--tls-key", kText, 0, 0, "relay"},
    {"--tls", kText, 0, 0, "relay"},
    {"--tls-client-ca", kText, 0, 0, "relay"},
    {"--server-tls", kText, 0, 0, "relay"},
    {"--server-tls-ca", kText, 0, 0, "relay"},
    {"--server-tls-cert", kText, 0, 0, "relay"},
    {"--server-tls-key", kText, 0, 0, "relay"},
};

// The name has to match in full; abbreviations are not tried. The pointer returned leads into the
// constant table, so it stays good for the whole run and can be kept in a Given.
const OptionSpec *FindOption(const std::string &sName)
{
    for (const OptionSpec &stSpec : kOptionSpecs)
        if (sName == stSpec.pzName)
            return &stSpec;
    return nullptr;
}

bool TakenBy(const OptionSpec &stSpec, const std::string &sCommand)
{
    if (stSpec.pzCommands == nullptr)
        return true;
    // Blanks around both the list and the name make this a whole-word search, at the ends of the
    // list too: " serve relay " contains " relay ", while a mere part of a name finds nothing.
    const std::string sList = std::string(" ") + stSpec.pzCommands + " ";
    return sList.find(" " + sCommand + " ") != std::string::npos;
}

// An option as it was met, not yet checked against its command or range. pstSpec is never null,
// since unknown names are refused before a Given is built. sValue stays empty for a flag on the
// command line, but holds "true" or "false" for one from the configuration file.
struct Given {
    const OptionSpec *pstSpec;
    std::string sValue;
};

// What SplitArgs found besides the operands, which go to Options::aArgs. aGiven keeps the order of
// the command line; as the options are applied in that order, the last of a repeated single-valued
// option wins, while --allow and --server collect.
struct Parsed {
    bool bHelp = false;
    bool bVersion = false;
    std::vector<Given> aGiven;
};

/* Splits the arguments into options (with their values, "--name VALUE"
 * or "--name=VALUE") and operands; "--" ends the options.  Empty, or
 * what is wrong. */
std::string SplitArgs(int argc, char **argv, Parsed *pstParsed, Options *pstOpt)
{
    bool bOptions = true;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        // Text after "--", text without a leading dash, and a lone "-" are operands. The first
        // operand is later taken as the command, so options may stand before it, as in "--lib FILE
        // demo".
        if (!bOptions || sArg.size() < 2 || sArg[0] != '-') {
            pstOpt->aArgs.push_back(sArg);
            continue;
        }
        if (sArg == "--") {
            bOptions = false;
            continue;
        }
        // The scan goes on after --help and --version, so a mistake in a later argument is still
        // found; main looks at the error text before it looks at these flags.
        if (sArg == "--help" || sArg == "-h") {
            pstParsed->bHelp = true;
            continue;
        }
        if (sArg == "--version") {
            pstParsed->bVersion = true;
            continue;
        }
        // Only the first '=' separates, so "--trace=a=b" has the value "a=b". Without one, ulEq is
        // npos and substr yields the whole argument as the name.
        const size_t ulEq = sArg.find('=');
        const std::string sName = sArg.substr(0, ulEq);
        const OptionSpec *pstSpec = FindOption(sName);
        if (pstSpec == nullptr)
            return "unknown option " + Quoted(sName);
        Given stGiven{pstSpec, ""};
        if (pstSpec->eKind == kFlag) {
            if (ulEq != std::string::npos)
                return sName + " takes no value";
        } else if (ulEq != std::string::npos)
            stGiven.sValue = sArg.substr(ulEq + 1);
        else if (++i < argc)
            stGiven.sValue = argv[i];
        else
            return sName + (pstSpec->eKind == kNumber ? " needs a number" : " needs a value");
        pstParsed->aGiven.push_back(stGiven);
    }
    return "";
}

std::string ApplyNumber(const Given &stGiven, Options *pstOpt)
{
    int iValue = 0;
    const OptionSpec &stSpec = *stGiven.pstSpec;
    if (!ParseNumber(stGiven.sValue, stSpec.lMin, stSpec.lMax, &iValue))
        return std::string(stSpec.pzName) + " " + Quoted(stGiven.sValue) + " is not a number in " +
               std::to_string(stSpec.lMin) + "-" + std::to_string(stSpec.lMax);
    const std::string sName = stSpec.pzName;
    if (sName == "--workers")
        pstOpt->iWorkers = iValue;
    else if (sName == "--wait")
        pstOpt->iWaitSec = iValue;
    else if (sName == "--max-connections")
        pstOpt->iMaxConns = iValue;
    else if (sName == "--handshake-timeout")
        pstOpt->iHandshakeSec = iValue;
    else if (sName == "--stall-timeout")
        pstOpt->iStallSec = iValue;
    else if (sName == "--idle-timeout")
        pstOpt->iIdleSec = iValue;
    else if (sName == "--send-timeout")
        pstOpt->iSendSec = iValue;
    else if (sName == "--min-rate")
        pstOpt->iMinRate = iValue;
    else if (sName == "--connect-timeout")
        pstOpt->iConnectSec = iValue;
    else if (sName == "--check-interval")
        pstOpt->iCheckSec = iValue;
    else if (sName == "--fall")
        pstOpt->iFall = iValue;
    else if (sName == "--rise")
        pstOpt->iRise = iValue;
    else if (sName == "--drain")
        pstOpt->iDrainSec = iValue;
    return "";
}

std::string ApplyText(const Given &stGiven, Options *pstOpt)
{
    const std::string sName = stGiven.pstSpec->pzName;
    if (stGiven.sValue.empty())
        return sName + " needs a value";
    if (sName == "--lib")
        pstOpt->sLib = stGiven.sValue;
    else if (sName == "--trace") {
        const std::string sWhy = pstOpt->bCheckOnly ? CheckWritable(stGiven.sValue) : "";
        if (!sWhy.empty())
            return "--trace " + Quoted(stGiven.sValue) + ": " + sWhy;
        pstOpt->sTrace = stGiven.sValue;
    }
    else if (sName == "--trace-max-size") {
        if (!ParseSize(stGiven.sValue, &pstOpt->ullTraceMaxSize))
            return "--trace-max-size " + Quoted(stGiven.sValue) +
                   " is no size (BYTES, or a number with K, M or G: 1024, 1024^2, 1024^3)";
    }
    else if (sName == "--config")
        pstOpt->sConfig = stGiven.sValue;
    else if (sName == "--log-file") {
        const std::string sWhy = pstOpt->bCheckOnly ? CheckWritable(stGiven.sValue) : "";
        if (!sWhy.empty())
            return "--log-file " + Quoted(stGiven.sValue) + ": " + sWhy;
        pstOpt->sLogFile = stGiven.sValue;
    }
    else if (sName == "--metrics") {
        std::string sHost;
        int iPort = 0;
        if (!SplitMetricsAddr(stGiven.sValue, &sHost, &iPort))
            return "--metrics " + Quoted(stGiven.sValue) + " is not [ADDRESS:]PORT (PORT 0 to 65535)";
        const std::string sBadHost = CheckHostName(sHost);
        if (!sBadHost.empty())
            return "--metrics " + Quoted(stGiven.sValue) + ": " + sBadHost;
        pstOpt->sMetrics = stGiven.sValue;
    }
    else if (sName == "--tls-cert")
        pstOpt->sTlsCert = stGiven.sValue;
    else if (sName == "--tls-key")
        pstOpt->sTlsKey = stGiven.sValue;
    else if (sName == "--tls-client-ca")
        pstOpt->sTlsClientCa = stGiven.sValue;
    else if (sName == "--tls") {
        if (stGiven.sValue != "required" && stGiven.sValue != "optional")
            return "--tls " + Quoted(stGiven.sValue) + " is neither required nor optional";
        pstOpt->bTlsOptional = stGiven.sValue == "optional";
    } else if (sName == "--server-tls") {
        static const char *const kModes[] = {"off", "on", "verify"};
        int iMode = -1;
        for (int i = 0; i < 3; ++i)
            if (stGiven.sValue == kModes[i])
                iMode = i;
        if (iMode < 0)
            return "--server-tls " + Quoted(stGiven.sValue) + " is none of off, on and verify";
        pstOpt->iServerTls = iMode;
    } else if (sName == "--server-tls-ca")
        pstOpt->sServerTlsCa = stGiven.sValue;
    else if (sName == "--server-tls-cert")
        pstOpt->sServerTlsCert = stGiven.sValue;
    else if (sName == "--server-tls-key")
        pstOpt->sServerTlsKey = stGiven.sValue;
    else if (sName == "--admin-socket") {
        if (stGiven.sValue.size() > kAdminPathMax)
            return "--admin-socket " + Quoted(stGiven.sValue) + " is longer than " +
                   std::to_string(kAdminPathMax) + " bytes, a Unix socket's limit";
        pstOpt->sAdminSocket = stGiven.sValue;
    }
    else if (sName == "--server") {
        ServerAddr stAddr;
        std::string sPort;
        if (!ParseServerAddr(stGiven.sValue, &stAddr))
            return "--server " + Quoted(stGiven.sValue) + " is not HOST:PORT";
        sPort = stAddr.sPort;
        std::string sWhy = CheckHostName(stAddr.sHost);
        if (sWhy.empty())
            sWhy = CheckPort(&sPort, false);
        if (!sWhy.empty())
            return "--server " + Quoted(stGiven.sValue) + ": " + sWhy;
        pstOpt->aServers.push_back(stAddr.sHost + ":" + sPort);
    } else if (sName == "--balance") {
        if (stGiven.sValue != "first" && stGiven.sValue != "least")
            return "--balance " + Quoted(stGiven.sValue) + " is neither first nor least";
        pstOpt->bBalanceLeast = stGiven.sValue == "least";
    } else if (sName == "--log-format") {
        if (stGiven.sValue != "text" && stGiven.sValue != "json")
            return "--log-format " + Quoted(stGiven.sValue) + " is neither text nor json";
        pstOpt->bLogJson = stGiven.sValue == "json";
    }
    else if (sName == "--allow") {
        PeerRange stRange;
        if (!ParsePeerRange(stGiven.sValue, &stRange))
            return "--allow " + Quoted(stGiven.sValue) +
                   " is no IPv4 address range (ADDRESS/BITS, BITS 0-32, or one ADDRESS)";
        pstOpt->aAllow.push_back(stGiven.sValue);
    }
    return "";
}

/* One option, for a command that takes it.  Empty, or what is wrong. */
std::string ApplyOne(const Given &stGiven, const std::string &sCommand, Options *pstOpt)
{
    const std::string sName = stGiven.pstSpec->pzName;
    if (!TakenBy(*stGiven.pstSpec, sCommand))
        return sName + " is not an option of " + sCommand;
    if (stGiven.pstSpec->eKind == kNumber)
        return ApplyNumber(stGiven, pstOpt);
    if (stGiven.pstSpec->eKind == kText)
        return ApplyText(stGiven, pstOpt);
    if (sName == "--nodelay")
        pstOpt->bNoDelay = true; /* the relay sets it anyway */
    else if (sName == "--no-nodelay")
        pstOpt->bRelayNoDelay = stGiven.sValue == "false";
    else if (sName == "--check")
        pstOpt->bCheckOnly = true;
    return "";
}

/* The lines of a configuration file, one at a time.  Only a regular
 * file is read: it is opened without waiting (a FIFO would hold the
 * relay until a writer came, a SIGTERM too) and then looked at, so that
 * a directory, a FIFO or a device is refused with what it is instead of
 * reading as an empty file or blocking. */
class ConfigLines {
  public:
    static const size_t kMaxLine = 4094;

    ~ConfigLines()
    {
        if (iFd_ >= 0)
            close(iFd_);
    }
    /* Empty, or what is wrong, "FILE: ...". */
    std::string Open(const std::string &sPath)
    {
        sPath_ = Escaped(sPath);
        iFd_ = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (iFd_ < 0)
            return sPath_ + ": " + strerror(errno);
        struct stat stInfo;
        if (fstat(iFd_, &stInfo) != 0)
            return sPath_ + ": " + strerror(errno);
        if (!S_ISREG(stInfo.st_mode))
            return sPath_ + ": not a regular file but " + KindOf(stInfo.st_mode) +
                   "; the settings are read from a regular file only";
        return "";
    }
    /* The next line, without its newline, in *psLine: true.  False at
     * the end, or with *psWhy "FILE:LINE: ..." when it cannot be read, is
     * longer than kMaxLine or holds a NUL byte. */
    bool Next(std::string *psLine, std::string *psWhy)
    {
        psLine->clear();
        ++iLine_;
        for (;;) {
            const size_t ulNewline = sHeld_.find('\n');
            const size_t ulEnd = ulNewline == std::string::npos ? sHeld_.size() : ulNewline;
            if (ulEnd > kMaxLine) {
                *psWhy = At() + "the line is longer than " + std::to_string(kMaxLine);
                return false;
            }
            const size_t ulNul = sHeld_.find('\0');
            if (ulNul < ulEnd) {
                *psWhy = At() + "a NUL byte at column " + std::to_string(ulNul + 1) +
                         "; a configuration file is text";
                return false;
            }
            if (ulNewline != std::string::npos || bEnd_) {
                if (ulNewline == std::string::npos && sHeld_.empty())
                    return false;
                psLine->assign(sHeld_, 0, ulEnd);
                sHeld_.erase(0, ulNewline == std::string::npos ? ulEnd : ulEnd + 1);
                return true;
            }
            char acBuf[8192];
            const ssize_t lRead = read(iFd_, acBuf, sizeof acBuf);
            if (lRead < 0 && errno == EINTR)
                continue;
            if (lRead < 0) {
                *psWhy = At() + strerror(errno);
                return false;
            }
            bEnd_ = lRead == 0;
            sHeld_.append(acBuf, (size_t)lRead);
        }
    }
    /* "FILE:LINE: " of the line last read. */
    std::string At() const { return sPath_ + ":" + std::to_string(iLine_) + ": "; }

  private:
    static std::string KindOf(mode_t uMode)
    {
        return S_ISDIR(uMode)    ? "a directory"
               : S_ISFIFO(uMode) ? "a FIFO"
               : S_ISCHR(uMode)  ? "a character device"
               : S_ISBLK(uMode)  ? "a block device"
               : S_ISSOCK(uMode) ? "a socket"
                                 : "of an unknown kind";
    }

    std::string sPath_; /* escaped, for the messages */
    int iFd_ = -1;
    int iLine_ = 0;
    std::string sHeld_; /* read and not yet handed out */
    bool bEnd_ = false;
};

/* The configuration file's settings, in *pstOpt, each line checked as
 * its option would be.  Empty, or "FILE:LINE: what is wrong". */
std::string ReadConfig(const std::string &sPath, const std::string &sCommand, Options *pstOpt)
{
    ConfigLines stLines;
    std::string sWhy = stLines.Open(sPath), sLine;
    while (sWhy.empty() && stLines.Next(&sLine, &sWhy)) {
        const std::string sAt = stLines.At();
        sLine = sLine.substr(0, sLine.find('#'));
        const size_t ulFirst = sLine.find_first_not_of(" \t\r\n");
        if (ulFirst == std::string::npos)
            continue;
        const size_t ulEq = sLine.find('=');
        if (ulEq == std::string::npos) {
            sWhy = sAt + "no \"name = value\"";
            break;
        }
        auto fnTrim = [](const std::string &sText) {
            const size_t ulFrom = sText.find_first_not_of(" \t\r\n");
            const size_t ulTo = sText.find_last_not_of(" \t\r\n");
            return ulFrom == std::string::npos ? std::string() : sText.substr(ulFrom, ulTo - ulFrom + 1);
        };
        const std::string sName = fnTrim(sLine.substr(0, ulEq));
        const std::string sValue = fnTrim(sLine.substr(ulEq + 1));
        if (sName == "listen") {
            pstOpt->sConfigListen = sValue;
        } else if (sName == "server") {
            ServerAddr stAddr;
            if (!ParseServerAddr(sValue, &stAddr)) {
                sWhy = sAt + "server " + Quoted(sValue) + " is not HOST:PORT";
                break;
            }
            const Given stGiven{FindOption("--server"), sValue};
            const std::string sBad = ApplyOne(stGiven, sCommand, pstOpt);
            if (!sBad.empty())
                sWhy = sAt + sBad;
        } else {
            const OptionSpec *pstSpec = FindOption("--" + sName);
            if (pstSpec == nullptr || sName == "config" || sName == "lib" || sName == "check" ||
                !TakenBy(*pstSpec, sCommand)) {
                sWhy = sAt + "unknown setting " + Quoted(sName);
                break;
            }
            if (pstSpec->eKind == kFlag && sValue != "true" && sValue != "false") {
                sWhy = sAt + sName + " is true or false, not " + Quoted(sValue);
                break;
            }
            const Given stGiven{pstSpec, sValue};
            const std::string sBad = ApplyOne(stGiven, sCommand, pstOpt);
            if (!sBad.empty())
                sWhy = sAt + sBad;
        }
    }
    return sWhy;
}

/* The options given, for a command that takes them all; with --config,
 * the file's settings first and those of the command line over them (a
 * command line that names --allow replaces the file's ranges).  Empty,
 * or what is wrong. */
std::string ApplyOptions(const Parsed &stParsed, const std::string &sCommand, Options *pstOpt)
{
    for (const Given &stGiven : stParsed.aGiven)
        if (std::string(stGiven.pstSpec->pzName) == "--config" ||
            std::string(stGiven.pstSpec->pzName) == "--check") {
            const std::string sWhy = ApplyOne(stGiven, sCommand, pstOpt);
            if (!sWhy.empty())
                return sWhy;
        }
    if (!pstOpt->sConfig.empty()) {
        const std::string sWhy = ReadConfig(pstOpt->sConfig, sCommand, pstOpt);
        if (!sWhy.empty())
            return sWhy;
        for (const Given &stGiven : stParsed.aGiven) {
            if (std::string(stGiven.pstSpec->pzName) == "--allow")
                pstOpt->aAllow.clear();
            if (std::string(stGiven.pstSpec->pzName) == "--server")
                pstOpt->aServers.clear();
        }
    }
    for (const Given &stGiven : stParsed.aGiven) {
        const std::string sWhy = ApplyOne(stGiven, sCommand, pstOpt);
        if (!sWhy.empty())
            return sWhy;
    }
    return "";
}

/* Operands of each command, checked before the module is loaded; empty,
 * or what is wrong. */
std::string CheckDemo(Options *)
{
    return "";
}

std::string CheckServe(Options *pstOpt)
{
    // aArgs[1] exists because FindCommand has compared the operand count with kCommands before it
    // calls a check; the checks below rely on the same.
    pstOpt->sPort = pstOpt->aArgs[1];
    return CheckPort(&pstOpt->sPort, true);
}

std::string CheckHostPort(Options *pstOpt)
{
    // Shared by ping and request. The host is taken as it stands; only the port can be refused
    // here, and 0 is refused because there is a server to connect to.
    pstOpt->sHost = pstOpt->aArgs[1];
    pstOpt->sPort = pstOpt->aArgs[2];
    return CheckPort(&pstOpt->sPort, false);
}

std::string CheckRequest(Options *pstOpt)
{
    const std::string sWhy = CheckHostPort(pstOpt);
    if (!sWhy.empty())
        return sWhy;
    const std::vector<std::string> &aArgs = pstOpt->aArgs;
    // kCommands allows 3 to 5 arguments, the command included, so the count between them has to be
    // refused here. With 3, iCount and iSize keep their defaults from Options.
    if (aArgs.size() == 4)
        return "COUNT needs a SIZE after it";
    if (aArgs.size() == 5 && !ParseNumber(aArgs[3], 1, 2147483647, &pstOpt->iCount))
        return "COUNT " + Quoted(aArgs[3]) + " is not a number in 1-2147483647";
    if (aArgs.size() == 5 &&
        !ParseNumber(aArgs[4], QHST_MIN_SEGMENT, QSCK_MAX_SEGMENT, &pstOpt->iSize))
        return "SIZE " + Quoted(aArgs[4]) + " is not a number in " +
               std::to_string(QHST_MIN_SEGMENT) + "-" + std::to_string(QSCK_MAX_SEGMENT);
    return "";
}

std::string CheckRelay(Options *pstOpt)
{
    const std::vector<std::string> &aArgs = pstOpt->aArgs;
    if (aArgs.size() == 4) {
        pstOpt->sListenPort = aArgs[1];
        pstOpt->sHost = aArgs[2];
        pstOpt->sPort = aArgs[3];
        std::string sServerWhy = CheckHostName(pstOpt->sHost);
        if (sServerWhy.empty())
            sServerWhy = CheckPort(&pstOpt->sPort, false);
        if (!sServerWhy.empty())
            return "server " + sServerWhy;
        pstOpt->aServers.insert(pstOpt->aServers.begin(), pstOpt->sHost + ":" + pstOpt->sPort);
    } else if (aArgs.size() == 3 || (aArgs.size() == 2 && pstOpt->aServers.empty()) ||
               (aArgs.size() == 1 && (pstOpt->sConfigListen.empty() || pstOpt->aServers.empty()))) {
        return "too few operands (" + std::to_string(aArgs.size() - 1) +
               "); it takes PORT HOST SERVERPORT, or --config with listen and server in it";
    } else {
        pstOpt->sListenPort = aArgs.size() == 2 ? aArgs[1] : pstOpt->sConfigListen;
        ServerAddr stFirst;
        (void)ParseServerAddr(pstOpt->aServers[0], &stFirst); /* checked with the options */
        pstOpt->sHost = stFirst.sHost;
        pstOpt->sPort = stFirst.sPort;
    }
    return CheckPort(&pstOpt->sListenPort, true);
}

/* relay-admin's COMMAND words as the line sent. */
std::string AdminLine(const std::vector<std::string> &aArgs)
{
    std::string sCommand;
    for (size_t i = 2; i < aArgs.size(); ++i)
        sCommand += (i > 2 ? " " : "") + aArgs[i];
    return sCommand;
}

/* The admin socket's path, and the command: one line the socket takes. */
std::string CheckRelayAdmin(Options *pstOpt)
{
    const std::vector<std::string> &aArgs = pstOpt->aArgs;
    if (aArgs[1].empty() || aArgs[1].size() > kAdminPathMax)
        return "PATH " + Quoted(aArgs[1]) + " is not 1 to " + std::to_string(kAdminPathMax) + " bytes";
    const std::string sCommand = AdminLine(aArgs);
    if (sCommand.find_first_of("\r\n") != std::string::npos)
        return "COMMAND is one line";
    if (sCommand.size() > kAdminLineMax)
        return "COMMAND is longer than " + std::to_string(kAdminLineMax) + " bytes";
    return "";
}

/* One command, its answer on the output; a relay that gives none is a
 * failure on the error stream. */
int RunRelayAdmin(const Options &stOpt)
{
    std::string sAnswer;
    const int iRc = AdminRequest(stOpt.aArgs[1], AdminLine(stOpt.aArgs), kAdminWaitMs, &sAnswer);
    if (iRc < 0) {
        fprintf(stderr, "qelhost: relay-admin: %s\n", sAnswer.c_str());
        return QHST_EXIT_FAILED;
    }
    fputs(sAnswer.c_str(), stdout);
    return iRc == 0 ? QHST_EXIT_OK : QHST_EXIT_FAILED;
}

// One row for each command. pfnCheck moves the operands from aArgs to their named fields and
// returns what is wrong, before the module is loaded; pfnRun is called with the module loaded and
// returns the exit status.
struct Command {
    const char *pzName;
    size_t ulMinArgs, ulMaxArgs; /* the command included */
    const char *pzOperands;      /* as the help names them */
    std::string (*pfnCheck)(Options *);
    int (*pfnRun)(const Options &);
};

const Command kCommands[] = {
    {"demo", 1, 1, "no operands", CheckDemo, RunDemo},
    {"serve", 2, 2, "PORT", CheckServe, RunServe},
    {"request", 3, 5, "HOST PORT [COUNT SIZE]", CheckRequest, RunRequest},
    {"ping", 3, 3, "HOST PORT", CheckHostPort, RunPing},
    {"relay", 1, 4, "PORT HOST SERVERPORT", CheckRelay, RunRelay},
    {"relay-admin", 3, 3 + kAdminLineMax / 2, "PATH COMMAND...", CheckRelayAdmin, RunRelayAdmin},
};

/* The command named, its options and operands checked; null with the
 * reason in *psWhy. */
const Command *FindCommand(const Parsed &stParsed, Options *pstOpt, std::string *psWhy)
{
    if (pstOpt->aArgs.empty()) {
        *psWhy = "no command (demo, serve, request, ping or relay)";
        return nullptr;
    }
    const std::string &sName = pstOpt->aArgs[0];
    for (const Command &stCmd : kCommands) {
        if (sName != stCmd.pzName)
            continue;
        // The order matters: first the count, so that the checks can index aArgs; then the options
        // with the configuration file; then the operands, because CheckRelay looks at the servers
        // and the listen port that the options brought.
        const size_t ulCount = pstOpt->aArgs.size();
        if (ulCount < stCmd.ulMinArgs || ulCount > stCmd.ulMaxArgs) {
            *psWhy = std::string(ulCount < stCmd.ulMinArgs ? "too few" : "too many") +
                     " operands (" + std::to_string(ulCount - 1) + "); it takes " +
                     stCmd.pzOperands;
        } else {
            *psWhy = ApplyOptions(stParsed, sName, pstOpt);
            if (psWhy->empty())
                *psWhy = stCmd.pfnCheck(pstOpt);
        }
        // Errors found for a known command get its name in front, as in "relay: too few operands
        // ...". UsageError puts the program's name before that.
        if (psWhy->empty())
            return &stCmd;
        *psWhy = sName + ": " + *psWhy;
        return nullptr;
    }
    *psWhy = "unknown command " + Quoted(sName);
    return nullptr;
}

// Set once in main, before the first parse. A reload goes through the same arguments again, so
// --config is found and its options win just as they did at the start.
std::vector<std::string> g_aArgv; /* the command line, for a reload */

/* The command line split and its command checked, as at the start. */
const Command *ParseAll(const std::vector<std::string> &aArgv, Parsed *pstParsed, Options *pstOpt,
                        std::string *psWhy)
{
    // SplitArgs wants char pointers, so they are made to point into aCopy, which outlives the
    // call. There is no null pointer at the end, as SplitArgs goes by the count alone, and it
    // copies what it keeps.
    std::vector<char *> apArgv;
    std::vector<std::string> aCopy = aArgv;
    for (std::string &sArg : aCopy)
        apArgv.push_back(&sArg[0]);
    *psWhy = SplitArgs((int)apArgv.size(), apArgv.data(), pstParsed, pstOpt);
    // Null with an empty *psWhy means help or version, not an error. A caller therefore has to
    // look at *psWhy first, then at the flags, and only then use the command.
    if (!psWhy->empty() || pstParsed->bHelp || pstParsed->bVersion)
        return nullptr;
    return FindCommand(*pstParsed, pstOpt, psWhy);
}

/* qelhost's version and the loaded module's own text. */
int ShowVersion(const Parsed &stParsed, Options *pstOpt)
{
    // With --version no command is looked up, so ApplyOptions never runs and --lib has to be
    // picked out here. The last one with a value wins; otherwise the default from Options stays.
    for (const Given &stGiven : stParsed.aGiven)
        if (std::string(stGiven.pstSpec->pzName) == "--lib" && !stGiven.sValue.empty())
            pstOpt->sLib = stGiven.sValue;
    // Printed before the load, so that qelhost's own version is seen even when the module cannot
    // be loaded.
    printf("qelhost %s\n", QHST_VERSION);
    std::string sWhy;
    if (!LoadModule(pstOpt->sLib.c_str(), &sWhy)) {
        fprintf(stderr, "qelhost: cannot load the module: %s\n", sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    printf("module: %s (%s)\n", ModuleVersion().c_str(), pstOpt->sLib.c_str());
    g_stSck.QSckShutdown();
    return QHST_EXIT_OK;
}

} // namespace

bool ReloadOptions(Options *pstOpt, std::string *psWhy)
{
    // Parsed into a fresh Options, so a setting that has gone from the file returns to its default
    // instead of keeping its old value. *pstOpt is replaced only after everything has been
    // checked; on failure the caller keeps its settings and gets the reason.
    Parsed stParsed;
    Options stNew;
    // Null always comes with a reason here: the same arguments got past --help and --version when
    // the program started.
    if (ParseAll(g_aArgv, &stParsed, &stNew, psWhy) == nullptr)
        return false;
    *pstOpt = stNew;
    return true;
}

int main(int argc, char **argv)
{
    /* Line by line, so that a script watching a running server sees it. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options stOpt;
    Parsed stParsed;
    g_aArgv.assign(argv, argv + argc);
    std::string sWhy;
    const Command *pstCmd = ParseAll(g_aArgv, &stParsed, &stOpt, &sWhy);
    if (!sWhy.empty())
        return UsageError(sWhy);
    if (stParsed.bHelp) {
        fputs(kHelp, stdout);
        return QHST_EXIT_OK;
    }
    if (stParsed.bVersion)
        return ShowVersion(stParsed, &stOpt);
    if (stOpt.bCheckOnly)
        return pstCmd->pfnRun(stOpt); /* the settings only: the module is not needed */
    if (std::string(pstCmd->pzName) == "relay-admin")
        return pstCmd->pfnRun(stOpt); /* a client of a socket: the module is not needed */
    if (!LoadModule(stOpt.sLib.c_str(), &sWhy)) {
        fprintf(stderr, "qelhost: cannot load the module: %s\n", sWhy.c_str());
        return QHST_EXIT_FAILED;
    }
    const int iRc = pstCmd->pfnRun(stOpt);
    g_stSck.QSckShutdown(); /* the host's last call into the module */
    return iRc;
}
