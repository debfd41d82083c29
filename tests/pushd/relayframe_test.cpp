// Framing of the relay stream from the listener: records are taken whole,
// and a stream that no longer lines up is given up, never searched.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "netpush.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes addr(uint8_t lastOctet)
{
    Bytes a(NETPUSH_ADDR_SIZE, 0);
    uint16_t family = AF_INET;
    memcpy(a.data(), &family, 2);
    a[2] = 0x0f;
    a[3] = 0x34;
    a[4] = 192;
    a[5] = 0;
    a[6] = 2;
    a[7] = lastOctet;
    return a;
}

// Command header announcing `paramSize`, followed by `params` bytes.
Bytes packet(uint8_t app, uint8_t paramSize, size_t params)
{
    Bytes p = {'M', 'F', 'P', 'P', '0', '2', '0', '0', 'M', 'L', '0', '1', 0x01, 0x00, app, 0x00, paramSize, 0, 0, 0};
    p.resize(p.size() + params, 0x11);
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Frames the stream from its start as the daemon does, record by record.
std::vector<std::string> frames(const Bytes& stream)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t len = 0;
        RelayFrame f = relayFrame(stream.data() + at, stream.size() - at, &len);
        if (f == RelayFrame::OutOfStep) {
            out.push_back("out of step");
            return out;
        }
        if (f == RelayFrame::NeedMore) {
            if (at < stream.size())
                out.push_back("need more");
            return out;
        }
        out.push_back("record " + std::to_string(len));
        at += len;
    }
}

TEST(RelayFrame, Streams)
{
    const Bytes key = cat({addr(11), packet('7', 24, 24)});  // 60 bytes
    const Bytes note = cat({addr(11), packet('1', 0, 0)});   // 36 bytes
    Bytes badFamily = key;
    badFamily[0] ^= 0xff;
    Bytes badPad = key;
    badPad[15] = 1;
    Bytes badModel = key;
    badModel[NETPUSH_ADDR_SIZE + 11] = '2';
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<std::string> expect;
    } cases[] = {
        {"key notice", key, {"record 60"}},
        {"notice without parameters", note, {"record 36"}},
        {"records back to back", cat({key, note, key}), {"record 60", "record 36", "record 60"}},
        {"largest announcement", cat({addr(11), packet('7', 255, 255)}), {"record 291"}},
        {"half a record", Bytes(key.begin(), key.begin() + 30), {"need more"}},
        {"record then part of the next", cat({key, Bytes(note.begin(), note.begin() + 17)}), {"record 60", "need more"}},
        // A tail left after the announced parameters is not searched for a
        // record, even when one follows it.
        {"tail after the parameters", cat({note, Bytes{0xde, 0xad}, key}), {"record 36", "out of step"}},
        // The short announcement swallows what comes next rather than
        // framing it: the daemon's deadline then gives the stream up.
        {"short announcement before a real notice", cat({addr(11), packet('7', 255, 0), key}), {"need more"}},
        {"address family wrong", badFamily, {"out of step"}},
        {"address family wrong, seen early", Bytes(badFamily.begin(), badFamily.begin() + 2), {"out of step"}},
        {"padding not zero", badPad, {"out of step"}},
        {"model code wrong", badModel, {"out of step"}},
        {"model code wrong, seen early", Bytes(badModel.begin(), badModel.begin() + 28), {"out of step"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expect, frames(c.stream));
    }
}

TEST(RelayFrame, EveryCutOfARecordWaitsForTheRest)
{
    const Bytes key = cat({addr(12), packet('7', 24, 24)});
    for (size_t n = 1; n < key.size(); ++n) {
        size_t len = 0;
        EXPECT_EQ(RelayFrame::NeedMore, relayFrame(key.data(), n, &len)) << n;
    }
}

}  // namespace
