/*
 * The relay's admin socket: a Unix stream socket at a path of the
 * operator's choosing, on which a person (socat, `qelhost relay-admin`)
 * types one command a line and reads the answer, which ends with an
 * empty line.  What the commands do is the owner's business (a callback);
 * this class only serves the socket.
 *
 * The socket file is made with mode 0600, and every client's uid is
 * checked (SO_PEERCRED): only the relay's own uid and root are served,
 * any other is told so in a line and closed.  At the start a socket file
 * left by a relay that was killed (nothing answers a connect to it) is
 * replaced; a socket another process still serves, or a file of any
 * other kind, is refused.  At the stop the file is removed, unless
 * another process has bound its own at that path since.  A relay handing
 * over to a successor keeps serving the clients it has while the
 * successor takes the path over; should the file be gone later (that
 * successor failed), it is made again.
 *
 * One thread of its own, with poll, serves every client without
 * blocking.  Whatever a client sends is bounded: a line is at most
 * kAdminLineMax bytes, and a line under way must be whole within
 * kAdminLineMs; one answer is outstanding at a time (the next command
 * is not read until it has gone), and an answer the client does not take
 * within kAdminSendMs ends the client.  At most kAdminClients are served
 * at once: one more makes room by closing the one quiet the longest, so
 * that clients holding their place doing nothing keep no one out.
 */
#ifndef QHST_RELAY_ADMIN_SOCKET_H
#define QHST_RELAY_ADMIN_SOCKET_H

#include <stddef.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

const size_t kAdminLineMax = 1024;
const int kAdminLineMs = 10000;
const int kAdminSendMs = 10000;
const int kAdminIdleMs = 300000; /* a client that sends nothing this long is closed */
const size_t kAdminClients = 16;

/* One command's answer: its lines (each ended by '\n'), without the
 * empty line that ends every answer; a first line "error: ..." is a
 * command that failed.  A command whose outcome comes later (a reload)
 * gives fnLater instead, which the socket's thread asks again every tick
 * until it returns true with the answer in its argument. */
struct AdminAnswer {
    std::string sText;
    std::function<bool(std::string *psText)> fnLater;
};

class AdminSocket {
  public:
    typedef std::function<AdminAnswer(const std::string &sCommand)> CommandFn;
    /* fnCommand: one command, its blanks at either end trimmed; fnTick:
     * called on the socket's thread about every kAdminTickMs, for what the
     * owner does later (both may be null). */
    AdminSocket(CommandFn fnCommand, std::function<void()> fnTick);
    ~AdminSocket();
    AdminSocket(const AdminSocket &) = delete;
    AdminSocket &operator=(const AdminSocket &) = delete;

    /* Makes the socket at sPath and starts serving it; false with the
     * reason.  bTakeOver: a socket another process serves at sPath is
     * replaced too (a successor taking over from its predecessor). */
    bool Open(const std::string &sPath, bool bTakeOver, std::string *psWhy);
    /* Ends the thread and every client; the socket file goes (see above). */
    void Stop();
    const std::string &Path() const { return sPath_; }

    static const int kAdminTickMs = 100;

  private:
    struct Client;
    bool MakeListener(const struct sockaddr_un &stAddr, std::string *psWhy);
    void Refresh();
    void Serve();
    void Accept();
    void Admit(int iFd);
    bool Read(Client &stClient, double dNowMs);
    void Answer(Client &stClient);
    bool Write(Client &stClient, double dNowMs);

    CommandFn fnCommand_;
    std::function<void()> fnTick_;
    std::string sPath_;
    ino_t ulIno_ = 0; /* the socket file's, to remove only our own */
    dev_t ulDev_ = 0;
    int iListen_ = -1;
    int aiWake_[2] = {-1, -1};
    std::vector<std::unique_ptr<Client>> apClients_; /* the thread's own */
    std::thread tServe_;
    double dRefusedShownMs_ = -1e12; /* when a refused uid was last logged */
    double dRefreshedMs_ = 0;        /* when the socket file was last looked for */
    bool bRefreshFailed_ = false;    /* making it again failed, and was told */
    unsigned long long ullRefusedHeld_ = 0;
};

/* The client of `qelhost relay-admin`: connects to the socket at sPath,
 * sends sCommand as one line and writes the answer, to its empty line,
 * to *psAnswer (the empty line left out), within iWaitMs.  0 with an
 * answer, 1 with one that is an error, -1 when no whole answer came (the
 * reason in *psAnswer, after what came of it). */
int AdminRequest(const std::string &sPath, const std::string &sCommand, int iWaitMs, std::string *psAnswer);

#endif /* QHST_RELAY_ADMIN_SOCKET_H */
