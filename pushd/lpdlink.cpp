/*
 * Asks bonjour_resolve for the listener's port from its port file, sleeping retryMs between tries,
 * then connects to that port on loopback; gives ECANCELED when pushdSleepMs returns false.
 */
#include "lpdlink.h"

#include <cerrno>

#include "clock.h"
#include "dbglog.h"
#include "portfile.h"
#include "sockio.h"

Fd attachListener(const char* portFile, const char* who, unsigned retryMs, uint16_t* portNet)
{
    *portNet = 0;
    while (bonjour_resolve(portFile, LPD_SERVICE_TYPE, portNet) != 0) {
        DBG("%s lpd server is not available\n", who);
        if (!pushdSleepMs(retryMs)) {
            errno = ECANCELED;
            return Fd();
        }
    }
    return connectLoopback(*portNet);
}
