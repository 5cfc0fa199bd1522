/*
 * The relay's settings in force and their reload.
 */
#include "settings_store.h"

#include "relay_limits.h"
#include "relay_log.h"

namespace {

// Keeps the settings in force as one immutable snapshot and replaces it whole on a reload. A
// reload passes a copy of the new settings through fixed steps: values that need a restart are put
// back, the log is switched or put back, the connection limit is fitted, and the loopback default
// is filled in. Only then is the result compared with the old snapshot and swapped in under the
// mutex. The comparison comes last so that it reports what really took effect.
typedef unsigned long long Count; /* for the log's numbers */

/* Without --allow, loopback only. */
std::shared_ptr<const RelaySettings> WithDefaults(const RelaySettings &stSet)
{
    // The copy is changed here and then handed out as a pointer to const, so the caller's settings
    // stay untouched and the stored ones cannot change under a reader.
    std::shared_ptr<RelaySettings> pstSet = std::make_shared<RelaySettings>(stSet);
    if (pstSet->aAllow.empty()) {
        PeerRange stLoopback;
        (void)ParsePeerRange("127.0.0.0/8", &stLoopback);
        // The constructor and Reload both pass through here, so a stored snapshot never has an
        // empty list of admitted ranges.
        pstSet->aAllow.push_back(stLoopback);
    }
    return pstSet;
}

std::string ServerList(const RelaySettings &stSet)
{
    std::string sList;
    for (const ServerAddr &stAddr : stSet.aServers)
        sList += (sList.empty() ? "" : ", ") + stAddr.Text();
    return sList;
}

// Ranges are compared by text and by position, so the same ranges in another order count as a
// change.
bool SameRanges(const RelaySettings &stA, const RelaySettings &stB)
{
    if (stA.aAllow.size() != stB.aAllow.size())
        return false;
    for (size_t i = 0; i < stA.aAllow.size(); ++i)
        if (RangeText(stA.aAllow[i]) != RangeText(stB.aAllow[i]))
            return false;
    return true;
}

std::string Joined(const std::vector<std::string> &aItems)
{
    std::string sAll;
    for (const std::string &sItem : aItems)
        sAll += (sAll.empty() ? "" : ", ") + sItem;
    return sAll;
}

/* What needs a restart goes back to what is in force; the names of those
 * that were asked to change, in *paKept. */
void KeepRestartOnly(const RelaySettings &stOld, RelaySettings *pstNew, std::vector<std::string> *paKept)
{
    // Only notes the name; the values are put back below whether they differ or not.
    auto fnKeep = [paKept](bool bSame, const char *pzWhat) {
        if (!bSame)
            paKept->push_back(pzWhat);
    };
    fnKeep(pstNew->sPort == stOld.sPort, "the port");
    fnKeep(pstNew->iWorkers == stOld.iWorkers, "the workers");
    fnKeep(pstNew->sTrace == stOld.sTrace, "the trace's file");
    fnKeep(pstNew->bNoDelay == stOld.bNoDelay, "TCP_NODELAY");
    fnKeep(pstNew->sMetrics == stOld.sMetrics, "the metrics' address");
    // These copies must follow the comparisons above, which would otherwise find everything equal
    // and name nothing.
    pstNew->sPort = stOld.sPort;
    pstNew->iWorkers = stOld.iWorkers;
    pstNew->sTrace = stOld.sTrace;
    pstNew->bNoDelay = stOld.bNoDelay;
    pstNew->sMetrics = stOld.sMetrics;
}

/* The settings that change while running, those that did by name. */
std::vector<std::string> Changed(const RelaySettings &stOld, const RelaySettings &stNew)
{
    std::vector<std::string> aChanged;
    auto fnNote = [&aChanged](bool bSame, const std::string &sWhat) {
        if (!bSame)
            aChanged.push_back(sWhat);
    };
    // The lists are compared as text in their order, so moving a server within the list is a
    // change too.
    fnNote(ServerList(stOld) == ServerList(stNew), "the servers (" + ServerList(stNew) + ")");
    // The three values share one entry: if only iFall goes from 3 to 5, the entry still tells all
    // three as they now stand.
    fnNote(stOld.iCheckSec == stNew.iCheckSec && stOld.iFall == stNew.iFall && stOld.iRise == stNew.iRise,
           "the checks (every " + std::to_string(stNew.iCheckSec) + " s, down after " +
               std::to_string(stNew.iFall) + ", up after " + std::to_string(stNew.iRise) + ")");
    fnNote(stOld.bBalanceLeast == stNew.bBalanceLeast,
           std::string("the balance (") + (stNew.bBalanceLeast ? "least" : "first") + ")");
    fnNote(SameRanges(stOld, stNew), "the admitted ranges");
    fnNote(stOld.iMaxConns == stNew.iMaxConns,
           "the connection limit (" + std::to_string(stNew.iMaxConns) + ")");
    fnNote(stOld.iHandshakeSec == stNew.iHandshakeSec && stOld.iStallSec == stNew.iStallSec &&
               stOld.iIdleSec == stNew.iIdleSec && stOld.iSendSec == stNew.iSendSec &&
               stOld.iConnectSec == stNew.iConnectSec,
           "the time-outs");
    fnNote(stOld.iMinRate == stNew.iMinRate, "the minimum rate (" + std::to_string(stNew.iMinRate) + " bytes/s)");
    fnNote(stOld.iDrainSec == stNew.iDrainSec, "the drain (" + std::to_string(stNew.iDrainSec) + " s)");
    fnNote(stOld.sLogFile == stNew.sLogFile,
           "the log's file (" + (stNew.sLogFile.empty() ? std::string("the error stream") : stNew.sLogFile) +
               ")");
    fnNote(stOld.bLogJson == stNew.bLogJson,
           std::string("the log's form (") + (stNew.bLogJson ? "json" : "text") + ")");
    return aChanged;
}

/* The log as stNew has it: opened anew where its file or form changed
 * (kept as it was, with the reason, where that fails), else opened again
 * under its name for a rotation. */
void ApplyLog(const RelaySettings &stOld, RelaySettings *pstNew, std::vector<std::string> *paKept)
{
    std::string sWhy;
    // Nothing about the log was asked to change, so this is only a rotation. A failure is logged
    // but not added to paKept, as no requested setting was refused.
    if (pstNew->sLogFile == stOld.sLogFile && pstNew->bLogJson == stOld.bLogJson) {
        if (!ReopenLog(&sWhy))
            Log(kError, "", "reopen-failed", "reload: the log stays where it was: " + sWhy);
        return;
    }
    if (OpenLog(pstNew->sLogFile, pstNew->bLogJson, &sWhy))
        return;
    // File and form go back as a pair, so that the snapshot describes the log really in use and
    // Changed does not list them as applied.
    paKept->push_back("the log's file and form stay as they were: " + sWhy);
    pstNew->sLogFile = stOld.sLogFile;
    pstNew->bLogJson = stOld.bLogJson;
    // The old log still gets its rotation, although the new one could not be opened.
    if (!ReopenLog(&sWhy))
        Log(kError, "", "reopen-failed", "reload: the log stays where it was: " + sWhy);
}

} // namespace

int FitToSystem(int iWanted, uint64_t ulOpenConns)
{
    (void)RaiseDescriptorLimit(DescriptorsWanted(iWanted));
    // Read after the raise above, so that the fit counts with the descriptor limit as it now is.
    SystemLimits stLimits = ReadSystemLimits();
    stLimits.ulOpenConns = ulOpenConns;
    const ConnectionFit stFit = FitConnections(iWanted, stLimits);
    if (!stFit.sLimit.empty())
        Log(kWarn, "", "limits", LoweredText(iWanted, stFit),
            {Num("wanted", (Count)iWanted), Num("max_connections", (Count)stFit.iMaxConns),
             Str("limit", stFit.sLimit)});
    // Judged against the fitted number, not the wanted one: the warning concerns connections that
    // will really be admitted.
    const std::string sShort = DescriptorsShort(stFit.iMaxConns, stLimits);
    if (!sShort.empty())
        Log(kWarn, "", "descriptors", sShort, {Num("descriptors", (Count)stLimits.ulDescriptors)});
    return stFit.iMaxConns;
}

SettingsStore::SettingsStore(const RelaySettings &stSet, std::function<uint64_t()> fnOpenConns)
    : pstSet_(WithDefaults(stSet)), fnOpenConns_(std::move(fnOpenConns))
{
}

// The lock covers only the copy of the pointer. The snapshot lives as long as someone holds it,
// even after a reload has replaced it.
std::shared_ptr<const RelaySettings> SettingsStore::Current() const
{
    std::lock_guard<std::mutex> stLock(mSet_);
    return pstSet_;
}

ReloadOutcome SettingsStore::Reload(const RelaySettings &stNew)
{
    const std::shared_ptr<const RelaySettings> pstOld = Current();
    ReloadOutcome stOut;
    RelaySettings stSet = stNew;
    std::vector<std::string> aRestart;
    // Done before the final comparison, so a setting that waits for a restart is reported as kept
    // and never as applied as well.
    KeepRestartOnly(*pstOld, &stSet, &aRestart);
    if (!aRestart.empty())
        Log(kWarn, "", "reload-ignored",
            "reload: " + Joined(aRestart) + " changed; a restart takes that, kept as it was",
            {Str("ignored", Joined(aRestart))});
    for (const std::string &sWhat : aRestart)
        stOut.aKept.push_back(sWhat + ": a restart takes it");

    std::vector<std::string> aLogKept;
    // Comes before Changed, since a log that fails to open puts its settings back in stSet.
    ApplyLog(*pstOld, &stSet, &aLogKept);
    for (const std::string &sWhat : aLogKept) {
        Log(kError, "", "reload-kept", "reload: " + sWhat, {Str("kept", sWhat)});
        stOut.aKept.push_back(sWhat);
    }

    const int iWanted = stSet.iMaxConns;
    stSet.iMaxConns = FitToSystem(iWanted, fnOpenConns_ ? fnOpenConns_() : 0);
    // With 1000 wanted and 800 fitted, 800 is stored and reported here; with all 1000 fitted, this
    // is 0.
    stOut.iLoweredTo = stSet.iMaxConns < iWanted ? stSet.iMaxConns : 0;

    // The default goes in before the comparison. The old snapshot already has its loopback range,
    // so an empty list read again would otherwise look like a change of the admitted ranges.
    std::shared_ptr<const RelaySettings> pstNew = WithDefaults(stSet);
    stOut.aApplied = Changed(*pstOld, *pstNew);
    if (!stOut.aApplied.empty())
        Log(kInfo, "", "reload-applied", "reload: " + Joined(stOut.aApplied) + " applied",
            {Str("applied", Joined(stOut.aApplied))});
    {
        // Locked for the swap alone, so Current never waits for the log or the system's limits to
        // be dealt with.
        std::lock_guard<std::mutex> stLock(mSet_);
        pstSet_ = pstNew;
    }
    return stOut;
}
