// The doctor's readings of kernel tables and firewall output, as tables of
// the texts the kernel and ufw print.
#include <gtest/gtest.h>

#include "doctor_internal.h"

using namespace doctor;

// One data line of /proc/net/tcp must yield every field the doctor uses, while the column heading
// and a line cut short after the local address must both be rejected instead of being half read.
TEST(DoctorParse, TcpLines)
{
    TcpEntry e;
    // The address and port fields are hexadecimal text. D2F0 is expected back as 0xD2F0, and the
    // address as the same 32-bit value written in the text, with no byte swap. The st column 01
    // becomes state 1, and the inode column 4242 is read as decimal.
    ASSERT_TRUE(parseTcpLine("   3: 0100007F:D2F0 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1001        "
                             "0 4242 1 0000000000000000 20 4 30 10 -1\n",
                             &e));
    EXPECT_EQ(e.localAddr, 0x0100007Fu);
    EXPECT_EQ(e.localPort, 0xD2F0);
    EXPECT_EQ(e.remotePort, 0x9C41);
    EXPECT_EQ(e.state, 1);
    EXPECT_EQ(e.inode, 4242ul);
    // The heading holds words where the hex address and port should be, so parsing must fail
    // instead of producing an entry of zeros.
    EXPECT_FALSE(parseTcpLine("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                              "timeout inode\n",
                              &e))
        << "heading";
    EXPECT_FALSE(parseTcpLine("   3: 0100007F:D2F0\n", &e)) << "cut line";
}

// Each case is the whole output of ufw status. Open means an ALLOW rule lets port 3892 through for
// both TCP and UDP. Closed means the firewall is active but the port is not fully let through.
// Inactive and Unknown are kept apart from Closed, so output that is no status at all, such as the
// root error, is never taken as a closed port.
TEST(DoctorParse, UfwStatus)
{
    // The heading of an active status with no rules; on its own it yields Closed, and every rule
    // case appends its lines after it.
    const char* head = "Status: active\n\nTo                         Action      From\n"
                       "--                         ------      ----\n";
    // Going by the rows, a port written without a protocol covers both protocols. A range or a
    // comma list counts when it contains 3892. A v6-marked rule counts like any other. DENY never
    // opens the port, and among profile names only the package's own profile opens it.
    struct Case {
        const char* what;
        std::string out;
        FirewallVerdict v;
    } cases[] = {
        {"inactive", "Status: inactive\n", FirewallVerdict::Inactive},
        {"not a status (not root)", "ERROR: You need to be root to run this script\n", FirewallVerdict::Unknown},
        {"nothing allowed", std::string(head), FirewallVerdict::Closed},
        {"other ports only", std::string(head) + "22/tcp ALLOW Anywhere\n443 ALLOW Anywhere\n",
         FirewallVerdict::Closed},
        {"both protocols", std::string(head) + "3892 ALLOW Anywhere\n", FirewallVerdict::Open},
        {"both, one rule each", std::string(head) + "3892/udp ALLOW IN Anywhere\n3892/tcp ALLOW IN Anywhere\n",
         FirewallVerdict::Open},
        {"UDP only", std::string(head) + "3892/udp ALLOW Anywhere\n", FirewallVerdict::Closed},
        {"denied", std::string(head) + "3892 DENY Anywhere\n", FirewallVerdict::Closed},
        {"in a range", std::string(head) + "3000:4000/tcp ALLOW Anywhere\n3000:4000/udp ALLOW Anywhere\n",
         FirewallVerdict::Open},
        {"in a list", std::string(head) + "80,3892/tcp ALLOW Anywhere\n3892/udp ALLOW Anywhere\n",
         FirewallVerdict::Open},
        {"everything from a network", std::string(head) + "Anywhere ALLOW 192.0.2.0/24\n", FirewallVerdict::Open},
        {"v6 rule alone", std::string(head) + "3892 (v6) ALLOW Anywhere (v6)\n", FirewallVerdict::Open},
        {"the package's profile", std::string(head) + "QuillmontDXR ALLOW Anywhere\n", FirewallVerdict::Open},
        {"the profile denied", std::string(head) + "QuillmontDXR DENY Anywhere\n", FirewallVerdict::Closed},
        {"another profile", std::string(head) + "OpenSSH ALLOW Anywhere\n", FirewallVerdict::Closed},
    };
    // EXPECT instead of ASSERT, with the label streamed into the message, so one failing row does
    // not hide the rest.
    for (const Case& c : cases)
        EXPECT_EQ(ufwStatusVerdict(c.out), c.v) << c.what;
}

// The same verdict, taken from ufw's saved user rules in iptables-save form. In these rows the
// port is Open when ACCEPT rules on ufw-user-input cover it for both tcp and udp, by --dport, by a
// multiport list or range, or by a source-only rule that accepts all traffic. DROP rules and a
// chain with no rules give Closed.
TEST(DoctorParse, UfwRules)
{
    struct Case {
        const char* what;
        const char* rules;
        FirewallVerdict v;
    } cases[] = {
        {"none", "*filter\n:ufw-user-input - [0:0]\nCOMMIT\n", FirewallVerdict::Closed},
        {"ufw allow 3892",
         "-A ufw-user-input -p tcp --dport 3892 -j ACCEPT\n-A ufw-user-input -p udp --dport 3892 -j ACCEPT\n",
         FirewallVerdict::Open},
        {"TCP only", "-A ufw-user-input -p tcp --dport 3892 -j ACCEPT\n", FirewallVerdict::Closed},
        {"dropped", "-A ufw-user-input -p tcp --dport 3892 -j DROP\n-A ufw-user-input -p udp --dport 3892 -j DROP\n",
         FirewallVerdict::Closed},
        {"multiport",
         "-A ufw-user-input -p tcp -m multiport --dports 80,3892 -j ACCEPT\n"
         "-A ufw-user-input -p udp -m multiport --dports 3800:3900 -j ACCEPT\n",
         FirewallVerdict::Open},
        {"all from a network", "-A ufw-user-input -s 192.0.2.0/24 -j ACCEPT\n", FirewallVerdict::Open},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ufwRulesVerdict(c.rules), c.v) << c.what;
}

// ENABLED is read like a shell assignment. The key must begin the line after optional blanks and
// be followed directly by the sign. One pair of matching quotes may wrap the value, case is
// ignored, and a trailing # comment and CR are dropped. The last assignment wins. Every other
// form, including a missing line, gives Unknown and not No.
TEST(DoctorParse, UfwConfEnabled)
{
    struct Case {
        const char* what;
        const char* text;
        Answer enabled;
    } cases[] = {
        {"as ufw enable writes it", "# comment\nENABLED=yes\nLOGLEVEL=low\n", Answer::Yes},
        {"quoted", "ENABLED=\"yes\"\n", Answer::Yes},
        {"single quotes", "ENABLED='yes'\n", Answer::Yes},
        {"disabled", "ENABLED=no\n", Answer::No},
        {"disabled, quoted", "ENABLED=\"no\"\n", Answer::No},
        {"capitals", "ENABLED=YES\n", Answer::Yes},
        {"comment after the value", "ENABLED=yes # set by ufw enable\n", Answer::Yes},
        {"no line feed at the end", "ENABLED=yes", Answer::Yes},
        {"carriage returns", "ENABLED=yes\r\n", Answer::Yes},
        {"indented", "  ENABLED=no\n", Answer::No},
        {"the last one counts", "ENABLED=no\nENABLED=yes\n", Answer::Yes},
        {"commented out", "#ENABLED=yes\n", Answer::Unknown},
        {"no such line", "LOGLEVEL=low\n", Answer::Unknown},
        {"another key that ends alike", "XENABLED=yes\n", Answer::Unknown},
        {"blank around the sign is no assignment", "ENABLED = yes\n", Answer::Unknown},
        {"unclosed quote", "ENABLED=\"yes\n", Answer::Unknown},
        {"neither yes nor no", "ENABLED=maybe\n", Answer::Unknown},
        {"empty", "ENABLED=\n", Answer::Unknown},
        {"words after the value", "ENABLED=yes please\n", Answer::Unknown},
        {"empty file", "", Answer::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ufwConfEnabled(c.text), c.enabled) << c.what;
}

// firewall-cmd answers with one line. running and yes give Yes, and not running and no give No.
// Empty output, an error text, a second line or a word that only begins like an answer stay
// Unknown, so a refused query is never read as a no.
TEST(DoctorParse, FirewallCmdAnswers)
{
    struct Case {
        const char* what;
        const char* out;
        Answer a;
    } cases[] = {
        {"--state, running", "running\n", Answer::Yes},
        {"--state, not running", "not running\n", Answer::No},
        {"--query-..., yes", "yes\n", Answer::Yes},
        {"--query-..., no", "no\n", Answer::No},
        {"refused: nothing on standard output", "", Answer::Unknown},
        {"an error text", "Authorization failed.\n", Answer::Unknown},
        {"more than one line", "yes\nno\n", Answer::Unknown},
        {"a word that only begins alike", "yesterday\n", Answer::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(firewallCmdAnswer(c.out), c.a) << c.what;
}
