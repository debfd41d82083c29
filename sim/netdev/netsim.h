// qdxr-netsim: one process playing several network scanners.
//
// Each device has its own sockets, opened inside its own network namespace
// when one is named, so that it answers a real broadcast from its own
// address. What a device does is a list of services, each owning a socket
// and reacting when it becomes readable; push notices and scan-data
// delivery are further services of the same kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace netsim {

// One SNMP object served by a device.
struct Object {
    std::vector<uint32_t> oid;
    uint8_t type = 0;  // BER tag
    std::vector<uint8_t> value;
};

// Scripted answer to one command packet.
struct Step {
    enum Kind { Accept, Busy, Stale, Silent, Reply } kind = Accept;
    uint8_t code = 0;  // Reply: command byte
    std::vector<uint8_t> params;
};

struct DeviceConfig {
    std::string name;
    std::string netns;    // named network namespace, or empty
    std::string address;  // device's own address (bound unless netns is set)
    std::string community = "vorpal";
    uint16_t snmpPort = 161;
    uint16_t cmdPort = 3892;  // 0: no command service
    int snmpDelayMs = 0;      // every SNMP answer leaves this late
    std::vector<Object> objects;  // sorted by OID
    std::vector<Step> script;     // the last step repeats
};

struct Config {
    std::vector<DeviceConfig> devices;
    std::string recordPath;  // one line per received packet
    bool recordTimes = false;  // each line ends with the wall-clock time in ms
    std::string readyPath;   // written once every socket is bound
    std::string controlPath; // FIFO of key presses and deliveries (netsim_push.cpp)
};

// Parses the configuration text; on error returns false with a message.
bool parseConfig(const std::string& text, Config& cfg, std::string& err);
bool parseOid(const std::string& s, std::vector<uint32_t>& out);

// Appends "<device> <service> <addr>:<port> <hex>" lines to the record
// file, with " <ms>" (wall clock, since the epoch) when `times` is set.
class Recorder {
public:
    explicit Recorder(const std::string& path, bool times = false);
    ~Recorder();
    void packet(const std::string& device, const char* service, uint32_t addr, uint16_t port, const uint8_t* data,
                size_t len);
    // Appends one line as it stands (a newline is added).
    void line(const std::string& text);

private:
    int fd_ = -1;
    bool times_ = false;
};

// Datagrams held back until they are due; the main loop sends them, so a
// slow device never holds up the others.
class DelayedSends {
public:
    void add(int fd, const uint8_t* data, size_t len, const sockaddr_in& to, int delayMs);
    // Sends what is due; returns the milliseconds until the next one, -1 if none.
    int flush();

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int fd;
        std::vector<uint8_t> data;
        sockaddr_in to;
    };
    std::vector<Pending> pending_;  // in order of due time
};

class Service {
public:
    virtual ~Service() = default;
    virtual int fd() const = 0;
    virtual void onReadable() = 0;
};

// Opens the device's services (inside its namespace when it has one).
bool openDevice(DeviceConfig& dev, Recorder& rec, DelayedSends& later, std::vector<std::unique_ptr<Service>>& out,
                std::string& err);

// Creates the control FIFO and the service reading it; null on failure.
std::unique_ptr<Service> openControl(Config& cfg, Recorder& rec, std::string& err);

}  // namespace netsim
