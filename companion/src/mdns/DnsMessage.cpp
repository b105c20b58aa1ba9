/*
 * Converts between packet bytes and the message types, in both directions. parseMessage walks a
 * packet with one Reader whose offset only moves forward past each field, and the first field that
 * fails ends the whole parse. DnsWriter appends questions and records to a buffer that already
 * holds room for the header, sharing name suffixes through a table of offsets, and finish fills
 * the header in last. Both nameKey and recordKey reduce names and records to strings that can be
 * compared or hashed, and the writer uses nameKey to find suffixes it can point back to.
 */
#include "mdns/DnsMessage.h"

#include <algorithm>

namespace Quarnel {
namespace mdns {

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxPointerHops = 64;  // a longer chain can only be a loop

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bounds-checked cursor over a packet it does not own, so the bytes must outlive it. Numbers are
// read high byte first. After a false return the offset may already have moved past part of the
// field and the output may be half filled, so callers give up on the packet instead of retrying.
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool u8(uint8_t& value) {
        if (offset + 1 > size) return false;
        value = data[offset++];
        return true;
    }
    bool u16(uint16_t& value) {
        if (offset + 2 > size) return false;
        value = static_cast<uint16_t>(data[offset] << 8 | data[offset + 1]);
        offset += 2;
        return true;
    }
    bool u32(uint32_t& value) {
        uint16_t high = 0, low = 0;
        if (!u16(high) || !u16(low)) return false;
        value = static_cast<uint32_t>(high) << 16 | low;
        return true;
    }
    bool bytes(std::size_t count, std::string& out) {
        // Compared by subtraction so that a large count cannot wrap the sum. This relies on the
        // offset never exceeding size, which the reads here keep.
        if (count > size - offset) return false;
        out.assign(reinterpret_cast<const char*>(data + offset), count);
        offset += count;
        return true;
    }
    // A name at the current offset, following compression pointers anywhere
    // earlier in the packet; the offset moves past the name's own bytes.
    bool name(DnsName& out) {
        out.labels.clear();
        std::size_t at = offset;
        // Starts at 1 for the closing zero byte, which counts towards the 255-byte limit on a
        // name.
        std::size_t total = 1;
        bool jumped = false;
        for (int hops = 0;;) {
            if (at >= size) return false;
            const uint8_t length = data[at];
            if ((length & 0xC0) == 0xC0) {
                // The hop limit is needed besides the backwards check, because labels read after a
                // jump move forward again. With a one-letter label at 12 and a pointer to 12 at
                // 14, each round passes the backwards check and adds only 2 bytes to the total;
                // the 65th hop ends it.
                if (at + 1 >= size || ++hops > kMaxPointerHops) return false;
                const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | data[at + 1];
                if (target >= at) return false;  // pointers go backwards only: no loop
                // Only the first pointer sets where reading resumes, since the name's own bytes
                // end there. A 3-byte label at 40 followed by a pointer at 43 leaves the offset at
                // 45, wherever the rest of the name is read from.
                if (!jumped) offset = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if ((length & 0xC0) != 0) return false;  // reserved label types
            if (length == 0) {
                if (!jumped) offset = at + 1;
                return true;
            }
            if (at + 1 + length > size) return false;
            total += 1u + length;
            if (total > kMaxNameBytes) return false;
            out.labels.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
            at += 1u + length;
        }
    }
    std::size_t position() const { return offset; }
    void seek(std::size_t to) { offset = to; }

private:
    const uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
};

// Expects a fresh record, because TXT strings are appended to whatever it holds. The data is read
// by type and must end exactly where the length field says, so a length that disagrees with the
// content rejects the record.
bool readRecord(Reader& reader, DnsRecord& record) {
    uint16_t rclass = 0, length = 0;
    if (!reader.name(record.name) || !reader.u16(record.type) || !reader.u16(rclass) || !reader.u32(record.ttl) ||
        !reader.u16(length))
        return false;
    // The top bit of the class field is the mDNS cache-flush flag; it is split off so that rclass
    // compares as a plain class.
    record.cacheFlush = (rclass & 0x8000) != 0;
    record.rclass = rclass & 0x7FFF;
    const std::size_t start = reader.position();
    const std::size_t end = start + length;
    bool ok = true;
    switch (record.type) {
        case kTypePtr:
            ok = reader.name(record.target);
            break;
        case kTypeSrv:
            ok = reader.u16(record.priority) && reader.u16(record.weight) && reader.u16(record.port) &&
                 reader.name(record.target);
            break;
        case kTypeA:
            if (length != 4) return false;
            {
                std::string four;
                ok = reader.bytes(4, four);
                // Copied byte by byte without conversion, which keeps the address in network order
                // on any host.
                if (ok) std::copy(four.begin(), four.end(), reinterpret_cast<char*>(&record.address));
            }
            break;
        case kTypeTxt:
            // A string running past the end of the data can still be read from the bytes that
            // follow it; the position check after the switch then refuses the record. Data of
            // length 0 leaves the list empty.
            while (ok && reader.position() < end) {
                uint8_t itemLength = 0;
                std::string item;
                ok = reader.u8(itemLength) && reader.bytes(itemLength, item);
                if (ok) record.txt.push_back(std::move(item));
            }
            break;
        default:
            ok = reader.bytes(length, record.raw);
            break;
    }
    if (!ok || reader.position() != end) return false;
    return true;
}

void putU16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void putName(std::string& out, const DnsName& name) {
    for (const std::string& label : name.labels) {
        out.push_back(static_cast<char>(label.size()));
        out += label;
    }
    out.push_back(0);
}

}  // namespace

bool operator==(const DnsName& a, const DnsName& b) { return nameKey(a) == nameKey(b); }

// The length in front of each label keeps names apart that would look alike when joined with dots:
// the single label "a.b" gives 3 a.b, while the labels "a" and "b" give 1 a 1 b.
std::string nameKey(const DnsName& name) {
    std::string key;
    for (const std::string& label : name.labels) {
        key.push_back(static_cast<char>(label.size()));
        for (char c : label) key.push_back(lower(c));
    }
    return key;
}

DnsName makeName(std::vector<std::string> labels) { return DnsName{std::move(labels)}; }

std::string rdataBytes(const DnsRecord& record) {
    std::string out;
    switch (record.type) {
        case kTypePtr:
            putName(out, record.target);
            break;
        case kTypeSrv:
            putU16(out, record.priority);
            putU16(out, record.weight);
            putU16(out, record.port);
            putName(out, record.target);
            break;
        case kTypeA:
            out.assign(reinterpret_cast<const char*>(&record.address), 4);
            break;
        case kTypeTxt:
            for (const std::string& item : record.txt) {
                // The length byte and the append stop at the same 255, so a longer string is cut
                // and the strings after it still line up.
                out.push_back(static_cast<char>(std::min<std::size_t>(item.size(), 255)));
                out.append(item, 0, 255);
            }
            if (record.txt.empty()) out.push_back(0);  // an empty TXT record is one empty string
            break;
        default:
            out = record.raw;
            break;
    }
    return out;
}

// Leaves out the cache-flush flag as well as the TTL. A TXT record with no strings and one with a
// single empty string get the same key, because both are written as one zero byte.
std::string recordKey(const DnsRecord& record) {
    std::string key = nameKey(record.name);
    key.push_back(0);
    putU16(key, record.type);
    putU16(key, record.rclass);
    // Names inside the data compare case-insensitively too.
    if (record.type == kTypePtr || record.type == kTypeSrv) {
        DnsRecord lowered = record;
        for (std::string& label : lowered.target.labels)
            for (char& c : label) c = lower(c);
        key += rdataBytes(lowered);
    } else {
        key += rdataBytes(record);
    }
    return key;
}

bool parseMessage(const uint8_t* data, std::size_t size, DnsMessage& message) {
    message = DnsMessage{};
    Reader reader(data, size);
    uint16_t counts[4] = {0, 0, 0, 0};
    if (!reader.u16(message.id) || !reader.u16(message.flags)) return false;
    for (uint16_t& count : counts)
        if (!reader.u16(count)) return false;
    // Every entry takes at least 5 bytes: a count beyond that is a lie.
    if ((static_cast<std::size_t>(counts[0]) + counts[1] + counts[2] + counts[3]) * 5 > size) return false;
    for (uint16_t i = 0; i < counts[0]; ++i) {
        DnsQuestion question;
        uint16_t qclass = 0;
        if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(qclass)) return false;
        question.unicastResponse = (qclass & 0x8000) != 0;
        question.qclass = qclass & 0x7FFF;
        message.questions.push_back(std::move(question));
    }
    // In wire order, so that section s takes its count from counts[s + 1]; counts[0] belongs to
    // the questions.
    std::vector<DnsRecord>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
    for (int s = 0; s < 3; ++s) {
        for (uint16_t i = 0; i < counts[s + 1]; ++i) {
            DnsRecord record;
            if (!readRecord(reader, record)) return false;
            sections[s]->push_back(std::move(record));
        }
    }
    return true;
}

// The zeroed header bytes are there from the start, so an index into the buffer is also the packet
// offset a pointer needs, and the limit includes the header.
DnsWriter::DnsWriter(std::size_t limit) : limit(limit), bytes(kHeaderBytes, 0) {}

// Looks up the longest suffix first and ends the name with a pointer at the first match. After
// "_x._tcp.local" at 12, its suffixes are known at 12, 15 and 20; "_y._tcp.local" then takes 5
// bytes, the label "_y" and the pointer C0 0F.
void DnsWriter::writeName(const DnsName& name) {
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
        DnsName suffix{std::vector<std::string>(name.labels.begin() + static_cast<std::ptrdiff_t>(i), name.labels.end())};
        const std::string key = nameKey(suffix);
        auto found = offsets.find(key);
        if (found != offsets.end()) {
            bytes.push_back(static_cast<uint8_t>(0xC0 | found->second >> 8));
            bytes.push_back(static_cast<uint8_t>(found->second & 0xFF));
            return;
        }
        // A pointer has 14 bits for its offset, so suffixes that start further on are written but
        // not remembered.
        if (bytes.size() < 0x3FFF) offsets.emplace(key, static_cast<uint16_t>(bytes.size()));
        const std::string& label = name.labels[i];
        // A length byte above 63 would set the bits that mark a pointer, so longer labels are cut.
        bytes.push_back(static_cast<uint8_t>(std::min<std::size_t>(label.size(), 63)));
        bytes.insert(bytes.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(label.size(), 63)));
    }
    bytes.push_back(0);
}

// Forgets the suffixes written past the cut as well; otherwise a later name would point at bytes
// that are gone or hold something else.
void DnsWriter::rollback(std::size_t size) {
    bytes.resize(size);
    for (auto it = offsets.begin(); it != offsets.end();) {
        if (it->second >= size) {
            it = offsets.erase(it);
        } else {
            ++it;
        }
    }
}

bool DnsWriter::addQuestion(const DnsQuestion& question) {
    const std::size_t before = bytes.size();
    writeName(question.name);
    const uint16_t qclass = static_cast<uint16_t>(question.qclass | (question.unicastResponse ? 0x8000 : 0));
    for (uint16_t value : {question.type, qclass}) {
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    // Checked after writing, because the compressed size is not known before. The count is
    // compared too, as one more entry would wrap it to 0.
    if (bytes.size() > limit || counts[0] == 0xFFFF) {
        rollback(before);
        return false;
    }
    ++counts[0];
    return true;
}

// The section is the index into counts, 1 to 3. Records go to the end of the buffer whatever the
// section, so the reader can tell sections apart only if they were added in order.
bool DnsWriter::addRecord(const DnsRecord& record, int section) {
    const std::size_t before = bytes.size();
    writeName(record.name);
    const uint16_t rclass = static_cast<uint16_t>(record.rclass | (record.cacheFlush ? 0x8000 : 0));
    auto put16 = [this](uint16_t value) {
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    };
    put16(record.type);
    put16(rclass);
    put16(static_cast<uint16_t>(record.ttl >> 16));
    put16(static_cast<uint16_t>(record.ttl & 0xFFFF));
    const std::size_t lengthAt = bytes.size();
    // Holds the place of the data length, which is filled in once the data is written, since
    // compressing the target decides how long it is.
    put16(0);
    if (record.type == kTypePtr) {
        writeName(record.target);
    } else if (record.type == kTypeSrv) {
        put16(record.priority);
        put16(record.weight);
        put16(record.port);
        writeName(record.target);
    } else {
        const std::string data = rdataBytes(record);
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    const std::size_t length = bytes.size() - lengthAt - 2;
    if (bytes.size() > limit || length > 0xFFFF || counts[section] == 0xFFFF) {
        rollback(before);
        return false;
    }
    bytes[lengthAt] = static_cast<uint8_t>(length >> 8);
    bytes[lengthAt + 1] = static_cast<uint8_t>(length & 0xFF);
    ++counts[section];
    return true;
}

// Returns a copy and leaves the counts and the buffer's records as they are.
std::vector<uint8_t> DnsWriter::finish(uint16_t id, uint16_t flags) {
    const uint16_t header[6] = {id, flags, counts[0], counts[1], counts[2], counts[3]};
    for (int i = 0; i < 6; ++i) {
        bytes[static_cast<std::size_t>(2 * i)] = static_cast<uint8_t>(header[i] >> 8);
        bytes[static_cast<std::size_t>(2 * i + 1)] = static_cast<uint8_t>(header[i] & 0xFF);
    }
    return bytes;
}

}  // namespace mdns
}  // namespace Quarnel
