// The multicast DNS packet reader on arbitrary bytes: it never reads outside
// the packet or loops, and what it accepts is written back and read again to
// the same questions and records.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "mdns/DnsMessage.h"

using namespace Quarnel::mdns;

namespace {

// Flattens a message into ordered strings, so that two messages can be compared with one `==`.
// TTL, cache-flush and unicast-response flags are part of the text, so losing one of them in the
// round trip is noticed.
std::vector<std::string> keys(const DnsMessage& message) {
    std::vector<std::string> out;
    for (const DnsQuestion& question : message.questions)
        out.push_back(nameKey(question.name) + "?" + std::to_string(question.type) + "/" +
                      std::to_string(question.qclass) + (question.unicastResponse ? "u" : "m"));
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const DnsRecord& record : *section)
            out.push_back(recordKey(record) + "#" + std::to_string(record.ttl) + (record.cacheFlush ? "f" : ""));
        // Closes each section, even an empty one. A lone answer gives record, "|", "|", "|" while
        // a lone authority gives "|", record, "|", "|", so a record that changes section makes the
        // lists differ.
        out.push_back("|");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DnsMessage message;
    if (!parseMessage(data, size, message)) return 0;
    DnsWriter writer(1 << 20);
    // The sections are added in the order in which a DNS message stores them. A refused add
    // aborts, since whatever the parser accepts must also be writable.
    for (const DnsQuestion& question : message.questions) fuzzing::require(writer.addQuestion(question));
    for (const DnsRecord& record : message.answers) fuzzing::require(writer.addAnswer(record));
    for (const DnsRecord& record : message.authorities) fuzzing::require(writer.addAuthority(record));
    for (const DnsRecord& record : message.additionals) fuzzing::require(writer.addAdditional(record));
    const std::vector<uint8_t> packet = writer.finish(message.id, message.flags);
    DnsMessage again;
    // Parsed messages are compared, not bytes: DNS allows compressed names, so one message can
    // have several valid encodings.
    fuzzing::require(parseMessage(packet.data(), packet.size(), again));
    fuzzing::require(again.id == message.id && again.flags == message.flags);
    fuzzing::require(keys(again) == keys(message));
    return 0;
}
