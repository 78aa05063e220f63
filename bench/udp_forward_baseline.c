/* The floor of bench-quic.sh's relayed round trips: a plain UDP forwarder between one client
 * and one server on loopback, with nothing of QUIC in it. It receives on 127.0.0.1:PORT,
 * sends what comes there to 127.0.0.1:SERVER_PORT from a socket of its own, and sends what
 * comes back to the client that sent last. One thread, edge-triggered epoll, recvmmsg
 * batches, a send per datagram: the two extra loopback hops a relay adds, without its work.
 * Prints "ready" once it listens; runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBatch = 32, kDatagramRoom = 65536 };

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT SERVER_PORT\n", argv[0]);
        return 2;
    }
    const struct sockaddr_in listen_address = loopback(atoi(argv[1]));
    const struct sockaddr_in server_address = loopback(atoi(argv[2]));
    const int client_side = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int server_side = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (client_side < 0 || server_side < 0 || poller < 0 ||
        bind(client_side, (const struct sockaddr*)&listen_address, sizeof listen_address) != 0 ||
        connect(server_side, (const struct sockaddr*)&server_address, sizeof server_address) != 0) {
        perror("socket");
        return 1;
    }
    struct epoll_event event = {.events = EPOLLIN | EPOLLET, .data.fd = client_side};
    if (epoll_ctl(poller, EPOLL_CTL_ADD, client_side, &event) != 0) return 1;
    event.data.fd = server_side;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, server_side, &event) != 0) return 1;
    printf("ready\n");
    fflush(stdout);

    static unsigned char storage[kBatch][kDatagramRoom];
    struct iovec vectors[kBatch];
    struct mmsghdr messages[kBatch];
    struct sockaddr_in sources[kBatch];
    struct sockaddr_in client;
    int client_known = 0;
    for (;;) {
        struct epoll_event ready[2];
        const int count = epoll_wait(poller, ready, 2, -1);
        if (count < 0 && errno != EINTR) {
            perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            const int from = ready[i].data.fd;
            /* Edge-triggered: drain the socket before waiting again. */
            for (;;) {
                for (int k = 0; k < kBatch; ++k) {
                    vectors[k].iov_base = storage[k];
                    vectors[k].iov_len = kDatagramRoom;
                    memset(&messages[k], 0, sizeof messages[k]);
                    messages[k].msg_hdr.msg_iov = &vectors[k];
                    messages[k].msg_hdr.msg_iovlen = 1;
                    messages[k].msg_hdr.msg_name = &sources[k];
                    messages[k].msg_hdr.msg_namelen = sizeof sources[k];
                }
                const int got = recvmmsg(from, messages, kBatch, 0, NULL);
                if (got <= 0) break;
                for (int k = 0; k < got; ++k) {
                    if (from == client_side) {
                        client = sources[k];
                        client_known = 1;
                        (void)send(server_side, storage[k], messages[k].msg_len, 0);
                    } else if (client_known) {
                        (void)sendto(client_side, storage[k], messages[k].msg_len, 0, (const struct sockaddr*)&client,
                                     sizeof client);
                    }
                }
                if (got < kBatch) break;
            }
        }
    }
}
