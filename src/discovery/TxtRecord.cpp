/*
 * Builds the advertised key and value pairs and makes them fit the byte limits of mDNS.
 * buildTxtRecord() fills the map completely before fitTxtRecord() runs, because the second of its
 * two passes depends on the total size: the first pass trims single items, the second levels down
 * the longest values. Every cut, also that of the instance name, goes through cutUtf8().
 */
#include "discovery/TxtRecord.h"

#include <algorithm>
#include <set>

#include "Quarnel/mDNS.h"
#include "engine/Log.h"

namespace Oblinor {

namespace {

std::size_t itemBytes(const std::string& key, const std::string& value) { return key.size() + 1 + value.size(); }

std::size_t recordBytes(const TxtRecord& txt) {
    std::size_t total = 0;
    // Each item is preceded by one length byte, so "os=x" takes 1 + 4 = 5 bytes.
    for (const auto& [key, value] : txt) total += 1 + itemBytes(key, value);
    return total;
}

}  // namespace

std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Back off over continuation bytes (10xxxxxx) so that no character is
    // split; a character has at most three of them, so a longer run is not
    // UTF-8 and is cut where it stands.
    std::size_t backedOff = 0;
    // text[end] is the first byte to be dropped. For the bytes 61 C3 A9 cut to 2 it is A9, so end
    // goes back to 1, finds the lead byte C3 and keeps only 61.
    while (end > 0 && backedOff < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
        ++backedOff;
    }
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = maxBytes;
    return text.substr(0, end);
}

void fitTxtRecord(TxtRecord& txt) {
    std::map<std::string, std::size_t> originalSizes;
    for (auto& [key, value] : txt) {
        if (itemBytes(key, value) <= Quarnel::kMaxTxtItemBytes) continue;
        // The key and its "=" come off the limit, 9 bytes for "describe". The test keeps the
        // unsigned subtraction from wrapping; a key that fills the item leaves its value empty.
        std::size_t room = Quarnel::kMaxTxtItemBytes > key.size() + 1 ? Quarnel::kMaxTxtItemBytes - key.size() - 1 : 0;
        originalSizes.emplace(key, value.size());
        value = cutUtf8(value, room);
    }
    // Then the record: shorten the longest value, never below the next longest,
    // until the whole fits.
    for (std::size_t total = recordBytes(txt); total > Quarnel::kMaxTxtBytes; total = recordBytes(txt)) {
        auto longest = txt.end();
        std::size_t second = 0;
        for (auto it = txt.begin(); it != txt.end(); ++it) {
            if (longest == txt.end() || it->second.size() > longest->second.size()) {
                if (longest != txt.end()) second = std::max(second, longest->second.size());
                longest = it;
            } else {
                second = std::max(second, it->second.size());
            }
        }
        if (longest == txt.end() || longest->second.empty()) break;  // only keys left: nothing to cut
        std::size_t excess = total - Quarnel::kMaxTxtBytes;
        std::size_t size = longest->second.size();
        // With lengths 200 and 180 and 50 bytes too many, the target is max(180, 150) = 180, and
        // the next round has 30 left to cut.
        std::size_t target = size > excess ? std::max(second, size - excess) : second;
        // On a tie second equals size, so one byte is taken to make each round shrink something
        // and the loop end.
        if (target >= size) target = size - 1;
        // emplace() keeps the size noted first, so a value cut several times is logged with its
        // original length.
        originalSizes.emplace(longest->first, size);
        longest->second = cutUtf8(longest->second, target);
    }
    for (const auto& [key, size] : originalSizes) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kEngineLog, "mDNS TXT value too long, cut key:", key, " from ", size, " to ",
                    txt[key].size(), " bytes");
    }
}

TxtRecord buildTxtRecord(const DeviceInformation& info, int controlPort, const std::string& uuid,
                         const std::string& version, const std::string& fingerprint) {
    TxtRecord txt;
    if (!fingerprint.empty()) {
        txt["secure"] = "1";
        txt["fingerprint"] = fingerprint;
    }
    txt["ability_type"] = std::to_string(info.abilityType);
    txt["cpu"] = info.cpu;
    txt["describe"] = info.describe;
    txt["os"] = info.os;
    txt["port"] = std::to_string(controlPort);
    txt["uuid"] = uuid;
    txt["version"] = version;
    fitTxtRecord(txt);
    return txt;
}

std::string advertisedName(const std::string& name, const std::string& uuid) {
    if (name.empty()) {
        std::string fallback = "Oblinor-" + uuid.substr(0, 8);
        OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "mDNS device name is empty, advertised as:", fallback);
        return fallback;
    }
    if (name.size() > Quarnel::kMaxInstanceNameBytes) {
        // With the limit of 63, a name of 32 two-byte characters (64 bytes) is cut to 62 bytes,
        // which is 31 characters.
        std::string cut = cutUtf8(name, Quarnel::kMaxInstanceNameBytes);
        OBLINOR_LOG(LOG_LEVEL_WARNING, kEngineLog, "mDNS device name too long, advertised as:", cut);
        return cut;
    }
    return name;
}

}  // namespace Oblinor
