// The engine's discovery: advertisement and browsing per interface, the
// record batches handed to the registry, and the registry's changes on their
// way to the observer.
//
// Threads: startDiscovery and stopDiscovery run on the thread of initialize and
// release; mDNSRerodFunc on the mDNS services' delivery threads (one per
// service); deviceAdded and deviceRemoved on the same threads with the
// registry's lock held (they only queue); deliverDeviceEvent on the task
// queue's worker with no lock of ours held.
#include "discovery/DeviceEvents.h"
#include "discovery/TxtRecord.h"
#include "engine/EngineImpl.h"
#include "engine/Log.h"
#include "engine/Utilities.h"

namespace Oblinor {

std::string EngineImpl::startDiscovery(const EngineConfiguration& given) {
    uuid = generate_uuid_v4();
    const TxtRecord txt =
        buildTxtRecord(given.info, given.controlPort, uuid, version, secure ? secure->identity().fingerprint : "");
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

void EngineImpl::deviceAdded(const Device& device) { deviceEvents->push(true, device); }

void EngineImpl::deviceRemoved(const Device& device) { deviceEvents->push(false, device); }

void EngineImpl::deliverDeviceEvent(bool added, const Device& device) {
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, added ? "onDeviceAdd device:" : "onDeviceRemove device:",
                device.info.name, " os:", device.info.os, " cpu: ", device.info.cpu,
                " ability: ", device.info.abilityType, " descibe:", device.info.describe, " uuid:", device.uuid,
                " address:", device.address, " version:", device.version);
    // Read now, not when the change happened.
    ObserverGate<EngineObserver>::Call observer(*engineObserver);
    if (!observer) return;
    if (added) {
        observer->onDeviceAdd(device);
    } else {
        observer->onDeviceRemove(device);
    }
}

void EngineImpl::mDNSRerodFunc(const std::string& source, const std::vector<Quarnel::mDNSRecord>& records) {
    const std::vector<std::string> problems = registry.apply(source, records, uuid);
    // Written on the task queue's worker: this thread is one that release
    // waits for, so it must not wait for an onLog (which may wait for release).
    if (!problems.empty()) {
        taskQueue->Async([problems] {
            for (const std::string& problem : problems) OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, problem);
        });
    }
}

}  // namespace Oblinor
