// The engine's discovery: advertisement and browsing per interface, and the
// device registry fed by record batches.
//
// Threads: startDiscovery and stopDiscovery run on the thread of initialize and
// release; mDNSRerodFunc on the mDNS services' delivery threads (one per
// service) and takes devicesMutex for the whole update; the notifications
// (coalesced in DeviceEvents) run on the task queue's worker with no lock of
// the registry held.
#include "discovery/DeviceEvents.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/TxtRecord.h"
#include "engine/EngineImpl.h"
#include "engine/Log.h"
#include "engine/Utilities.h"

namespace Oblinor {

std::string EngineImpl::startDiscovery(const EngineConfiguration& given) {
    uuid = generate_uuid_v4();
    const TxtRecord txt = buildTxtRecord(given.info, given.controlPort, uuid, version);
    std::vector<std::string> names = given.networkInterfaceNames;
    if (names.empty()) names.emplace_back();
    // The stack refuses an empty instance name; only work it out when advertising.
    const std::string name = given.enableBeingSearched ? advertisedName(given.info.name, uuid) : given.info.name;

    std::string interfaceText;
    for (const std::string& interfaceName : names) {
        std::shared_ptr<Quarnel::ImDNSService> service = Quarnel::ImDNSService::create(interfaceName);
        interfaceText += "|" + interfaceName;
        if (!service) continue;
        if (given.enableBeingSearched) service->registerService(kServiceType, name, given.controlPort, txt);
        if (given.enableSearch) service->startBrowse(kServiceType);
        // The engine outlives its services: release drops them, and a service
        // calls nobody once it is destroyed.
        service->setRecordCallback([this](const std::string& source, const std::vector<Quarnel::mDNSRecord>& records) {
            mDNSRerodFunc(source, records);
        });
        mdnsServices.push_back(std::move(service));
    }
    return interfaceText;
}

void EngineImpl::stopDiscovery() {
    for (const std::shared_ptr<Quarnel::ImDNSService>& service : mdnsServices) {
        service->stopBrowse(kServiceType);
        service->unregisterService(kServiceType);
    }
    mdnsServices.clear();
}

namespace {

std::shared_ptr<DeviceEvents> makeDeviceEvents(EngineImpl* engine) {
    std::weak_ptr<TaskQueue> queue = engine->sharedTaskQueue();
    return DeviceEvents::create(
        [queue](DeviceEvents::Task task) {
            if (std::shared_ptr<TaskQueue> alive = queue.lock()) alive->Async(std::move(task));
        },
        [engine](bool added, const Device& device) {
            OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, added ? "onDeviceAdd device:" : "onDeviceRemove device:",
                        device.info.name, " os:", device.info.os, " cpu: ", device.info.cpu,
                        " ability: ", device.info.abilityType, " descibe:", device.info.describe,
                        " uuid:", device.uuid, " address:", device.address, " version:", device.version);
            // Read now, not when the change happened.
            if (EngineObserver* observer = engine->currentObserver()) {
                if (added) {
                    observer->onDeviceAdd(device);
                } else {
                    observer->onDeviceRemove(device);
                }
            }
        });
}

// The engine's notifications (one engine per process): made with the first
// change and never destroyed, since a queued delivery may still run while the
// process exits.
DeviceEvents& deviceEventsOf(EngineImpl* engine) {
    static auto* events = new std::shared_ptr<DeviceEvents>(makeDeviceEvents(engine));
    return **events;
}

}  // namespace

void EngineImpl::postDeviceEvent(bool added, const Device& device) { deviceEventsOf(this).push(added, device); }

void EngineImpl::mDNSRerodFunc(const std::string& source, const std::vector<Quarnel::mDNSRecord>& records) {
    std::vector<std::string> problems;
    const std::vector<Device> found = devicesFromRecords(records, kServiceType, &problems);
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        applyBatch(
            devices[source], found, uuid, [this](const Device& device) { postDeviceEvent(false, device); },
            [this](const Device& device) { postDeviceEvent(true, device); });
    }
    // Written on the task queue's worker: this thread is one that release
    // waits for, so it must not wait for an onLog (which may wait for release).
    if (!problems.empty()) {
        taskQueue->Async([problems] {
            for (const std::string& problem : problems) OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, problem);
        });
    }
}

}  // namespace Oblinor
