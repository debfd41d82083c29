// Registration of this PC with the network devices.
#pragma once

#include <cstdint>

#include "netdev.h"

// Registration on one device, unregistration and discovery are the
// network client's (netdev.h).
struct Registered_PC {
    char ip[32];
    char name[128];
};

// Discovery, then model and vendor of every answering device and the
// registration on the supported ones, each step side by side; an accepting
// device is recorded as soon as it answers.
int registerAllNetDevices();
// The registration on one device (a device's request), unless the settings
// say not to list this PC; a failure is told as tellRegistration tells it.
void registerOneNetDevice(const char* ip);
// Registers on one device and records it when it accepts.
NetRegResult cmd_register(const char* serv_addr, const char* hostname);
// Tells the user on standard error when a registration failed: the
// device's address and its refusal code, whatever the code, or that it did
// not answer.
void tellRegistration(const NetRegResult& r);
// At stop (raises the daemon's stop token if no one did): ends a running
// pass, unregisters every recorded device side by
// side within 3 s and empties the list; a registration completing
// afterwards is withdrawn at once.
int unregisterAllNetDevices();
// Copy of the registered-device list; returns the number of entries
// (at most `cap` are copied).
int regPcSnapshot(Registered_PC* out, int cap);

// Thread bodies.
void* times_reg(void*);
void* ip_change_reg(void*);
