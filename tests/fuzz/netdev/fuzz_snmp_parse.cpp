// libFuzzer target: a received SNMP datagram, decoded and converted the
// way a response is.
#include "snmp_internal.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > SNMP_MAX_MSG_LEN)
        return 0;
    // An exact-size heap copy lets ASan catch any read past the datagram.
    uint8_t* copy = new uint8_t[size ? size : 1];
    if (size)
        memcpy(copy, data, size);
    snmp_ip_addr from;
    from.ulAddress = 0x0B0200C0;
    snmp_pdu* pdu = snmp_parse(copy, int(size), from);
    if (pdu) {
        snmp_simple_pdu* s = get_simple_pdu_memory(1, 4);
        if (snmp_standard2simple(pdu, s) == 0)
            free_snmp_pdu(pdu);
        free_snmp_simple_pdu(1, s);
    }
    delete[] copy;
    return 0;
}
