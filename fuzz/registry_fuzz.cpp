// The registry's batch update with random records and TXT maps: several
// batches for one source, checking what the registry must always hold.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "QuietLogger.h"
#include "discovery/DeviceRegistry.h"

using namespace Oblinor;

namespace {

const char* const kType = "_quarnel_restfull_api._tcp";
// Picked with `% 8` below, so the number of entries and that divisor must stay the same.
const char* const kKeys[] = {"uuid", "version", "ability_type", "os", "cpu", "describe", "port", "other"};

// Draws one record, usually of the type the target asks for; one byte value in eight gives a type
// of the input's own instead.
Quarnel::mDNSRecord record(fuzzing::FuzzInput& input) {
    Quarnel::mDNSRecord r;
    r.type = input.byte() % 8 != 0 ? kType : input.text(32);
    // Few distinct hosts and uuids, so that identities repeat across batches.
    r.host = "10.0.0." + std::to_string(input.byte() % 4);
    r.port = input.byte() % 2 != 0 ? 9898 : input.u32();
    r.name = input.text(70);
    const int entries = input.byte() % 9;
    for (int i = 0; i < entries; ++i) {
        const std::string key = kKeys[input.byte() % 8];
        // The flag is read only when the key is "uuid", because `&&` stops early. The four short
        // uuids include "uuid-0", the target's own, so records of the own device turn up as well.
        // A key drawn twice keeps its last value.
        std::string value = key == "uuid" && input.flag() ? "uuid-" + std::to_string(input.byte() % 4) : input.text(40);
        r.txt[key] = value;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quietLogger();
    fuzzing::FuzzInput input(data, size);
    const std::string ownUuid = "uuid-0";
    std::vector<Device> known;
    // `known` carries over from batch to batch, so later rounds test removal and repeats, not just
    // first sightings.
    for (int batch = 0; batch < 4 && !input.done(); ++batch) {
        std::vector<Quarnel::mDNSRecord> records;
        const int count = input.byte() % 8;
        for (int i = 0; i < count; ++i) records.push_back(record(input));

        const std::vector<Device> found = devicesFromRecords(records, kType);
        std::vector<Device> removed, added;
        // Copied before the call, because `applyBatch` changes `known` in place and the count
        // check at the end needs the old size.
        const std::vector<Device> before = known;
        applyBatch(
            known, found, ownUuid, [&](const Device& d) { removed.push_back(d); },
            [&](const Device& d) { added.push_back(d); });

        // After a batch the list holds no own device, nothing absent from the batch and no device
        // twice. An empty batch must therefore leave it empty.
        for (std::size_t i = 0; i < known.size(); ++i) {
            fuzzing::require(known[i].uuid != ownUuid);
            bool inBatch = false;
            for (const Device& d : found) inBatch = inBatch || sameDevice(d, known[i]);
            fuzzing::require(inBatch);
            for (std::size_t j = i + 1; j < known.size(); ++j) fuzzing::require(!sameDevice(known[i], known[j]));
        }
        // The callbacks must account for every change in size: 3 known, 1 removed and 2 added
        // leave 4.
        fuzzing::require(before.size() - removed.size() + added.size() == known.size());
    }
    return 0;
}
