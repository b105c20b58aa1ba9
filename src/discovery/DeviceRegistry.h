// The device registry: the devices heard on each source (an mDNS service, one
// per interface), kept in line with the record batches that the source
// delivers, and the functions that turn a batch into devices.
//
// Threads: apply() runs on the mDNS services' delivery threads (one per
// service, several at once) and on tests' threads; snapshot() on any thread.
// `mutex` guards `devices` and is held for the whole of one batch, so that the
// changes of a batch reach the event sink together and in order. The sink is
// called with that lock held: it must only queue (no log line, no observer
// call, no call back into the registry), which DeviceEvents does.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Oblinor/Records.h"
#include "Quarnel/mDNS.h"

namespace Oblinor {

class DeviceRegistry {
public:
    // Hears every change of the registry, in the order they happen.
    class EventSink {
    public:
        virtual void deviceAdded(const Device& device) = 0;
        virtual void deviceRemoved(const Device& device) = 0;

    protected:
        ~EventSink() = default;
    };

    struct Snapshot {
        std::vector<Device> devices;  // by source, in each source's order
        std::size_t sources = 0;      // sources heard so far, also those without devices
    };

    // Takes the records of `serviceType`; `sink` must outlive the registry.
    DeviceRegistry(std::string serviceType, EventSink& sink);
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // Makes `source`'s devices the picture of `records` (see applyBatch; a
    // device carrying `ownUuid` is never added). Returns the problems found
    // in the records ("invalid_argument", "out_of_range" of a bad
    // "ability_type") for the caller to log where it may.
    std::vector<std::string> apply(const std::string& source, const std::vector<Quarnel::mDNSRecord>& records,
                                   const std::string& ownUuid);

    Snapshot snapshot() const;

private:
    const std::string serviceType;
    EventSink& sink;
    mutable std::mutex mutex;  // guards `devices`; held while the sink is called
    std::map<std::string, std::vector<Device>> devices;  // by source
};

// Same device: equal uuid and equal address; no other field counts.
bool sameDevice(const Device& a, const Device& b);

// The device a record describes: uuid, version, ability type, os, cpu and
// describe from its TXT, name from the instance name, address "host:port".
// A bad "ability_type" leaves 1 and is reported as "invalid_argument" or
// "out_of_range": appended to `problems` when given, else logged at level 2.
Device deviceFromRecord(const Quarnel::mDNSRecord& record, std::vector<std::string>* problems = nullptr);

// The devices of the records of `type`, in record order.
std::vector<Device> devicesFromRecords(const std::vector<Quarnel::mDNSRecord>& records, const std::string& type,
                                       std::vector<std::string>* problems = nullptr);

// Makes `known` the picture of `found`: first removes (and reports) each known
// device that `found` lacks, in list order, then appends (and reports) each
// device of `found` that is not known yet and does not carry `ownUuid`.
void applyBatch(std::vector<Device>& known, const std::vector<Device>& found, const std::string& ownUuid,
                const std::function<void(const Device&)>& removed, const std::function<void(const Device&)>& added);

}  // namespace Oblinor
