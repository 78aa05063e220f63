/* Load for bench/accept_rate.sh.
 *
 *   accept_rate_client PORT CYCLES THREADS
 * THREADS threads together make CYCLES TCP connections to 127.0.0.1:PORT, each closed as
 * soon as it is established; prints "<cycles> <seconds> <cycles per second> <failed>".
 *
 *   accept_rate_client drain PORT PID QUEUED ROUNDS
 * The server's capacity alone: stops the server process PID, queues QUEUED connections
 * (each closed at once) and one more that waits, lets the server go on and times until
 * that last one is closed by the server; prints the mean microseconds per connection. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in target;
static long per_thread;
static pthread_barrier_t start;

static void* run(void* arg) {
    long* failed = arg;
    pthread_barrier_wait(&start);
    for (long i = 0; i < per_thread; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++*failed;
            continue;
        }
        if (connect(fd, (const struct sockaddr*)&target, sizeof target) != 0) ++*failed;
        close(fd);
    }
    return NULL;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int drain(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s drain PORT PID QUEUED ROUNDS\n", argv[0]);
        return 2;
    }
    const pid_t pid = (pid_t)atoi(argv[3]);
    const int queued = atoi(argv[4]);
    const int rounds = atoi(argv[5]);
    if (pid <= 0 || queued <= 0 || rounds <= 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    double total = 0;
    for (int round = 0; round < rounds; ++round) {
        if (kill(pid, SIGSTOP) != 0) {
            perror("kill");
            return 1;
        }
        usleep(20000);
        for (int i = 0; i < queued; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && connect(fd, (const struct sockaddr*)&target, sizeof target) != 0) perror("connect");
            if (fd >= 0) close(fd);
        }
        const int last = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (last < 0 || connect(last, (const struct sockaddr*)&target, sizeof target) != 0) {
            perror("connect");
            kill(pid, SIGCONT);
            return 1;
        }
        const double begin = now();
        kill(pid, SIGCONT);
        char buffer[16];
        while (read(last, buffer, sizeof buffer) > 0) {
        }
        total += now() - begin;
        close(last);
        usleep(50000);
    }
    printf("%.2f\n", total / rounds / (queued + 1) * 1e6);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "drain") == 0) {
        if (argc >= 3) {
            memset(&target, 0, sizeof target);
            target.sin_family = AF_INET;
            target.sin_port = htons((unsigned short)atoi(argv[2]));
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        return drain(argc, argv);
    }
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT CYCLES THREADS\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const long cycles = atol(argv[2]);
    const int threads = atoi(argv[3]);
    if (port <= 0 || port > 65535 || cycles <= 0 || threads <= 0 || threads > 64) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((unsigned short)port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    per_thread = cycles / threads;

    pthread_t ids[64];
    long failed[64] = {0};
    pthread_barrier_init(&start, NULL, (unsigned)threads + 1);
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, run, &failed[i]);
    const double begin = now();
    pthread_barrier_wait(&start);
    long failures = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(ids[i], NULL);
        failures += failed[i];
    }
    const double seconds = now() - begin;
    const long done = per_thread * threads;
    printf("%ld %.3f %.0f %ld\n", done, seconds, (double)done / seconds, failures);
    return 0;
}
