// The kernel's device events (NETLINK_KOBJECT_UEVENT), as the listener and
// the push-scan daemon read them.
#pragma once

#include "fd.h"

enum class UeventPort {
    OwnPid,         // port id = our process id, else fail
    OwnPidElseAny,  // port id = our process id, else one the kernel picks
};

// A socket on the kernel's uevent group with a small receive buffer; not
// ok() on failure, with errno set.
Fd openUeventSocket(UeventPort port);
