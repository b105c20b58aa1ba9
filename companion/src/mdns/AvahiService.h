// ImDNSService over an embedded avahi-core server: one server, on an
// AvahiThreadedPoll of its own, per service object. No daemon, no D-Bus.
//
// Threads: every avahi object is touched only with the poll lock held: the
// public operations take it, and avahi runs our callbacks on the poll thread
// with it held. Snapshots go to the application through SnapshotDelivery, never
// from the poll thread. The destructor stops the poll first, then frees the
// resolvers, browsers, entry groups, server and poll (the server sends the
// pending goodbyes as it goes).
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
