// The listener daemon QuillmontDXRlpd as a library: the relay threads and
// the parsers of the device's job delivery. main.cpp only calls lpdMain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "portfile.h"

#define LPD_PORT 3892
#define LPD_BACKLOG 1024
#define LPD_BUF_SIZE 8192       // control file, subcommands
#define LPD_DGRAM_SIZE 1536     // push notices
#define LPD_CMD_HEADER_SIZE 20  // command packet header

// Exit status as main's return value: -1 (255) when start-up fails or
// another listener runs; 0 if waiting for the stop signals fails.
// SIGTERM and SIGINT stop and join the listening threads and end the
// process with the signal number.
int lpdMain(int argc, char** argv);

// Byte count announced by a receive-job subcommand ("\x02" or "\x03", the
// decimal count, a blank, the file name): -1 if unusable.
int GetDataLength(const char* pcbuf, int nSize);

// Offset of the command packet inside a control file of `len` bytes (the
// bytes after the record 0x80 'M' and one more byte), or -1 when the file
// holds something that is no control line or binary record, or no packet
// long enough for a command header.
int SearchMfpPacketFromCtrlFile(const uint8_t* ctrl, int len);

// How many bytes of a push datagram are relayed: the command header plus
// the parameter size it announces, when the datagram holds all of them and
// names model "ML01"; -1 when it is not relayed. Bytes after the announced
// parameters are never relayed, so nothing can be smuggled into the relay
// stream behind a record.
int PushNoticeLength(const uint8_t* dgram, int len);
