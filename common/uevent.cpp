/*
 * Opens a netlink socket for the kernel's uevents, bound with this process's id as its port id,
 * and with OwnPidElseAny falls back to an id chosen by the kernel.
 */
#include "uevent.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

Fd openUeventSocket(UeventPort port)
{
    Fd s(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!s.ok())
        return s;
    int size = 1024;
    // The kernel may raise the requested size; the result of the call is not checked.
    setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    sa.nl_pid = static_cast<uint32_t>(getpid());
    sa.nl_groups = 1;
    bool bound = bind(s.get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
    if (!bound && port == UeventPort::OwnPidElseAny) {
        // Our process id may be taken by another socket of the namespace.
        sa.nl_pid = 0;
        bound = bind(s.get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
    }
    // When every bind has failed the socket is closed and an empty Fd is returned.
    if (!bound)
        s.reset();
    return s;
}
