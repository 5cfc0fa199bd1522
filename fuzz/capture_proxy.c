/*
 * The capturing proxy of capture_dss.sh: listens on 127.0.0.1 at a port
 * the system picks (printed as "capture: port N" on standard output), and
 * relays every connection to 127.0.0.1 SERVERPORT byte for byte, keeping
 * what crossed in PREFIX-N.r2s (requester to server) and PREFIX-N.s2r,
 * N counting connections from 1.  A connection gets a process of its own,
 * so a requester that opens a second one meanwhile is served too.  It
 * runs until it is killed; only loopback addresses are ever used.
 *
 *   capture_proxy SERVERPORT PREFIX
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void Die(const char *pzWhat)
{
    perror(pzWhat);
    exit(1);
}

static struct sockaddr_in Loopback(unsigned uPort)
{
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons((unsigned short)uPort);
    return stAddr;
}

/* All of it, or the process ends: a capture with a hole is worth nothing. */
static void WriteAll(int iFd, const char *pc, size_t ulLen, const char *pzWhat)
{
    while (ulLen > 0) {
        ssize_t l = write(iFd, pc, ulLen);
        if (l < 0 && errno == EINTR)
            continue;
        if (l <= 0)
            Die(pzWhat);
        pc += l;
        ulLen -= (size_t)l;
    }
}

/* Moves bytes both ways until both sides have closed, each kept in its file. */
static void Relay(int iRequester, unsigned uServerPort, const char *pzPrefix, unsigned uConn)
{
    struct sockaddr_in stServer = Loopback(uServerPort);
    int iServer = socket(AF_INET, SOCK_STREAM, 0);
    if (iServer < 0 || connect(iServer, (struct sockaddr *)&stServer, sizeof stServer) != 0)
        Die("connect to the server");
    char acName[4096];
    FILE *apOut[2];
    const char *const apzWay[2] = {"r2s", "s2r"};
    for (int i = 0; i < 2; ++i) {
        snprintf(acName, sizeof acName, "%s-%u.%s", pzPrefix, uConn, apzWay[i]);
        if ((apOut[i] = fopen(acName, "wb")) == NULL)
            Die(acName);
    }
    int aiFrom[2] = {iRequester, iServer}, aiTo[2] = {iServer, iRequester};
    int abOpen[2] = {1, 1};
    static char acBuf[65536];
    while (abOpen[0] || abOpen[1]) {
        struct pollfd astPoll[2];
        for (int i = 0; i < 2; ++i) {
            astPoll[i].fd = abOpen[i] ? aiFrom[i] : -1;
            astPoll[i].events = POLLIN;
            astPoll[i].revents = 0;
        }
        if (poll(astPoll, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (!abOpen[i] || astPoll[i].revents == 0)
                continue;
            ssize_t l = read(aiFrom[i], acBuf, sizeof acBuf);
            if (l < 0 && errno == EINTR)
                continue;
            if (l <= 0) { /* this way is over: pass the end on */
                abOpen[i] = 0;
                shutdown(aiTo[i], SHUT_WR);
                continue;
            }
            if (fwrite(acBuf, 1, (size_t)l, apOut[i]) != (size_t)l)
                Die("write the capture");
            WriteAll(aiTo[i], acBuf, (size_t)l, "send on");
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fclose(apOut[i]) != 0)
            Die("close the capture");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: capture_proxy SERVERPORT PREFIX\n");
        return 2;
    }
    const unsigned uServerPort = (unsigned)strtoul(argv[1], NULL, 10);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN); /* no zombies */
    int iListen = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr = Loopback(0);
    socklen_t tLen = sizeof stAddr;
    if (iListen < 0 || bind(iListen, (struct sockaddr *)&stAddr, sizeof stAddr) != 0 ||
        listen(iListen, 16) != 0 || getsockname(iListen, (struct sockaddr *)&stAddr, &tLen) != 0)
        Die("listen on 127.0.0.1");
    printf("capture: port %u\n", (unsigned)ntohs(stAddr.sin_port));
    fflush(stdout);
    for (unsigned uConn = 1;; ++uConn) {
        int iConn = accept(iListen, NULL, NULL);
        if (iConn < 0) {
            if (errno == EINTR)
                continue;
            Die("accept");
        }
        pid_t tPid = fork();
        if (tPid < 0)
            Die("fork");
        if (tPid == 0) {
            close(iListen);
            Relay(iConn, uServerPort, argv[2], uConn);
            _exit(0);
        }
        close(iConn);
    }
}
