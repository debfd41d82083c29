// Registration of this PC with the network devices.
#pragma once

#include <cstdint>

struct tagCLIENTREGPARAM;

struct Registered_PC {
    char ip[32];
    char name[128];
};

int registerAllNetDevices();
int registerOneNetDevice(const char* ip);
int cmd_register(const char* serv_addr, const char* hostname);
int unregisterOneNetDevice(const char* ip, const char* pcname);
// At stop: unregisters every recorded device and empties the list; a
// registration completing afterwards is withdrawn at once.
int unregisterAllNetDevices();
int BuildClientRegParam(tagCLIENTREGPARAM* param, const char* hostname);
int get_ip_mac(uint32_t* if_addr, uint8_t mac[6]);
// Copy of the registered-device list; returns the number of entries
// (at most `cap` are copied).
int regPcSnapshot(Registered_PC* out, int cap);

// Thread bodies.
void* times_reg(void*);
void* ip_change_reg(void*);
