/*
 * Turns a dotted IPv4 address or a host name into a network-order address. inet_addr is tried
 * first; otherwise getaddrinfo, limited to IPv4, gives its first result.
 */
#include "resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

bool netResolveHost(const char* host, in_addr_t* out)
{
    if (!host)
        return false;
    in_addr_t a = inet_addr(host);
    if (a != INADDR_NONE) {
        *out = a;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}
