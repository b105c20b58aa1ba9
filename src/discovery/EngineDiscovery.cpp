// The engine's discovery: advertisement and browsing per interface, and the
// device registry fed by record batches.
#include "engine/EngineImpl.h"
#include "engine/Log.h"
#include "engine/Utilities.h"

namespace Oblinor {

std::string EngineImpl::startDiscovery(const EngineConfiguration& given) {
    uuid = generate_uuid_v4();
    std::vector<std::string> names = given.networkInterfaceNames;
    if (names.empty()) names.emplace_back();
    std::string interfaceText;
    for (const std::string& name : names) interfaceText += "|" + name;
    return interfaceText;
}

void EngineImpl::stopDiscovery() { mdnsServices.clear(); }

void EngineImpl::mDNSRerodFunc(const std::string& /*source*/, const std::vector<Quarnel::mDNSRecord>& /*records*/) {}

}  // namespace Oblinor
