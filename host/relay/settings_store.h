/*
 * The relay's settings in force, and what a reload changes of them.
 *
 * The store holds one immutable RelaySettings behind a shared pointer: a
 * connection takes the pointer when it is admitted and keeps those
 * settings to its end, while a reload swaps in a new one for the
 * connections after it.  Reload decides setting by setting: what needs a
 * restart (the port, the workers, the trace's file, TCP_NODELAY, the
 * metrics' address) is kept and named; the servers, their checks and the
 * balance (which the pool takes from the settings in force, see
 * server_pool.h), the admitted ranges, the time-outs and the drain are
 * applied; the log's
 * file and form are applied once the new log is open, else kept with the
 * reason; the connection limit is applied as far as the system's limits
 * hold it (relay_limits.h), the descriptor limit raised for it.
 */
#ifndef QHST_RELAY_SETTINGS_STORE_H
#define QHST_RELAY_SETTINGS_STORE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay_settings.h"

/* What one reload did, besides the lines it logged. */
struct ReloadOutcome {
    std::vector<std::string> aApplied; /* "the drain", "the log's file", ... that changed */
    std::vector<std::string> aKept;    /* those asked for and kept, each with its reason */
    int iLoweredTo = 0;                /* the connection limit as the system's limits left it; 0: as asked */
};

/* The connection limit that the system's limits hold, at most iWanted,
 * with ulOpenConns connections open now; the descriptor limit is raised
 * for it first.  A limit that binds is told in a "limits" line, too few
 * descriptors in a "descriptors" line. */
int FitToSystem(int iWanted, uint64_t ulOpenConns);

class SettingsStore {
  public:
    /* stSet as the start made it, its connection limit fitted already;
     * without --allow, loopback only.  fnOpenConns tells how many
     * connections are open (their threads and maps are in use already);
     * null: none. */
    explicit SettingsStore(const RelaySettings &stSet, std::function<uint64_t()> fnOpenConns = nullptr);
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    std::shared_ptr<const RelaySettings> Current() const;
    /* The settings read again: applies what can change while running and
     * logs what it kept ("reload-ignored", "reload-kept"), applied
     * ("reload-applied") and lowered ("limits").  The log file is opened
     * again under its name (a rotation) where it did not change.  The
     * caller logs the "reloaded" line, with Current(). */
    ReloadOutcome Reload(const RelaySettings &stNew);

  private:
    mutable std::mutex mSet_; /* guards pstSet_ */
    std::shared_ptr<const RelaySettings> pstSet_;
    std::function<uint64_t()> fnOpenConns_;
};

#endif /* QHST_RELAY_SETTINGS_STORE_H */
