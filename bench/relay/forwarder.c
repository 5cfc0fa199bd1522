/* The least a TCP gateway can do, the relay benchmark's floor for the
 * gateways it measures: each connection accepted on 127.0.0.1 is joined
 * to a connection of its own to a server on 127.0.0.1, and two threads
 * copy the bytes, one each way, with blocking reads and writes through a
 * 64 KiB buffer.  TCP_NODELAY is set on both sockets.  When one way ends
 * (end of stream, an error), both sockets are shut down, which ends the
 * other way too; they are closed once both threads are done.
 *
 *   forwarder LISTEN_PORT SERVER_PORT
 *
 * LISTEN_PORT 0 has the system choose; the port listened on is printed on
 * stdout ("forwarder: 127.0.0.1 port N to 127.0.0.1 port M") once the
 * socket listens.  Failures to reach the server are reported on stderr,
 * each with a line of its own that starts with "forwarder: ", and the
 * connection is closed; the program runs until it is killed. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { BUFFER = 64 * 1024 };

static struct sockaddr_in server;

struct way {
    int from, to;
};

static void loopback(struct sockaddr_in *a, int port)
{
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

static void nodelay(int fd)
{
    int on = 1;

    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        fprintf(stderr, "forwarder: TCP_NODELAY: %s\n", strerror(errno));
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);

        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* One way of a connection, until it ends; then both ways are ended. */
static void *copy(void *arg)
{
    const struct way *w = arg;
    char buf[BUFFER];

    for (;;) {
        ssize_t n = read(w->from, buf, sizeof buf);

        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || write_all(w->to, buf, (size_t)n) != 0)
            break;
    }
    shutdown(w->from, SHUT_RDWR);
    shutdown(w->to, SHUT_RDWR);
    return NULL;
}

/* A connection accepted: the server's connection made, the way to the
 * client copied by a second thread and the way to the server by this one. */
static void *serve(void *arg)
{
    int client = (int)(intptr_t)arg, up, e;
    pthread_t down_thread;

    up = socket(AF_INET, SOCK_STREAM, 0);
    if (up < 0 || connect(up, (const struct sockaddr *)&server, sizeof server) != 0) {
        fprintf(stderr, "forwarder: connect to port %d: %s\n", ntohs(server.sin_port), strerror(errno));
    } else {
        struct way to_server = {client, up}, to_client = {up, client};

        nodelay(up);
        e = pthread_create(&down_thread, NULL, copy, &to_client);
        if (e != 0) {
            fprintf(stderr, "forwarder: thread: %s\n", strerror(e));
        } else {
            copy(&to_server);
            pthread_join(down_thread, NULL);
        }
    }
    if (up >= 0)
        close(up);
    close(client);
    return NULL;
}

static int port_arg(const char *s, int least)
{
    char *end;
    long v;

    errno = 0;
    v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < least || v > 65535)
        return -1;
    return (int)v;
}

int main(int argc, char **argv)
{
    struct sockaddr_in a;
    socklen_t alen = sizeof a;
    int listen_port, server_port, l, on = 1;

    if (argc != 3 || (listen_port = port_arg(argv[1], 0)) < 0 || (server_port = port_arg(argv[2], 1)) < 0) {
        fprintf(stderr, "usage: forwarder LISTEN_PORT SERVER_PORT (on 127.0.0.1 both; 0 listens on any free port)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN); /* a write to a closed peer fails with EPIPE */
    loopback(&server, server_port);
    loopback(&a, listen_port);
    l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(l, (const struct sockaddr *)&a, sizeof a) != 0 || listen(l, SOMAXCONN) != 0 ||
        getsockname(l, (struct sockaddr *)&a, &alen) != 0) {
        fprintf(stderr, "forwarder: listen on port %d: %s\n", listen_port, strerror(errno));
        return 1;
    }
    printf("forwarder: 127.0.0.1 port %d to 127.0.0.1 port %d\n", ntohs(a.sin_port), server_port);
    fflush(stdout);

    for (;;) {
        pthread_attr_t attr;
        pthread_t t;
        int c = accept(l, NULL, NULL), e;

        if (c < 0) {
            const struct timespec pause = {0, 10 * 1000 * 1000};

            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            fprintf(stderr, "forwarder: accept: %s\n", strerror(errno));
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return 1;
            nanosleep(&pause, NULL); /* out of descriptors or memory: later */
            continue;
        }
        nodelay(c);
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        e = pthread_create(&t, &attr, serve, (void *)(intptr_t)c);
        pthread_attr_destroy(&attr);
        if (e != 0) {
            fprintf(stderr, "forwarder: thread: %s\n", strerror(e));
            close(c);
        }
    }
}
