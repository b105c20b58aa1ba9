/*
 * Turns batches of mDNS records into devices and reports how each source's list changes. apply()
 * filters and parses a batch, then compares it with the list kept for that source and passes
 * removals, then additions, to the sink. Sources are kept apart, so a device that drops out of one
 * source's batch stays listed under another.
 */
#include "discovery/DeviceRegistry.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/Log.h"

namespace Oblinor {

DeviceRegistry::DeviceRegistry(std::string serviceType, EventSink& sink)
    : serviceType(std::move(serviceType)), sink(sink) {}

std::vector<std::string> DeviceRegistry::apply(const std::string& source,
                                               const std::vector<Quarnel::mDNSRecord>& records,
                                               const std::string& ownUuid) {
    std::vector<std::string> problems;
    // Parsed before locking, since this needs no shared state but the constant serviceType.
    const std::vector<Device> found = devicesFromRecords(records, serviceType, &problems);
    std::lock_guard<std::mutex> lock(mutex);
    // Indexing creates the list on a source's first batch, so even an empty batch makes the source
    // count in snapshot().
    applyBatch(
        devices[source], found, ownUuid, [this](const Device& device) { sink.deviceRemoved(device); },
        [this](const Device& device) { sink.deviceAdded(device); });
    return problems;
}

DeviceRegistry::Snapshot DeviceRegistry::snapshot() const {
    Snapshot out;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [source, list] : devices) out.devices.insert(out.devices.end(), list.begin(), list.end());
    out.sources = devices.size();
    return out;
}

bool sameDevice(const Device& a, const Device& b) { return a.uuid == b.uuid && a.address == b.address; }

Device deviceFromRecord(const Quarnel::mDNSRecord& record, std::vector<std::string>* problems) {
    auto report = [problems](const char* problem) {
        if (problems) {
            problems->emplace_back(problem);
        } else {
            OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, problem);
        }
    };
    Device device;
    for (const auto& [key, value] : record.txt) {
        if (key == "uuid") {
            device.uuid = value;
        } else if (key == "version") {
            device.version = value;
        } else if (key == "os") {
            device.info.os = value;
        } else if (key == "cpu") {
            device.info.cpu = value;
        } else if (key == "describe") {
            device.info.describe = value;
        } else if (key == "secure") {
            // Only exactly "1" marks the device secure; "true" does not.
            device.secure = value == "1";
        } else if (key == "fingerprint") {
            device.fingerprint = value;
        } else if (key == "ability_type") {
            // std::stoi throws for "abc" and for a number beyond int; catching it here lets the
            // record keep its other fields.
            try {
                device.info.abilityType = std::stoi(value);
            } catch (const std::invalid_argument&) {
                report("invalid_argument");
            } catch (const std::out_of_range&) {
                report("out_of_range");
            }
        }
    }
    device.info.name = record.name;
    // The port is the record's own; a "port" entry in the TXT is not read.
    device.address = record.host + ":" + std::to_string(record.port);
    return device;
}

std::vector<Device> devicesFromRecords(const std::vector<Quarnel::mDNSRecord>& records, const std::string& type,
                                       std::vector<std::string>* problems) {
    std::vector<Device> devices;
    for (const Quarnel::mDNSRecord& record : records)
        if (record.type == type) devices.push_back(deviceFromRecord(record, problems));
    return devices;
}

void applyBatch(std::vector<Device>& known, const std::vector<Device>& found, const std::string& ownUuid,
                const std::function<void(const Device&)>& removed, const std::function<void(const Device&)>& added) {
    auto in = [](const std::vector<Device>& list, const Device& device) {
        return std::any_of(list.begin(), list.end(), [&](const Device& other) { return sameDevice(device, other); });
    };
    for (auto it = known.begin(); it != known.end();) {
        // A device that stays keeps its old entry, so a new name or version alone causes no
        // report.
        if (in(found, *it)) {
            ++it;
            continue;
        }
        // Reported before erase(), which would leave the reference without its element.
        removed(*it);
        it = known.erase(it);
    }
    for (const Device& device : found) {
        // known grows during this loop, so a device listed twice in found is added and reported
        // once.
        if (in(known, device) || device.uuid == ownUuid) continue;
        known.push_back(device);
        added(device);
    }
}

}  // namespace Oblinor
