#include "mdns/AvahiService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>
#include <avahi-core/log.h>

#include "CompanionLog.h"
#include "Quarnel/Logger.h"

namespace Quarnel {

namespace mdns {

namespace {

const char* const kTag = "Quarnel.mDNS";
const char* const kPath = "companion/src/mdns/AvahiService";

// How often the address watcher compares the interface's IPv4 addresses with
// the A records it published.
constexpr int kAddressPollMs = 1000;
// How long the first snapshot waits, once the initial browse is over, for the
// services it found to resolve.
constexpr int kFirstPictureGraceMs = 1000;

// Liveness rides on the service's PTR record alone: every browser keeps it in
// its cache, refreshes it at 80 % of its TTL and drops the service when it
// expires (a browser resolves SRV, TXT and A once per new instance, see
// onResolve). The customary 75 minutes would keep a peer that vanished
// without a goodbye (power cut, crash) listed for over an hour; 120 s, the
// TTL of the host-bound records, keeps it as long as a resolver kept alive
// used to. Shorter would drop it sooner, but avahi-core refreshes each cached
// record with a query of its own that carries every other PTR of the type as
// known answers: at 25 s and 128 peers the refresh queries alone overflowed
// the receive buffers and live peers expired (see the note in AvahiService.h).
constexpr uint32_t kServicePtrTtl = 120;
// The first browse query goes out after a random delay in this range, so that
// engines started together (a building after a power cut) do not query in
// step: the stack re-asks at 1, 2, 4 ... s after the first query, so a common
// start would make every later query a burst from every engine at once. What
// the peers announce meanwhile is cached and listed as soon as browsing starts.
constexpr int kBrowseDelayMinMs = 20;
constexpr int kBrowseDelayMaxMs = 2000;
// After our address changed, the service is withdrawn and announced again
// this much later: longer than the one second a goodbye takes to act, so that
// every browser drops the old address before it learns the new one.
constexpr int kReannounceDelayMs = 1500;

// A log line reaches the application's output (an onLog), which may wait for
// an application thread that is calling into this service. So no line is
// written while a poll lock is held: a thread holding one collects its lines
// and writes them once it lets go (PollLock), and a poll thread, which holds
// its lock whenever it runs avahi code, posts them to its service's delivery
// thread.
thread_local std::vector<LogLine>* heldLines = nullptr;
thread_local SnapshotDelivery* pollThreadDelivery = nullptr;

void emitLine(LogLine line) {
    if (heldLines) {
        heldLines->push_back(std::move(line));
    } else if (pollThreadDelivery) {
        pollThreadDelivery->postLine(std::move(line));
    } else {
        writeLogLine(line);
    }
}

void emitSourceLine(int level, const LogSource& source, int line, std::string message) {
    emitLine({level, source.tag, std::move(message), source.path, line});
}
const LogSource kMdnsLog{kTag, kPath, emitSourceLine};

// avahi-core's own messages go to our logger: its warnings and errors as
// warnings, its chatter (joined groups, start-up) at debug.
void avahiLog(AvahiLogLevel level, const char* text) {
    int ours = level <= AVAHI_LOG_ERROR ? 2 : level == AVAHI_LOG_WARN ? 3 : 5;
    // Several stacks on one host are how we run (one per service): not a warning.
    if (text && std::strstr(text, "Detected another IPv4 mDNS stack")) ours = 5;
    if (ILogger::instance()->isLoggable(ours)) emitLine({ours, "Quarnel.avahi", text ? text : "", kPath, 0});
}

// A host name of our own per server: two stacks on one address (a second
// engine in this process or on this host, a stock daemon) never compete for
// one name or its reverse record.
std::string uniqueHostName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "quarnel-%x-%u-%08x", static_cast<unsigned>(getpid()), ++counter,
                  static_cast<unsigned>(random()));
    return text;
}

std::string errorText(int error) {
    return std::string(avahi_strerror(error)) + " (" + std::to_string(error) + ")";
}

// The TXT items of a resolved service as a map. avahi hands the items in the
// reverse of their order on the wire, and of a repeated key the first on the
// wire counts (RFC 6763, 6.4): so a later item of the list replaces an earlier.
std::map<std::string, std::string> txtItems(AvahiStringList* txt) {
    std::map<std::string, std::string> items;
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        items[key] = value ? std::string(value, size) : std::string();
        avahi_free(key);
        avahi_free(value);
    }
    return items;
}

// Whether `address` (network order) lies on a network of the interface
// `index`: in the subnet of one of its IPv4 addresses, and a loopback address
// only on a loopback interface. `name` receives the interface's name.
bool onLinkOf(int index, uint32_t address, std::string& name) {
    char buffer[IF_NAMESIZE] = {};
    name = if_indextoname(static_cast<unsigned>(index), buffer) ? buffer : std::to_string(index);
    const bool loopbackAddress = (ntohl(address) >> 24) == 127;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool onLink = false;
    for (ifaddrs* item = list; item && !onLink; item = item->ifa_next) {
        if (!item->ifa_addr || !item->ifa_netmask || item->ifa_addr->sa_family != AF_INET) continue;
        if (name != item->ifa_name) continue;
        const bool loopbackInterface = (item->ifa_flags & IFF_LOOPBACK) != 0;
        if (loopbackAddress != loopbackInterface) continue;
        const uint32_t own = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
        const uint32_t mask = reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr;
        onLink = loopbackInterface || (own & mask) == (address & mask);
    }
    freeifaddrs(list);
    return onLink;
}

bool sameRecord(const mDNSRecord& a, const mDNSRecord& b) {
    return a.port == b.port && a.host == b.host && a.name == b.name && a.type == b.type && a.txt == b.txt;
}

int randomBetween(int low, int high) {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int>(low, high)(generator);
}

timeval afterMs(int ms) {
    timeval tv{};
    avahi_elapse_time(&tv, static_cast<unsigned>(ms), 0);
    return tv;
}

}  // namespace

// Holds the poll lock of an application thread's call; the lines made
// meanwhile are written once it is released.
class AvahiService::PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll(poll), outer(heldLines != nullptr) {
        if (poll) avahi_threaded_poll_lock(poll);
        if (!outer) heldLines = &lines;
    }
    ~PollLock() {
        if (!outer) heldLines = nullptr;
        if (poll) avahi_threaded_poll_unlock(poll);
        for (const LogLine& line : lines) writeLogLine(line);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* poll;
    bool outer;
    std::vector<LogLine> lines;
};

AvahiService::Registration::~Registration() {
    if (group) avahi_s_entry_group_free(group);  // withdraws: goodbyes go out
    avahi_string_list_free(txt);
}

AvahiService::AvahiService(std::string name)
    : interfaceName(std::move(name)), delivery(interfaceName), hostName(uniqueHostName()) {
    if (!interfaceName.empty() && if_nametoindex(interfaceName.c_str()) == 0) {
        QUARNEL_LOG(3, kMdnsLog, "mDNS interface " + interfaceName + " does not exist (yet); waiting for it");
    }
    poll = avahi_threaded_poll_new();
    if (!poll) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS cannot create its poll thread on interface " + interfaceName);
        return;
    }
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(hostName.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;  // IPv6 would show every service twice, the copy without an IPv4 host
    config.publish_addresses = 0;  // our own A records instead, without the contested reverse PTR
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    if (!interfaceName.empty()) config.allow_interfaces = avahi_string_list_add(nullptr, interfaceName.c_str());
    int error = 0;
    // The state callback may already run inside avahi_server_new (it sets `server`).
    AvahiServer* created = avahi_server_new(avahi_threaded_poll_get(poll), &config, &AvahiService::onServerState,
                                            this, &error);
    avahi_server_config_free(&config);
    if (!created) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS cannot start on interface " + interfaceName + ": " + errorText(error));
        return;
    }
    server = created;
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    // Due at once, the earliest of all timeouts: the first thing the poll
    // thread runs, so it knows itself as this service's poll thread (see emitLine).
    timeval first{};
    addressTimer = api->timeout_new(api, &first, &AvahiService::onAddressTimer, this);
    if (avahi_threaded_poll_start(poll) < 0) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS cannot start its poll thread on interface " + interfaceName);
        return;
    }
    QUARNEL_LOG(5, kMdnsLog, "mDNS started on interface " + interfaceName + " host " + hostName);
}

AvahiService::~AvahiService() {
    // No record callback runs once this returns.
    delivery.stop();
    if (!poll) return;
    avahi_threaded_poll_stop(poll);
    freeLookups();
    registrations.clear();
    if (addressGroup) avahi_s_entry_group_free(addressGroup);
    addressGroup = nullptr;
    if (addressTimer) {
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        api->timeout_free(addressTimer);
    }
    if (firstPictureTimer) {
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        api->timeout_free(firstPictureTimer);
    }
    if (reannounceTimer) {
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        api->timeout_free(reannounceTimer);
    }
    if (server) avahi_server_free(server);
    avahi_threaded_poll_free(poll);
    // What the poll thread logged last (goodbyes, lost services), written here
    // now that no lock is held.
    delivery.writeQueuedLines();
}

void AvahiService::freeLookups() {
    for (auto& [key, entry] : found)
        if (entry->resolver) avahi_s_service_resolver_free(entry->resolver);
    found.clear();
    browses.clear();
}

int AvahiService::registerService(const std::string& type, const std::string& name, const int& port,
                                  const std::map<std::string, std::string>& txt) {
    if (port < 0 || port > 65535) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": port out of range: " + std::to_string(port));
        return -1;
    }
    if (!avahi_is_valid_service_type_strict(type.c_str())) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": invalid service type: " + type);
        return -1;
    }
    if (!avahi_is_valid_service_name(name.c_str())) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService: invalid instance name (1 to 63 bytes): \"" + name + "\"");
        return -1;
    }
    size_t total = 0;
    for (const auto& [key, value] : txt) {
        size_t item = key.size() + 1 + value.size();
        if (key.empty() || key.find('=') != std::string::npos || item > kMaxTxtItemBytes) {
            QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name +
                            ": TXT item not allowed (key empty or with '=', or over " +
                            std::to_string(kMaxTxtItemBytes) + " bytes): " + key);
            return -1;
        }
        total += 1 + item;
    }
    if (total > kMaxTxtBytes) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": TXT record of " + std::to_string(total) +
                        " bytes over the limit of " + std::to_string(kMaxTxtBytes));
        return -1;
    }

    auto registration = std::make_unique<Registration>();
    registration->owner = this;
    registration->type = type;
    registration->requestedName = name;
    registration->name = name;
    registration->port = static_cast<uint16_t>(port);
    for (const auto& [key, value] : txt) {
        registration->txt = avahi_string_list_add_pair_arbitrary(
            registration->txt, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), value.size());
    }
    registration->txt = avahi_string_list_reverse(registration->txt);  // items in key order

    PollLock lock(poll);
    if (!server) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": no mDNS stack on interface " + interfaceName);
        return -1;
    }
    Registration& entry = *registration;
    auto earlier = registrations.find(type);
    const bool replacing = earlier != registrations.end() && earlier->second->group;
    registrations[type] = std::move(registration);  // replaces (withdraws) an earlier one of this type
    if (replacing) {
        // Browsers resolve an instance once: the new records go out once the
        // goodbyes of the old ones acted, so that each browser lists it anew.
        entry.waiting = true;
        scheduleReannounce();
    } else {
        publish(entry);
    }
    QUARNEL_LOG(4, kMdnsLog,
                "mDNS registerService name:" + name + " type:" + type + " port:" + std::to_string(port) +
                    " interface:" + interfaceName);
    return 0;
}

void AvahiService::publish(Registration& registration) {
    if (!running || !server) return;  // published when the server reaches RUNNING
    if (registration.waiting) return;  // published by onReannounceTimer
    if (registration.group) {
        avahi_s_entry_group_reset(registration.group);
    } else {
        registration.group = avahi_s_entry_group_new(server, &AvahiService::onServiceGroup, &registration);
        if (!registration.group) {
            QUARNEL_LOG(2, kMdnsLog, "mDNS cannot create an entry group: " + errorText(avahi_server_errno(server)));
            return;
        }
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        int result = addServiceRecords(registration);
        if (result == AVAHI_ERR_COLLISION) {
            // Taken by an entry of this very server: the next name, as DNS-SD does.
            char* alternative = avahi_alternative_service_name(registration.name.c_str());
            QUARNEL_LOG(3, kMdnsLog, "mDNS name " + registration.name + " taken, trying " + alternative);
            registration.name = alternative;
            avahi_free(alternative);
            avahi_s_entry_group_reset(registration.group);
            continue;
        }
        if (result < 0) {
            QUARNEL_LOG(2, kMdnsLog, "mDNS cannot add service " + registration.name + ": " + errorText(result));
            return;
        }
        int committed = avahi_s_entry_group_commit(registration.group);
        if (committed < 0) QUARNEL_LOG(2, kMdnsLog, "mDNS cannot commit service " + registration.name + ": " +
                                           errorText(committed));
        return;
    }
}

// The records avahi_server_add_service_strlst would add (service PTR, SRV,
// TXT, service type enumeration PTR), with the same names, data and flags,
// but the service PTR with a TTL for liveness (kServicePtrTtl).
int AvahiService::addServiceRecords(Registration& registration) {
    char service[AVAHI_DOMAIN_NAME_MAX], type[AVAHI_DOMAIN_NAME_MAX], enumeration[AVAHI_DOMAIN_NAME_MAX];
    int joined = avahi_service_name_join(service, sizeof service, registration.name.c_str(),
                                         registration.type.c_str(), "local");
    if (joined >= 0) joined = avahi_service_name_join(type, sizeof type, nullptr, registration.type.c_str(), "local");
    if (joined >= 0)
        joined = avahi_service_name_join(enumeration, sizeof enumeration, nullptr, "_services._dns-sd._udp", "local");
    if (joined < 0) return joined;
    auto add = [&](AvahiRecord* record, AvahiPublishFlags flags) {
        if (!record) return static_cast<int>(AVAHI_ERR_NO_MEMORY);
        int result = avahi_server_add(server, registration.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, flags, record);
        avahi_record_unref(record);
        return result;
    };
    auto pointer = [](const char* name, const char* target, uint32_t ttl) {
        AvahiRecord* record = avahi_record_new_full(name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, ttl);
        if (record) record->data.ptr.name = avahi_strdup(target);
        return record;
    };
    auto srv = [&] {
        AvahiRecord* record = avahi_record_new_full(service, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV,
                                                    AVAHI_DEFAULT_TTL_HOST_NAME);
        if (record) {
            record->data.srv.priority = 0;
            record->data.srv.weight = 0;
            record->data.srv.port = registration.port;
            record->data.srv.name = avahi_strdup(avahi_server_get_host_name_fqdn(server));
        }
        return record;
    };
    auto txt = [&] {
        AvahiRecord* record = avahi_record_new_full(service, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, AVAHI_DEFAULT_TTL);
        if (record) record->data.txt.string_list = avahi_string_list_copy(registration.txt);
        return record;
    };
    int result = add(pointer(type, service, kServicePtrTtl), static_cast<AvahiPublishFlags>(0));
    if (result >= 0) result = add(srv(), AVAHI_PUBLISH_UNIQUE);
    if (result >= 0) result = add(txt(), AVAHI_PUBLISH_UNIQUE);
    if (result >= 0) result = add(pointer(enumeration, type, AVAHI_DEFAULT_TTL), static_cast<AvahiPublishFlags>(0));
    return result;
}

int AvahiService::unregisterService(const std::string& type) {
    PollLock lock(poll);
    auto it = registrations.find(type);
    if (it == registrations.end()) return 0;  // nothing advertised: nothing to withdraw
    QUARNEL_LOG(4, kMdnsLog, "mDNS unregisterService name:" + it->second->name + " type:" + type + " interface:" +
                    interfaceName);
    registrations.erase(it);
    return 0;
}

int AvahiService::startBrowse(const std::string& type) {
    if (!avahi_is_valid_service_type_strict(type.c_str())) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS startBrowse: invalid service type: " + type);
        return -1;
    }
    PollLock lock(poll);
    if (!server) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS startBrowse " + type + ": no mDNS stack on interface " + interfaceName);
        return -1;
    }
    if (browses.count(type)) return 0;
    auto browse = std::make_unique<Browse>();
    browse->owner = this;
    browse->type = type;
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval when = afterMs(randomBetween(kBrowseDelayMinMs, kBrowseDelayMaxMs));
    browse->startTimer = api->timeout_new(api, &when, &AvahiService::onBrowseTimer, browse.get());
    if (!browse->startTimer) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS cannot browse " + type + ": no timer");
        return -1;
    }
    browses[type] = std::move(browse);
    QUARNEL_LOG(4, kMdnsLog, "mDNS startBrowse type:" + type + " interface:" + interfaceName);
    return 0;
}

void AvahiService::onBrowseTimer(AvahiTimeout* timeout, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    AvahiService* self = browse->owner;
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
    api->timeout_update(timeout, nullptr);
    browse->browser = avahi_s_service_browser_new(self->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                  browse->type.c_str(), nullptr, static_cast<AvahiLookupFlags>(0),
                                                  &AvahiService::onBrowse, browse);
    if (!browse->browser) {
        QUARNEL_LOG(2, kMdnsLog,
                    "mDNS cannot browse " + browse->type + ": " + errorText(avahi_server_errno(self->server)));
        browse->initialDone = true;  // nothing more to wait for
        self->sendFirstPictureWhenReady();
    }
}

AvahiService::Browse::~Browse() {
    if (browser) avahi_s_service_browser_free(browser);
    if (startTimer) avahi_threaded_poll_get(owner->poll)->timeout_free(startTimer);
}

int AvahiService::stopBrowse(const std::string& type) {
    PollLock lock(poll);
    auto it = browses.find(type);
    if (it == browses.end()) return 0;
    for (auto entry = found.begin(); entry != found.end();) {
        if (std::get<3>(entry->first) == type) {
            if (entry->second->resolver) avahi_s_service_resolver_free(entry->second->resolver);
            entry = found.erase(entry);
        } else {
            ++entry;
        }
    }
    browses.erase(it);
    QUARNEL_LOG(4, kMdnsLog, "mDNS stopBrowse type:" + type + " interface:" + interfaceName);
    return 0;
}

void AvahiService::setRecordCallback(mDNSRecordCallback callback) { delivery.setCallback(std::move(callback)); }

AvahiService::AddressSet AvahiService::currentAddresses() const {
    AddressSet addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP)) continue;
        if (interfaceName.empty() ? !(item->ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK))
                                  : interfaceName != item->ifa_name)
            continue;
        unsigned index = if_nametoindex(item->ifa_name);
        if (index == 0) continue;
        addresses.emplace(static_cast<int>(index),
                          reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return addresses;
}

void AvahiService::publishAddresses() {
    if (!running || !server) return;
    AddressSet now = currentAddresses();
    if (addressGroup && now == publishedAddresses) return;
    // Browsers resolve a service once: when our address changes, the service
    // is withdrawn (goodbyes) and announced again once the goodbyes acted, so
    // that each browser lists it anew, at the new address.
    if (addressGroup && !publishedAddresses.empty()) withdrawForReannounce();
    if (addressGroup) {
        avahi_s_entry_group_reset(addressGroup);
    } else {
        addressGroup = avahi_s_entry_group_new(server, &AvahiService::onAddressGroup, this);
        if (!addressGroup) {
            QUARNEL_LOG(2, kMdnsLog, "mDNS cannot create the address group: " + errorText(avahi_server_errno(server)));
            return;
        }
    }
    publishedAddresses = now;
    for (const auto& [index, ipv4] : now) {
        AvahiAddress address{};
        address.proto = AVAHI_PROTO_INET;
        address.data.ipv4.address = ipv4;
        int result = avahi_server_add_address(server, addressGroup, index, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                              nullptr, &address);
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, &address);
        if (result < 0) {
            QUARNEL_LOG(2, kMdnsLog, std::string("mDNS cannot publish address ") + text + ": " + errorText(result));
        } else {
            QUARNEL_LOG(5, kMdnsLog, "mDNS publishes " + hostName + " at " + text + " on interface " +
                            std::to_string(index));
        }
    }
    if (!avahi_s_entry_group_is_empty(addressGroup)) {
        int committed = avahi_s_entry_group_commit(addressGroup);
        if (committed < 0) QUARNEL_LOG(2, kMdnsLog, "mDNS cannot commit the addresses: " + errorText(committed));
    }
}

void AvahiService::withdrawForReannounce() {
    bool withdrawn = false;
    for (auto& [type, registration] : registrations)
        if (registration->group) {
            avahi_s_entry_group_reset(registration->group);
            registration->waiting = true;
            withdrawn = true;
        }
    if (withdrawn) scheduleReannounce();
}

void AvahiService::scheduleReannounce() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval when = afterMs(kReannounceDelayMs);
    if (reannounceTimer) {
        api->timeout_update(reannounceTimer, &when);
    } else {
        reannounceTimer = api->timeout_new(api, &when, &AvahiService::onReannounceTimer, this);
    }
}

void AvahiService::onReannounceTimer(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiService*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
    api->timeout_update(timeout, nullptr);
    for (auto& [type, registration] : self->registrations) {
        if (!registration->waiting) continue;
        registration->waiting = false;
        self->publish(*registration);
    }
}

void AvahiService::emitSnapshot() {
    if (!firstPictureSent) {
        sendFirstPictureWhenReady();
        return;
    }
    std::vector<mDNSRecord> records;
    for (const auto& [key, entry] : found)
        if (entry->resolved) records.push_back(entry->record);
    delivery.post(std::move(records));
}

void AvahiService::sendFirstPictureWhenReady() {
    if (firstPictureSent || browses.empty()) return;
    for (const auto& [type, browse] : browses)
        if (!browse->initialDone) return;
    size_t unsettled = 0;
    for (const auto& [key, entry] : found)
        if (!entry->settled) ++unsettled;
    if (unsettled > 0 && !firstPictureGraceOver) {
        if (!firstPictureTimer) {
            const AvahiPoll* api = avahi_threaded_poll_get(poll);
            timeval when = afterMs(kFirstPictureGraceMs);
            firstPictureTimer = api->timeout_new(api, &when, &AvahiService::onFirstPictureTimer, this);
        }
        return;
    }
    firstPictureSent = true;
    QUARNEL_LOG(5, kMdnsLog, "mDNS initial browse complete on interface " + interfaceName + ": " +
                    std::to_string(found.size()) +
                    " services found, " + std::to_string(unsettled) + " not resolved");
    emitSnapshot();
}

void AvahiService::onFirstPictureTimer(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiService*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
    api->timeout_update(timeout, nullptr);
    self->firstPictureGraceOver = true;
    self->sendFirstPictureWhenReady();
}

void AvahiService::onServerState(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto* self = static_cast<AvahiService*>(userdata);
    self->server = server;
    switch (state) {
        case AVAHI_SERVER_RUNNING:
            self->running = true;
            self->publishAddresses();
            for (auto& [type, registration] : self->registrations) self->publish(*registration);
            break;
        case AVAHI_SERVER_COLLISION: {
            char* alternative = avahi_alternative_host_name(avahi_server_get_host_name(server));
            QUARNEL_LOG(3, kMdnsLog, "mDNS host name " + self->hostName + " taken, now " + alternative);
            self->hostName = alternative;
            avahi_free(alternative);
            avahi_server_set_host_name(server, self->hostName.c_str());
        }
            [[fallthrough]];
        case AVAHI_SERVER_REGISTERING:
            // Our entries go until the server runs again under its (new) host name.
            self->running = false;
            for (auto& [type, registration] : self->registrations)
                if (registration->group) avahi_s_entry_group_reset(registration->group);
            if (self->addressGroup) avahi_s_entry_group_reset(self->addressGroup);
            self->publishedAddresses.clear();
            break;
        case AVAHI_SERVER_FAILURE:
            self->running = false;
            QUARNEL_LOG(2, kMdnsLog, "mDNS server failure on interface " + self->interfaceName + ": " +
                            errorText(avahi_server_errno(server)));
            break;
        case AVAHI_SERVER_INVALID:
            break;
    }
}

void AvahiService::onServiceGroup(AvahiServer* server, AvahiSEntryGroup* /*group*/, AvahiEntryGroupState state,
                                  void* userdata) {
    auto* registration = static_cast<Registration*>(userdata);
    AvahiService* self = registration->owner;
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            QUARNEL_LOG(4, kMdnsLog, "mDNS service established name:" + registration->name +
                            " type:" + registration->type +
                            " interface:" + self->interfaceName);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Another host holds this name: take the next one (" #2", ...) and probe again.
            char* alternative = avahi_alternative_service_name(registration->name.c_str());
            QUARNEL_LOG(3, kMdnsLog, "mDNS name collision for " + registration->name + ", renamed to " + alternative);
            registration->name = alternative;
            avahi_free(alternative);
            self->publish(*registration);
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            QUARNEL_LOG(2, kMdnsLog, "mDNS registration of " + registration->name + " failed: " +
                            errorText(avahi_server_errno(server)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

void AvahiService::onAddressGroup(AvahiServer* server, AvahiSEntryGroup* /*group*/, AvahiEntryGroupState state,
                                  void* userdata) {
    auto* self = static_cast<AvahiService*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Someone else answers for our host name: move to the next one; the
        // server re-registers and runs our RUNNING branch again.
        char* alternative = avahi_alternative_host_name(self->hostName.c_str());
        QUARNEL_LOG(3, kMdnsLog, "mDNS host name " + self->hostName + " taken, now " + alternative);
        self->hostName = alternative;
        avahi_free(alternative);
        avahi_server_set_host_name(server, self->hostName.c_str());
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS address records failed: " + errorText(avahi_server_errno(server)));
    }
}

void AvahiService::onBrowse(AvahiSServiceBrowser* /*browser*/, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                            AvahiLookupResultFlags /*flags*/, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    AvahiService* self = browse->owner;
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            FoundKey key{interface, protocol, name, type, domain};
            if (self->found.count(key)) return;
            auto entry = std::make_unique<Found>();
            entry->interfaceIndex = interface;
            entry->owner = self;
            entry->key = key;
            // Kept until the first result on the link (see onResolve).
            entry->resolver = avahi_s_service_resolver_new(self->server, interface, protocol, name, type, domain,
                                                           AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                                           &AvahiService::onResolve, entry.get());
            if (!entry->resolver) {
                QUARNEL_LOG(2, kMdnsLog, std::string("mDNS cannot resolve ") + name + ": " +
                                errorText(avahi_server_errno(self->server)));
                return;
            }
            self->found.emplace(std::move(key), std::move(entry));
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            auto it = self->found.find(FoundKey{interface, protocol, name, type, domain});
            if (it == self->found.end()) return;
            bool wasResolved = it->second->resolved;
            if (it->second->resolver) avahi_s_service_resolver_free(it->second->resolver);
            self->found.erase(it);
            if (wasResolved || !self->firstPictureSent) self->emitSnapshot();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            QUARNEL_LOG(2, kMdnsLog, "mDNS browsing " + browse->type + " failed: " +
                            errorText(avahi_server_errno(self->server)));
            browse->initialDone = true;  // nothing more to wait for
            self->sendFirstPictureWhenReady();
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // The initial browse is over: its picture goes out (even an empty
            // one, which tells the application that nothing it knew is here).
            browse->initialDone = true;
            self->sendFirstPictureWhenReady();
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
}

void AvahiService::onResolve(AvahiSServiceResolver* /*resolver*/, AvahiIfIndex /*interface*/,
                             AvahiProtocol /*protocol*/, AvahiResolverEvent event, const char* name, const char* type,
                             const char* /*domain*/, const char* /*hostName*/, const AvahiAddress* address,
                             uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags /*flags*/, void* userdata) {
    auto* entry = static_cast<Found*>(userdata);
    AvahiService* self = entry->owner;
    if (event == AVAHI_RESOLVER_FAILURE) {
        // After a result this means the service's records are gone (expired,
        // or its host stopped answering): it leaves the snapshot.
        const bool wasSettled = entry->settled;
        entry->settled = true;
        entry->droppedHost.clear();
        if (entry->resolved) {
            entry->resolved = false;
            QUARNEL_LOG(4, kMdnsLog, std::string("mDNS service lost name:") + name + " type:" + type);
            self->emitSnapshot();
        } else if (!wasSettled) {
            self->sendFirstPictureWhenReady();
        }
        return;
    }
    if (!address || address->proto != AVAHI_PROTO_INET) return;
    entry->settled = true;
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    std::string interfaceText;
    if (!onLinkOf(entry->interfaceIndex, address->data.ipv4.address, interfaceText)) {
        // An address off the link it came from (another network, or loopback
        // heard on a LAN) would steer our users at hosts the peer is not.
        if (entry->droppedHost != text) {
            entry->droppedHost = text;
            QUARNEL_LOG(3, kMdnsLog, std::string("mDNS ignored service ") + name + ": address " + text +
                            " is not on the network of interface " + interfaceText);
        }
        if (entry->resolved) {
            entry->resolved = false;
            self->emitSnapshot();
        } else {
            self->sendFirstPictureWhenReady();
        }
        return;
    }
    entry->droppedHost.clear();
    mDNSRecord record;
    record.port = port;
    record.host = text;
    record.name = name;
    record.type = type;
    record.txt = txtItems(txt);
    // Resolved once per instance: its TXT never changes while it is listed (an
    // engine that initialises again is a new instance with a new uuid), and
    // it leaves with its PTR record (goodbye or expiry, reported by the
    // browser). A resolver kept alive would keep three queriers per peer
    // asking the link (SRV, TXT, A) with their caches as known answers.
    avahi_s_service_resolver_free(entry->resolver);
    entry->resolver = nullptr;
    if (entry->resolved && sameRecord(entry->record, record)) return;
    entry->record = std::move(record);
    entry->resolved = true;
    self->emitSnapshot();
}

void AvahiService::onAddressTimer(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiService*>(userdata);
    pollThreadDelivery = &self->delivery;
    self->publishAddresses();
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll);
    timeval when = afterMs(kAddressPollMs);
    api->timeout_update(timeout, &when);
}

void AvahiService::setUpProcess() {
    static std::once_flag processSetup;
    std::call_once(processSetup, [] { avahi_set_log_function(&avahiLog); });
}

}  // namespace mdns

}  // namespace Quarnel
