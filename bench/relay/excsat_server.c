/* The scale benchmark's DRDA server: the least a server can be and still
 * answer a requester's EXCSAT.  One thread and epoll hold every
 * connection accepted on 127.0.0.1; each complete DSS that arrives is
 * answered with one reply DSS of 16 bytes (an EXCSATRD holding a
 * SRVCLSNM) under the request's correlation id.  A connection is kept
 * until its peer closes it, so an idle one costs the server a descriptor
 * and a few bytes and never a thread.
 *
 *   excsat_server LISTEN_PORT
 *
 * LISTEN_PORT 0 has the system choose; the port is printed on stdout
 * ("excsat_server: 127.0.0.1 port N") once the socket listens.  The soft
 * descriptor limit is raised to the hard one at the start.  A stream that
 * is no DSS closes its connection.  It runs until it is killed. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum { EVENTS = 512 };

/* What a connection has of a DSS not yet whole: its header's first bytes
 * (the length and the correlation id), how many of the DSS are in. */
struct conn {
    int fd;
    unsigned char head[6];
    unsigned got;
};

static const unsigned char reply[16] = {
    0x00, 0x10, 0xD0, 0x02, 0x00, 0x01,       /* reply DSS, correlation id patched in */
    0x00, 0x0A, 0x14, 0x43,                   /* EXCSATRD */
    0x00, 0x06, 0x11, 0x47, 0xC2, 0xD5,       /* SRVCLSNM, two EBCDIC letters */
};

static void drop(int ep, struct conn *c)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c);
}

/* The reply to the DSS whose header the connection holds; false when it
 * cannot be sent whole at once (the peer takes nothing). */
static int answer(struct conn *c)
{
    unsigned char out[sizeof reply];
    memcpy(out, reply, sizeof reply);
    out[4] = c->head[4];
    out[5] = c->head[5];
    c->got = 0;
    return send(c->fd, out, sizeof out, MSG_NOSIGNAL) == (ssize_t)sizeof out;
}

/* Takes what has arrived; false when the connection is over. */
static int serve(struct conn *c)
{
    unsigned char buf[64 * 1024];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n == 0)
            return 0;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        for (ssize_t i = 0; i < n;) {
            if (c->got < 6) {
                c->head[c->got++] = buf[i++];
                if (c->got == 3 && c->head[2] != 0xD0)
                    return 0;
            } else {
                /* The rest of the DSS, skipped. */
                unsigned len = ((c->head[0] & 0x7fu) << 8) | c->head[1];
                unsigned take = len - c->got;
                if (take > (unsigned)(n - i))
                    take = (unsigned)(n - i);
                c->got += take;
                i += take;
            }
            if (c->got >= 6) {
                unsigned len = ((c->head[0] & 0x7fu) << 8) | c->head[1];
                if (len < 6)
                    return 0;
                if (c->got == len && !answer(c))
                    return 0;
            }
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: excsat_server LISTEN_PORT\n");
        return 2;
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), on = 1;
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)atoi(argv[1]));
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t alen = sizeof a;
    if (bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, 4096) != 0 ||
        getsockname(lfd, (struct sockaddr *)&a, &alen) != 0) {
        fprintf(stderr, "excsat_server: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    printf("excsat_server: 127.0.0.1 port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    struct epoll_event evs[EVENTS];
    for (;;) {
        int n = epoll_wait(ep, evs, EVENTS, -1);
        for (int i = 0; i < n; i++) {
            struct conn *c = evs[i].data.ptr;
            if (c == NULL) {
                for (;;) {
                    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
                    if (fd < 0)
                        break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    c = calloc(1, sizeof *c);
                    if (c == NULL) {
                        close(fd);
                        continue;
                    }
                    c->fd = fd;
                    struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
            } else if (!serve(c)) {
                drop(ep, c);
            }
        }
    }
}
