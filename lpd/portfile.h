// Port files: how the listener publishes its loopback ports and how local
// programs find them. A port file holds "%d\n" and is valid only while its
// writer holds an exclusive lockf lock on it.
#pragma once

#include <cstdint>

#define LPD_PORT_FILE "/var/tmp/com.quillmont.dxr.lpd.lock"
#define LPD_HOTPLUG_PORT_FILE "/var/tmp/com.quillmont.dxr.lpdusbhotplug.lock"
#define LPD_SERVICE_TYPE "_scaner._tcp"

// Service handle; the functions below ignore it.
extern void* dns_svc;

#define PORTFILE_REFUSED (-2)

// Publishes `portNet` (network byte order) in `path`, keeping the file open
// and locked for the rest of the process. 0 published; -1 not (the lock is
// held by another process, or the file cannot be opened or written);
// PORTFILE_REFUSED when the name is a link or another user's file, which
// is never written.
int bonjour_register(void* svc, const char* path, const char* type, uint16_t portNet);

// Reads the port published in `path` into *portNet (network byte order).
// 0 found; -1 when nobody holds the file's lock, the file is missing, is a
// link or another user's (not root's), or holds no usable port. Never call
// it on a file this process has locked: closing the probe would release
// that lock.
int bonjour_resolve(const char* path, const char* type, uint16_t* portNet);

// Removes the port files this process published and lets go of them.
int bonjour_unregister(void* svc);
