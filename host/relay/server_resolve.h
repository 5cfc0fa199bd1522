/*
 * A server's name looked up by the relay, not by the module: the module
 * is handed a dotted address and a port number, so that no connect of a
 * requester ever waits for the resolver.
 *
 * The C library's lookup cannot be cut short (it goes on through EINTR),
 * so it runs on a thread of its own that holds only the lookup's record,
 * and the caller waits for that record up to its deadline or until it is
 * cancelled.  A lookup given up on finishes by itself and frees its
 * record; nothing waits for it.
 */
#ifndef QHST_RELAY_SERVER_RESOLVE_H
#define QHST_RELAY_SERVER_RESOLVE_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class NameLookup {
  public:
    /* Begins the lookup of sHost's first IPv4 address.  A dotted address
     * is answered at once, without the resolver. */
    static std::shared_ptr<NameLookup> Start(const std::string &sHost);

    /* Waits until the answer, dEndMs on the NowMs() clock, or Cancel.
     * True when the lookup has answered. */
    bool Wait(double dEndMs);
    /* Wakes Wait at once (a stop). */
    void Cancel();

    /* Once answered: true with the dotted address in *psAddr, or false
     * with the reason in *psWhy and, in *pbLocal, whether the relay's
     * own shortage (descriptors, memory, a thread) kept it from looking. */
    bool Found(std::string *psAddr, std::string *psWhy, bool *pbLocal);

  private:
    NameLookup() = default;
    static void Run(std::shared_ptr<NameLookup> pstLookup, std::string sHost);
    void Answer(bool bFound, const std::string &sText, bool bLocal);

    std::mutex mLock_;
    std::condition_variable cvDone_;
    bool bDone_ = false;
    bool bCancelled_ = false;
    bool bFound_ = false;
    bool bLocal_ = false;
    std::string sText_; /* the address, or why there is none */
};

/* A port given as digits (1 to 65535), or a TCP service name looked up
 * in the services file: its number in *psNumber; false with the reason. */
bool PortNumber(const std::string &sPort, std::string *psNumber, std::string *psWhy);

/* Whether sHost is a dotted IPv4 address, which needs no lookup. */
bool IsDottedAddress(const std::string &sHost);

#endif /* QHST_RELAY_SERVER_RESOLVE_H */
