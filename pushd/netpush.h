// The daemon's network push listener: attached to the listener daemon as its
// push client, it acts on the notices the devices send (scan key pressed,
// registration asked for).
#pragma once

#include <cstddef>
#include <cstdint>

// A new listener is attached to within this time, so that a key pressed
// soon after the listener's restart is not lost.
#define NETPUSH_RETRY_MS 500
#define NETPUSH_PACKET_WAIT_SEC 20
#define NETPUSH_PACKET_MAX 1536
#define NETPUSH_ADDR_SIZE 16

// Thread body, started by pushdMain. Runs until the daemon ends: waits for
// the listener's port file, attaches, serves, and attaches again whenever
// the relay connection ends.
void* udp_server(void*);

// At the daemon's end: starts no more device checks, registrations or job
// starts beside the relay and waits for the running ones.
void netpushEnd();

// Serves one attached relay connection until it ends, gets out of step or
// the daemon ends.
void netpushServe(int sock);

// Relay records carry no length of their own: a record is the 16-byte
// sender address (family 2 in host order, eight zero bytes at its end),
// then a command header with "ML01" as model code, then exactly the
// parameter bytes the header announces.
#define NETPUSH_RECORD_MAX (NETPUSH_ADDR_SIZE + 20 + 255)

enum class RelayFrame {
    Record,     // a whole record of *recordLen bytes starts the buffer
    NeedMore,   // what is there fits a record so far
    OutOfStep,  // the buffer cannot start a record: the stream is lost
};

// Frames the start of the relay stream held in buf[0..have).
RelayFrame relayFrame(const uint8_t* buf, size_t have, size_t* recordLen);

// Acts on one relayed notice: `addr` is the 16-byte sender address record,
// `pkt` the command packet of `len` bytes. Device checks, registration and
// job start run beside the relay, so that a silent device holds up no other
// notice. 0 handed on, 1 not for this daemon, -1 dropped (logged).
int net_process_cmd(const uint8_t* addr, const uint8_t* pkt, size_t len);

// Hardware address of the device's first interface as "xx:xx:..." (as many
// bytes as the device gives, at most six) into `mac` (at least 18 bytes);
// 0, or -1 when the device does not answer or the daemon is ending.
int get_mac(const char* ip, char* mac);
