// Which session bus the job's notifications go to, and how a language
// file's text takes its values.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "notify.h"
#include "run.h"

namespace {

const std::string kRun = "/tmp/notify-rt";

// A listening socket at `path`, as a bus daemon leaves one.
void makeSocket(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    path.copy(a.sun_path, path.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    close(s);
}

struct BusCase {
    const char* name;
    const char* env;    // DBUS_SESSION_BUS_ADDRESS, null: unset
    bool socket;        // a socket of this user at kRun/bus
    const char* shell;  // then run, to change kRun/bus
    const char* want;   // "" none; "user": the socket in kRun
};

const BusCase kBusCases[] = {
    {"the environment's address", "unix:path=/run/user/7/bus", true, "", "unix:path=/run/user/7/bus"},
    {"an abstract address as it is", "unix:abstract=/tmp/dbus-x,guid=00", false, "",
     "unix:abstract=/tmp/dbus-x,guid=00"},
    {"no address: the user bus", nullptr, true, "", "user"},
    {"empty address: the user bus", "", true, "", "user"},
    {"autolaunch would start a bus: the user bus", "autolaunch:", true, "", "user"},
    {"autolaunch among others: the user bus", "unix:path=/nowhere;autolaunch:", true, "", "user"},
    {"autolaunch and no user bus: none", "autolaunch:", false, "", ""},
    {"no user bus: none", nullptr, false, "", ""},
    {"a file, not a socket: none", nullptr, false, "touch /tmp/notify-rt/bus", ""},
    {"a link to a socket: none", nullptr, false, "ln -s /tmp/notify-rt/real /tmp/notify-rt/bus", ""},
    {"another user's socket: none", nullptr, true, "chown 4242 /tmp/notify-rt/bus", ""},
};

class BusAddress : public testing::TestWithParam<BusCase> {};

TEST_P(BusAddress, Chosen)
{
    const BusCase& c = GetParam();
    sh("rm -rf " + kRun + " && mkdir -p " + kRun);
    makeSocket(kRun + "/real");
    if (c.socket)
        makeSocket(kRun + "/bus");
    if (*c.shell)
        sh(c.shell);
    if (c.env)
        setenv("DBUS_SESSION_BUS_ADDRESS", c.env, 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", kRun.c_str(), 1);
    std::string want = c.want;
    if (want == "user")
        want = "unix:path=" + kRun + "/bus";
    EXPECT_EQ(noticeBusAddress(), want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, BusAddress, testing::ValuesIn(kBusCases),
                         [](const testing::TestParamInfo<BusCase>& i) { return "row" + std::to_string(i.index); });

TEST(BusAddress, RelativeRuntimeDirIsNone)
{
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "run", 1);
    EXPECT_EQ(noticeBusAddress(), "");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(noticeBusAddress(), "");
}

struct FillCase {
    const char* name;
    const char* text;
    const char* want;
};

// Texts come from language files anyone may have written: only "%s" is
// filled in, and never reads past the values given.
const FillCase kFillCases[] = {
    {"two values in order", "Scanning from %s (%s)...", "Scanning from A (B)..."},
    {"fewer places than values", "page %s", "page A"},
    {"more places than values", "%s %s %s", "A B "},
    {"no place", "Scanning", "Scanning"},
    {"other conversions stay text", "%d %n %x %s %%", "%d %n %x A %%"},
    {"a place at the very end", "x%s", "xA"},
    {"a lone percent at the end", "%s%", "A%"},
};

class Fill : public testing::TestWithParam<FillCase> {};

TEST_P(Fill, Text)
{
    const FillCase& c = GetParam();
    EXPECT_EQ(noticeFill(c.text, {"A", "B"}), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Fill, testing::ValuesIn(kFillCases),
                         [](const testing::TestParamInfo<FillCase>& i) { return "row" + std::to_string(i.index); });

}  // namespace
