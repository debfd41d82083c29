// The daemon's network push listener: attached to the listener daemon as its
// push client, it acts on the notices the devices send (scan key pressed,
// registration asked for).
#pragma once

#include <cstddef>
#include <cstdint>

#define NETPUSH_RETRY_SEC 5
#define NETPUSH_PACKET_WAIT_SEC 20
#define NETPUSH_PACKET_MAX 1536
#define NETPUSH_ADDR_SIZE 16

// Thread body, started by pushdMain. Runs for the daemon's whole life:
// waits for the listener's port file, attaches, serves, and attaches again
// whenever the relay connection ends.
void* udp_server(void*);

// Serves one attached relay connection until it ends or gets out of step.
void netpushServe(int sock);

// Acts on one relayed notice: `addr` is the 16-byte sender address record,
// `pkt` the command packet of `len` bytes. 0 handled, 1 not for this daemon,
// -1 dropped (logged).
int net_process_cmd(const uint8_t* addr, const uint8_t* pkt, size_t len);

// Hardware address of the device's first interface, as
// "xx:xx:xx:xx:xx:xx" into `mac` (at least 18 bytes); 0, or -1 when the
// device does not answer or the value is no hardware address.
int get_mac(const char* ip, char* mac);
