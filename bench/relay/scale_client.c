/* The scale benchmark's requester: many connections from one thread,
 * every socket non-blocking under one poll.  An exchange is an EXCSAT
 * DSS (34 bytes) sent whole and a reply DSS read whole, by its length.
 *
 *   scale_client hold PORT N FILE      N connections to 127.0.0.1:PORT, at
 *                                      most 256 connecting at once, each
 *                                      after one exchange left idle; once
 *                                      all are, "held N of N in S s, F
 *                                      failed"; then, once FILE exists,
 *                                      all closed ("closed N")
 *   scale_client churn PORT C SECONDS  C loops of connect, exchange, close
 *                                      for SECONDS: "churn: N connections
 *                                      in S s, R a second, F failed"
 *   scale_client active PORT C SECONDS C connections exchanging one after
 *                                      another for SECONDS: "active: N
 *                                      exchanges in S s, R a second, p50
 *                                      X us, p99 Y us, F failed"
 *
 * A connection that is refused, closed or reset, or whose connect or
 * exchange takes over 20 s, counts as failed (hold, churn: a new one
 * takes its place in churn).  The soft descriptor limit is raised to the
 * hard one.  Exit status 0 when nothing failed, 1 otherwise, 2 for a
 * usage error. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { CONNECTING, SENT, IDLE, CLOSED };
enum { MAX_CONNECTING = 256, DEADLINE_S = 20 };

static const unsigned char excsat[34] = {
    0x00, 0x22, 0xD0, 0x01, 0x00, 0x01, 0x00, 0x1C, 0x10, 0x41, 0x00, 0x18, 0x14, 0x04, 0x14, 0x03, 0x00,
    0x07, 0x24, 0x07, 0x00, 0x07, 0x14, 0x74, 0x00, 0x05, 0x24, 0x0F, 0x00, 0x07, 0x14, 0x40, 0x00, 0x07,
};

struct conn {
    int fd, state;
    unsigned got, len; /* of the reply DSS */
    unsigned char head[2];
    int64_t since;     /* the connect's or the exchange's start, ns */
};

static struct sockaddr_in target;
static long failed;

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void end(struct conn *c, int bad)
{
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    c->state = CLOSED;
    failed += bad;
}

/* A connect under way; false (and counted) when the system refuses it. */
static int start(struct conn *c)
{
    int on = 1;
    memset(c, 0, sizeof *c);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    c->state = CONNECTING;
    c->since = now_ns();
    if (c->fd < 0) {
        end(c, 1);
        return 0;
    }
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(c->fd, (struct sockaddr *)&target, sizeof target) != 0 && errno != EINPROGRESS) {
        end(c, 1);
        return 0;
    }
    return 1;
}

static int send_excsat(struct conn *c)
{
    c->got = 0;
    c->len = 0;
    c->since = now_ns();
    if (send(c->fd, excsat, sizeof excsat, MSG_NOSIGNAL) != (ssize_t)sizeof excsat) {
        end(c, 1);
        return 0;
    }
    c->state = SENT;
    return 1;
}

/* Reads what has come of the reply: 1 once it is whole, 0 while it is
 * not, -1 when the connection ended (counted). */
static int take_reply(struct conn *c)
{
    unsigned char buf[4096];
    for (;;) {
        /* Never past this reply: nothing else is sent before it is whole. */
        size_t want = c->got < 2 ? 2 - c->got : c->len - c->got;
        if (want > sizeof buf)
            want = sizeof buf;
        ssize_t n = recv(c->fd, buf, want, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        if (n <= 0) {
            end(c, 1);
            return -1;
        }
        if (c->got < 2) {
            memcpy(c->head + c->got, buf, (size_t)n);
            c->got += (unsigned)n;
            if (c->got < 2)
                continue;
            c->len = ((c->head[0] & 0x7fu) << 8) | c->head[1];
            if (c->len < 6) {
                end(c, 1);
                return -1;
            }
            continue;
        }
        c->got += (unsigned)n;
        if (c->got >= c->len)
            return 1;
    }
}

/* One round of poll over the connections in states CONNECTING and SENT;
 * calls done(c) for each whose exchange has just ended well. */
static void step(struct conn *cs, int n, void (*done)(struct conn *))
{
    static struct pollfd *pfd;
    static int *which, room;
    if (room < n) {
        room = n;
        pfd = realloc(pfd, sizeof *pfd * (size_t)room);
        which = realloc(which, sizeof *which * (size_t)room);
        if (pfd == NULL || which == NULL) {
            fprintf(stderr, "scale_client: out of memory\n");
            exit(1);
        }
    }
    int m = 0;
    int64_t t = now_ns();
    for (int i = 0; i < n; i++) {
        struct conn *c = &cs[i];
        if (c->state != CONNECTING && c->state != SENT)
            continue;
        if (t - c->since > (int64_t)DEADLINE_S * 1000000000) {
            end(c, 1);
            continue;
        }
        pfd[m].fd = c->fd;
        pfd[m].events = c->state == CONNECTING ? POLLOUT : POLLIN;
        which[m++] = i;
    }
    if (m == 0)
        return;
    if (poll(pfd, (nfds_t)m, 100) <= 0)
        return;
    for (int k = 0; k < m; k++) {
        struct conn *c = &cs[which[k]];
        if (pfd[k].revents == 0)
            continue;
        if (c->state == CONNECTING) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                end(c, 1);
            else
                send_excsat(c);
        } else if (take_reply(c) == 1) {
            c->state = IDLE;
            done(c);
        }
    }
}

static void rest(struct conn *c) { (void)c; }

static int hold(int n, const char *file)
{
    struct conn *cs = calloc((size_t)n, sizeof *cs);
    if (cs == NULL)
        return 1;
    int64_t t0 = now_ns();
    int next = 0;
    for (;;) {
        int busy = 0;
        for (int i = 0; i < next; i++)
            busy += cs[i].state == CONNECTING || cs[i].state == SENT;
        while (busy < MAX_CONNECTING && next < n)
            busy += start(&cs[next++]);
        if (busy == 0 && next == n)
            break;
        step(cs, next, rest);
    }
    int idle = 0;
    for (int i = 0; i < n; i++)
        idle += cs[i].state == IDLE;
    printf("held %d of %d in %.2f s, %ld failed\n", idle, n, (double)(now_ns() - t0) / 1e9, failed);
    fflush(stdout);
    struct stat st;
    while (stat(file, &st) != 0)
        usleep(50000);
    for (int i = 0; i < n; i++)
        if (cs[i].fd >= 0)
            close(cs[i].fd);
    printf("closed %d\n", idle);
    return failed != 0;
}

static long exchanges;
static uint32_t *lat;
static size_t nlat, roomlat;
static int churning;

static void next_round(struct conn *c)
{
    exchanges++;
    if (churning) {
        end(c, 0);
        start(c);
        return;
    }
    uint64_t us = (uint64_t)(now_ns() - c->since) / 1000;
    if (nlat == roomlat) {
        roomlat = roomlat ? roomlat * 2 : 1 << 16;
        lat = realloc(lat, roomlat * sizeof *lat);
        if (lat == NULL) {
            fprintf(stderr, "scale_client: out of memory\n");
            exit(1);
        }
    }
    lat[nlat++] = us > UINT32_MAX ? UINT32_MAX : (uint32_t)us;
    send_excsat(c);
}

static int cmp32(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

static int loops(int n, double secs, int churn)
{
    struct conn *cs = calloc((size_t)n, sizeof *cs);
    if (cs == NULL)
        return 1;
    churning = churn;
    for (int i = 0; i < n; i++)
        start(&cs[i]);
    int64_t t0 = now_ns(), t1 = t0 + (int64_t)(secs * 1e9);
    while (now_ns() < t1) {
        for (int i = 0; i < n; i++)
            if (cs[i].state == CLOSED)
                start(&cs[i]);
        step(cs, n, next_round);
    }
    double took = (double)(now_ns() - t0) / 1e9;
    for (int i = 0; i < n; i++)
        if (cs[i].fd >= 0)
            close(cs[i].fd);
    if (churn) {
        printf("churn: %ld connections in %.2f s, %.0f a second, %ld failed\n", exchanges, took,
               (double)exchanges / took, failed);
    } else {
        qsort(lat, nlat, sizeof *lat, cmp32);
        printf("active: %ld exchanges in %.2f s, %.0f a second, p50 %u us, p99 %u us, %ld failed\n", exchanges, took,
               (double)exchanges / took, nlat ? lat[nlat / 2] : 0, nlat ? lat[nlat * 99 / 100] : 0, failed);
    }
    return failed != 0;
}

int main(int argc, char **argv)
{
    if (argc != 5 || (strcmp(argv[1], "hold") && strcmp(argv[1], "churn") && strcmp(argv[1], "active"))) {
        fprintf(stderr, "usage: scale_client hold PORT N FILE | churn PORT C SECONDS | active PORT C SECONDS\n");
        return 2;
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons((uint16_t)atoi(argv[2]));
    int n = atoi(argv[3]);
    if (n < 1) {
        fprintf(stderr, "scale_client: a count of 1 or more\n");
        return 2;
    }
    if (!strcmp(argv[1], "hold"))
        return hold(n, argv[4]);
    return loops(n, atof(argv[4]), !strcmp(argv[1], "churn"));
}
