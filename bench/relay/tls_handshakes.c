/* Full TLS handshakes a second through a gateway, each on a new
 * connection.  THREADS threads (32) loop for SECONDS: connect to
 * 127.0.0.1:PORT, a TLS handshake offering no session to resume (every
 * one is a full handshake, its key exchange and the server's signature
 * included), one EXCSAT DSS (34 bytes, correlation id 1) written, the
 * reply DSS read whole by its length and checked for a reply under that
 * id, close_notify sent and the socket closed.  With --plain the same
 * loop without TLS, for the scale of what TLS adds.
 *
 *   tls_handshakes [--plain] PORT SECONDS [THREADS]
 *
 * One line on stdout at the end:
 *   "handshakes: TLSv1.3 TLS_AES_256_GCM_SHA384, group X25519, 32 threads,
 *    N in S s, R a second, p50 X us, p99 Y us, client CPU C us each,
 *    F failed"
 * ("connections: plaintext, ..." with --plain), where a connection's
 * time runs from its socket() to its close, the protocol, cipher and key
 * exchange group are those of the first connection that completed, and
 * the client's CPU is this program's user and system time over the
 * connections completed (the requester's share of the handshake's cost,
 * which shares the machine with the gateway measured).
 * A connection that is refused, reset, closed early, answered with
 * anything but a reply DSS under its correlation id, or that takes over
 * 20 s, counts as failed and the thread goes on with a new one; the
 * first failure's reason goes to stderr.  The server's certificate is
 * not checked, as a requester with Derby's ssl=basic does not.
 * Exit status 0 when at least one connection completed and none failed,
 * 1 otherwise, 2 for a usage error. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { MAX_THREADS = 1024, DEADLINE_S = 20 };

static const unsigned char excsat[34] = {
    0x00, 0x22, 0xD0, 0x01, 0x00, 0x01, 0x00, 0x1C, 0x10, 0x41, 0x00, 0x18, 0x14, 0x04, 0x14, 0x03, 0x00,
    0x07, 0x24, 0x07, 0x00, 0x07, 0x14, 0x74, 0x00, 0x05, 0x24, 0x0F, 0x00, 0x07, 0x14, 0x40, 0x00, 0x07,
};

static struct sockaddr_in target;
static SSL_CTX *ctx; /* NULL: plaintext */
static int64_t stop_ns;

static pthread_mutex_t first_lock = PTHREAD_MUTEX_INITIALIZER;
static char first_error[256];
static char first_suite[160];

/* One thread's counts and the time of each connection it completed. */
struct worker {
    pthread_t thread;
    long done, failed;
    int64_t *times;
    size_t cap;
};

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void note_failure(const char *what)
{
    char detail[160] = "";
    unsigned long e = ERR_get_error();
    if (e != 0)
        ERR_error_string_n(e, detail, sizeof detail);
    else if (errno != 0)
        snprintf(detail, sizeof detail, "%s", strerror(errno));
    ERR_clear_error();
    pthread_mutex_lock(&first_lock);
    if (first_error[0] == '\0')
        snprintf(first_error, sizeof first_error, "%s%s%s", what, detail[0] ? ": " : "", detail);
    pthread_mutex_unlock(&first_lock);
}

/* Reads exactly LEN bytes, over TLS when SSL is set; false at an end, an
 * error or the socket's time-out. */
static int read_all(int fd, SSL *ssl, unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        int n;
        if (ssl != NULL) {
            n = SSL_read(ssl, buf + got, (int)(len - got));
        } else {
            ssize_t r = recv(fd, buf + got, len - got, 0);
            if (r < 0 && errno == EINTR)
                continue;
            n = (int)r;
        }
        if (n <= 0)
            return 0;
        got += (size_t)n;
    }
    return 1;
}

static int write_all(int fd, SSL *ssl, const unsigned char *buf, size_t len)
{
    if (ssl != NULL)
        return SSL_write(ssl, buf, (int)len) == (int)len;
    return send(fd, buf, len, MSG_NOSIGNAL) == (ssize_t)len;
}

/* One connection from its socket to its close; true when it completed. */
static int one_connection(void)
{
    struct timeval limit = {DEADLINE_S, 0};
    int on = 1, ok = 0;
    SSL *ssl = NULL;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        note_failure("socket");
        return 0;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    errno = 0;
    if (connect(fd, (struct sockaddr *)&target, sizeof target) != 0) {
        note_failure("connect");
        goto out;
    }
    if (ctx != NULL) {
        ssl = SSL_new(ctx);
        if (ssl == NULL || !SSL_set_fd(ssl, fd)) {
            note_failure("SSL_new");
            goto out;
        }
        errno = 0;
        if (SSL_connect(ssl) != 1) {
            note_failure("TLS handshake");
            goto out;
        }
        if (first_suite[0] == '\0') {
            char group[64] = "";
            int nid = SSL_get_negotiated_group(ssl);
            const char *gname = nid > 0 ? OBJ_nid2sn(nid) : NULL;
            if (gname != NULL)
                snprintf(group, sizeof group, ", group %s", gname);
            pthread_mutex_lock(&first_lock);
            if (first_suite[0] == '\0')
                snprintf(first_suite, sizeof first_suite, "%s %s%s", SSL_get_version(ssl),
                         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), group);
            pthread_mutex_unlock(&first_lock);
        }
    }
    errno = 0;
    if (!write_all(fd, ssl, excsat, sizeof excsat)) {
        note_failure("sending the EXCSAT");
        goto out;
    }
    unsigned char head[6], rest[32768];
    errno = 0;
    if (!read_all(fd, ssl, head, sizeof head)) {
        note_failure("reading the reply's header");
        goto out;
    }
    unsigned len = ((head[0] & 0x7fu) << 8) | head[1];
    /* A reply DSS (format 2, or 3 for a reply to an object) under id 1. */
    if (head[2] != 0xD0 || ((head[3] & 0x0F) != 2 && (head[3] & 0x0F) != 3) || head[4] != 0 || head[5] != 1 ||
        len < 6) {
        errno = 0;
        note_failure("the answer is no reply DSS to the EXCSAT");
        goto out;
    }
    errno = 0;
    if (!read_all(fd, ssl, rest, len - 6)) {
        note_failure("reading the reply");
        goto out;
    }
    ok = 1;
    if (ssl != NULL)
        SSL_shutdown(ssl); /* the close_notify, without waiting for the peer's */
out:
    SSL_free(ssl);
    close(fd);
    return ok;
}

static void *run(void *arg)
{
    struct worker *w = arg;
    while (now_ns() < stop_ns) {
        int64_t t0 = now_ns();
        if (!one_connection()) {
            /* A moment's pause: a refusing port is not to be hammered. */
            struct timespec pause = {0, 1000000};
            ++w->failed;
            nanosleep(&pause, NULL);
            continue;
        }
        if ((size_t)w->done == w->cap) {
            size_t cap = w->cap ? 2 * w->cap : 4096;
            int64_t *p = realloc(w->times, cap * sizeof *p);
            if (p == NULL) {
                ++w->failed;
                break;
            }
            w->times = p;
            w->cap = cap;
        }
        w->times[w->done++] = now_ns() - t0;
    }
    return NULL;
}

static int by_value(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    int plain = 0, a = 1;
    if (a < argc && strcmp(argv[a], "--plain") == 0) {
        plain = 1;
        ++a;
    }
    if (argc - a < 2 || argc - a > 3) {
        fprintf(stderr, "usage: tls_handshakes [--plain] PORT SECONDS [THREADS]\n");
        return 2;
    }
    int port = atoi(argv[a]);
    double seconds = atof(argv[a + 1]);
    int threads = argc - a == 3 ? atoi(argv[a + 2]) : 32;
    if (port < 1 || port > 65535 || !(seconds > 0) || threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "tls_handshakes: PORT 1 to 65535, SECONDS over 0, THREADS 1 to %d\n", MAX_THREADS);
        return 2;
    }
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons((uint16_t)port);

    if (!plain) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == NULL || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
            fprintf(stderr, "tls_handshakes: no TLS context\n");
            return 1;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
        /* No session kept and none offered: each handshake is a full one. */
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }

    struct worker *w = calloc((size_t)threads, sizeof *w);
    if (w == NULL)
        return 1;
    int64_t start = now_ns();
    stop_ns = start + (int64_t)(seconds * 1e9);
    int started = 0;
    for (; started < threads; ++started)
        if (pthread_create(&w[started].thread, NULL, run, &w[started]) != 0)
            break;
    long done = 0, failed = threads - started;
    for (int i = 0; i < started; ++i) {
        pthread_join(w[i].thread, NULL);
        done += w[i].done;
        failed += w[i].failed;
    }
    double elapsed = (now_ns() - start) / 1e9;
    struct rusage use;
    double cpu_us = 0;
    if (getrusage(RUSAGE_SELF, &use) == 0)
        cpu_us = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e6 + use.ru_utime.tv_usec + use.ru_stime.tv_usec;

    int64_t *all = malloc((size_t)(done > 0 ? done : 1) * sizeof *all);
    if (all == NULL)
        return 1;
    size_t k = 0;
    for (int i = 0; i < started; ++i) {
        memcpy(all + k, w[i].times, (size_t)w[i].done * sizeof *all);
        k += (size_t)w[i].done;
    }
    qsort(all, k, sizeof *all, by_value);
    double p50 = k ? all[(k - 1) / 2] / 1e3 : 0, p99 = k ? all[(size_t)((k - 1) * 0.99)] / 1e3 : 0;
    printf("%s: %s, %d threads, %ld in %.2f s, %.0f a second, p50 %.0f us, p99 %.0f us, client CPU %.0f us each, %ld "
           "failed\n",
           plain ? "connections" : "handshakes", plain ? "plaintext" : (first_suite[0] ? first_suite : "none completed"),
           started, done, elapsed, done / elapsed, p50, p99, done > 0 ? cpu_us / done : 0, failed);
    if (first_error[0] != '\0')
        fprintf(stderr, "tls_handshakes: first failure: %s\n", first_error);
    return done > 0 && failed == 0 ? 0 : 1;
}
