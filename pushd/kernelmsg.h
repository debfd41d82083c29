// The kernel's messages the daemon reads: device events (uevents), as
// strings from its own netlink socket or relayed by the listener, and
// address changes on a routing socket. Pure parsers of untrusted bytes.
#pragma once

#include <cstddef>
#include <functional>

enum class UeventKind { Other, Add, Remove };

// What one event string asks for. For an addition *addPath points at the
// device path after "add@" (inside `s`).
UeventKind ueventKind(const char* s, const char** addPath);

// Relayed event strings, cut anywhere between two receives: calls `each`
// for every complete, non-empty, zero-terminated string in buf[0..total)
// and returns the bytes consumed (up to and including the last zero).
size_t ueventSplit(const char* buf, size_t total, const std::function<void(const char* s, size_t len)>& each);

// True when the routing messages in buf[0..n) announce a new address.
bool routeHasNewAddr(const void* buf, size_t n);
