// The TXT record builder and the advertised name with random device
// information: every item and the whole record fit what multicast DNS
// carries, and cuts never split a UTF-8 character.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "QuietLogger.h"
#include "Quarnel/mDNS.h"
#include "discovery/TxtRecord.h"

using namespace Oblinor;

namespace {

// Checks structure only: a lead byte and the right number of continuation bytes. Overlong forms
// such as C0 80 count as valid here.
bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
        // continuation byte such as 0x80 matches nothing and gives 0.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        // Comes before the inner loop, which would otherwise read past the end; a length of 0
        // would also keep `i` from moving.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// `prefix` starts `text`; when `text` is UTF-8 the cut falls between characters.
bool cleanPrefix(const std::string& prefix, const std::string& text) {
    // A prefix longer than the text fails here too, because the comparison then covers fewer bytes
    // than the prefix has.
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    // Text that is not UTF-8 has no character borders to respect, so any cut of it is accepted.
    if (!validUtf8(text) || prefix.size() == text.size()) return true;
    // The first byte left out must not be a continuation byte. Cutting C3 A9 after C3 leaves A9,
    // and A9 & C0 is 80, so that cut is refused.
    return (static_cast<unsigned char>(text[prefix.size()]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quietLogger();
    fuzzing::FuzzInput input(data, size);
    DeviceInformation info;
    info.abilityType = static_cast<int>(input.u32());
    info.name = input.text(400);
    info.os = input.text(600);
    info.cpu = input.text(600);
    info.describe = input.text(1500);
    const int port = static_cast<int>(input.u32());
    const std::string uuid = input.text(40);
    const std::string version = input.text(40);

    const TxtRecord txt = buildTxtRecord(info, port, uuid, version);
    fuzzing::require(txt.size() == 7);
    std::size_t total = 0;
    for (const auto& [key, value] : txt) {
        fuzzing::require(key.size() + 1 + value.size() <= Quarnel::kMaxTxtItemBytes);
        // On the wire an item is a length byte, the key, "=" and the value: "os=linux" counts 1 +
        // 2 + 1 + 5 = 9.
        total += 1 + key.size() + 1 + value.size();
    }
    fuzzing::require(total <= Quarnel::kMaxTxtBytes);
    fuzzing::require(cleanPrefix(txt.at("os"), info.os));
    fuzzing::require(cleanPrefix(txt.at("cpu"), info.cpu));
    fuzzing::require(cleanPrefix(txt.at("describe"), info.describe));

    const std::string name = advertisedName(info.name, uuid);
    fuzzing::require(!name.empty());
    fuzzing::require(name.size() <= Quarnel::kMaxInstanceNameBytes);
    // With an empty device name the result must still not be empty, so it cannot be a prefix of
    // that name and the check is skipped.
    if (!info.name.empty()) fuzzing::require(cleanPrefix(name, info.name));
    return 0;
}
