/*
 * Socket transfers that first try a MSG_DONTWAIT receive or send and wait on the socket only when
 * it would block. Every wait counts against one Deadline made at entry, so the timeout bounds the
 * whole call rather than each wait. With a cancel token the wait goes through the token; without
 * one it goes through the plain wait. connectLoopback opens a TCP socket to 127.0.0.1.
 */
#include "sockio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "cancel.h"
#include "deadline.h"

namespace {

int waitFor(int fd, short events, const Deadline& d, const CancelToken* cancel)
{
    // The token gets the milliseconds still left on the shared deadline; a result of 0 or below
    // ends the transfer with that wait's errno.
    return cancel ? cancel->waitReady(fd, events, d.leftMs()) : waitReady(fd, events, d);
}

}  // namespace

ssize_t recvSome(int fd, void* buf, size_t size, int timeoutMs, const CancelToken* cancel)
{
    Deadline d(timeoutMs);
    for (;;) {
        // MSG_DONTWAIT keeps even a blocking socket from blocking here, so the only time bound is
        // the wait below.
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (waitFor(fd, POLLIN, d, cancel) <= 0)
            return -1;
    }
}

bool recvExact(int fd, void* buf, size_t size, int timeoutMs, const CancelToken* cancel)
{
    Deadline d(timeoutMs);
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, p + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // A failure after a partial read returns only false; the bytes already placed in buf are
        // not counted for the caller.
        if (waitFor(fd, POLLIN, d, cancel) <= 0)
            return false;
    }
    return true;
}

bool sendAll(int fd, const void* buf, size_t size, int timeoutMs, const CancelToken* cancel)
{
    Deadline d(timeoutMs);
    const auto* p = static_cast<const uint8_t*>(buf);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A send of 0 bytes while data remains ends the loop rather than spinning.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (waitFor(fd, POLLOUT, d, cancel) <= 0)
            return false;
    }
    return true;
}

Fd connectLoopback(uint16_t portNet)
{
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok())
        return s;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // portNet is stored as given, so port 631 must arrive as htons(631).
    a.sin_port = portNet;
    int r;
    do {
        r = connect(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        s.reset();
    return s;
}
