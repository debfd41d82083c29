// The listener in the test network: push notices relayed to the push
// client, and scan-data deliveries from simulated devices matched to the
// waiting pull jobs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "labfixture.h"
#include "netsim_lpd.h"
#include "states.h"

namespace {

class Lab : public LabFixture {
protected:
    void TearDown() override
    {
        // Only on failure are the listener's log and the simulator's record printed, to show what
        // each side saw.
        if (HasFailure())
            printf("--- listener log\n%s--- simulator record\n%s", lpd_.log().c_str(), sim_->record().c_str());
    }

    // The relay record for the next notice: 16 address bytes, then the packet.
    static bool readRelay(int fd, std::vector<uint8_t>& addr, std::vector<uint8_t>& pkt, size_t pktLen)
    {
        // recvBytes can return fewer bytes than asked for, so both lengths are checked. A short
        // address or packet makes the whole record a failure.
        addr = recvBytes(fd, 16);
        pkt = recvBytes(fd, pktLen);
        return addr.size() == 16 && pkt.size() == pktLen;
    }
};

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search restarts one byte after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Push relay
// ---------------------------------------------------------------------------

TEST_F(Lab, KeyPressIsRelayedWithTheSendersAddressAndTheDatagramAsSent)
{
    int c = pushClient(lpd_.port());
    ASSERT_GE(c, 0);
    // The hello gets no answer; give the listener a moment to take it.
    ASSERT_TRUE(quiet(c, 300));
    sim_->send("key dev1 " LAB_PC " seq=0x1101");
    std::string sent = sim_->waitRecord("push-sent");
    ASSERT_FALSE(sent.empty());
    // "dev1 push-sent SRCPORT TARGET HEX"
    char dev[16], target[64], hex[4096];
    unsigned srcPort = 0;
    // The simulator's line gives the UDP source port it used and the datagram in hex. The relay
    // record must reproduce both.
    ASSERT_EQ(sscanf(sent.c_str(), "%15s push-sent %u %63s %4095s", dev, &srcPort, target, hex), 4);
    std::vector<uint8_t> dgram = fromHex(hex);
    // A key notice is 44 bytes: a 20-byte header plus 24 parameter bytes.
    ASSERT_EQ(dgram.size(), 44u);

    std::vector<uint8_t> addr, pkt;
    ASSERT_TRUE(readRelay(c, addr, pkt, dgram.size()));
    uint16_t family;
    // The address is laid out as a sockaddr_in. The family is copied raw and compared as a
    // host-order value, the port is in bytes 2–3 high byte first, the IPv4 address is in bytes
    // 4–7, and eight zero bytes pad it to 16.
    memcpy(&family, addr.data(), 2);
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ((addr[2] << 8) | addr[3], int(srcPort));
    in_addr dev1;
    inet_pton(AF_INET, LAB_DEV1, &dev1);
    EXPECT_EQ(memcmp(addr.data() + 4, &dev1, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(addr.begin() + 8, addr.end()), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(pkt, dgram);
    // Nothing may follow the one record.
    EXPECT_TRUE(quiet(c, 300));
    close(c);
}

TEST_F(Lab, OnlyCommandPacketsWithModelCodeML01AreRelayed)
{
    int c = pushClient(lpd_.port());
    ASSERT_GE(c, 0);
    ASSERT_TRUE(quiet(c, 300));
    struct Case {
        const char* what;
        std::string line;
    } dropped[] = {
        {"last character differs", "key dev1 " LAB_PC " model=ML02"},
        {"first character differs", "key dev2 " LAB_PC " model=XL01"},
        {"too short to hold the model code", "key dev1 " LAB_PC " raw=4d46505030323030"},
        {"twelve bytes ending in ML01", "key dev1 " LAB_PC " raw=4d465050303230304d4c3031"},
        {"empty datagram", "key dev1 " LAB_PC " raw="},
    };
    // The counter is taken before the five bad datagrams are sent. Waiting until all five are
    // counted as read proves the listener saw them. The good one arriving as the first record then
    // shows that none of them was relayed.
    unsigned long read = datagramsRead();
    for (const Case& k : dropped)
        sim_->send(k.line);
    // The listener has read every one; then a good one is the first to arrive.
    EXPECT_TRUE(waitUntil([&] { return datagramsRead() >= read + std::size(dropped); })) << lpd_.log();
    sim_->send("key dev2 " LAB_PC " seq=0x1202");
    std::vector<uint8_t> addr, pkt;
    ASSERT_TRUE(readRelay(c, addr, pkt, 44));
    // Sequence 0x1202 sits low byte first: 0x02 at offset 12, 0x12 at 13.
    EXPECT_EQ(pkt[12], 0x02);
    EXPECT_EQ(pkt[13], 0x12);
    EXPECT_EQ(memcmp(pkt.data() + 8, "ML01", 4), 0);
    EXPECT_TRUE(quiet(c, 300));
    close(c);
}

TEST_F(Lab, NewestPushClientWinsAndTheReplacedOneIsClosed)
{
    int first = pushClient(lpd_.port());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(quiet(first, 300));
    int second = pushClient(lpd_.port());
    ASSERT_GE(second, 0);
    // The first connection must be closed by the listener, with no relay record on it, once the
    // second connects.
    EXPECT_TRUE(closedWithoutData(first, 3000));
    sim_->send("key dev1 " LAB_PC " seq=0x1303");
    std::vector<uint8_t> addr, pkt;
    ASSERT_TRUE(readRelay(second, addr, pkt, 44));
    EXPECT_EQ(pkt[12], 0x03);
    close(first);
    close(second);
}

TEST_F(Lab, NoticeWithoutPushClientIsDroppedNotKept)
{
    // Read one after the other: once the second is read, the first was
    // dealt with. The second is dropped with or without a push client.
    unsigned long read = datagramsRead();
    sim_->send("key dev1 " LAB_PC " seq=0x1404");
    sim_->send("key dev1 " LAB_PC " model=ML02");
    // Both datagrams are counted as read before any push client exists, so the first notice had
    // nowhere to go.
    ASSERT_TRUE(waitUntil([&] { return datagramsRead() >= read + 2; })) << lpd_.log();
    int c = pushClient(lpd_.port());
    ASSERT_GE(c, 0);
    ASSERT_TRUE(quiet(c, 300));
    sim_->send("note dev2 " LAB_PC " seq=0x1405");
    std::vector<uint8_t> addr, pkt;
    // The first record is the 20-byte note sent later. A kept 44-byte key notice would have come
    // ahead of it.
    ASSERT_TRUE(readRelay(c, addr, pkt, 20));
    EXPECT_EQ(pkt[12], 0x05);
    EXPECT_EQ(pkt[14], 0x31);
    EXPECT_EQ(pkt[15], 0x81);
    close(c);
}

// ---------------------------------------------------------------------------
// Pull deliveries
// ---------------------------------------------------------------------------

// The command packet the simulator puts into the control file.
std::vector<uint8_t> packetFor(int seq, uint8_t app = 0x32, uint8_t cmd = 0x10)
{
    // Twenty bytes: the header, the sequence number low byte first at offsets 12–13, then app and
    // cmd, then zeros. For example, seq 0x0102 gives p[12] = 0x02 and p[13] = 0x01.
    std::vector<uint8_t> p(20, 0);
    memcpy(p.data(), "MFPP0200ML01", 12);
    p[12] = uint8_t(seq & 0xff);
    p[13] = uint8_t(seq >> 8);
    p[14] = app;
    p[15] = cmd;
    return p;
}

std::vector<uint8_t> dataFor(int seq, size_t n)
{
    std::vector<uint8_t> d(n);
    for (size_t k = 0; k < n; ++k)
        d[k] = netsim::deliveryByte(uint16_t(seq), k);
    return d;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE.
bool answer(int fd, uint8_t b) { return send(fd, &b, 1, MSG_NOSIGNAL) == 1; }

TEST_F(Lab, DeliveryIsMatchedByDeviceAddressAndSequenceNumber)
{
    // A job is registered for a device address and the two sequence bytes, low byte first: 0x02,
    // 0x01 is seq 0x0102, which the simulator records as 258.
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x02, 0x01);
    ASSERT_GE(job, 0);
    // The same sequence number from another device is no delivery for it.
    sim_->send("deliver dev2 " LAB_PC " seq=0x0102 size=1000");
    // The dev2 delivery must end as no-data, with nothing reaching the dev1 job.
    EXPECT_NE(sim_->waitRecord("dev2 deliver seq=258 result=no-data"), "");
    EXPECT_TRUE(quiet(job, 300));

    sim_->send("deliver dev1 " LAB_PC " seq=0x0102 size=20000");
    // The order is: the job receives the 20-byte packet, answers 1, then gets the data until the
    // listener closes the connection.
    EXPECT_EQ(recvBytes(job, 20), packetFor(0x0102));
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    std::vector<uint8_t> data = recvToEnd(job, 10000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(data.size(), 20000u);
    EXPECT_TRUE(data == dataFor(0x0102, 20000));
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=258 result=done data-sent=20000"), "");
    close(job);
}

// The relay waits for a batch of the device's data, never for more than is
// still due: a tail that comes on its own after a pause must not wait.
TEST_F(Lab, DataComingInPiecesWithPausesArrivesWholeAndAtOnce)
{
    struct Case {
        const char* what;
        int size;
        int piece;
    } cases[] = {
        {"a short tail after two pieces", 30000, 10000},
        {"a tail of one byte", 16385, 16384},
        {"pieces just under a batch", 50000, 16383},
        {"a file smaller than a batch, a byte at a time", 5, 1},
    };
    int seq = 0x0601;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int job = registerJob(lpd_.port(), LAB_DEV1, uint8_t(seq & 0xff), uint8_t(seq >> 8));
        ASSERT_GE(job, 0);
        sim_->send("deliver dev1 " LAB_PC " seq=" + std::to_string(seq) + " size=" + std::to_string(c.size) +
                   " piece=" + std::to_string(c.piece) + " gap-ms=200");
        EXPECT_EQ(recvBytes(job, 20), packetFor(seq));
        ASSERT_TRUE(answer(job, 1));
        // Each pause is 200 ms; the listener's deadline is far longer.
        bool closed = false;
        // The deadline allows 200 ms per piece plus 2 s. For 30000 bytes in pieces of 10000, that
        // is 200 × 4 + 2000 = 2800 ms.
        std::vector<uint8_t> data = recvToEnd(job, 200 * (c.size / c.piece + 1) + 2000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(data.size(), size_t(c.size));
        EXPECT_TRUE(data == dataFor(seq, size_t(c.size)));
        EXPECT_NE(sim_->waitRecord("dev1 deliver seq=" + std::to_string(seq) + " result=done"), "");
        close(job);
        // Each case uses a new sequence number, so each delivery can match only its own case's
        // job.
        ++seq;
    }
}

TEST_F(Lab, CancelClosesTheWaitingJobWithoutSendingAnything)
{
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x10, 0x00);
    ASSERT_GE(job, 0);
    // A cmd byte of 0xD0 closes the job without forwarding the packet, and the device sees
    // no-data.
    sim_->send("deliver dev1 " LAB_PC " seq=0x10 cmd=0xD0");
    EXPECT_TRUE(closedWithoutData(job));
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=16 result=no-data"), "");
    close(job);
}

TEST_F(Lab, ClientAnsweringZeroGetsNoDataAndTheDeviceIsAcknowledged)
{
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x11, 0x00);
    ASSERT_GE(job, 0);
    sim_->send("deliver dev1 " LAB_PC " seq=0x11");
    EXPECT_EQ(recvBytes(job, 20), packetFor(0x11));
    // Answering 0 declines the data.
    ASSERT_TRUE(answer(job, 0));
    EXPECT_TRUE(closedWithoutData(job));
    // The control file was acknowledged; only the data was not wanted.
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=17 result=no-data"), "");
    close(job);
}

TEST_F(Lab, DeviceClosingEarlyIsPaddedWithFFUpToTheAnnouncedSize)
{
    int job = registerJob(lpd_.port(), LAB_DEV2, 0x12, 0x00);
    ASSERT_GE(job, 0);
    sim_->send("deliver dev2 " LAB_PC " seq=0x12 size=20000 close-after=15000");
    EXPECT_EQ(recvBytes(job, 20), packetFor(0x12));
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    std::vector<uint8_t> data = recvToEnd(job, 10000, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(data.size(), 20000u);
    std::vector<uint8_t> expect = dataFor(0x12, 15000);
    // The device stops after 15000 of the 20000 announced bytes, so the last 5000 bytes must be
    // 0xFF.
    expect.resize(20000, 0xFF);
    EXPECT_TRUE(data == expect);
    close(job);
}

TEST_F(Lab, ClientGoingAwayMidTransferStillLetsTheDeviceFinish)
{
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x13, 0x00);
    ASSERT_GE(job, 0);
    sim_->send("deliver dev1 " LAB_PC " seq=0x13 size=3000000");
    EXPECT_EQ(recvBytes(job, 20), packetFor(0x13));
    ASSERT_TRUE(answer(job, 1));
    EXPECT_TRUE(recvBytes(job, 100000) == dataFor(0x13, 100000));
    // The local port is taken before closing, because afterwards it is the only way to ask the
    // listener whether it still holds that connection.
    uint16_t client = localPort(job);
    close(job);
    // Only 100000 of the 3000000 bytes were read before closing, yet the device must still send
    // all of them.
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=19 result=done data-sent=3000000"), "");
    // The listener let go of the client's connection too.
    EXPECT_TRUE(waitUntil([&] { return !lpd_.holdsClient(client); })) << lpd_.log();
}

// Broken deliveries fail on their own; the job keeps waiting for a good one.
TEST_F(Lab, BrokenDeliveriesFailAndTheJobStillGetsTheNextGoodOne)
{
    // Each bad delivery uses the same sequence number as the job, so only a refusal keeps the job
    // from receiving it.
    struct Case {
        const char* what;
        const char* options;
        const char* result;
    } cases[] = {
        {"receive-job command with a wrong first byte", "first=0x41", "refused-command"},
        {"control file starting with no control letter", "ctrl-first=0x41", "refused-control"},
        {"control file larger than the buffer", "ctrl-size=9000", "refused-control"},
        {"control file with a binary record but no packet", "ctrl-first=0x80", "refused-control"},
    };
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x20, 0x00);
    ASSERT_GE(job, 0);
    const std::string mark = "dev1 deliver seq=32 ";
    size_t done = 0;
    for (const Case& k : cases) {
        sim_->send(std::string("deliver dev1 " LAB_PC " seq=0x20 ") + k.options);
        ++done;
        // done counts the deliveries sent. The loop waits up to 200 × 50 ms = 10 s until the
        // record has that many lines carrying the mark.
        for (int i = 0; i < 200 && occurrences(sim_->record(), mark) < done; ++i)
            usleep(50000);
        std::string r = sim_->record();
        size_t last = r.rfind(mark);
        ASSERT_NE(last, std::string::npos) << k.what;
        // On the last marked line, the result text must start right after the mark.
        EXPECT_EQ(r.substr(last, r.find('\n', last) - last).find(std::string("result=") + k.result),
                  mark.size())
            << k.what;
        EXPECT_TRUE(quiet(job, 200)) << k.what;
    }
    // A control file exactly as large as the buffer still goes through.
    sim_->send("deliver dev1 " LAB_PC " seq=0x20 size=100 ctrl-size=8192");
    EXPECT_EQ(recvBytes(job, 20), packetFor(0x20));
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    EXPECT_TRUE(recvToEnd(job, 10000, &closed) == dataFor(0x20, 100));
    EXPECT_TRUE(closed);
    close(job);
}

TEST_F(Lab, JobWhoseClientWentAwayIsDroppedAndDoesNotSwallowTheDelivery)
{
    int gone = registerJob(lpd_.port(), LAB_DEV1, 0x30, 0x00);
    ASSERT_GE(gone, 0);
    uint16_t client = localPort(gone);
    // Closing the first registration before any delivery leaves a job with no client.
    close(gone);
    // Dropped: the listener closed its end.
    ASSERT_TRUE(waitUntil([&] { return !lpd_.holdsClient(client); })) << lpd_.log();
    // The same device and sequence are registered again. The delivery must reach this job rather
    // than be consumed by the dropped one.
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x30, 0x00);
    ASSERT_GE(job, 0);
    sim_->send("deliver dev1 " LAB_PC " seq=0x30 size=5000");
    EXPECT_EQ(recvBytes(job, 20), packetFor(0x30));
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    EXPECT_TRUE(recvToEnd(job, 10000, &closed) == dataFor(0x30, 5000));
    close(job);
}

TEST_F(Lab, RegistrationCutShortLeavesNoJobAndTheNextOneIsServed)
{
    int half = connectLocal(lpd_.port());
    ASSERT_GE(half, 0);
    const uint8_t part[] = {0, 192, 0, 2};
    // Only four bytes are sent before closing, so the registration is cut short. The next
    // registerJob must still succeed.
    ASSERT_EQ(send(half, part, sizeof part, MSG_NOSIGNAL), 4);
    close(half);
    int job = registerJob(lpd_.port(), LAB_DEV2, 0x31, 0x00);
    ASSERT_GE(job, 0);
    close(job);
}

}  // namespace
