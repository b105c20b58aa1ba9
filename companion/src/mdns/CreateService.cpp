// Which mDNS stack a service runs: our own responder and browser, or
// avahi-core when QUARNEL_MDNS_STACK=avahi (the reference peer of the interop
// tests and benchmarks).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "Quarnel/mDNS.h"
#include "mdns/AvahiService.h"
#include "mdns/MulticastDnsService.h"

namespace Quarnel {

std::shared_ptr<ImDNSService> ImDNSService::create(const std::string& interfaceName) {
    static std::once_flag processSetup;
    std::call_once(processSetup, [] {
        // avahi-core draws its probe and response delays from rand(). Unseeded,
        // every process would take the same "random" delays, so seed it once.
        std::random_device random;
        std::srand(random());
    });
    const char* stack = std::getenv("QUARNEL_MDNS_STACK");
    if (stack && std::strcmp(stack, "avahi") == 0) {
        mdns::AvahiService::setUpProcess();
        return std::make_shared<mdns::AvahiService>(interfaceName);
    }
    return std::make_shared<mdns::MulticastDnsService>(interfaceName);
}

}  // namespace Quarnel
