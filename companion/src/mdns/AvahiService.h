// ImDNSService over an embedded avahi-core server: one server, on an
// AvahiThreadedPoll of its own, per service object. No daemon, no D-Bus.
//
// Threads: every avahi object is touched only with the poll lock held: the
// public operations take it, and avahi runs our callbacks on the poll thread
// with it held. Snapshots go to the application through SnapshotDelivery, never
// from the poll thread. The destructor stops the poll first, then frees the
// resolvers, browsers, entry groups, server and poll (the server sends the
// pending goodbyes as it goes).
//
// Load at scale (bench/discovery/scale_bench.cpp: N engines on one bridge,
// started together). What this class controls is as light as the protocol
// allows: one browser per type, one resolve per new instance (freed at its
// first result, which the cache of announcements usually gives at once), the
// first browse query after a random delay, the service PTR with a TTL for
// liveness. With that, 64
// engines reach full views and the queries of a start no longer come in
// step. Beyond that, what remains is inside avahi-core and cannot be tuned
// from here:
//  - every known answer of every query heard is matched against a linked
//    list of every (record, querier) pair of the last 700 ms
//    (avahi_response_scheduler_suppress): per query wave O(N^2) known
//    answers against O(N^2) entries on every host;
//  - queriers re-ask at 1, 2, 4 ... s without jitter, and each cached record
//    is refreshed by a query of its own carrying all the others as known
//    answers, so refresh traffic grows with N^2 per TTL;
//  - its sockets keep the default receive buffer, which a wave overflows.
// Decision: carrying patches against three avahi-core subsystems (response
// and query scheduling, cache refresh) means shipping and maintaining our own
// build of the whole library on every platform; the traffic we need is one
// service type with four records per peer. So ImDNSService::create runs an
// mDNS responder and browser of our own (MulticastDnsService: hashed
// known-answer suppression, jittered query intervals, one refresh query per
// name, a raised SO_RCVBUF, a packet parser with a fuzz target); this class
// stays as the reference peer, chosen with QUARNEL_MDNS_STACK=avahi.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "Quarnel/mDNS.h"
#include "mdns/SnapshotDelivery.h"

namespace Quarnel {
namespace mdns {

class AvahiService final : public ImDNSService {
public:
    explicit AvahiService(std::string interfaceName);
    // Routes avahi-core's log lines to our logger (once per process).
    static void setUpProcess();
    ~AvahiService() override;

    int registerService(const std::string& type, const std::string& name, const int& port,
                        const std::map<std::string, std::string>& txt) override;
    int unregisterService(const std::string& type) override;
    int startBrowse(const std::string& type) override;
    int stopBrowse(const std::string& type) override;
    void setRecordCallback(mDNSRecordCallback callback) override;

private:
    struct Registration {
        AvahiService* owner = nullptr;
        std::string type;
        std::string requestedName;
        std::string name;  // the name in use: requestedName, or an alternative after a collision
        uint16_t port = 0;
        AvahiStringList* txt = nullptr;
        AvahiSEntryGroup* group = nullptr;
        bool waiting = false;  // withdrawn, announced again by onReannounceTimer
        ~Registration();
    };
    // (interface index, protocol, name, type, domain) of a browsed service.
    using FoundKey = std::tuple<int, int, std::string, std::string, std::string>;
    struct Found {
        AvahiService* owner = nullptr;
        FoundKey key;
        int interfaceIndex = -1;  // where its records arrive
        AvahiSServiceResolver* resolver = nullptr;
        bool resolved = false;    // `record` is listed
        bool settled = false;     // resolved, refused or failed at least once
        std::string droppedHost;  // the off-link address last refused (logged once)
        mDNSRecord record;
    };
    struct Browse {
        AvahiService* owner = nullptr;
        std::string type;
        AvahiTimeout* startTimer = nullptr;  // the browser starts after a random delay
        AvahiSServiceBrowser* browser = nullptr;
        bool initialDone = false;  // avahi said ALL_FOR_NOW (or failed)
        ~Browse();
    };
    // Our own IPv4 addresses: (interface index, address in network order).
    using AddressSet = std::set<std::pair<int, uint32_t>>;

    class PollLock;

    // All below run with the poll lock held.
    void publish(Registration& registration);
    int addServiceRecords(Registration& registration);
    void publishAddresses();
    void withdrawForReannounce();
    void scheduleReannounce();
    AddressSet currentAddresses() const;
    void emitSnapshot();
    void sendFirstPictureWhenReady();
    void freeLookups();

    static void onServerState(AvahiServer* server, AvahiServerState state, void* userdata);
    static void onServiceGroup(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                               void* userdata);
    static void onAddressGroup(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                               void* userdata);
    static void onBrowse(AvahiSServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags flags, void* userdata);
    static void onResolve(AvahiSServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags flags, void* userdata);
    static void onAddressTimer(AvahiTimeout* timeout, void* userdata);
    static void onBrowseTimer(AvahiTimeout* timeout, void* userdata);
    static void onReannounceTimer(AvahiTimeout* timeout, void* userdata);
    static void onFirstPictureTimer(AvahiTimeout* timeout, void* userdata);

    const std::string interfaceName;
    SnapshotDelivery delivery;
    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    std::string hostName;
    bool running = false;  // server state RUNNING: entries may be published
    AvahiSEntryGroup* addressGroup = nullptr;
    AddressSet publishedAddresses;
    AvahiTimeout* addressTimer = nullptr;
    AvahiTimeout* reannounceTimer = nullptr;  // announces the services again after an address change
    std::map<std::string, std::unique_ptr<Registration>> registrations;  // by type
    std::map<std::string, std::unique_ptr<Browse>> browses;              // by type
    std::map<FoundKey, std::unique_ptr<Found>> found;
    // The first snapshot is the picture of the initial browse: held until
    // every browse is over and what it found has resolved (or a grace passed),
    // then sent even when empty. Every change after it is sent at once.
    bool firstPictureSent = false;
    bool firstPictureGraceOver = false;
    AvahiTimeout* firstPictureTimer = nullptr;
};

}  // namespace mdns
}  // namespace Quarnel
