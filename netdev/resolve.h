// Host names and dotted addresses to IPv4 addresses, for the library's own use.
#pragma once

#include <netinet/in.h>

// Dotted notation first; otherwise the first IPv4 address of the name.
// Thread-safe (the daemon and the tool call it from several threads).
bool netResolveHost(const char* host, in_addr_t* out);
