// Stands in for a kernel built without TCP socket diagnostics, preloaded into a program:
// every socket-diagnostics netlink request is answered "no such entry" (ENOENT), as such a
// kernel answers each one, whether the socket exists or not. The /proc tables stay real.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define FAKE_FDS 4096

// The other end (plus one) of each stand-in socket, by its descriptor.
static int g_peer[FAKE_FDS];

static int peer_of(int fd) {
    return fd >= 0 && fd < FAKE_FDS ? __atomic_load_n(&g_peer[fd], __ATOMIC_ACQUIRE) - 1 : -1;
}

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (real == NULL) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain != AF_NETLINK || protocol != NETLINK_SOCK_DIAG) return real(domain, type, protocol);
    // A datagram pair: the program's end is read like the kernel's socket; the answer is
    // put on it from the other end when the request is sent.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0, sv) != 0) return -1;
    if (sv[0] >= FAKE_FDS) {
        close(sv[0]);
        close(sv[1]);
        errno = EMFILE;
        return -1;
    }
    __atomic_store_n(&g_peer[sv[0]], sv[1] + 1, __ATOMIC_RELEASE);
    return sv[0];
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "sendto");
    const int peer = peer_of(fd);
    if (peer < 0) return real(fd, buf, len, flags, to, tolen);
    if (len < sizeof(struct nlmsghdr)) {
        errno = EINVAL;
        return -1;
    }
    struct {
        struct nlmsghdr h;
        struct nlmsgerr e;
    } answer;
    memset(&answer, 0, sizeof answer);
    memcpy(&answer.e.msg, buf, sizeof answer.e.msg);
    answer.h.nlmsg_len = sizeof answer;
    answer.h.nlmsg_type = NLMSG_ERROR;
    answer.h.nlmsg_seq = answer.e.msg.nlmsg_seq;
    answer.e.error = -ENOENT;
    if (send(peer, &answer, sizeof answer, MSG_DONTWAIT) != (ssize_t)sizeof answer) return -1;
    return (ssize_t)len;
}

int close(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < FAKE_FDS) {
        const int peer = __atomic_exchange_n(&g_peer[fd], 0, __ATOMIC_ACQ_REL) - 1;
        if (peer >= 0) real(peer);
    }
    return real(fd);
}
