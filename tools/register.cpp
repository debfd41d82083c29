// Apply's registration pass: what it sends, its worker and dialog, and the
// report of the devices that did not accept it.
#include "dbglog.h"
#include "dxrtools_int.h"

#include <cstdio>

namespace {

// A name as the registration record carries it.
std::string wireName(const std::string& name) { return name.substr(0, sizeof(NetRegResult{}.sentName) - 1); }

// Device names come from the devices: whatever they hold, the box shows text.
std::string validText(const char* s)
{
    gchar* v = g_utf8_make_valid(s, -1);
    std::string out = v ? v : "";
    g_free(v);
    return out;
}

}  // namespace

RegisterPlan PlanRegistration(std::vector<_MACHINEINFO> devices, const std::string& fileName,
                              const std::string& name, bool listUp)
{
    RegisterPlan plan;
    plan.devices = std::move(devices);
    // The devices hold the name registered before; a new name or an
    // unticked box withdraws it, or it would stay on every device's list.
    if (!listUp || wireName(fileName) != wireName(name))
        plan.unregisterName = fileName;
    if (listUp)
        plan.registerName = name;
    return plan;
}

std::string RegistrationFailures(const std::vector<_MACHINEINFO>& devices, const std::vector<NetRegResult>& results,
                                 const char* heading, const char* refused, const char* noAnswer)
{
    std::string lines;
    for (size_t i = 0; i < devices.size(); ++i) {
        // A device the pass left without a result was not reached.
        const NetRegResult r = i < results.size() ? results[i] : NetRegResult{{}, NETDEV_REG_NO_ANSWER, 0, {}};
        if (r.outcome == NETDEV_REG_ACCEPTED)
            continue;
        std::string what;
        if (r.outcome == NETDEV_REG_REFUSED) {
            char code[16];
            snprintf(code, sizeof code, " (0x%02X)", unsigned(r.code) & 0xFFu);
            what = std::string(refused) + code;
        } else {
            what = noAnswer;
        }
        lines += "\n" + std::string(devices[i].szIP) + "  " + validText(devices[i].szMachine) + ": " + what;
    }
    return lines.empty() ? lines : heading + lines;
}

// ---------------------------------------------------------------------------

void RunRegistration(const RegisterPlan& plan, const CancelToken& cancel, std::vector<NetRegResult>* results)
{
    std::vector<const char*> ips;
    for (const _MACHINEINFO& m : plan.devices)
        ips.push_back(m.szIP);
    const int n = int(ips.size());
    if (!plan.unregisterName.empty()) {
        DBG("unregister (%s) on %d devices\n", plan.unregisterName.c_str(), n);
        UnregisterPcOnDevices(ips.data(), n, plan.unregisterName.c_str());
    }
    if (!plan.registerName.empty() && !cancel.raised()) {
        std::vector<NetRegResult> r(static_cast<size_t>(n));
        DBG("register (%s) on %d devices\n", plan.registerName.c_str(), n);
        RegisterPcOnDevices(ips.data(), n, plan.registerName.c_str(), r.data(), NETDEV_PASS_WIDTH, &cancel);
        *results = std::move(r);
    }
}
