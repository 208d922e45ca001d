// A closed-loop HTTP/1.1 load client for the front benchmarks: N connections,
// each sending one request after another (over one kept-alive connection, or a
// fresh connection per request), on T threads with an epoll loop each. Unlike
// wrk it counts the answers each connection got, so a server that serves some
// connections again and again while others wait shows it in the counts before
// it shows in a percentile. Built by the benchmark itself (cc -O2 -pthread).
//
//   http_load --port P [--host 127.0.0.1] [--path /live] [--method GET] [--body-file F]
//             [--header "Name: value"]... [--connections 16] [--threads 2] [--seconds 5]
//             [--fresh] [--timeout-ms 10000] [--pause-us 0]
//
// After --seconds no request starts; the ones on the way are waited for, each
// until its --timeout-ms, so every request started is answered or timed out.
// Prints one line of JSON: the requests answered, the non-2xx among them, the
// timed-out and failed ones, the reconnects of kept connections, the answered
// requests' latency (connect included for fresh ones) in microseconds at the
// 50th, 90th, 99th percentile and the maximum, and each connection's count.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum Phase { Idle, Connecting, Writing, Reading };

struct Connection {
    int fd;
    enum Phase phase;
    uint64_t started_ns;  // when the request (and, fresh, its connect) began
    uint64_t resume_ns;   // an idle connection's next request, with --pause-us
    size_t written;
    uint32_t events;  // what epoll watches for on fd
    char* in;
    size_t in_len, in_cap;
    long answered;
};

struct Thread {
    pthread_t id;
    struct Connection* connections;
    int count;
    uint64_t* latencies;
    size_t latency_len, latency_cap;
    long non2xx, timeouts, failures, reconnects;
};

static struct sockaddr_in g_address;
static char* g_request;
static size_t g_request_len;
static int g_fresh;
static uint64_t g_end_ns, g_timeout_ns, g_pause_ns;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void die(const char* what) {
    perror(what);
    exit(2);
}

// Opens a non-blocking connection for `c` and registers it for writing.
static int open_connection(int epoll, struct Connection* c) {
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) return -1;
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c->fd, (struct sockaddr*)&g_address, sizeof g_address) < 0 && errno != EINPROGRESS) {
        close(c->fd);
        c->fd = -1;
        return -1;
    }
    c->events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    struct epoll_event event = {.events = c->events, .data.ptr = c};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &event) < 0) die("epoll_ctl");
    c->phase = Connecting;
    return 0;
}

static void close_connection(struct Connection* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->phase = Idle;
}

static void want(int epoll, struct Connection* c, uint32_t events) {
    if (c->events == (events | EPOLLRDHUP)) return;
    c->events = events | EPOLLRDHUP;
    struct epoll_event event = {.events = c->events, .data.ptr = c};
    epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &event);
}

static void on_writable(int epoll, struct Thread* t, struct Connection* c);

// Starts the next request on `c`: a fresh connection, or the kept one (opened again if it was closed).
static void start_request(int epoll, struct Thread* t, struct Connection* c) {
    c->started_ns = now_ns();
    c->written = 0;
    c->in_len = 0;
    if (g_fresh || c->fd < 0) {
        if (open_connection(epoll, c) < 0) {
            ++t->failures;
            c->phase = Idle;
            c->resume_ns = c->started_ns + 1000000;
        }
        return;
    }
    // A kept connection is written at once; epoll watches for room only when the write would block.
    c->phase = Writing;
    on_writable(epoll, t, c);
}

// Where the answer in c->in ends, or 0 while it is incomplete; -1 when it ends with the connection's close.
// Sets *status and *closes (the server said Connection: close).
static long answer_end(struct Connection* c, int* status, int* closes) {
    char* head_end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
    if (!head_end) return 0;
    size_t head_len = (size_t)(head_end - c->in) + 4;
    *status = c->in_len > 12 ? atoi(c->in + 9) : 0;
    long length = -1;
    int chunked = 0;
    *closes = 0;
    for (char* line = memmem(c->in, head_len, "\r\n", 2) + 2; line < head_end;) {
        char* next = memmem(line, (size_t)(head_end + 2 - line), "\r\n", 2);
        if (!strncasecmp(line, "content-length:", 15)) length = atol(line + 15);
        if (!strncasecmp(line, "transfer-encoding:", 18) && memmem(line, (size_t)(next - line), "chunked", 7))
            chunked = 1;
        if (!strncasecmp(line, "connection:", 11) && memmem(line, (size_t)(next - line), "close", 5)) *closes = 1;
        line = next + 2;
    }
    if (*status == 100 || *status == 204 || *status == 304) length = 0;
    if (length >= 0) return c->in_len >= head_len + (size_t)length ? (long)(head_len + (size_t)length) : 0;
    if (!chunked) return -1;
    size_t at = head_len;
    for (;;) {
        char* line_end = memmem(c->in + at, c->in_len - at, "\r\n", 2);
        if (!line_end) return 0;
        size_t size = strtoul(c->in + at, NULL, 16);
        at = (size_t)(line_end - c->in) + 2;
        if (size == 0) {
            // The last chunk, then trailers (none expected) and the empty line.
            char* end = memmem(c->in + at - 2, c->in_len - (at - 2), "\r\n\r\n", 4);
            return end ? (long)(end - c->in) + 4 : 0;
        }
        if (c->in_len < at + size + 2) return 0;
        at += size + 2;
    }
}

static void record(struct Thread* t, struct Connection* c, int status) {
    if (t->latency_len == t->latency_cap) {
        t->latency_cap = t->latency_cap ? 2 * t->latency_cap : 65536;
        t->latencies = realloc(t->latencies, t->latency_cap * sizeof *t->latencies);
        if (!t->latencies) die("realloc");
    }
    t->latencies[t->latency_len++] = (now_ns() - c->started_ns) / 1000;
    if (status < 200 || status > 299) ++t->non2xx;
    ++c->answered;
}

// The request on `c` is over: the next one starts now, after the pause, or never (past the end).
static void next_request(int epoll, struct Thread* t, struct Connection* c) {
    c->phase = Idle;
    if (g_fresh) close_connection(c);
    uint64_t now = now_ns();
    if (now >= g_end_ns) return;
    if (g_pause_ns) {
        c->resume_ns = now + g_pause_ns;
        if (c->fd >= 0) want(epoll, c, EPOLLIN);
        return;
    }
    start_request(epoll, t, c);
}

static void fail(int epoll, struct Thread* t, struct Connection* c, int timed_out) {
    if (timed_out)
        ++t->timeouts;
    else
        ++t->failures;
    close_connection(c);
    next_request(epoll, t, c);
}

static void on_readable(int epoll, struct Thread* t, struct Connection* c, uint32_t events) {
    for (;;) {
        if (c->in_cap - c->in_len < 16384) {
            c->in_cap = c->in_cap ? 2 * c->in_cap : 65536;
            c->in = realloc(c->in, c->in_cap);
            if (!c->in) die("realloc");
        }
        ssize_t got = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
        if (got > 0) {
            c->in_len += (size_t)got;
            continue;
        }
        int status = 0, closes = 0;
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            // Closed: an answer that runs to the close is complete; a kept connection is opened again.
            long end = c->phase == Reading ? answer_end(c, &status, &closes) : 0;
            if (c->phase == Reading && end != 0) {
                record(t, c, status);
                close_connection(c);
                if (!g_fresh) ++t->reconnects;
                next_request(epoll, t, c);
            } else if (c->phase != Idle) {
                fail(epoll, t, c, 0);
            } else {
                close_connection(c);
                if (!g_fresh) ++t->reconnects;
            }
            return;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    (void)events;
    if (c->phase != Reading) return;
    int status = 0, closes = 0;
    long end;
    // An interim 100 Continue is dropped; the answer may follow it in the same read.
    while ((end = answer_end(c, &status, &closes)) > 0 && status == 100) {
        memmove(c->in, c->in + end, c->in_len - (size_t)end);
        c->in_len -= (size_t)end;
    }
    if (end <= 0) return;
    record(t, c, status);
    if (closes && !g_fresh) {
        close_connection(c);
        ++t->reconnects;
    }
    next_request(epoll, t, c);
}

static void on_writable(int epoll, struct Thread* t, struct Connection* c) {
    if (c->phase == Connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error) return fail(epoll, t, c, 0);
        c->phase = Writing;
    }
    while (c->written < g_request_len) {
        ssize_t sent = send(c->fd, g_request + c->written, g_request_len - c->written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN) return want(epoll, c, EPOLLOUT | EPOLLIN);
        if (sent < 0) return fail(epoll, t, c, 0);
        c->written += (size_t)sent;
    }
    c->phase = Reading;
    want(epoll, c, EPOLLIN);
}

static void* run_thread(void* arg) {
    struct Thread* t = arg;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die("epoll_create1");
    for (int i = 0; i < t->count; ++i) {
        t->connections[i].fd = -1;
        start_request(epoll, t, &t->connections[i]);
    }
    struct epoll_event events[256];
    for (;;) {
        uint64_t now = now_ns();
        int busy = 0;
        for (int i = 0; i < t->count; ++i) {
            struct Connection* c = &t->connections[i];
            if (c->phase != Idle) {
                ++busy;
                if (now - c->started_ns > g_timeout_ns) fail(epoll, t, c, 1);
            } else if (c->resume_ns && now >= c->resume_ns && now < g_end_ns) {
                c->resume_ns = 0;
                start_request(epoll, t, c);
                ++busy;
            } else if (c->resume_ns && now < g_end_ns) {
                ++busy;
            }
        }
        if (!busy && now >= g_end_ns) break;
        int ready = epoll_wait(epoll, events, 256, g_pause_ns ? 1 : 10);
        for (int i = 0; i < ready; ++i) {
            struct Connection* c = events[i].data.ptr;
            if (c->fd < 0) continue;
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                on_readable(epoll, t, c, events[i].events);
            if (c->fd >= 0 && (events[i].events & EPOLLOUT) && (c->phase == Connecting || c->phase == Writing))
                on_writable(epoll, t, c);
        }
    }
    close(epoll);
    return NULL;
}

static int compare(const void* a, const void* b) {
    uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    return x < y ? -1 : x > y;
}

static uint64_t at_quantile(const uint64_t* sorted, size_t n, double q) {
    if (!n) return 0;
    size_t at = (size_t)(q * (double)(n - 1) + 0.5);
    return sorted[at];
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
    const char *host = "127.0.0.1", *path = "/live", *method = "GET", *body_file = NULL;
    int port = 0, connections = 16, threads = 2;
    double seconds = 5, timeout_ms = 10000, pause_us = 0;
    char headers[8192] = "";
    for (int i = 1; i + 1 < argc || (i < argc && !strcmp(argv[i], "--fresh")); ++i) {
        const char* name = argv[i];
        if (!strcmp(name, "--fresh")) {
            g_fresh = 1;
            continue;
        }
        const char* value = argv[++i];
        if (!strcmp(name, "--host"))
            host = value;
        else if (!strcmp(name, "--port"))
            port = atoi(value);
        else if (!strcmp(name, "--path"))
            path = value;
        else if (!strcmp(name, "--method"))
            method = value;
        else if (!strcmp(name, "--body-file"))
            body_file = value;
        else if (!strcmp(name, "--connections"))
            connections = atoi(value);
        else if (!strcmp(name, "--threads"))
            threads = atoi(value);
        else if (!strcmp(name, "--seconds"))
            seconds = atof(value);
        else if (!strcmp(name, "--timeout-ms"))
            timeout_ms = atof(value);
        else if (!strcmp(name, "--pause-us"))
            pause_us = atof(value);
        else if (!strcmp(name, "--header") && strlen(headers) + strlen(value) + 3 < sizeof headers) {
            strcat(headers, value);
            strcat(headers, "\r\n");
        } else {
            fprintf(stderr, "unknown option %s\n", name);
            return 2;
        }
    }
    if (port <= 0 || connections <= 0 || threads <= 0) {
        fprintf(stderr, "usage: http_load --port P [--connections N] [--threads T] [--seconds S] [--fresh] ...\n");
        return 2;
    }
    if (threads > connections) threads = connections;
    g_address.sin_family = AF_INET;
    g_address.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &g_address.sin_addr) != 1) die("inet_pton");
    size_t body_len = 0;
    char* body = body_file ? read_file(body_file, &body_len) : NULL;
    g_request = malloc(strlen(method) + strlen(path) + strlen(headers) + body_len + 256);
    g_request_len = (size_t)sprintf(g_request, "%s %s HTTP/1.1\r\nHost: %s:%d\r\n%s%s", method, path, host, port,
                                    headers, g_fresh ? "Connection: close\r\n" : "");
    if (body)
        g_request_len += (size_t)sprintf(g_request + g_request_len,
                                         "Content-Type: application/json\r\nContent-Length: %zu\r\n", body_len);
    g_request_len += (size_t)sprintf(g_request + g_request_len, "\r\n");
    if (body) {
        memcpy(g_request + g_request_len, body, body_len);
        g_request_len += body_len;
    }

    struct Connection* all = calloc((size_t)connections, sizeof *all);
    struct Thread* pool = calloc((size_t)threads, sizeof *pool);
    g_timeout_ns = (uint64_t)(timeout_ms * 1e6);
    g_pause_ns = (uint64_t)(pause_us * 1e3);
    uint64_t started = now_ns();
    g_end_ns = started + (uint64_t)(seconds * 1e9);
    for (int i = 0, at = 0; i < threads; ++i) {
        pool[i].count = connections / threads + (i < connections % threads);
        pool[i].connections = all + at;
        at += pool[i].count;
        if (pthread_create(&pool[i].id, NULL, run_thread, &pool[i])) die("pthread_create");
    }
    size_t total = 0;
    long non2xx = 0, timeouts = 0, failures = 0, reconnects = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(pool[i].id, NULL);
        total += pool[i].latency_len;
        non2xx += pool[i].non2xx;
        timeouts += pool[i].timeouts;
        failures += pool[i].failures;
        reconnects += pool[i].reconnects;
    }
    double elapsed = (double)(now_ns() - started) / 1e9;
    uint64_t* latencies = malloc((total + 1) * sizeof *latencies);
    for (int i = 0, at = 0; i < threads; ++i) {
        if (pool[i].latency_len) memcpy(latencies + at, pool[i].latencies, pool[i].latency_len * sizeof *latencies);
        at += (int)pool[i].latency_len;
    }
    qsort(latencies, total, sizeof *latencies, compare);
    printf(
        "{\"answered\":%zu,\"non2xx\":%ld,\"timeouts\":%ld,\"failures\":%ld,\"reconnects\":%ld,\"seconds\":%.3f,"
        "\"p50_us\":%llu,\"p90_us\":%llu,\"p99_us\":%llu,\"max_us\":%llu,\"per_connection\":[",
        total, non2xx, timeouts, failures, reconnects, elapsed, (unsigned long long)at_quantile(latencies, total, 0.5),
        (unsigned long long)at_quantile(latencies, total, 0.9), (unsigned long long)at_quantile(latencies, total, 0.99),
        (unsigned long long)(total ? latencies[total - 1] : 0));
    for (int i = 0; i < connections; ++i) printf("%s%ld", i ? "," : "", all[i].answered);
    printf("]}\n");
    return 0;
}
