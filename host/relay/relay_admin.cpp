/*
 * The relay's commands on its admin socket (admin_socket.h): what the
 * servers and the connections are now, a server drained, disabled or
 * enabled, a connection killed, a reload, the settings in force.  Every
 * command runs on the admin socket's thread; what it reads of the
 * connections is copied under the registry's lock and formatted outside
 * it.
 */
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "log_text.h"
#include "qhst_xfer.h"
#include "relay.h"
#include "relay_log.h"

namespace {

/* How long `reload` waits for the main thread to have reloaded. */
const int kReloadWaitMs = 10000;
/* Connections one `show connections` lists; the rest are counted. */
const size_t kListedMax = 10000;
/* How often the connections of a server disabled are looked for again,
 * once its drain has ended (one whose connect was under way then). */
const int kDisabledSweepMs = 1000;

// AdminCommand compares the words itself and never reads this text, so a command added, renamed or
// dropped there has to be changed here by hand.
const char kHelpText[] = "commands:\n"
                         "  show servers              each server: state, open connections, checks\n"
                         "  show connections          each connection: token, peer, server, age, bytes each way\n"
                         "  show settings             the settings in force, as the configuration file spells them\n"
                         "  show tls                  each certificate in use: its use, subject, expiry and file\n"
                         "  drain server HOST:PORT    no new connections to it; open ones go on\n"
                         "  disable server HOST:PORT  as drain, and its open connections end after --drain\n"
                         "  enable server HOST:PORT   back in service\n"
                         "  kill connection TOKEN     end one connection now\n"
                         "  reload                    read the settings again, as SIGHUP does\n"
                         "  help                      this list\n";

// Splits at white space of any length: leading, trailing and doubled blanks give no empty words,
// and a blank line gives an empty vector. There is no quoting, so an argument that holds a blank
// counts as two words and fails the word counts AdminCommand tests.
std::vector<std::string> Words(const std::string &sLine)
{
    std::istringstream stIn(sLine);
    std::vector<std::string> aWords;
    for (std::string sWord; stIn >> sWord;)
        aWords.push_back(sWord);
    return aWords;
}

/* Rows as columns, each as wide as its widest cell, the last one not
 * padded. */
std::string Table(const std::vector<std::vector<std::string>> &aRows)
{
    // The first pass only measures, since no cell can be padded before the widest one in its
    // column is known.
    std::vector<size_t> aWidth;
    for (const std::vector<std::string> &aRow : aRows)
        for (size_t i = 0; i < aRow.size(); ++i) {
            // Rows may differ in length: the list of widths grows as longer rows turn up, so the
            // first row need not be the longest.
            if (aWidth.size() <= i)
                aWidth.push_back(0);
            aWidth[i] = std::max(aWidth[i], aRow[i].size());
        }
    std::string sOut;
    for (const std::vector<std::string> &aRow : aRows) {
        for (size_t i = 0; i < aRow.size(); ++i) {
            sOut += aRow[i];
            if (i + 1 < aRow.size())
                sOut += std::string(aWidth[i] - aRow[i].size() + 2, ' ');
        }
        sOut += '\n';
    }
    return sOut;
}

/* "127.0.0.1 port 40312" as "127.0.0.1:40312". */
std::string HostPort(const std::string &sPeer)
{
    const size_t ulAt = sPeer.find(" port ");
    return ulAt == std::string::npos ? sPeer : sPeer.substr(0, ulAt) + ":" + sPeer.substr(ulAt + 6);
}

std::string Seconds(double dSec)
{
    char acText[32];
    snprintf(acText, sizeof acText, "%.1f", dSec);
    return acText;
}

} // namespace

// True also means there was nothing to do: no path is set, or a socket is open already. A second
// call therefore does not move an open socket to a path that has changed since.
bool Relay::OpenAdmin(std::string *psWhy, bool bTakeOver)
{
    const std::string sPath = Settings()->sAdminSocket;
    if (sPath.empty() || pstAdmin_)
        return true;
    // Both callbacks keep a bare pointer to this Relay and run on the admin socket's thread, so
    // that thread has to be out before the members they use are destroyed.
    std::unique_ptr<AdminSocket> pstAdmin(
        new AdminSocket([this](const std::string &sCommand) { return AdminCommand(sCommand); },
                        [this] { AdminTick(); }));
    // The socket becomes a member only once it is open. On failure the local pointer destroys it
    // and pstAdmin_ stays null, so a later call can try again.
    if (!pstAdmin->Open(sPath, bTakeOver, psWhy))
        return false;
    pstAdmin_ = std::move(pstAdmin);
    Log(kInfo, "", "admin", "admin socket on " + sPath, {Str("path", sPath)});
    return true;
}

// Each command is matched by its exact number of words as well as by the words, so "show servers
// now" is an unknown command. Those counts also guard the reads of aWords[2]. All branches fill in
// the text at once except `reload`, whose answer may come later.
AdminAnswer Relay::AdminCommand(const std::string &sCommand)
{
    const std::vector<std::string> aWords = Words(sCommand);
    const std::string sVerb = aWords.empty() ? "" : aWords[0];
    const std::string sWhat = aWords.size() > 1 ? aWords[1] : "";
    AdminAnswer stAnswer;
    if (aWords.size() == 1 && sVerb == "help")
        stAnswer.sText = kHelpText;
    else if (aWords.size() == 2 && sVerb == "show" && sWhat == "servers")
        stAnswer.sText = ShowServers();
    else if (aWords.size() == 2 && sVerb == "show" && sWhat == "connections")
        stAnswer.sText = ShowConnections();
    else if (aWords.size() == 2 && sVerb == "show" && sWhat == "settings")
        stAnswer.sText = ShowSettings();
    else if (aWords.size() == 2 && sVerb == "show" && sWhat == "tls")
        stAnswer.sText = ShowTls();
    else if (aWords.size() == 3 && (sVerb == "drain" || sVerb == "disable" || sVerb == "enable") &&
             sWhat == "server")
        stAnswer.sText = AdminServer(sVerb, aWords[2]);
    else if (aWords.size() == 3 && sVerb == "kill" && sWhat == "connection") {
        const std::string &sToken = aWords[2];
        // The token must match exactly. Only a count of 0 is answered differently; one connection
        // or several stopped under the same token give the same reply.
        const size_t ulKilled = stRegistry_.StopWhere(
            [&sToken](const ConnSnapshot &stConn) { return stConn.sToken == sToken; }, "killed by the admin");
        if (ulKilled == 0)
            stAnswer.sText = "error: no open connection has the token " + TextEscaped(sToken) + "\n";
        else {
            Log(kInfo, sToken, "admin-kill", "admin socket: connection killed", {Str("command", sCommand)});
            stAnswer.sText = "connection " + sToken + " killed\n";
        }
    } else if (aWords.size() == 1 && sVerb == "reload")
        return AdminReload();
    else
        stAnswer.sText = "error: unknown command \"" + TextEscaped(sCommand) + "\"; \"help\" lists the commands\n";
    return stAnswer;
}

/* A reload is the main thread's, as SIGHUP's is: the signal is raised and
 * the answer is what that reload did, once it is done. */
AdminAnswer Relay::AdminReload()
{
    // The count is read before the signal is raised. Read afterwards, it could already include
    // this reload, and the answer would then wait in vain until the time-out. With 4 before, the
    // reload is known to be done once the count is no longer 4.
    uint64_t ulBefore;
    {
        std::lock_guard<std::mutex> stLock(mReloaded_);
        ulBefore = ulReloads_;
    }
    AdminAnswer stAnswer;
    if (kill(getpid(), SIGHUP) != 0) {
        stAnswer.sText = "error: cannot raise SIGHUP\n";
        return stAnswer;
    }
    Log(kInfo, "", "admin-reload", "admin socket: reload asked");
    const double dUntilMs = NowMs() + kReloadWaitMs;
    // False means not yet, true means *psText holds the answer. Each call only looks and returns,
    // so waiting does not hold mReloaded_, which the reload needs to record its result. The count
    // and the deadline are captured by value because the function outlives this call.
    stAnswer.fnLater = [this, ulBefore, dUntilMs](std::string *psText) {
        std::lock_guard<std::mutex> stLock(mReloaded_);
        // Looked at before the deadline, so a reload that finished just in time is still reported.
        // Any reload counted since then satisfies it, including one from a SIGHUP sent from
        // outside.
        if (ulReloads_ != ulBefore) {
            *psText = sReloaded_;
            return true;
        }
        if (NowMs() < dUntilMs)
            return false;
        *psText = "error: no reload within " + std::to_string(kReloadWaitMs / 1000) +
                  " s (a relay that is stopping reloads nothing); the log tells what happened\n";
        return true;
    };
    return stAnswer;
}

/* drain, disable or enable a server. */
std::string Relay::AdminServer(const std::string &sVerb, const std::string &sServer)
{
    // Every verb other than drain and disable means back to normal here; AdminCommand lets only
    // the three through.
    const ServerAdmin eAdmin = sVerb == "drain" ? kAdminDrain : sVerb == "disable" ? kAdminDisabled : kAdminNormal;
    std::string sWhy;
    if (!pstServers_->SetAdmin(sServer, eAdmin, &sWhy))
        return "error: " + TextEscaped(sWhy) + "\n";
    // Counted after the new state is set, from a copy of the registry's list, so the number is
    // that of one moment and connections may have ended by the time it is read.
    size_t ulOpen = 0;
    for (const ConnSnapshot &stConn : stRegistry_.List())
        ulOpen += stConn.sServer == sServer ? 1 : 0;
    // Drain and enable both call off a pending end: with the entry gone, AdminTick no longer
    // touches the server's connections. Erasing a name that is not there does nothing.
    if (eAdmin != kAdminDisabled) {
        mapDisabledEndMs_.erase(sServer);
        return eAdmin == kAdminDrain ? "server " + sServer + " draining: no new connections; " +
                                           std::to_string(ulOpen) + " open go on\n"
                                     : "server " + sServer + " enabled\n";
    }
    const int iDrainSec = Settings()->iDrainSec;
    // Disabling again keeps the first deadline: with a drain of 30 s, a second `disable` after 20
    // s still ends the connections 30 s after the first. A drain time changed by a reload does not
    // move it either; `enable` or `drain` has to clear the entry first.
    if (mapDisabledEndMs_.find(sServer) == mapDisabledEndMs_.end())
        mapDisabledEndMs_[sServer] = std::make_pair(NowMs() + iDrainSec * 1000.0, 0.0);
    return "server " + sServer + " disabled: no new connections; " + std::to_string(ulOpen) +
           " open end within " + std::to_string(iDrainSec) + " s\n";
}

// Runs on the same thread as AdminCommand, which is why the map needs no lock. An entry is not
// removed after its sweep; it stays, and is swept again, until the server is drained or enabled.
void Relay::AdminTick()
{
    const double dNowMs = NowMs();
    for (auto &stDisabled : mapDisabledEndMs_) {
        // A reference into the map, so that the time stored at the end of the loop is seen by the
        // next tick.
        double &dSweptMs = stDisabled.second.second;
        /* At the drain's end, then now and then for a connect that was
         * under way. */
        if (dNowMs < stDisabled.second.first || (dSweptMs != 0 && dNowMs - dSweptMs < kDisabledSweepMs))
            continue;
        const std::string &sServer = stDisabled.first;
        // With a drain of 30 s, ticks before 30000 ms skip the server, the first one after that
        // sweeps it, and later sweeps are at least 1000 ms apart.
        const size_t ulEnded = stRegistry_.StopWhere(
            [&sServer](const ConnSnapshot &stConn) { return stConn.sServer == sServer; },
            "ended by the admin: its server " + sServer + " is disabled");
        // The first sweep is logged even when it ended nothing, to show that the drain is over;
        // later ones only when they ended something, or the log would get a line about every
        // second.
        if (ulEnded != 0 || dSweptMs == 0)
            Log(kInfo, "", "admin-disabled",
                "admin socket: server " + sServer + " disabled; " + std::to_string(ulEnded) +
                    " connections still open to it ended",
                {Str("server", sServer), Num("ended", (unsigned long long)ulEnded)});
        dSweptMs = dNowMs;
    }
}

std::string Relay::ShowServers() const
{
    std::vector<std::vector<std::string>> aRows = {
        {"SERVER", "STATE", "OPEN", "CHECKS", "FAILED", "CONNECTS-FAILED"}};
    // A state text, when there is one, takes the place of up or down, so bUp shows only for
    // servers without one.
    for (const ServerSample &stServer : pstServers_->Samples())
        aRows.push_back({stServer.sName, !stServer.sState.empty() ? stServer.sState : stServer.bUp ? "up" : "down",
                         std::to_string(stServer.iOpen), std::to_string((unsigned long long)stServer.ulChecks),
                         std::to_string((unsigned long long)stServer.ulFailed),
                         std::to_string((unsigned long long)stServer.ulConnectFailed)});
    return Table(aRows);
}

std::string Relay::ShowConnections() const
{
    std::vector<ConnSnapshot> aConns = stRegistry_.List();
    // Oldest first, so the cut at kListedMax leaves out the youngest: of 12000 connections the
    // 10000 oldest are listed, followed by "and 2000 more, not listed".
    std::sort(aConns.begin(), aConns.end(),
              [](const ConnSnapshot &a, const ConnSnapshot &b) { return a.dAgeSec > b.dAgeSec; });
    std::vector<std::vector<std::string>> aRows = {{"TOKEN", "PEER", "SERVER", "AGE", "TO-SERVER", "TO-REQUESTER"}};
    for (size_t i = 0; i < aConns.size() && i < kListedMax; ++i) {
        const ConnSnapshot &stConn = aConns[i];
        aRows.push_back({TextEscaped(stConn.sToken), HostPort(stConn.sPeer),
                         stConn.sServer.empty() ? "-" : stConn.sServer, Seconds(stConn.dAgeSec),
                         std::to_string((unsigned long long)stConn.aulBytes[kToServer]),
                         std::to_string((unsigned long long)stConn.aulBytes[kToRequester])});
    }
    std::string sOut = Table(aRows);
    if (aConns.size() > kListedMax)
        sOut += "and " + std::to_string(aConns.size() - kListedMax) + " more, not listed\n";
    return sOut;
}

/* As a configuration file would give them: what is not set is named in
 * a comment, so that the answer is itself a file the relay reads. */
std::string Relay::ShowSettings() const
{
    // The shared pointer is held to the end, since stSet refers into it: a reload meanwhile can
    // neither free these settings nor mix new values into the answer.
    const std::shared_ptr<const RelaySettings> pstSet = Settings();
    const RelaySettings &stSet = *pstSet;
    std::string sOut, sUnset;
    auto fnLine = [&sOut](const char *pzName, const std::string &sValue) {
        sOut += std::string(pzName) + " = " + TextEscaped(sValue) + "\n";
    };
    // For settings that may be empty: an empty one adds no line of its own, only its name to the
    // closing comment.
    auto fnText = [&](const char *pzName, const std::string &sValue) {
        if (!sValue.empty())
            fnLine(pzName, sValue);
        else
            sUnset += std::string(sUnset.empty() ? "" : ", ") + pzName;
    };
    fnLine("listen", stSet.sPort);
    for (const ServerAddr &stServer : stSet.aServers)
        fnLine("server", stServer.Text());
    fnLine("workers", std::to_string(stSet.iWorkers));
    fnLine("max-connections", std::to_string(stSet.iMaxConns));
    fnLine("handshake-timeout", std::to_string(stSet.iHandshakeSec));
    fnLine("stall-timeout", std::to_string(stSet.iStallSec));
    fnLine("idle-timeout", std::to_string(stSet.iIdleSec));
    fnLine("min-rate", std::to_string(stSet.iMinRate));
    fnLine("send-timeout", std::to_string(stSet.iSendSec));
    fnLine("connect-timeout", std::to_string(stSet.iConnectSec));
    fnLine("drain", std::to_string(stSet.iDrainSec));
    if (stSet.aAllow.empty())
        fnLine("allow", "127.0.0.0/8");
    for (const PeerRange &stRange : stSet.aAllow)
        fnLine("allow", RangeText(stRange));
    fnText("trace", stSet.sTrace);
    fnLine("trace-max-size", std::to_string((unsigned long long)stSet.ulTraceMaxSize));
    // The setting is the negative of the field: bNoDelay true is written as "no-nodelay = false".
    fnLine("no-nodelay", stSet.bNoDelay ? "false" : "true");
    fnText("log-file", stSet.sLogFile);
    fnLine("log-format", stSet.bLogJson ? "json" : "text");
    fnLine("check-interval", std::to_string(stSet.iCheckSec));
    fnLine("fall", std::to_string(stSet.iFall));
    fnLine("rise", std::to_string(stSet.iRise));
    fnLine("balance", stSet.bBalanceLeast ? "least" : "first");
    fnText("metrics", stSet.sMetrics);
    fnText("admin-socket", stSet.sAdminSocket);
    fnText("tls-cert", stSet.sTlsCert);
    fnText("tls-key", stSet.sTlsKey);
    fnText("tls-client-ca", stSet.sTlsClientCa);
    // Written only along with a certificate; without one, "tls" is left out altogether and is not
    // named among the unset settings either.
    if (!stSet.sTlsCert.empty())
        fnLine("tls", stSet.bTlsOptional ? "optional" : "required");
    fnLine("server-tls", stSet.eServerTls == kServerTlsVerify ? "verify" : stSet.eServerTls == kServerTlsOn ? "on" : "off");
    fnText("server-tls-ca", stSet.sServerTlsCa);
    fnText("server-tls-cert", stSet.sServerTlsCert);
    fnText("server-tls-key", stSet.sServerTlsKey);
    if (!sUnset.empty())
        sOut += "# not set: " + sUnset + "\n";
    return sOut;
}

/* One line a certificate: its use, subject, expiry (and the days left)
 * and file. */
std::string Relay::ShowTls() const
{
    const std::vector<TlsCertInfo> aCerts = stTls_.Certs();
    if (aCerts.empty())
        return "no TLS on either side\n";
    std::string sOut;
    // Taken once, so that the days left are counted from the same moment on every line.
    const double dNow = (double)time(nullptr);
    for (const TlsCertInfo &stCert : aCerts) {
        // Stays empty when the expiry cannot be turned into a calendar date, and the line then
        // shows a blank after "expires=". A date with a four-digit year takes 20 characters and
        // the final zero.
        char acWhen[32] = "";
        const time_t tWhen = (time_t)stCert.dNotAfter;
        struct tm stTm;
        if (gmtime_r(&tWhen, &stTm) != nullptr)
            strftime(acWhen, sizeof acWhen, "%Y-%m-%dT%H:%M:%SZ", &stTm);
        // Rounded down, not toward zero: a certificate that expired an hour ago gives -0.04, so -1
        // and "expired", where a plain cast would give 0 and "in 0 days". One with 12 hours left
        // gives 0.5, so "in 0 days".
        const long lDays = (long)floor((stCert.dNotAfter - dNow) / 86400.0);
        sOut += stCert.sUse + " subject=" + TextEscaped(stCert.sSubject) + " expires=" + acWhen + " (" +
                (lDays < 0 ? "expired" : "in " + std::to_string(lDays) + " days") + ") file=" +
                TextEscaped(stCert.sFile) + "\n";
    }
    return sOut;
}
