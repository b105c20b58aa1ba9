// ImDNSService as a multicast DNS responder and browser of our own (RFC 6762,
// RFC 6763), for what the engines need: a few service types, four records per
// service (PTR, SRV, TXT, A), IPv4.
//
// Why not avahi-core (AvahiService, kept as the reference peer of the interop
// tests): at a hundred engines on one link its response scheduler, its query
// timing without jitter and its refresh query per cached record flood the link
// (see AvahiService.h). Here every per-packet step is a hash lookup, one query
// per name carries the whole known-answer list, and query intervals and
// answers are jittered.
//
// Threads: one socket and one poll thread per service (started in the
// constructor, joined in the destructor) run the protocol; `mutex` guards all
// state below it, taken by the public operations and by the poll thread. Lists
// and the poll thread's log lines go to the application through
// SnapshotDelivery's own thread, never while `mutex` is held; log lines of a
// public operation are written by the calling thread once it let go of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Quarnel/mDNS.h"
#include "mdns/DnsMessage.h"
#include "mdns/SnapshotDelivery.h"

namespace Quarnel {
namespace mdns {

class MulticastDnsService final : public ImDNSService {
public:
    explicit MulticastDnsService(std::string interfaceName);
    ~MulticastDnsService() override;

    int registerService(const std::string& type, const std::string& name, const int& port,
                        const std::map<std::string, std::string>& txt) override;
    int unregisterService(const std::string& type) override;
    int startBrowse(const std::string& type) override;
    int stopBrowse(const std::string& type) override;
    void setRecordCallback(mDNSRecordCallback callback) override;

private:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    struct Interface {
        int index = 0;
        std::string name;
        bool loopback = false;
        std::vector<std::pair<uint32_t, uint32_t>> addresses;  // (address, netmask), network order
    };
    // Where a packet came from: address and port, network order.
    using Endpoint = std::pair<uint32_t, uint16_t>;

    struct Registration {
        enum class State { Waiting, Probing, Announcing, Announced };
        std::string type;
        DnsName typeName;
        std::string requestedName;
        std::string name;  // in use: requestedName, or the next free one after a conflict
        uint16_t port = 0;
        std::vector<std::string> txt;  // "key=value", in key order
        State state = State::Waiting;
        State afterWaiting = State::Probing;
        int step = 0;     // probes or announcements sent
        Time nextAt{};    // the next probe, announcement, or the end of waiting
        // A shared answer (the PTR) due on an interface, for the queriers that
        // asked and did not list it as known.
        struct Due {
            Time at{};
            std::set<Endpoint> askers;
            bool unique = false;  // SRV and TXT asked for (also a probe of our name): sent at once
        };
        std::map<int, Due> due;                  // by interface index
        std::map<int, Time> lastPointerMulticast;  // by interface index
        DnsName instanceName() const;
    };

    struct Browse {
        std::string type;
        DnsName typeName;
        Time nextQueryAt{};
        std::chrono::milliseconds interval{1000};
        Time initialDoneAt{};
        bool firstQuerySent = false;
    };

    // A service heard on an interface, by its PTR record.
    struct Instance {
        int interfaceIndex = 0;
        std::string type;
        DnsName name;
        uint32_t ttl = 0;
        Time received{};
        Time expires{};
        int refreshStep = 0;  // refresh queries planned at 80, 85, 90, 95 % of the TTL
        Time nextRefreshAt{};
        bool goodbye = false;
        bool resolved = false;
        bool settled = false;  // resolved, refused or given up at least once
        int resolveTries = 0;
        Time resolveAt{};
        std::string droppedHost;
        mDNSRecord record;
    };
    struct HostBound {  // SRV, TXT, A heard, kept until they expire
        DnsRecord record;
        Time expires{};
    };
    // A query heard whose known answers (maybe over several packets) decide
    // whether our own query of the same question may count as sent.
    struct HeardQuery {
        Time started{};
        std::set<std::string> types;          // browsed types it asked for
        bool allKnown = true;                 // every known answer is in our cache
        std::unordered_set<std::string> known;  // instance keys it listed
    };

    class Locked;

    // All below run with `mutex` held.
    void loop();
    void receive(Time now);
    void handlePacket(const uint8_t* data, std::size_t size, int interfaceIndex, Endpoint from, Time now);
    void handleQuery(const DnsMessage& message, const Interface& interface, Endpoint from, Time now);
    void handleResponse(const DnsMessage& message, const Interface& interface, Time now);
    void finishHeardQuery(int interfaceIndex, Endpoint from, Time now);
    void runDue(Time now);
    Time nextDeadline(Time now) const;
    void sendAnswers(Registration& registration, int interfaceIndex, Registration::Due& due, Time now);
    void sendProbe(Registration& registration);
    void sendAnnouncement(Registration& registration, uint32_t ttl);
    void sendQuery(Browse& browse, Time now);
    void sendResolveQuery(Instance& instance);
    void sendRecords(int interfaceIndex, const std::vector<DnsRecord>& answers, const std::vector<DnsRecord>& additionals,
                     Endpoint unicastTo = {0, 0}, uint16_t id = 0, const std::vector<DnsQuestion>& questions = {});
    void sendPacket(int interfaceIndex, const std::vector<uint8_t>& packet, Endpoint to);
    void conflict(Registration& registration, Time now);
    void refreshInterfaces(Time now);
    void updateInstance(Instance& instance, Time now);
    void postSnapshotIfChanged(Time now);
    std::vector<DnsRecord> serviceRecords(const Registration& registration, uint32_t ptrTtl, uint32_t hostTtl) const;
    std::vector<DnsRecord> addressRecords(int interfaceIndex, uint32_t ttl) const;
    const Interface* findInterface(int index) const;
    std::string instanceKey(int interfaceIndex, const DnsName& name) const;

    const std::string interfaceName;
    SnapshotDelivery delivery;
    const std::string hostName;
    int socketFd = -1;
    int wakeFd = -1;  // an eventfd: a public operation wakes the poll thread to re-plan

    std::mutex mutex;  // guards everything below
    bool stopping = false;
    std::map<int, Interface> interfaces;  // by index
    Time nextInterfaceCheck{};
    std::map<std::string, Registration> registrations;  // by type
    std::map<std::string, Browse> browses;              // by type
    std::map<std::string, Instance> instances;          // by instanceKey
    std::unordered_map<std::string, HostBound> hostBound;  // by instanceKey of the record's name, + type
    std::map<std::pair<int, Endpoint>, HeardQuery> heardQueries;
    bool firstPictureSent = false;
    bool changed = false;  // the list may differ from the last one posted
    bool postedOnce = false;
    std::vector<mDNSRecord> lastPosted;

    std::thread pollThread;  // started last in the constructor, joined in the destructor
};

}  // namespace mdns
}  // namespace Quarnel
