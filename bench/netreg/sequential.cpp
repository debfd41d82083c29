// bench_netreg_sequential PCNAME: the reference for bench/netreg/run.sh, the
// registration pass done one device after the other as the daemon used to:
// discovery, then per answering device its model and vendor and the
// registration, with a one-second pause after a failed one.
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

#include "netdev.h"

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "bench";
    std::vector<uint32_t> addrs(NETDEV_DISCOVERY_MAX_ANSWERS);
    int count = 0;
    if (DiscoverNetDevices(addrs.data(), int(addrs.size()), &count) != RET_SNMP_OK) {
        fprintf(stderr, "bench_netreg_sequential: no device answered\n");
        return 1;
    }
    if (count > int(addrs.size()))
        count = int(addrs.size());
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        char ip[INET_ADDRSTRLEN];
        in_addr a{};
        a.s_addr = addrs[size_t(i)];
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        char model[256], vendor[256];
        if (net_get_model(ip, model, sizeof model) != RET_SNMP_OK ||
            net_get_vendor(ip, vendor, sizeof vendor) != RET_SNMP_OK)
            continue;
        if (RegisterPcOnDevice(ip, name).outcome == NETDEV_REG_ACCEPTED)
            ++accepted;
        else
            sleep(1);
    }
    printf("%d of %d devices accepted\n", accepted, count);
    return 0;
}
