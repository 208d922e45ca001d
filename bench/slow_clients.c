// Slow and silent clients for the front benchmarks: N connections held open
// on one epoll loop, each sending a request as a careless or hostile client
// would. Built by the benchmark itself (cc -O2).
//
//   slow_clients --port P --head-file F [--connections 2000] [--trickle body|head|none]
//                [--at-once 0] [--interval-ms 10000] [--rcvbuf 0] [--batch 256] [--open-seconds 60]
//                [--host 127.0.0.1]
//
// --trickle body: the head (the file) at once, then --at-once body bytes at
//   once, then one body byte every --interval-ms.
// --trickle head: the head one byte every --interval-ms (the file should not
//   end before the run does).
// --trickle none: the whole request (the file) at once, then nothing; with
//   --rcvbuf (SO_RCVBUF before connect) and never reading the answer, the
//   server's send stalls once the buffers are full.
// The connections' bytes are spread evenly over the interval. Except under
// --trickle none, what the server answers is read and dropped.
// Prints "ready opened=N failed=N" once every connection is open (or failed),
// a status line for each line read on standard input, and the last status at
// the end of standard input, then exits (which closes every connection).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum Trickle { TrickleBody, TrickleHead, TrickleNone };

struct Slow {
    int fd;
    int connected;
    size_t sent;   // bytes of the head sent
    long status;   // the last status line the server sent, 0 before any
    int replied;   // the server sent anything
    int closed;    // the server closed the open connection (or a send on it failed)
    uint64_t due;  // the next trickled byte
};

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void die(const char* what) {
    perror(what);
    exit(2);
}

static char* g_head;
static size_t g_head_len;
static enum Trickle g_trickle = TrickleBody;
static size_t g_at_once;
static char g_filler[65536];

static void drop(int epoll, struct Slow* s) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, s->fd, NULL);
    close(s->fd);
    s->fd = -1;
    s->closed = s->connected;
}

// Sends what is due at once once connected: the head (unless it trickles) and the first body bytes.
static void on_connected(int epoll, struct Slow* s) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error) return drop(epoll, s);
    s->connected = 1;
    if (g_trickle != TrickleHead) {
        // Loopback's buffers take a head and 64 KiB at once; what they do not take is dropped.
        ssize_t sent = send(s->fd, g_head, g_head_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) return drop(epoll, s);
        s->sent = (size_t)sent;
        for (size_t left = g_at_once; left > 0 && g_trickle == TrickleBody;) {
            size_t part = left < sizeof g_filler ? left : sizeof g_filler;
            ssize_t n = send(s->fd, g_filler, part, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            left -= (size_t)n;
        }
    }
    struct epoll_event event = {.events = g_trickle == TrickleNone ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP, .data.ptr = s};
    epoll_ctl(epoll, EPOLL_CTL_MOD, s->fd, &event);
}

static void on_readable(int epoll, struct Slow* s, uint32_t events) {
    if (g_trickle == TrickleNone) {
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drop(epoll, s);
        return;
    }
    char buffer[16384];
    for (;;) {
        ssize_t got = recv(s->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            s->replied = 1;
            if (got > 12 && !memcmp(buffer, "HTTP/1.", 7)) s->status = atol(buffer + 9);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        return drop(epoll, s);
    }
}

// One byte of the head or the body, as the trickle says.
static void trickle(int epoll, struct Slow* s) {
    const char* byte = g_trickle == TrickleHead ? g_head + s->sent : g_filler;
    if (g_trickle == TrickleHead && s->sent >= g_head_len) return;
    if (send(s->fd, byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        if (g_trickle == TrickleHead) ++s->sent;
    } else if (errno != EAGAIN) {
        drop(epoll, s);
    }
}

static void report(const char* what, const struct Slow* all, int n, long failed) {
    long open = 0, closed = 0, replied = 0, statuses[6] = {0};
    for (int i = 0; i < n; ++i) {
        open += all[i].fd >= 0 && all[i].connected;
        closed += all[i].closed;
        replied += all[i].replied;
        if (all[i].status >= 100 && all[i].status < 600) ++statuses[all[i].status / 100];
    }
    printf("%s opened=%d failed=%ld open=%ld closed=%ld replied=%ld 1xx=%ld 2xx=%ld 3xx=%ld 4xx=%ld 5xx=%ld\n", what,
           n - (int)failed, failed, open, closed, replied, statuses[1], statuses[2], statuses[3], statuses[4],
           statuses[5]);
    fflush(stdout);
}

static char* read_file(const char* name, size_t* len) {
    FILE* file = fopen(name, "rb");
    if (!file) die(name);
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    char* data = malloc((size_t)size + 1);
    if (fread(data, 1, (size_t)size, file) != (size_t)size) die(name);
    fclose(file);
    *len = (size_t)size;
    return data;
}

int main(int argc, char** argv) {
    const char *host = "127.0.0.1", *head_file = NULL;
    int port = 0, connections = 2000, rcvbuf = 0, batch = 256;
    double interval_ms = 10000, open_seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (!strcmp(name, "--host"))
            host = value;
        else if (!strcmp(name, "--port"))
            port = atoi(value);
        else if (!strcmp(name, "--head-file"))
            head_file = value;
        else if (!strcmp(name, "--connections"))
            connections = atoi(value);
        else if (!strcmp(name, "--at-once"))
            g_at_once = (size_t)atol(value);
        else if (!strcmp(name, "--interval-ms"))
            interval_ms = atof(value);
        else if (!strcmp(name, "--rcvbuf"))
            rcvbuf = atoi(value);
        else if (!strcmp(name, "--batch"))
            batch = atoi(value);
        else if (!strcmp(name, "--open-seconds"))
            open_seconds = atof(value);
        else if (!strcmp(name, "--trickle"))
            g_trickle = !strcmp(value, "head") ? TrickleHead : !strcmp(value, "none") ? TrickleNone : TrickleBody;
        else {
            fprintf(stderr, "unknown option %s\n", name);
            return 2;
        }
    }
    if (port <= 0 || !head_file || connections <= 0) {
        fprintf(stderr, "usage: slow_clients --port P --head-file F [--connections N] [--trickle body|head|none]\n");
        return 2;
    }
    g_head = read_file(head_file, &g_head_len);
    memset(g_filler, 'x', sizeof g_filler);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) die("inet_pton");
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die("epoll_create1");
    struct Slow* all = calloc((size_t)connections, sizeof *all);
    uint64_t interval = (uint64_t)(interval_ms * 1e6);
    struct epoll_event events[512];

    // Opens the connections, at most `batch` connecting at once; one still connecting after --open-seconds failed.
    long failed = 0;
    int next = 0, connecting = 0;
    uint64_t open_until = now_ns() + (uint64_t)(open_seconds * 1e9);
    while ((next < connections || connecting > 0) && now_ns() < open_until) {
        while (next < connections && connecting < batch) {
            struct Slow* s = &all[next++];
            s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s->fd < 0) die("socket (raise the descriptor limit)");
            if (rcvbuf > 0) setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            if (connect(s->fd, (struct sockaddr*)&address, sizeof address) < 0 && errno != EINPROGRESS) {
                close(s->fd);
                s->fd = -1;
                ++failed;
                continue;
            }
            struct epoll_event event = {.events = EPOLLOUT, .data.ptr = s};
            epoll_ctl(epoll, EPOLL_CTL_ADD, s->fd, &event);
            ++connecting;
        }
        int ready = epoll_wait(epoll, events, 512, 1000);
        for (int i = 0; i < ready; ++i) {
            struct Slow* s = events[i].data.ptr;
            if (s->fd < 0) continue;
            if (!s->connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                --connecting;
                on_connected(epoll, s);
                if (!s->connected) ++failed;
            } else {
                on_readable(epoll, s, events[i].events);
            }
        }
    }
    for (int i = 0; i < next; ++i)
        if (all[i].fd >= 0 && !all[i].connected) {
            drop(epoll, &all[i]);
            ++failed;
        }
    for (int i = next; i < connections; ++i) {
        all[i].fd = -1;
        ++failed;
    }
    // Spread the trickled bytes over the interval, in the order of the connections.
    uint64_t start = now_ns();
    for (int i = 0; i < connections; ++i) all[i].due = start + interval * (uint64_t)i / (uint64_t)connections;
    report("ready", all, connections, failed);

    struct epoll_event in = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &in);
    int ring = 0;
    for (;;) {
        uint64_t now = now_ns();
        // Every connection's byte comes due `interval` after its last, so the due times run round the ring in order.
        for (int sent = 0; sent < connections && all[ring].due <= now; ++sent) {
            struct Slow* s = &all[ring];
            if (s->fd >= 0 && s->connected && g_trickle != TrickleNone) trickle(epoll, s);
            s->due += interval;
            ring = (ring + 1) % connections;
        }
        int64_t wait_ms = ((int64_t)all[ring].due - (int64_t)now_ns()) / 1000000;
        int ready = epoll_wait(epoll, events, 512, g_trickle == TrickleNone ? 1000 : (int)(wait_ms < 0 ? 0 : wait_ms));
        for (int i = 0; i < ready; ++i) {
            struct Slow* s = events[i].data.ptr;
            if (!s) {
                char line[256];
                ssize_t got = read(0, line, sizeof line);
                if (got <= 0) {
                    report("end", all, connections, failed);
                    return 0;
                }
                report("status", all, connections, failed);
                continue;
            }
            if (s->fd >= 0) on_readable(epoll, s, events[i].events);
        }
    }
}
