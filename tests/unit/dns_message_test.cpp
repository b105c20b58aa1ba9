// The mDNS packet codec: records written and read back, name compression,
// the size limit, and packets the reader must refuse.
#include "mdns/DnsMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quarnel::mdns;

namespace {

// The tests build packets with DnsWriter and hand the bytes from finish() to parseMessage, so
// writer and reader check each other; hand-made byte lists cover what the writer would not
// produce. Small PTR records under one service type supply the repeated name endings that
// compression and the size limit depend on. Each add reports whether the record fitted, and the
// packet exists only after finish() supplies the id and flags.
DnsName serviceType() { return makeName({"_x", "_tcp", "local"}); }

DnsRecord pointer(const std::string& instance) {
    DnsRecord record;
    record.name = serviceType();
    record.type = kTypePtr;
    record.ttl = 25;
    record.target = makeName({instance, "_x", "_tcp", "local"});
    return record;
}

}  // namespace

TEST(DnsMessage, RecordsOfEveryKindReadBackAsWritten) {
    DnsRecord srv;
    srv.name = makeName({"My.Device", "_x", "_tcp", "local"});
    srv.type = kTypeSrv;
    srv.cacheFlush = true;
    srv.ttl = 120;
    srv.port = 8080;
    srv.target = makeName({"host", "local"});
    // The copy keeps the name, ttl and cache-flush flag of srv, so the two records differ in type
    // and data.
    DnsRecord txt = srv;
    txt.type = kTypeTxt;
    txt.txt = {"a=1", "empty=", "flag"};
    DnsRecord a;
    a.name = srv.target;
    a.type = kTypeA;
    a.address = 0x0700000A;
    DnsWriter writer(1400);
    // The last field asks for a unicast reply. On the wire that flag and cacheFlush of a record
    // share the class field's top bit, so the reader must split it off in both places.
    DnsQuestion question{serviceType(), kTypePtr, kClassIn, true};
    ASSERT_TRUE(writer.addQuestion(question));
    ASSERT_TRUE(writer.addAnswer(pointer("My.Device")));
    ASSERT_TRUE(writer.addAnswer(srv));
    ASSERT_TRUE(writer.addAdditional(txt));
    ASSERT_TRUE(writer.addAdditional(a));
    const std::vector<uint8_t> packet = writer.finish(7, kFlagResponse);

    DnsMessage message;
    ASSERT_TRUE(parseMessage(packet.data(), packet.size(), message));
    EXPECT_EQ(message.id, 7);
    EXPECT_TRUE(message.isResponse());
    ASSERT_EQ(message.questions.size(), 1u);
    EXPECT_TRUE(message.questions[0].unicastResponse);
    ASSERT_EQ(message.answers.size(), 2u);
    ASSERT_EQ(message.additionals.size(), 2u);
    EXPECT_EQ(recordKey(message.answers[0]), recordKey(pointer("My.Device")));
    EXPECT_EQ(message.answers[0].target.labels[0], "My.Device") << "a dot inside a label stays in it";
    EXPECT_EQ(message.answers[1].port, 8080);
    EXPECT_TRUE(message.answers[1].cacheFlush);
    EXPECT_EQ(message.answers[1].ttl, 120u);
    EXPECT_EQ(message.additionals[0].txt, txt.txt);
    EXPECT_EQ(message.additionals[1].address, 0x0700000Au);
}

TEST(DnsMessage, NamesAreCompressedAndCompareWithoutCase) {
    // The two writers differ by one record. Compressed, it takes 2 (name pointer) + 10 (fixed
    // fields) + 2 (label "b") + 2 (pointer) = 16 bytes, under the bound of 18; written in full it
    // would take 15 + 10 + 17 = 42.
    DnsWriter once(9000), twice(9000);
    once.addAnswer(pointer("a"));
    twice.addAnswer(pointer("a"));
    twice.addAnswer(pointer("b"));
    // The second record repeats only its first label; the rest are pointers.
    EXPECT_LT(twice.size() - once.size(), 2u + 10u + 2u + 2u + 2u);
    EXPECT_TRUE(makeName({"Host", "LOCAL"}) == makeName({"host", "local"}));
    EXPECT_EQ(recordKey(pointer("Name")), recordKey(pointer("name")));
}

TEST(DnsMessage, AnAddThatDoesNotFitLeavesThePacketAsItWas) {
    DnsWriter writer(100);
    ASSERT_TRUE(writer.addAnswer(pointer("first")));
    const std::size_t size = writer.size();
    // The header (12) and first record (33) take 45 bytes; this one needs 2 + 10 + 61 + 2 = 75
    // more, past the limit of 100. Leftover bytes or a raised answer count would spoil the later
    // parse.
    EXPECT_FALSE(writer.addAnswer(pointer(std::string(60, 'x'))));
    EXPECT_EQ(writer.size(), size);
    ASSERT_TRUE(writer.addAnswer(pointer("second")));
    const std::vector<uint8_t> packet = writer.finish(0, kFlagResponse);
    DnsMessage message;
    ASSERT_TRUE(parseMessage(packet.data(), packet.size(), message));
    ASSERT_EQ(message.answers.size(), 2u);
    EXPECT_EQ(message.answers[1].target.labels[0], "second");
}

TEST(DnsMessage, MalformedPacketsAreRefused) {
    const std::vector<uint8_t> header = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The header announces one question and is 12 bytes long, so each body starts at offset 12:
    // 0xC0, 12 names its own position.
    struct Row {
        const char* what;
        std::vector<uint8_t> body;
    } rows[] = {
        {"pointer to itself", {0xC0, 12, 0, 12, 0, 1}},
        {"pointer forward", {0xC0, 14, 0, 12, 0, 1, 0}},
        {"label past the end", {5, 'a', 'b', 0, 12, 0, 1}},
        {"reserved label type", {0x80, 0, 12, 0, 1}},
        {"question cut short", {1, 'a', 0, 0}},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> packet = header;
        packet.insert(packet.end(), row.body.begin(), row.body.end());
        DnsMessage message;
        EXPECT_FALSE(parseMessage(packet.data(), packet.size(), message)) << row.what;
    }
    const std::vector<uint8_t> tooMany = {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    DnsMessage message;
    EXPECT_FALSE(parseMessage(tooMany.data(), tooMany.size(), message)) << "count beyond the packet";
    // A record whose data length disagrees with its data.
    DnsWriter writer(200);
    writer.addAnswer(pointer("x"));
    std::vector<uint8_t> packet = writer.finish(0, kFlagResponse);
    packet[packet.size() - 1 - 3 - 2] += 1;  // the data length (before "x" and its pointer)
    EXPECT_FALSE(parseMessage(packet.data(), packet.size(), message)) << "data length off by one";
}
