/*
 * The admin socket's server and its small client.
 */
#include "admin_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "log_text.h"
#include "qhst_xfer.h"
#include "relay_log.h"

namespace {

/* Bytes read from one client in one round, so that none has the thread
 * to itself. */
const size_t kReadChunk = 4096;
/* Connects taken in one round. */
const int kAcceptsPerRound = 64;
/* A refused uid is logged at most this often; those between are counted. */
const int kRefusedLogMs = 1000;
/* How often the socket file is looked for (Refresh). */
const int kRefreshMs = 1000;

// The path must leave room for a terminating zero, which the memset has already put there; hence a
// path as long as sun_path is refused, not cut short. An empty one is refused too.
bool FillAddr(const std::string &sPath, struct sockaddr_un *pstAddr, std::string *psWhy)
{
    memset(pstAddr, 0, sizeof *pstAddr);
    pstAddr->sun_family = AF_UNIX;
    if (sPath.empty() || sPath.size() >= sizeof pstAddr->sun_path) {
        *psWhy = "the admin socket's path must have 1 to " + std::to_string(sizeof pstAddr->sun_path - 1) +
                 " bytes, not " + std::to_string(sPath.size());
        return false;
    }
    memcpy(pstAddr->sun_path, sPath.data(), sPath.size());
    return true;
}

/* Whether a process accepts connects on the socket at the address: 0
 * none (a socket file left behind), 1 one does, -1 unknown (errno). */
int Served(const struct sockaddr_un &stAddr)
{
    // Non-blocking, so that a full queue of connects shows as EAGAIN instead of holding the
    // caller.
    const int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (iFd < 0)
        return -1;
    const int iRc = connect(iFd, (const struct sockaddr *)&stAddr, sizeof stAddr);
    // Kept across the close, which may change errno; Open puts it in its message when the result
    // is -1.
    const int iErr = errno;
    close(iFd);
    errno = iErr;
    if (iRc == 0 || iErr == EAGAIN || iErr == EINPROGRESS)
        return 1; /* EAGAIN: its queue of connects is full, so it is there */
    // ECONNREFUSED means a socket file without a listener, ENOENT that the file went after the
    // caller saw it. Any other error proves nothing, so Open must not remove the file on the
    // strength of it.
    return iErr == ECONNREFUSED || iErr == ENOENT ? 0 : -1;
}

/* A short answer to a client that is about to be closed, if its socket
 * takes it at once. */
void TellAndForget(int iFd, const std::string &sLine)
{
    // The second newline makes the empty line that ends every answer, so a client reading up to it
    // gets the reason as a whole answer.
    const std::string sAnswer = sLine + "\n\n";
    (void)send(iFd, sAnswer.data(), sAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string Trimmed(const std::string &sLine)
{
    const size_t ulFrom = sLine.find_first_not_of(" \t\r");
    if (ulFrom == std::string::npos)
        return "";
    const size_t ulTo = sLine.find_last_not_of(" \t\r");
    return sLine.substr(ulFrom, ulTo - ulFrom + 1);
}

} // namespace

// One client's state, moving between reading a line, waiting on fnLater and sending sOut. The
// object owns its descriptor: erasing it from apClients_ is what closes the connection.
struct AdminSocket::Client {
    int iFd = -1;
    std::string sIn;    /* read, not yet taken as a command */
    std::string sOut;   /* the answer under way */
    size_t ulSent = 0;  /* of sOut */
    std::function<bool(std::string *)> fnLater; /* an answer still to come */
    double dActiveMs = 0;   /* bytes last moved either way, or the accept */
    double dLineFromMs = 0; /* the first byte of the line under way; 0: none */
    bool bEnded = false;    /* the client has sent its end: what it sent is answered, then it is closed */
    bool bClosing = false;  /* closed once sOut has gone */
    ~Client()
    {
        if (iFd >= 0)
            close(iFd);
    }
    // While this holds, no further command is taken and the socket is not read, which keeps
    // answers in the order of their commands.
    bool Busy() const { return !sOut.empty() || fnLater != nullptr || bClosing; }
    // Ends the text with exactly one newline if it has none, then adds the empty line: "" becomes
    // "ok\n\n", and both "a" and "a\n" become "a\n\n". Setting dActiveMs starts the client's
    // kAdminSendMs anew.
    void Queue(const std::string &sText, double dNowMs)
    {
        sOut = sText.empty() ? std::string("ok\n") : sText;
        if (sOut.back() != '\n')
            sOut += '\n';
        sOut += '\n';
        ulSent = 0;
        dActiveMs = dNowMs;
    }
    // Drops the unread input, so no later command runs; bClosing then makes Write report the
    // client as finished once the message has gone.
    void Fail(const std::string &sWhy, double dNowMs)
    {
        Queue("error: " + sWhy, dNowMs);
        bClosing = true;
        sIn.clear();
    }
};

AdminSocket::AdminSocket(CommandFn fnCommand, std::function<void()> fnTick)
    : fnCommand_(std::move(fnCommand)), fnTick_(std::move(fnTick))
{
}

AdminSocket::~AdminSocket()
{
    Stop();
}

bool AdminSocket::Open(const std::string &sPath, bool bTakeOver, std::string *psWhy)
{
    struct sockaddr_un stAddr;
    if (!FillAddr(sPath, &stAddr, psWhy))
        return false;
    struct stat stFile;
    // lstat does not follow a symbolic link, so a link at the path counts as a file of another
    // kind and is refused, even if it leads to a socket.
    if (lstat(sPath.c_str(), &stFile) == 0) {
        if (!S_ISSOCK(stFile.st_mode)) {
            *psWhy = sPath + " exists and is not a socket; it is left as it is";
            return false;
        }
        const int iServed = Served(stAddr);
        if (iServed < 0) {
            *psWhy = "cannot tell whether a process serves the socket " + sPath + ": " + strerror(errno);
            return false;
        }
        if (iServed > 0 && !bTakeOver) {
            *psWhy = "another process serves the socket " + sPath;
            return false;
        }
        // ENOENT is no failure here: the file went between the look and the removal, and the path
        // is free either way.
        if (unlink(sPath.c_str()) != 0 && errno != ENOENT) {
            *psWhy = "cannot replace the socket " + sPath + ": " + strerror(errno);
            return false;
        }
    } else if (errno != ENOENT) {
        *psWhy = "cannot use " + sPath + ": " + strerror(errno);
        return false;
    }
    // Set before MakeListener, which uses sPath_ for the mode and for noting the file's identity.
    sPath_ = sPath;
    if (!MakeListener(stAddr, psWhy))
        return false;
    // The pipe must exist before the thread starts, since Serve polls it from its first round and
    // Stop has no other way to wake it. From here on a failure goes through Stop, which closes the
    // listener and removes the file just made.
    if (pipe2(aiWake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *psWhy = std::string("no pipe for the admin socket's thread: ") + strerror(errno);
        Stop();
        return false;
    }
    try {
        tServe_ = std::thread(&AdminSocket::Serve, this);
    } catch (const std::exception &stFailed) {
        *psWhy = std::string("no thread for the admin socket: ") + stFailed.what();
        Stop();
        return false;
    }
    return true;
}

bool AdminSocket::MakeListener(const struct sockaddr_un &stAddr, std::string *psWhy)
{
    const int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        *psWhy = std::string("no socket for the admin socket: ") + strerror(errno);
        return false;
    }
    /* The mode is set right after the bind (the umask is the process's,
     * and other threads make files); until then the uid check stands on
     * its own. */
    struct stat stFile;
    // The bind creates the file, so its mode and inode can only be dealt with after it. The inode
    // is read last and kept below as the mark of our own file.
    if (bind(iFd, (const struct sockaddr *)&stAddr, sizeof stAddr) != 0 ||
        chmod(sPath_.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(iFd, (int)kAdminClients) != 0 ||
        lstat(sPath_.c_str(), &stFile) != 0) {
        *psWhy = "cannot make the socket " + sPath_ + ": " + strerror(errno);
        close(iFd);
        return false;
    }
    // The old listener is given up only when the new one is complete; a failed attempt by Refresh
    // leaves the members as they were.
    if (iListen_ >= 0)
        close(iListen_);
    iListen_ = iFd;
    ulIno_ = stFile.st_ino;
    ulDev_ = stFile.st_dev;
    return true;
}

/* The socket file gone (a successor that took it over has failed and
 * removed its own, or someone removed it): made again, so that the relay
 * can still be reached.  One that is there, ours or a successor's, is
 * left alone. */
void AdminSocket::Refresh()
{
    struct stat stFile;
    // Only a definite ENOENT leads on. With any other error the file may still be there, and
    // nothing is touched.
    if (lstat(sPath_.c_str(), &stFile) == 0 || errno != ENOENT)
        return;
    struct sockaddr_un stAddr;
    std::string sWhy;
    // Runs on the serving thread between two polls, so the next round simply polls the new
    // listener.
    if (FillAddr(sPath_, &stAddr, &sWhy) && MakeListener(stAddr, &sWhy))
        Log(kWarn, "", "admin", "admin socket: " + sPath_ + " was gone; made again", {Str("path", sPath_)});
    else if (!bRefreshFailed_)
        Log(kError, "", "admin", "admin socket: " + sPath_ + " is gone and cannot be made again: " + sWhy,
            {Str("path", sPath_)});
    // sWhy stays empty on success. A lasting failure is thus logged once, not every second, and a
    // success lets a later failure be told again.
    bRefreshFailed_ = !sWhy.empty();
}

// Works after a partly failed Open and when called twice, as each step checks what exists. It must
// not be called from fnCommand or fnTick: they run on the serving thread, which cannot join
// itself.
void AdminSocket::Stop()
{
    if (tServe_.joinable()) {
        // The value does not matter; Serve leaves as soon as the pipe has anything to report.
        const char cWake = 0;
        (void)!write(aiWake_[1], &cWake, 1);
        tServe_.join();
    }
    // Only after the join, since the thread uses the clients without a lock.
    apClients_.clear();
    for (int &iFd : aiWake_) {
        if (iFd >= 0)
            close(iFd);
        iFd = -1;
    }
    if (iListen_ >= 0) {
        close(iListen_);
        iListen_ = -1;
        struct stat stFile;
        // Inode and device must both match. After a handover the path holds the successor's
        // socket, and removing that would cut the successor off.
        if (lstat(sPath_.c_str(), &stFile) == 0 && stFile.st_ino == ulIno_ && stFile.st_dev == ulDev_)
            (void)unlink(sPath_.c_str());
    }
}

void AdminSocket::Serve()
{
    std::vector<struct pollfd> aPoll;
    for (;;) {
        aPoll.clear();
        // Fixed places: 0 is the wake pipe, 1 the listener, and client i stands at i + 2. The loop
        // below relies on this order.
        aPoll.push_back({aiWake_[0], POLLIN, 0});
        aPoll.push_back({iListen_, POLLIN, 0});
        for (const std::unique_ptr<Client> &pstClient : apClients_) {
            // An answer to send comes first. A client waiting on fnLater gets no events, so its
            // further input stays in the kernel's buffer; one that has ended gets none either,
            // because its end would be readable again at once, round after round.
            const short sWants = !pstClient->sOut.empty() ? POLLOUT : pstClient->Busy() || pstClient->bEnded ? 0 : POLLIN;
            aPoll.push_back({pstClient->iFd, sWants, 0});
        }
        const int iReady = poll(aPoll.data(), aPoll.size(), kAdminTickMs);
        if (iReady < 0 && errno != EINTR)
            return; /* cannot happen with valid descriptors; the relay goes on without it */
        if (aPoll[0].revents != 0)
            return;
        const double dNowMs = NowMs();
        // Clients are only marked here and erased after the loop, so that apClients_ and aPoll
        // keep matching indexes while it runs.
        std::vector<bool> abGone(apClients_.size(), false);
        for (size_t i = 0; i < apClients_.size(); ++i) {
            Client &stClient = *apClients_[i];
            const struct pollfd &stPoll = aPoll[i + 2];
            bool bKeep = true;
            if ((stPoll.events & POLLIN) && (stPoll.revents & (POLLIN | POLLHUP | POLLERR)))
                bKeep = Read(stClient, dNowMs);
            else if ((stPoll.events & POLLOUT) && (stPoll.revents & (POLLOUT | POLLHUP | POLLERR)))
                bKeep = Write(stClient, dNowMs);
            std::string sLater;
            // Asked in every round, whatever the client's socket reports; the tick as poll's
            // time-out ensures that this happens on a quiet socket too.
            if (bKeep && stClient.fnLater && stClient.fnLater(&sLater)) {
                stClient.fnLater = nullptr;
                stClient.Queue(sLater, dNowMs);
            }
            // Tried even when nothing was read this round: several commands may have come in one
            // read, and the next can be taken only after the previous answer has gone.
            if (bKeep && !stClient.Busy()) {
                Answer(stClient);
                if (!stClient.Busy() && stClient.bEnded)
                    bKeep = false; /* all it sent is answered */
                else if (!stClient.Busy() && stClient.dLineFromMs != 0 &&
                         dNowMs - stClient.dLineFromMs > kAdminLineMs)
                    stClient.Fail("no whole line within " + std::to_string(kAdminLineMs / 1000) + " s; closing",
                                  dNowMs);
                else if (!stClient.Busy() && dNowMs - stClient.dActiveMs > kAdminIdleMs)
                    bKeep = false;
            }
            // Covers clients being closed too, so one that never reads its error message still
            // goes. dActiveMs moves with each part sent: a slow reader that keeps taking bytes is
            // kept.
            if (bKeep && !stClient.sOut.empty() && dNowMs - stClient.dActiveMs > kAdminSendMs)
                bKeep = false; /* it takes no answer */
            abGone[i] = !bKeep;
        }
        // From the back, so that an erase does not shift the clients still to be looked at.
        for (size_t i = apClients_.size(); i-- > 0;)
            if (abGone[i])
                apClients_.erase(apClients_.begin() + (long)i);
        // Must follow the loop and the erasing: Admit adds to apClients_ and may remove from it,
        // which would break the match with aPoll and abGone.
        if (aPoll[1].revents & POLLIN)
            Accept();
        if (dNowMs - dRefreshedMs_ >= kRefreshMs) {
            Refresh();
            dRefreshedMs_ = dNowMs;
        }
        // Traffic ends a poll early, so the tick can come more often than every kAdminTickMs;
        // fnTick must not count calls as time.
        if (fnTick_)
            fnTick_();
    }
}

void AdminSocket::Accept()
{
    // The bound keeps a run of connects from holding up the clients already served. Those left
    // over keep the listener readable, so the next poll returns at once for them.
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        const int iFd = accept4(iListen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (iFd < 0)
            return; /* none waiting, or out of descriptors: the next round tries again */
        Admit(iFd);
    }
}

/* The peer's uid checked, then a place made for it. */
void AdminSocket::Admit(int iFd)
{
    struct ucred stCred;
    socklen_t ulLen = sizeof stCred;
    const uid_t uOwn = geteuid();
    if (getsockopt(iFd, SOL_SOCKET, SO_PEERCRED, &stCred, &ulLen) != 0 || (stCred.uid != uOwn && stCred.uid != 0)) {
        const bool bKnown = ulLen == sizeof stCred;
        const std::string sWho = bKnown ? "uid " + std::to_string((unsigned long)stCred.uid) : "a peer of unknown uid";
        TellAndForget(iFd, "error: " + sWho + " may not use this socket (only uid " +
                               std::to_string((unsigned long)uOwn) + " and root may)");
        close(iFd);
        const double dNowMs = NowMs();
        // dRefusedShownMs_ starts far in the past, so the first refusal is logged. Five within one
        // second give one line, and the next line after that second reports 4 more.
        if (dNowMs - dRefusedShownMs_ < kRefusedLogMs) {
            ++ullRefusedHeld_;
            return;
        }
        dRefusedShownMs_ = dNowMs;
        Log(kWarn, "", "admin-refused",
            "admin socket: refused " + sWho + " (pid " + (bKnown ? std::to_string((long)stCred.pid) : "?") +
                "): only uid " + std::to_string((unsigned long)uOwn) + " and root may use it" +
                (ullRefusedHeld_ ? "; " + std::to_string(ullRefusedHeld_) + " more refused before it" : ""),
            {Str("who", sWho), Num("more", ullRefusedHeld_)});
        ullRefusedHeld_ = 0;
        return;
    }
    if (apClients_.size() >= kAdminClients) {
        // dActiveMs is the time of the accept, of the last bytes moved or of the last answer
        // queued, so the smallest belongs to the longest quiet. A client waiting on fnLater has no
        // exemption.
        auto itQuiet = std::min_element(apClients_.begin(), apClients_.end(),
                                        [](const std::unique_ptr<Client> &a, const std::unique_ptr<Client> &b) {
                                            return a->dActiveMs < b->dActiveMs;
                                        });
        // Before the erase, which closes the descriptor.
        TellAndForget((*itQuiet)->iFd, "error: closed to make room for a newer client");
        apClients_.erase(itQuiet);
    }
    std::unique_ptr<Client> pstClient(new Client);
    pstClient->iFd = iFd;
    pstClient->dActiveMs = NowMs();
    apClients_.push_back(std::move(pstClient));
}

/* False when the client is to be closed. */
bool AdminSocket::Read(Client &stClient, double dNowMs)
{
    char acBuf[kReadChunk];
    const ssize_t lRead = recv(stClient.iFd, acBuf, sizeof acBuf, MSG_DONTWAIT);
    if (lRead < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // The client may have closed only its sending side and still be reading. It is therefore kept
    // until Answer has dealt with what it sent, including a last line without a newline.
    if (lRead == 0) {
        stClient.bEnded = true;
        return true;
    }
    // Tested before the append and only for an empty buffer: the time runs from a line's first
    // byte, and sending one byte now and then does not extend it.
    if (stClient.sIn.empty())
        stClient.dLineFromMs = dNowMs;
    stClient.sIn.append(acBuf, (size_t)lRead);
    stClient.dActiveMs = dNowMs;
    return true;
}

/* The commands waiting in what the client sent, one at a time: each is
 * answered (or its answer awaited) before the next is taken. */
void AdminSocket::Answer(Client &stClient)
{
    // Stops at the first command that leaves an answer to send or to wait for; Serve calls again
    // once the client is free.
    while (!stClient.Busy()) {
        const double dNowMs = NowMs();
        size_t ulEnd = stClient.sIn.find('\n');
        if (ulEnd == std::string::npos) {
            // Bounds the buffer as well: at most 1024 bytes remain without a newline, and one read
            // adds at most 4096, so sIn never exceeds 5120.
            if (stClient.sIn.size() > kAdminLineMax) {
                stClient.Fail("a line has at most " + std::to_string(kAdminLineMax) + " bytes; closing", dNowMs);
                return;
            }
            if (!stClient.bEnded || stClient.sIn.empty())
                return;
            ulEnd = stClient.sIn.size(); /* its last line, without a newline */
        }
        // Needed besides the check above, since a line of 2000 bytes can arrive in one read
        // together with its newline.
        if (ulEnd > kAdminLineMax) {
            stClient.Fail("a line has at most " + std::to_string(kAdminLineMax) + " bytes; closing", dNowMs);
            return;
        }
        const std::string sCommand = Trimmed(stClient.sIn.substr(0, ulEnd));
        stClient.sIn.erase(0, std::min(ulEnd + 1, stClient.sIn.size()));
        // What remains is the start of the next line, already here, so its time begins now; with
        // nothing left, 0 stops the clock.
        stClient.dLineFromMs = stClient.sIn.empty() ? 0 : dNowMs;
        // A blank line gets no answer at all, not even "ok".
        if (sCommand.empty())
            continue;
        // Runs on the thread that serves every client, so a command that takes long holds up all
        // of them; such a one should return fnLater. When fnLater is set, sText is ignored.
        AdminAnswer stAnswer = fnCommand_ ? fnCommand_(sCommand) : AdminAnswer{"error: no commands\n", nullptr};
        if (stAnswer.fnLater)
            stClient.fnLater = std::move(stAnswer.fnLater);
        else
            stClient.Queue(stAnswer.sText, dNowMs);
    }
}

/* False when the client is to be closed. */
bool AdminSocket::Write(Client &stClient, double dNowMs)
{
    // May take only a part; ulSent remembers how far it got, and the next POLLOUT goes on from
    // there.
    const ssize_t lSent = send(stClient.iFd, stClient.sOut.data() + stClient.ulSent,
                               stClient.sOut.size() - stClient.ulSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (lSent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    stClient.ulSent += (size_t)lSent;
    stClient.dActiveMs = dNowMs;
    if (stClient.ulSent < stClient.sOut.size())
        return true;
    stClient.sOut.clear();
    stClient.ulSent = 0;
    // False after the message queued by Fail, which makes Serve erase the client; otherwise the
    // client is free for its next command.
    return !stClient.bClosing;
}

int AdminRequest(const std::string &sPath, const std::string &sCommand, int iWaitMs, std::string *psAnswer)
{
    struct sockaddr_un stAddr;
    if (!FillAddr(sPath, &stAddr, psAnswer))
        return -1;
    const int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0 || connect(iFd, (const struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        *psAnswer = "cannot connect to " + sPath + ": " + strerror(errno);
        if (iFd >= 0)
            close(iFd);
        return -1;
    }
    const double dEndMs = NowMs() + iWaitMs;
    const std::string sLine = sCommand + "\n";
    std::string sGot;
    size_t ulSent = 0;
    bool bDone = false;
    std::string sWhy;
    // Sends the whole line first, then reads until the empty line. Both halves share the one end
    // time, so a relay that answers in small parts cannot stretch the wait.
    while (!bDone && sWhy.empty()) {
        const double dLeftMs = dEndMs - NowMs();
        if (dLeftMs <= 0) {
            sWhy = "no whole answer within " + std::to_string(iWaitMs / 1000) + " s";
            break;
        }
        struct pollfd stPoll = {iFd, (short)(ulSent < sLine.size() ? POLLOUT : POLLIN), 0};
        // The cast cuts off the fraction, and the added 1 keeps a rest of 0.4 ms from becoming a
        // poll of 0 that returns at once.
        if (poll(&stPoll, 1, (int)dLeftMs + 1) < 0 && errno != EINTR) {
            sWhy = std::string("poll: ") + strerror(errno);
            break;
        }
        // Time-out or interrupted wait: the loop goes round, and the check at its top decides
        // whether time is left.
        if (stPoll.revents == 0)
            continue;
        if (ulSent < sLine.size()) {
            const ssize_t lSent = send(iFd, sLine.data() + ulSent, sLine.size() - ulSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (lSent < 0 && errno != EAGAIN && errno != EINTR)
                sWhy = std::string("cannot send the command: ") + strerror(errno);
            else if (lSent > 0)
                ulSent += (size_t)lSent;
            continue;
        }
        char acBuf[8192];
        const ssize_t lRead = recv(iFd, acBuf, sizeof acBuf, MSG_DONTWAIT);
        if (lRead < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (lRead <= 0) {
            sWhy = lRead == 0 ? "the relay closed the connection before the answer's end"
                              : std::string("cannot read the answer: ") + strerror(errno);
            break;
        }
        sGot.append(acBuf, (size_t)lRead);
        // Searched in all that has come, not just the newest part, because the two newlines may
        // arrive in different reads. The first empty line ends the answer, so a command's text
        // must not contain one of its own.
        const size_t ulEnd = sGot.find("\n\n");
        if (ulEnd != std::string::npos) {
            // Keeps the first of the two newlines: for "ok\n\n" ulEnd is 2, and erasing from 3
            // leaves "ok\n".
            sGot.erase(ulEnd + 1);
            bDone = true;
        }
    }
    close(iFd);
    if (!bDone) {
        *psAnswer = sGot.empty() ? sWhy : "after \"" + TextEscaped(sGot) + "\": " + sWhy;
        return -1;
    }
    *psAnswer = sGot;
    // The prefix is the only sign of a failed command, so commands must begin a failure's text
    // with exactly "error:" for the caller to get 1.
    return sGot.compare(0, 6, "error:") == 0 ? 1 : 0;
}
