// DNS messages as multicast DNS carries them: reading a packet into
// questions and records (names decompressed, every length and pointer checked
// against the packet), and writing one, names compressed, up to a size limit.
// Pure functions and values: no threads, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quarnel {
namespace mdns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kFlagResponse = 0x8400;   // QR and AA
constexpr uint16_t kFlagTruncated = 0x0200;  // TC: more known answers follow

// A domain name as its labels ("My Device", "_x", "_tcp", "local"); a label
// may hold any byte, dots included.
struct DnsName {
    std::vector<std::string> labels;
};
bool operator==(const DnsName& a, const DnsName& b);  // ASCII case-insensitive, as DNS compares
// A text of the name that equal names share (labels lower-cased, each behind its length).
std::string nameKey(const DnsName& name);
DnsName makeName(std::vector<std::string> labels);

struct DnsQuestion {
    DnsName name;
    uint16_t type = 0;
    uint16_t qclass = kClassIn;
    bool unicastResponse = false;  // the QU bit
};

struct DnsRecord {
    DnsName name;
    uint16_t type = 0;
    uint16_t rclass = kClassIn;
    bool cacheFlush = false;
    uint32_t ttl = 0;
    // By type: PTR and SRV use `target`; SRV also `priority`, `weight`, `port`;
    // TXT `txt` (its strings in wire order); A `address` (network order); any
    // other type keeps its data uninterpreted in `raw`.
    DnsName target;
    uint16_t priority = 0, weight = 0, port = 0;
    std::vector<std::string> txt;
    uint32_t address = 0;
    std::string raw;
};
// The record's data as it goes on the wire, names uncompressed.
std::string rdataBytes(const DnsRecord& record);
// A text that equal records (name, type, class, data) share, TTL aside.
std::string recordKey(const DnsRecord& record);

struct DnsMessage {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authorities;
    std::vector<DnsRecord> additionals;
    bool isResponse() const { return (flags & 0x8000) != 0; }
    bool truncated() const { return (flags & kFlagTruncated) != 0; }
};

// False when the packet is not a well-formed DNS message (then `message` is
// unspecified).
bool parseMessage(const uint8_t* data, std::size_t size, DnsMessage& message);

// Builds one packet. Each add either fits whole within `limit` bytes and
// returns true, or leaves the packet as it was and returns false.
class DnsWriter {
public:
    explicit DnsWriter(std::size_t limit);
    bool addQuestion(const DnsQuestion& question);
    bool addAnswer(const DnsRecord& record) { return addRecord(record, 1); }
    bool addAuthority(const DnsRecord& record) { return addRecord(record, 2); }
    bool addAdditional(const DnsRecord& record) { return addRecord(record, 3); }
    bool empty() const { return counts[0] + counts[1] + counts[2] + counts[3] == 0; }
    std::size_t size() const { return bytes.size(); }
    // The packet with this header (sections must be added in order).
    std::vector<uint8_t> finish(uint16_t id, uint16_t flags);

private:
    bool addRecord(const DnsRecord& record, int section);
    void writeName(const DnsName& name);
    void rollback(std::size_t size);
    std::size_t limit;
    std::vector<uint8_t> bytes;
    uint16_t counts[4] = {0, 0, 0, 0};
    std::unordered_map<std::string, uint16_t> offsets;  // name key of a suffix -> where it was written
};

}  // namespace mdns
}  // namespace Quarnel
