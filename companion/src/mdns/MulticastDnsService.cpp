/*
 * Runs an mDNS responder and browser over one IPv4 UDP socket, on one named interface or, with an
 * empty name, on the multicast interfaces that are up. The poll thread alternates runDue, which
 * does what has come due by time, with receive, which passes packets to handleQuery or
 * handleResponse. Public methods change registrations and browses, send goodbyes and wake that
 * thread. One mutex guards all this state, and the private helpers expect it to be held while the
 * thread runs. Peers enter instances through PTR records, gain port, text and address from
 * hostBound, and leave as a whole list through postSnapshotIfChanged and delivery.
 */
#include "mdns/MulticastDnsService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "CompanionLog.h"
#include "Quarnel/Logger.h"

namespace Quarnel {
namespace mdns {

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

const char* const kTag = "Quarnel.mDNS";
const char* const kPath = "companion/src/mdns/MulticastDnsService";

constexpr uint16_t kPort = 5353;
const uint32_t kGroup = htonl(0xE00000FB);  // 224.0.0.251

// Liveness rides on the service PTR alone: browsers list a service as long as
// its PTR lives, refresh it from 80 % of its TTL on, and drop it when it
// expires. 25 s drops a peer that vanished without a goodbye within 25 s
// (within 30 s of its crash); the refreshes it costs are one query per name
// (not per record) and one answer per peer every 15 to 20 s.
constexpr uint32_t kPointerTtl = 25;
constexpr uint32_t kHostTtl = 120;        // SRV and A
constexpr uint32_t kTxtTtl = 4500;
constexpr uint32_t kEnumerationTtl = 4500;
// Probes go out at 0, 250 and 500 ms, and runDue leaves Probing one interval after the last, so a
// name without conflict is claimed no sooner than 750 ms after its first probe.
constexpr int kProbes = 3;
constexpr Ms kProbeInterval{250};
constexpr int kAnnouncements = 2;
constexpr Ms kAnnounceInterval{1000};
constexpr Ms kGoodbyeActs{1000};          // a record of TTL 0 goes this long after it was heard
constexpr Ms kReannounceDelay{1500};      // longer than a goodbye takes to act
constexpr Ms kMaxQueryInterval{3600 * 1000};
constexpr Ms kFirstPictureGrace{1000};
constexpr Ms kInterfaceCheck{1000};
constexpr Ms kHeardQueryWindow{500};      // continuation packets of a query come within this
constexpr std::size_t kPacketBytes = 1400;  // within an Ethernet frame
// Upper bound for both directions: receive drops what is larger, and sendRecords may grow a packet
// past kPacketBytes by one record, so that a big TXT record still goes out whole.
constexpr std::size_t kLargestPacket = 9000;
// 4 << 20 is 4194304 bytes, 4 MiB. Linux grants SO_RCVBUFFORCE beyond the system limit only to
// privileged processes, so the constructor falls back to SO_RCVBUF, which the kernel caps.
constexpr int kReceiveBuffer = 4 << 20;
constexpr int kMaxResolveTries = 6;

// Null while the thread holds no service lock; otherwise the collector of its current operation.
// Being per thread, it keeps a caller's lines apart from those of the poll thread.
thread_local std::vector<LogLine>* heldLines = nullptr;

// Lines made while the service's lock is held wait in `heldLines` until it is released.
void emitSourceLine(int level, const LogSource& source, int line, std::string message) {
    LogLine entry{level, source.tag, std::move(message), source.path, line};
    if (heldLines) {
        heldLines->push_back(std::move(entry));
    } else {
        writeLogLine(entry);
    }
}
const LogSource kMdnsLog{kTag, kPath, emitSourceLine};

// Both bounds are included. The generator is per thread because public callers and the poll thread
// both draw from it, and it needs no lock this way.
int randomBetween(int low, int high) {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int>(low, high)(generator);
}

// sendProbe asks for instance names only, so nothing checks this host name on the network and its
// uniqueness rests on its parts: the process id, a counter for several services in one process,
// and a random number against other hosts. Process 0x1a2b could give "quarnel-1a2b-1-0000beef".
std::string uniqueHostName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "quarnel-%x-%u-%08x", static_cast<unsigned>(getpid()), ++counter,
                  static_cast<unsigned>(random()));
    return text;
}

DnsName hostDnsName(const std::string& host) { return makeName({host, "local"}); }

// "_x._tcp" as labels, or empty when it is not a service type of the form
// _name._tcp / _name._udp.
std::vector<std::string> typeLabels(const std::string& type) {
    const std::size_t dot = type.find('.');
    if (dot == std::string::npos) return {};
    std::string service = type.substr(0, dot), protocol = type.substr(dot + 1);
    // Both limits count the leading underscore: a lone "_" is refused, and 63 bytes is the longest
    // label DNS can carry.
    if (service.size() < 2 || service.size() > 63 || service[0] != '_') return {};
    // Everything after the first dot must match, so "_x._tcp.local" is refused here: its remainder
    // is "_tcp.local".
    if (protocol != "_tcp" && protocol != "_udp") return {};
    for (std::size_t i = 1; i < service.size(); ++i) {
        const char c = service[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return {};
    }
    return {service, protocol};
}

// The type must have passed typeLabels before: for an invalid one the label list is empty and the
// result would be plain "local". registerService and startBrowse both check first.
DnsName typeDnsName(const std::string& type) {
    std::vector<std::string> labels = typeLabels(type);
    labels.push_back("local");
    return makeName(std::move(labels));
}

const DnsName& enumerationName() {
    static const DnsName name = makeName({"_services", "_dns-sd", "_udp", "local"});
    return name;
}

// The next name after a conflict: "name" -> "name #2" -> "name #3", kept
// within 63 bytes (cut at a character boundary).
std::string nextName(const std::string& name) {
    std::string base = name;
    unsigned number = 2;
    const std::size_t mark = name.rfind(" #");
    // A suffix counts as a number only when it is one to eight digits up to the end of the name,
    // which also keeps stoul and the increment within range. "cam #9" becomes "cam #10", while
    // "cam #" and "cam #2b" get " #2" appended.
    if (mark != std::string::npos && mark + 2 < name.size() &&
        name.find_first_not_of("0123456789", mark + 2) == std::string::npos && name.size() - mark - 2 < 9) {
        base = name.substr(0, mark);
        number = static_cast<unsigned>(std::stoul(name.substr(mark + 2))) + 1;
    }
    const std::string suffix = " #" + std::to_string(number);
    // The suffix keeps its full length and the base gives way: with a limit of 63, a 63-byte name
    // and " #2" keep 60 bytes. The loop below then steps back while the first byte cut off is a
    // UTF-8 continuation byte (10xxxxxx), so no character is split.
    std::size_t keep = std::min(base.size(), kMaxInstanceNameBytes - suffix.size());
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    return base.substr(0, keep) + suffix;
}

std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    // The address stays in network byte order, as it came from the record, and inet_ntop expects
    // it so.
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// Of a TXT key given twice the first item counts; an item without '=' is a
// key with an empty value.
std::map<std::string, std::string> txtItems(const std::vector<std::string>& items) {
    std::map<std::string, std::string> out;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        if (key.empty()) continue;
        // emplace leaves an existing key alone, which makes the first item win: "a=1" then "a=2"
        // gives a=1. Only the first '=' splits, so "k=a=b" has the value "a=b".
        out.emplace(key, equals == std::string::npos ? std::string() : item.substr(equals + 1));
    }
    return out;
}

bool sameRecord(const mDNSRecord& a, const mDNSRecord& b) {
    // Decides whether a change is worth telling: updateInstance uses it for one peer and
    // postSnapshotIfChanged for the whole list.
    return a.port == b.port && a.host == b.host && a.name == b.name && a.type == b.type && a.txt == b.txt;
}

// The records of a probe compared as RFC 6762 orders them to break a tie.
std::vector<std::string> tieBreakOrder(const std::vector<DnsRecord>& records) {
    std::vector<std::string> out;
    for (const DnsRecord& record : records) {
        // The key is class, then type, each high byte first, then the raw record data, so that
        // plain string order equals the order on the wire. TXT (type 16) therefore sorts before
        // SRV (type 33), whatever order the packet had.
        std::string key;
        key.push_back(static_cast<char>(record.rclass >> 8));
        key.push_back(static_cast<char>(record.rclass & 0xFF));
        key.push_back(static_cast<char>(record.type >> 8));
        key.push_back(static_cast<char>(record.type & 0xFF));
        out.push_back(key + rdataBytes(record));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Holds `mutex` for a public operation; the lines made meanwhile are written
// once it is released.
class MulticastDnsService::Locked {
public:
    // If this thread already collects lines for an outer operation, they stay with that collector
    // and this object writes nothing. The mutex is not recursive, so one service must not be
    // locked twice on the same thread.
    explicit Locked(std::mutex& mutex) : lock(mutex), outer(heldLines != nullptr) {
        if (!outer) heldLines = &lines;
    }
    ~Locked() {
        // The order matters: collecting stops, the mutex is released, and only then are the lines
        // written, so a slow log sink cannot hold up the poll thread through this lock.
        if (!outer) heldLines = nullptr;
        lock.unlock();
        for (const LogLine& line : lines) writeLogLine(line);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    std::unique_lock<std::mutex> lock;
    bool outer;
    std::vector<LogLine> lines;
};

// Puts the name in as a single first label, so dots or spaces in it do not split it. The result
// follows renames, because it is built from the current name at each call.
DnsName MulticastDnsService::Registration::instanceName() const {
    DnsName name = typeName;
    name.labels.insert(name.labels.begin(), this->name);
    return name;
}

MulticastDnsService::MulticastDnsService(std::string name)
    : interfaceName(std::move(name)), delivery(interfaceName), hostName(uniqueHostName()) {
    // A missing interface is no error: refreshInterfaces runs again every second and joins the
    // group once the interface is up with an IPv4 address.
    if (!interfaceName.empty() && if_nametoindex(interfaceName.c_str()) == 0)
        QUARNEL_LOG(3, kMdnsLog, "mDNS interface " + interfaceName + " does not exist (yet); waiting for it");
    socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (socketFd < 0 || wakeFd < 0) {
        QUARNEL_LOG(2, kMdnsLog,
                    "mDNS cannot open its socket on interface " + interfaceName + ": " + std::strerror(errno));
        return;
    }
    const int one = 1, zero = 0, ttl = 255;
    // Port 5353 shared with the other stacks of this host. SO_REUSEADDR only:
    // sockets in an SO_REUSEPORT group have multicast handed to one of them,
    // whichever interface it arrived on, so a stack per interface would miss
    // its peers.
    setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A start of many peers at once arrives as a burst: room for it.
    if (setsockopt(socketFd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Makes each received packet carry the index of the interface it came in on. receive depends
    // on it: without an index no interface is found and the packet is ignored.
    setsockopt(socketFd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // mDNS packets are sent with an IP TTL of 255. Multicast and unicast have separate options,
    // and the unicast one matters for the answers to one-shot queriers.
    setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(socketFd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // Lets other mDNS stacks on this host hear us. Our own packets come back too, which is why
    // handleResponse must recognise our own records before it reports a conflict.
    setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);  // only the groups we joined
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        QUARNEL_LOG(2, kMdnsLog,
                    "mDNS cannot bind port 5353 on interface " + interfaceName + ": " + std::strerror(errno));
        close(socketFd);
        // A descriptor of -1 marks a service without a stack: registerService and startBrowse then
        // return -1, and the destructor sends no goodbyes.
        socketFd = -1;
        return;
    }
    {
        // The first look at the interfaces happens before the thread starts, so the group is
        // already joined when the first query goes out.
        Locked lock(mutex);
        refreshInterfaces(Clock::now());
    }
    // Started last, since the thread uses the socket, the event descriptor and the interface map
    // from its first pass on.
    pollThread = std::thread([this] { loop(); });
    QUARNEL_LOG(5, kMdnsLog, "mDNS started on interface " + interfaceName + " host " + hostName);
}

MulticastDnsService::~MulticastDnsService() {
    // No record callback runs once this returns.
    delivery.stop();
    {
        // loop reads the flag under the same mutex at the start of each pass. The write to wakeFd
        // below ends its poll at once instead of after up to about a second.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof one);
    }
    // From here on no other thread touches the registrations, so the goodbyes below go out without
    // the lock. They need the socket, which is why it is closed after them.
    if (pollThread.joinable()) pollThread.join();
    if (socketFd >= 0) {
        // Goodbyes: every browser drops our services a second after.
        for (auto& [type, registration] : registrations)
            if (registration.state == Registration::State::Announcing ||
                registration.state == Registration::State::Announced) {
                QUARNEL_LOG(4, kMdnsLog, "mDNS withdrawn name:" + registration.name + " type:" + type + " interface:" +
                                interfaceName);
                sendAnnouncement(registration, 0);
            }
        close(socketFd);
    }
    if (wakeFd >= 0) close(wakeFd);
    // What the poll thread logged last, written here now that no lock is held.
    delivery.writeQueuedLines();
}

// Each pass does the due work and computes the next deadline under the mutex, then sleeps in poll
// without it, then takes the mutex again to read packets. Public methods get their turn in
// between. What receive schedules for immediate sending is handled by runDue at the top of the
// next pass, before the thread sleeps again.
void MulticastDnsService::loop() {
    std::vector<LogLine> lines;
    for (;;) {
        int timeoutMs = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            heldLines = &lines;
            if (stopping) {
                heldLines = nullptr;
                break;
            }
            const Time now = Clock::now();
            runDue(now);
            const Time next = nextDeadline(now);
            timeoutMs = static_cast<int>(std::chrono::duration_cast<Ms>(next - now).count());
            // duration_cast cuts off fractions, so one millisecond is added to wake after the
            // deadline and not just before it: 250.7 ms becomes 250, then 251. A deadline already
            // past gives 1 ms, and the upper limit keeps the interface check on time.
            timeoutMs = std::clamp(timeoutMs, 0, 1000) + 1;
            heldLines = nullptr;
        }
        // Handed over after the mutex is released. Lines made by receive at the end of a pass wait
        // in the same vector until here, or until the end of the function when the service stops.
        for (LogLine& line : lines) delivery.postLine(std::move(line));
        lines.clear();
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
        if (fds[1].revents & POLLIN) {
            // Reading resets the event counter; otherwise the descriptor would stay readable and
            // poll would return at once from then on. Several wake-ups in a row collapse into one.
            uint64_t value = 0;
            (void)!read(wakeFd, &value, sizeof value);
        }
        if (fds[0].revents & POLLIN) {
            std::lock_guard<std::mutex> lock(mutex);
            heldLines = &lines;
            receive(Clock::now());
            heldLines = nullptr;
        }
    }
    for (LogLine& line : lines) delivery.postLine(std::move(line));
}

void MulticastDnsService::receive(Time now) {
    uint8_t buffer[kLargestPacket];
    // Reads at most 256 packets in a go, so that a flood cannot keep runDue from its deadlines.
    // What is left keeps the socket readable, and the next poll returns at once.
    for (int packets = 0; packets < 256; ++packets) {
        sockaddr_in from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(socketFd, &message, 0);
        // The socket does not block, so the usual way out is an empty queue; other errors end the
        // round as well and the next poll tries again.
        if (size < 0) break;
        // Stays 0 when the packet brings no interface information. refreshInterfaces never stores
        // index 0, so handlePacket drops such a packet.
        int index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                index = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
        // A packet larger than the buffer arrived cut short and its records cannot be relied on,
        // so it is skipped as a whole.
        if (message.msg_flags & MSG_TRUNC) continue;
        handlePacket(buffer, static_cast<std::size_t>(size), index, {from.sin_addr.s_addr, from.sin_port}, now);
    }
    // Called once after the batch and not per packet, so that a burst of announcements leads to
    // one new list.
    postSnapshotIfChanged(now);
}

void MulticastDnsService::handlePacket(const uint8_t* data, std::size_t size, int interfaceIndex, Endpoint from,
                                       Time now) {
    const Interface* interface = findInterface(interfaceIndex);
    if (!interface) return;  // not an interface of ours
    DnsMessage message;
    if (!parseMessage(data, size, message)) return;
    if ((message.flags & 0x7800) != 0) return;  // an opcode other than QUERY
    if (message.isResponse()) {
        // The port in the endpoint is in network byte order, as is its address, hence the
        // comparison with htons. A query from another port is still served, as a one-shot query.
        if (from.second != htons(kPort)) return;  // mDNS answers come from port 5353
        handleResponse(message, *interface, now);
    } else {
        handleQuery(message, *interface, from, now);
    }
}

void MulticastDnsService::handleQuery(const DnsMessage& message, const Interface& interface, Endpoint from,
                                      Time now) {
    const bool legacy = from.second != htons(kPort);
    std::unordered_set<std::string> known;  // known answers, listed with at least half their TTL
    // The threshold is an integer division, 25 / 2 = 12: a record listed with 12 s left counts as
    // known and is not repeated, one with 11 s left is answered again so that the querier can
    // renew it.
    for (const DnsRecord& record : message.answers) known.insert(recordKey(record) + (record.ttl >= kPointerTtl / 2 ? "+" : "-"));
    const auto listed = [&](const DnsRecord& record) { return known.count(recordKey(record) + "+") > 0; };

    // A continuation of known answers of a query of this querier.
    auto heard = heardQueries.find({interface.index, from});
    // A packet without questions only belongs to a query if the same endpoint asked on the same
    // interface shortly before; the pair of both is the key.
    if (message.questions.empty() && heard != heardQueries.end()) {
        for (const DnsRecord& record : message.answers) {
            if (record.type != kTypePtr) continue;
            const std::string key = instanceKey(interface.index, record.target);
            auto found = instances.find(key);
            // The querier knows a peer that we do not hold or that is leaving. Its owner will not
            // answer that query, so we would miss it: our own query must not be skipped.
            if (found == instances.end() || found->second.goodbye) heard->second.allKnown = false;
            heard->second.known.insert(key);
        }
        if (!message.truncated()) finishHeardQuery(interface.index, from, now);
    }
    for (auto& [type, registration] : registrations) {
        if (registration.state != Registration::State::Announcing && registration.state != Registration::State::Announced)
            continue;
        const DnsRecord pointer = serviceRecords(registration, kPointerTtl, kHostTtl)[0];
        auto due = registration.due.find(interface.index);
        if (message.questions.empty() && due != registration.due.end() && listed(pointer)) {
            // Only this asker is removed. Others who asked in the same window still need the
            // multicast, which runDue sends as long as one asker is left.
            due->second.askers.erase(from);  // it knows us after all
        }
    }

    // Two hosts probing for one name at once: the lesser records give way
    // and probe again a second later.
    for (auto& [type, registration] : registrations) {
        // Probes carry the proposed records in the authority section, so only a query with
        // authorities can contest a name that we are probing for.
        if (registration.state != Registration::State::Probing || message.authorities.empty()) continue;
        std::vector<DnsRecord> theirs;
        const std::string name = nameKey(registration.instanceName());
        for (const DnsRecord& record : message.authorities)
            if (nameKey(record.name) == name) theirs.push_back(record);
        if (theirs.empty()) continue;
        std::vector<DnsRecord> ours = serviceRecords(registration, kPointerTtl, kHostTtl);
        // Just SRV and TXT, the two records sendProbe puts into our own probes, so that both hosts
        // compare the same two sets and come to opposite results. Equal sets, such as our own
        // probe looped back, do not count as a defeat.
        ours = {ours[1], ours[2]};
        if (tieBreakOrder(theirs) > tieBreakOrder(ours)) {
            QUARNEL_LOG(5, kMdnsLog, "mDNS another host probes for " + registration.name + " too; probing again");
            // All three probes are repeated after the pause. If the other host has taken the name
            // by then, its answer reaches handleResponse, which renames us.
            registration.step = 0;
            registration.nextAt = now + 1s;
        }
    }

    // Questions.
    std::vector<DnsRecord> legacyAnswers;
    for (const DnsQuestion& question : message.questions) {
        // Class ANY and type ANY share the number 255, so kTypeAny serves for the class as well.
        if (question.qclass != kClassIn && question.qclass != kTypeAny) continue;
        const std::string asked = nameKey(question.name);
        for (auto& [type, registration] : registrations) {
            if (registration.state != Registration::State::Announcing &&
                registration.state != Registration::State::Announced)
                continue;
            const std::vector<DnsRecord> records = serviceRecords(registration, kPointerTtl, kHostTtl);
            // A question can address a registration in three ways: by its type, by its full
            // instance name, or by the enumeration name that lists service types. The records are
            // picked by their fixed positions in serviceRecords.
            const bool wantsPointer = asked == nameKey(registration.typeName) &&
                                      (question.type == kTypePtr || question.type == kTypeAny);
            const bool wantsService = asked == nameKey(registration.instanceName()) &&
                                      (question.type == kTypeSrv || question.type == kTypeTxt ||
                                       question.type == kTypeAny);
            const bool wantsEnumeration = asked == nameKey(enumerationName()) &&
                                          (question.type == kTypePtr || question.type == kTypeAny);
            if (legacy) {
                // One-shot queriers get their records collected over all questions and sent back
                // in one go below, without the random delay and without joining the askers.
                if (wantsPointer) legacyAnswers.push_back(records[0]);
                if (wantsService) {
                    legacyAnswers.push_back(records[1]);
                    legacyAnswers.push_back(records[2]);
                }
                if (wantsEnumeration) legacyAnswers.push_back(records[3]);
                continue;
            }
            Registration::Due& due = registration.due[interface.index];
            const auto schedule = [&](Ms low, Ms high) {
                Time at = now + Ms(randomBetween(static_cast<int>(low.count()), static_cast<int>(high.count())));
                // A shared record goes out at most once a second on a link.
                auto last = registration.lastPointerMulticast.find(interface.index);
                // A pointer multicast 300 ms ago moves an answer drawn for 50 ms from now to 700
                // ms from now. Everyone on the link heard that earlier packet, so the wait costs
                // little.
                if (last != registration.lastPointerMulticast.end()) at = std::max(at, last->second + 1s);
                // Further askers can bring the answer forward but not push it back, so a steady
                // stream of queries cannot delay it for ever.
                if (due.askers.empty() || at < due.at) due.at = at;
                due.askers.insert(from);
            };
            if ((wantsPointer && !listed(records[0])) || (wantsEnumeration && !listed(records[3]))) {
                // More known answers follow a truncated query: wait for them.
                if (message.truncated()) {
                    schedule(400ms, 500ms);
                } else {
                    schedule(20ms, 120ms);
                }
            }
            // SRV and TXT belong to this host alone, so no other answer can collide with ours and
            // no random delay is needed: runDue sends them on its next pass.
            if (wantsService && !(listed(records[1]) && listed(records[2]))) due.unique = true;
        }
        if (asked == nameKey(hostDnsName(hostName)) && (question.type == kTypeA || question.type == kTypeAny)) {
            const std::vector<DnsRecord> addresses = addressRecords(interface.index, kHostTtl);
            if (legacy) {
                legacyAnswers.insert(legacyAnswers.end(), addresses.begin(), addresses.end());
            } else if (!addresses.empty() && !listed(addresses[0])) {
                sendRecords(interface.index, addresses, {});
            }
        }
    }
    if (legacy && !legacyAnswers.empty()) {
        // A one-shot querier (not on port 5353): a unicast answer, its question
        // repeated, TTLs of at most 10 s.
        for (DnsRecord& record : legacyAnswers) {
            // The short lifetime suits a querier that does not follow later changes, and the flush
            // bit is cleared because it has a meaning only between mDNS peers.
            record.ttl = std::min<uint32_t>(record.ttl, 10);
            record.cacheFlush = false;
        }
        sendRecords(interface.index, legacyAnswers, {}, from, message.id, message.questions);
        return;
    }

    // Another querier asking what we are about to ask.
    if (!legacy && !message.questions.empty()) {
        HeardQuery query;
        query.started = now;
        for (const DnsQuestion& question : message.questions) {
            // A question that asks for a unicast reply is not counted: its answers may go to that
            // querier alone, and we would not hear them.
            if (question.unicastResponse || question.type != kTypePtr) continue;
            for (const auto& [type, browse] : browses)
                if (nameKey(question.name) == nameKey(browse.typeName)) query.types.insert(type);
        }
        if (!query.types.empty()) {
            for (const DnsRecord& record : message.answers) {
                if (record.type != kTypePtr) continue;
                const std::string key = instanceKey(interface.index, record.target);
                auto found = instances.find(key);
                if (found == instances.end() || found->second.goodbye) query.allKnown = false;
                query.known.insert(key);
            }
            // Stored even when the query is complete, because finishHeardQuery takes it from this
            // map. A truncated one stays until its last packet arrives or runDue finds it older
            // than kHeardQueryWindow.
            heardQueries[{interface.index, from}] = std::move(query);
            if (!message.truncated()) finishHeardQuery(interface.index, from, now);
        }
    }
}

// A query of our question whose known answers we all hold brings every answer
// our own query would: ours counts as sent (RFC 6762, duplicate question
// suppression), which keeps a link of many browsers at one query per round.
void MulticastDnsService::finishHeardQuery(int interfaceIndex, Endpoint from, Time now) {
    auto it = heardQueries.find({interfaceIndex, from});
    if (it == heardQueries.end()) return;
    // Moved out and erased first, so that each heard query is used at most once on whatever path
    // the function returns.
    const HeardQuery query = std::move(it->second);
    heardQueries.erase(it);
    if (!query.allKnown) return;
    for (const std::string& type : query.types) {
        auto browse = browses.find(type);
        // Our first query is not suppressed: postSnapshotIfChanged waits for it before it delivers
        // the first list.
        if (browse == browses.end() || !browse->second.firstQuerySent) continue;
        Browse& b = browse->second;
        // Only a query of ours that is close counts as sent. With an interval of 1 s the window is
        // 500 ms; from 2 s on it is capped at 1 s. A query further off keeps its time.
        const Ms window = std::min<Ms>(1000ms, std::chrono::duration_cast<Ms>(b.interval / 2));
        if (b.nextQueryAt <= now + window) {
            b.interval = std::min<Ms>(b.interval * 2, kMaxQueryInterval);
            b.nextQueryAt = now + b.interval + Ms(randomBetween(20, 120));
        }
        for (auto& [key, instance] : instances) {
            if (instance.type != type || instance.interfaceIndex != interfaceIndex || instance.goodbye) continue;
            if (instance.refreshStep >= 4 || instance.nextRefreshAt > now + 1s) continue;
            // Peers the querier did not list will answer by multicast and so renew themselves for
            // us too. Their refresh is moved one step on, as if we had asked; the answer then
            // resets the steps in handleResponse.
            if (query.known.count(key)) continue;  // it listed this one: its owner will not answer
            ++instance.refreshStep;
            const double percent = 80 + 5 * instance.refreshStep + randomBetween(0, 200) / 100.0;
            // TTL in seconds times ten times percent gives milliseconds: 25 * 10 * 85 = 21250 ms,
            // which is 85 % of 25 s, counted from when the PTR was last heard.
            instance.nextRefreshAt = instance.received + Ms(static_cast<int64_t>(instance.ttl * 10 * percent));
        }
    }
}

// Uses a response in two ways: to defend our own registrations, and to fill the cache of peers.
// After the records are stored, only instances that one of them concerns are looked at again, so
// it does not matter in which order or in how many packets a peer's records arrive.
void MulticastDnsService::handleResponse(const DnsMessage& message, const Interface& interface, Time now) {
    std::vector<const DnsRecord*> records;
    for (const auto* section : {&message.answers, &message.additionals})
        for (const DnsRecord& record : *section) records.push_back(&record);

    // Conflicts: someone else answers for the name of one of our services.
    for (auto& [type, registration] : registrations) {
        if (registration.state == Registration::State::Waiting) continue;
        const std::vector<DnsRecord> ours = serviceRecords(registration, kPointerTtl, kHostTtl);
        const std::string name = nameKey(ours[1].name);
        for (const DnsRecord* record : records) {
            // A goodbye for the name is not a claim to it, so records with TTL 0 raise no
            // conflict.
            if (record->ttl == 0 || nameKey(record->name) != name) continue;
            if (record->type != kTypeSrv && record->type != kTypeTxt) continue;
            const std::string key = recordKey(*record);
            // The same data as ours is no conflict; our own announcements, looped back by the
            // socket, are passed over here.
            if (key == recordKey(ours[1]) || key == recordKey(ours[2])) continue;
            conflict(registration, now);
            break;
        }
        // Someone else answered our PTR (a proxy): no need to repeat it.
        for (const DnsRecord* record : records)
            if (record->type == kTypePtr && record->ttl >= kPointerTtl / 2 && recordKey(*record) == recordKey(ours[0])) {
                auto due = registration.due.find(interface.index);
                // Askers are cleared only while the answer still lies ahead; they have just heard
                // the same record from someone else.
                if (due != registration.due.end() && due->second.at > now) due->second.askers.clear();
            }
    }

    // The cache: every answer heard, also to others' queries.
    std::set<std::string> touched;
    for (const DnsRecord* record : records) {
        if (record->rclass != kClassIn) continue;
        if (record->type == kTypePtr) {
            for (const auto& [type, browse] : browses) {
                if (nameKey(record->name) != nameKey(browse.typeName)) continue;
                // The target must be exactly one label longer than the type name: the instance
                // name in front of it. updateInstance later shows that first label as the name of
                // the service.
                if (record->target.labels.size() != browse.typeName.labels.size() + 1) continue;
                const std::string key = instanceKey(interface.index, record->target);
                auto found = instances.find(key);
                if (record->ttl == 0) {
                    // Only the first goodbye sets the deadline; repeated ones do not extend it.
                    // The instance stays listed for that second, so a peer that announces itself
                    // again in time does not drop out.
                    if (found != instances.end() && !found->second.goodbye) {
                        found->second.goodbye = true;
                        found->second.expires = now + kGoodbyeActs;
                    }
                    continue;
                }
                if (found == instances.end()) {
                    Instance instance;
                    instance.interfaceIndex = interface.index;
                    instance.type = type;
                    instance.name = record->target;
                    // Gives SRV, TXT and A a moment to arrive by themselves, in this packet or the
                    // next, before runDue asks for them.
                    instance.resolveAt = now + Ms(randomBetween(20, 120));
                    found = instances.emplace(key, std::move(instance)).first;
                }
                Instance& instance = found->second;
                // A PTR heard again takes back a goodbye and renews the lifetime. The record
                // already resolved stays, so a refresh alone does not change the list.
                instance.goodbye = false;
                instance.ttl = record->ttl;
                instance.received = now;
                instance.expires = now + std::chrono::seconds(record->ttl);
                instance.refreshStep = 0;
                // With a TTL of 25 s the first refresh falls between 20 and 20.5 s. The random
                // part keeps browsers from all asking at the same instant.
                instance.nextRefreshAt = now + Ms(static_cast<int64_t>(record->ttl * 10 * (80 + randomBetween(0, 200) / 100.0)));
                touched.insert(key);
            }
        } else if (record->type == kTypeSrv || record->type == kTypeTxt || record->type == kTypeA) {
            // One record is kept for each interface, name and type. These are stored whether or
            // not a PTR is known yet, since the packet may list them before it.
            const std::string key = instanceKey(interface.index, record->name) + "/" + std::to_string(record->type);
            if (record->ttl == 0) {
                // Gone in a second, unless announced again meanwhile.
                auto found = hostBound.find(key);
                // The goodbye must match the stored record, so an old address or port that is
                // withdrawn late does not remove its successor. min keeps an earlier expiry.
                if (found != hostBound.end() && recordKey(found->second.record) == recordKey(*record))
                    found->second.expires = std::min(found->second.expires, now + kGoodbyeActs);
                continue;
            }
            hostBound[key] = HostBound{*record, now + std::chrono::seconds(record->ttl)};
            touched.insert(instanceKey(interface.index, record->name));
        }
    }
    if (touched.empty()) return;
    for (auto& [key, instance] : instances) {
        if (instance.interfaceIndex != interface.index) continue;
        bool relevant = touched.count(key) > 0;
        if (!relevant) {
            auto srv = hostBound.find(key + "/" + std::to_string(kTypeSrv));
            // An A record is filed under the host name and not the instance name. The SRV target
            // makes the link, so one new address updates each instance on that host.
            relevant = srv != hostBound.end() && touched.count(instanceKey(interface.index, srv->second.record.target));
        }
        if (relevant) updateInstance(instance, now);
    }
}

// Lists the instance once its SRV, TXT and A are known (and its address is on
// the link), or asks for what is missing.
void MulticastDnsService::updateInstance(Instance& instance, Time now) {
    const std::string key = instanceKey(instance.interfaceIndex, instance.name);
    auto srv = hostBound.find(key + "/" + std::to_string(kTypeSrv));
    auto txt = hostBound.find(key + "/" + std::to_string(kTypeTxt));
    // SRV, TXT and A are all required. Until then the instance stays as it is, and the runDue
    // resolution step asks for them.
    if (srv == hostBound.end() || txt == hostBound.end()) return;
    auto a = hostBound.find(instanceKey(instance.interfaceIndex, srv->second.record.target) + "/" +
                            std::to_string(kTypeA));
    if (a == hostBound.end()) return;
    const Interface* interface = findInterface(instance.interfaceIndex);
    if (!interface) return;
    const uint32_t address = a->second.record.address;
    const bool loopbackAddress = (ntohl(address) >> 24) == 127;
    bool onLink = false;
    // A loopback address is accepted only on a loopback interface, and such an interface accepts
    // nothing else. On other interfaces the peer must share the subnet of one of our addresses:
    // both, masked, must be equal.
    if (loopbackAddress == interface->loopback) {
        for (const auto& [own, mask] : interface->addresses)
            if (interface->loopback || (own & mask) == (address & mask)) onLink = true;
    }
    const bool wasSettled = instance.settled;
    // Settled means there is nothing more to wait for, with or without a usable address. The first
    // list waits only for instances that are not settled.
    instance.settled = true;
    const std::string text = addressText(address);
    if (!onLink) {
        // An address off the link it came from would steer our users at hosts
        // the peer is not.
        if (instance.droppedHost != text) {
            instance.droppedHost = text;
            QUARNEL_LOG(3, kMdnsLog, "mDNS ignored service " + instance.name.labels[0] + ": address " + text +
                            " is not on the network of interface " + interface->name);
        }
        if (instance.resolved) {
            // A peer that was listed and now gives an unreachable address is taken off the list
            // until a usable one arrives. droppedHost limits the warning to once per address.
            instance.resolved = false;
            changed = true;
        }
        if (!wasSettled) changed = true;
        return;
    }
    instance.droppedHost.clear();
    mDNSRecord record;
    record.port = srv->second.record.port;
    record.host = text;
    record.name = instance.name.labels[0];
    record.type = instance.type;
    record.txt = txtItems(txt->second.record.txt);
    // Refreshes bring the same records again and again; stopping here keeps them from causing a
    // new list.
    if (instance.resolved && sameRecord(record, instance.record)) return;
    if (!instance.resolved)
        QUARNEL_LOG(5, kMdnsLog, "mDNS service found name:" + record.name + " type:" + record.type + " at " + text);
    instance.record = std::move(record);
    instance.resolved = true;
    changed = true;
    (void)now;
}

void MulticastDnsService::conflict(Registration& registration, Time now) {
    const std::string renamed = nextName(registration.name);
    QUARNEL_LOG(3, kMdnsLog, "mDNS name collision for " + registration.name + ", renamed to " + renamed);
    // The goodbye is built from the current name, so it must go out before the rename. In the
    // Probing state nothing was announced and there is nothing to withdraw.
    if (registration.state == Registration::State::Announcing || registration.state == Registration::State::Announced)
        sendAnnouncement(registration, 0);
    registration.name = renamed;
    registration.state = Registration::State::Probing;
    registration.step = 0;
    // The scheduled answers were for the old name. Queriers learn the new one from the
    // announcements once it has been probed in its turn.
    registration.due.clear();
    registration.nextAt = now + Ms(randomBetween(0, 250));
}

// Steps the registrations, sends due answers, closes old heard queries, drops what expired,
// resolves, queries and then delivers. Heard queries come before our own so that one of them can
// still replace ours, and expiry comes before the queries so that dead peers are neither listed as
// known nor refreshed.
void MulticastDnsService::runDue(Time now) {
    if (now >= nextInterfaceCheck) refreshInterfaces(now);
    for (auto& [type, registration] : registrations) {
        using State = Registration::State;
        // A registration takes at most one step per pass: Waiting, Probing, Announcing, Announced.
        // With probes at 0, 250 and 500 ms, the announcements follow at about 750 and 1750 ms.
        if (registration.state != State::Announced && now >= registration.nextAt) {
            switch (registration.state) {
                case State::Waiting:
                    registration.state = registration.afterWaiting;
                    registration.step = 0;
                    // The random start keeps hosts that boot together from probing in step. A
                    // re-announcement after Waiting skips the probes, because the name was already
                    // ours.
                    registration.nextAt = registration.state == State::Probing ? now + Ms(randomBetween(0, 250)) : now;
                    break;
                case State::Probing:
                    if (registration.step < kProbes) {
                        sendProbe(registration);
                        ++registration.step;
                        registration.nextAt = now + kProbeInterval;
                    } else {
                        registration.state = State::Announcing;
                        registration.step = 0;
                        registration.nextAt = now;
                    }
                    break;
                case State::Announcing:
                    sendAnnouncement(registration, kPointerTtl);
                    if (++registration.step >= kAnnouncements) {
                        registration.state = State::Announced;
                        QUARNEL_LOG(4, kMdnsLog,
                                    "mDNS service established name:" + registration.name + " type:" + type +
                                        " interface:" + interfaceName);
                    }
                    registration.nextAt = now + kAnnounceInterval;
                    break;
                case State::Announced:
                    break;
            }
        }
        // Unique records go at once, shared ones when their time has come. sendAnswers checks the
        // time again, as a unique answer may call it while askers still have to wait.
        for (auto& [index, due] : registration.due)
            if ((due.unique || (!due.askers.empty() && now >= due.at))) sendAnswers(registration, index, due, now);
    }
    // Queries heard whose continuation never came.
    for (auto it = heardQueries.begin(); it != heardQueries.end();) {
        // finishHeardQuery erases the entry it is given, so the successor is taken beforehand.
        auto next = std::next(it);
        if (now - it->second.started > kHeardQueryWindow) finishHeardQuery(it->first.first, it->first.second, now);
        it = next;
    }
    // Expiry.
    for (auto it = instances.begin(); it != instances.end();) {
        if (now >= it->second.expires) {
            if (it->second.resolved) {
                QUARNEL_LOG(4, kMdnsLog,
                            "mDNS service lost name:" + it->second.record.name + " type:" + it->second.type);
                changed = true;
            }
            // One unsettled instance fewer may be what the first list was waiting for.
            if (!it->second.settled) changed = true;
            it = instances.erase(it);
        } else {
            ++it;
        }
    }
    // Expiry here does not touch the instances: a resolved one keeps its record until its PTR
    // expires, even when its SRV or A is already gone.
    for (auto it = hostBound.begin(); it != hostBound.end();) {
        if (now >= it->second.expires) {
            it = hostBound.erase(it);
        } else {
            ++it;
        }
    }
    // Resolution of what did not come with its PTR.
    for (auto& [key, instance] : instances) {
        if (instance.settled || instance.goodbye || now < instance.resolveAt) continue;
        if (instance.resolveTries >= kMaxResolveTries) {
            instance.settled = true;
            changed = true;
            continue;
        }
        // Tried before sending, because the missing records may have arrived since; then no query
        // is needed.
        updateInstance(instance, now);
        if (instance.settled) continue;
        sendResolveQuery(instance);
        instance.resolveAt = now + Ms(1000 << std::min(instance.resolveTries, 5));
        if (++instance.resolveTries >= 2) {
            instance.settled = true;  // the first list waits no longer for it
            changed = true;
        }
    }
    // Queries: continuous ones, and one refresh per name when a PTR reaches
    // its refresh point.
    for (auto& [type, browse] : browses) {
        bool refresh = false;
        // However many instances reach their refresh point, one query for the type covers them:
        // sendQuery advances all that are due, and their owners answer the same question.
        for (auto& [key, instance] : instances)
            if (instance.type == type && !instance.goodbye && instance.refreshStep < 4 && now >= instance.nextRefreshAt)
                refresh = true;
        if (now >= browse.nextQueryAt || refresh) sendQuery(browse, now);
    }
    postSnapshotIfChanged(now);
}

MulticastDnsService::Time MulticastDnsService::nextDeadline(Time now) const {
    // The wait never goes beyond a second, so a deadline that is not covered below is found late
    // at worst, not missed.
    Time next = std::min(nextInterfaceCheck, now + 1s);
    for (const auto& [type, registration] : registrations) {
        if (registration.state != Registration::State::Announced) next = std::min(next, registration.nextAt);
        for (const auto& [index, due] : registration.due)
            if (due.unique || !due.askers.empty()) next = std::min(next, due.at);
    }
    for (const auto& [type, browse] : browses) {
        next = std::min(next, browse.nextQueryAt);
        // Until the first list is out, the thread looks at it again every 10 ms or so once the
        // initial second is over; the lower limit keeps it from spinning.
        if (!firstPictureSent) next = std::min(next, std::max(browse.initialDoneAt, now + 10ms));
    }
    for (const auto& [key, instance] : instances) {
        next = std::min(next, instance.expires);
        // After four refreshes without an answer only the expiry is left to wait for.
        if (instance.refreshStep < 4 && !instance.goodbye) next = std::min(next, instance.nextRefreshAt);
        if (!instance.settled) next = std::min(next, instance.resolveAt);
    }
    for (const auto& [key, query] : heardQueries) next = std::min(next, query.started + kHeardQueryWindow);
    return next;
}

void MulticastDnsService::sendAnswers(Registration& registration, int interfaceIndex, Registration::Due& due, Time now) {
    // The records are used by position: 0 is the PTR, 1 the SRV, 2 the TXT and 3 the enumeration
    // PTR.
    const std::vector<DnsRecord> records = serviceRecords(registration, kPointerTtl, kHostTtl);
    std::vector<DnsRecord> answers, additionals = addressRecords(interfaceIndex, kHostTtl);
    if (!due.askers.empty() && now >= due.at) {
        answers.push_back(records[0]);
        answers.push_back(records[3]);
        // SRV and TXT are put in front of the addresses, since sendRecords stops at the first
        // additional record that does not fit. With all of them in one packet a browser resolves
        // us without asking again.
        additionals.insert(additionals.begin(), records.begin() + 1, records.begin() + 3);
        // Remembered per interface; handleQuery uses it to keep a second between two multicasts of
        // the pointer.
        registration.lastPointerMulticast[interfaceIndex] = now;
        due.askers.clear();
    }
    if (due.unique) {
        answers.insert(answers.end(), records.begin() + 1, records.begin() + 3);
        // When both kinds are due the answers are PTR, enumeration, SRV and TXT, four in all, so
        // SRV and TXT must not appear again as additional records. With two answers, only the
        // unique kind was due and the additional section holds just addresses.
        if (answers.size() > 2) additionals.erase(additionals.begin(), additionals.begin() + 2);
        due.unique = false;
    }
    sendRecords(interfaceIndex, answers, additionals);
}

// Asks for any record under our instance name and shows in the authority section what we want to
// put there, so that another host probing at the same time can settle the tie.
void MulticastDnsService::sendProbe(Registration& registration) {
    const std::vector<DnsRecord> records = serviceRecords(registration, kPointerTtl, kHostTtl);
    for (const auto& [index, interface] : interfaces) {
        DnsWriter writer(kLargestPacket);
        writer.addQuestion(DnsQuestion{registration.instanceName(), kTypeAny, kClassIn, true});
        for (int i : {1, 2}) {
            DnsRecord record = records[static_cast<std::size_t>(i)];
            // The records are only proposed at this point, so they go out without the bit that
            // tells caches to drop what they hold under the name.
            record.cacheFlush = false;
            writer.addAuthority(record);
        }
        sendPacket(index, writer.finish(0, 0), {kGroup, htons(kPort)});
    }
}

// A nonzero TTL announces and 0 says goodbye, with the same records, on all current interfaces.
// For a goodbye the registration must still hold the name and data that were announced, so callers
// send it before they change or erase it.
void MulticastDnsService::sendAnnouncement(Registration& registration, uint32_t ttl) {
    std::vector<DnsRecord> records = serviceRecords(registration, ttl, ttl);
    for (const auto& [index, interface] : interfaces) {
        std::vector<DnsRecord> answers = records;
        if (ttl == 0) answers.pop_back();  // the type stays listed while others may have it
        const std::vector<DnsRecord> addresses = addressRecords(index, ttl == 0 && registrations.size() > 1 ? kHostTtl : ttl);
        // All registrations share one host name. The addresses are withdrawn only with the sole
        // registration, as the other services of this host still need them.
        if (ttl != 0 || registrations.size() <= 1) answers.insert(answers.end(), addresses.begin(), addresses.end());
        sendRecords(index, answers, {});
        // An announcement carries the pointer, so it counts towards the limit of one pointer
        // multicast per second.
        if (ttl != 0) registration.lastPointerMulticast[index] = Clock::now();
    }
}

// Serves both the regular query and the refresh. A refresh alone leaves the interval and the next
// regular time as they are.
void MulticastDnsService::sendQuery(Browse& browse, Time now) {
    if (now >= browse.nextQueryAt) {
        // The first query does not double the interval, later ones do, up to an hour: from 1 s it
        // goes to 2, 4 and 8 s. The random part added below is at most a twentieth, 50 ms for 1 s.
        if (browse.firstQuerySent) browse.interval = std::min<Ms>(browse.interval * 2, kMaxQueryInterval);
        browse.firstQuerySent = true;
        browse.nextQueryAt = now + browse.interval + Ms(randomBetween(0, static_cast<int>(browse.interval.count() / 20)));
    }
    for (auto& [key, instance] : instances) {
        if (instance.type != browse.type || instance.goodbye || instance.refreshStep >= 4) continue;
        if (now < instance.nextRefreshAt) continue;
        // Refreshes fall at about 80, 85, 90 and 95 % of the TTL, for 25 s at 20, 21.25, 22.5 and
        // 23.75 s, each up to 2 % later. The fourth makes the step 4, and after that the PTR is
        // left to expire.
        ++instance.refreshStep;
        if (instance.refreshStep < 4) {
            const double percent = 80 + 5 * instance.refreshStep + randomBetween(0, 200) / 100.0;
            instance.nextRefreshAt = instance.received + Ms(static_cast<int64_t>(instance.ttl * 10 * percent));
        }
    }
    for (const auto& [index, interface] : interfaces) {
        // Known answers: what we hold with more than half its TTL left, over
        // as many packets as it takes (TC set on all but the last).
        std::vector<DnsRecord> known;
        for (const auto& [key, instance] : instances) {
            if (instance.type != browse.type || instance.interfaceIndex != index || instance.goodbye) continue;
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(instance.expires - now).count();
            // With a TTL of 25 s a peer with 13 s left is listed (26 > 25) and one with 12 is not.
            // A peer being refreshed has a fifth or less left, so it is never listed and its owner
            // does answer.
            if (left * 2 <= static_cast<int64_t>(instance.ttl)) continue;
            DnsRecord record;
            record.name = browse.typeName;
            record.type = kTypePtr;
            record.ttl = static_cast<uint32_t>(left);
            record.target = instance.name;
            known.push_back(std::move(record));
        }
        DnsWriter writer(kPacketBytes);
        writer.addQuestion(DnsQuestion{browse.typeName, kTypePtr, kClassIn, false});
        for (const DnsRecord& record : known) {
            // A record that does not fit closes the packet as truncated and opens the next one.
            // Those packets carry no question; handleQuery recognises them by that and by their
            // sender.
            if (writer.addAnswer(record)) continue;
            sendPacket(index, writer.finish(0, kFlagTruncated), {kGroup, htons(kPort)});
            writer = DnsWriter(kPacketBytes);
            writer.addAnswer(record);
        }
        sendPacket(index, writer.finish(0, 0), {kGroup, htons(kPort)});
    }
}

void MulticastDnsService::sendResolveQuery(Instance& instance) {
    DnsWriter writer(kPacketBytes);
    writer.addQuestion(DnsQuestion{instance.name, kTypeSrv, kClassIn, false});
    writer.addQuestion(DnsQuestion{instance.name, kTypeTxt, kClassIn, false});
    auto srv = hostBound.find(instanceKey(instance.interfaceIndex, instance.name) + "/" + std::to_string(kTypeSrv));
    // The host name is known only from the SRV record. Without it the address cannot be asked for
    // by name yet.
    if (srv != hostBound.end()) writer.addQuestion(DnsQuestion{srv->second.record.target, kTypeA, kClassIn, false});
    sendPacket(instance.interfaceIndex, writer.finish(0, 0), {kGroup, htons(kPort)});
}

void MulticastDnsService::sendRecords(int interfaceIndex, const std::vector<DnsRecord>& answers,
                                      const std::vector<DnsRecord>& additionals, Endpoint unicastTo, uint16_t id,
                                      const std::vector<DnsQuestion>& questions) {
    // Additional records alone are not sent; they only accompany an answer.
    if (answers.empty()) return;
    // An address of 0 in the endpoint, as with a default one, means the multicast group.
    const Endpoint to = unicastTo.first ? unicastTo : Endpoint{kGroup, htons(kPort)};
    DnsWriter writer(kLargestPacket);
    for (const DnsQuestion& question : questions) writer.addQuestion(question);
    for (const DnsRecord& record : answers) {
        // The size is checked before a record is added, so a packet ends with the record that
        // crosses 1400 bytes and nothing is split. Questions are repeated only in the first
        // packet.
        if (writer.size() > kPacketBytes) {
            sendPacket(interfaceIndex, writer.finish(id, kFlagResponse), to);
            writer = DnsWriter(kLargestPacket);
        }
        writer.addAnswer(record);
    }
    // Additional records only as far as they fit one frame.
    for (const DnsRecord& record : additionals) {
        // Tried on a copy, because a record that makes the packet too long cannot be taken out
        // again. The first one that does not fit ends the list.
        DnsWriter trial = writer;
        if (!trial.addAdditional(record) || trial.size() > kPacketBytes) break;
        writer = std::move(trial);
    }
    sendPacket(interfaceIndex, writer.finish(id, kFlagResponse), to);
}

// Sends one finished packet on a given interface. Address and port come in network byte order, as
// they are stored in an endpoint.
void MulticastDnsService::sendPacket(int interfaceIndex, const std::vector<uint8_t>& packet, Endpoint to) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = to.first;
    target.sin_port = to.second;
    // The interface goes with each packet: on a socket with IP_PKTINFO set,
    // IP_MULTICAST_IF alone does not pick the outgoing interface.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec io{const_cast<uint8_t*>(packet.data()), packet.size()};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = interfaceIndex;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ip_mreqn request{};
    request.imr_ifindex = interfaceIndex;
    setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    // These errors are expected when the queue is full or an interface goes away between two
    // checks. The packet is dropped in silence: queries, probes and announcements are repeated,
    // and refreshInterfaces notices the change within about a second.
    if (sendmsg(socketFd, &message, 0) < 0 && errno != EAGAIN && errno != ENETUNREACH && errno != ENODEV &&
        errno != EADDRNOTAVAIL)
        QUARNEL_LOG(5, kMdnsLog, std::string("mDNS send failed: ") + std::strerror(errno));
}

// Compares the interfaces of the system with those in use and, on a difference, joins the group on
// new ones and has the announced services listed anew.
void MulticastDnsService::refreshInterfaces(Time now) {
    nextInterfaceCheck = now + kInterfaceCheck;
    std::map<int, Interface> found;
    ifaddrs* list = nullptr;
    // On failure the known interfaces stay in use; the next check is already set for a second
    // later.
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP)) continue;
        const bool loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
        // Without a name, all interfaces that can multicast are taken except loopback. With a name
        // only that one is taken, loopback included if it was asked for.
        if (interfaceName.empty() ? (!(item->ifa_flags & IFF_MULTICAST) || loopback) : interfaceName != item->ifa_name)
            continue;
        const int index = static_cast<int>(if_nametoindex(item->ifa_name));
        if (index == 0) continue;
        // The system gives one entry per address, so an interface with two addresses comes by
        // twice and collects both here.
        Interface& interface = found[index];
        interface.index = index;
        interface.name = item->ifa_name;
        interface.loopback = loopback;
        const uint32_t mask =
            item->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr : 0xFFFFFFFF;
        interface.addresses.emplace_back(reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr, mask);
    }
    freeifaddrs(list);
    // Sorted because the order of the system's list may differ between calls, which must not look
    // like an address change and cause goodbyes.
    for (auto& [index, interface] : found) std::sort(interface.addresses.begin(), interface.addresses.end());
    bool same = found.size() == interfaces.size();
    for (auto a = found.begin(), b = interfaces.begin(); same && a != found.end(); ++a, ++b)
        same = a->first == b->first && a->second.addresses == b->second.addresses;
    if (same) return;
    for (const auto& [index, interface] : found) {
        // An interface that only changed its addresses is still a member of the group; joining is
        // for new indexes.
        if (interfaces.count(index)) continue;
        ip_mreqn request{};
        request.imr_multiaddr.s_addr = kGroup;
        request.imr_ifindex = index;
        if (setsockopt(socketFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0 && errno != EADDRINUSE)
            QUARNEL_LOG(3, kMdnsLog, "mDNS cannot join the group on " + interface.name + ": " + std::strerror(errno));
        else
            QUARNEL_LOG(5, kMdnsLog, "mDNS joined the group on " + interface.name);
    }
    // Browsers resolve a service once: after an address change the services
    // are withdrawn (goodbyes, at the old addresses) and announced again once
    // the goodbyes acted, so that each browser lists them anew.
    const bool hadAddresses = !interfaces.empty();
    for (auto& [type, registration] : registrations) {
        if (registration.state != Registration::State::Announcing && registration.state != Registration::State::Announced)
            continue;
        if (hadAddresses) sendAnnouncement(registration, 0);
        // Waiting keeps the registration silent until the goodbyes have acted. Without previous
        // interfaces nobody heard of it, so the announcement follows without delay. Registrations
        // still probing go on as they were.
        registration.state = Registration::State::Waiting;
        registration.afterWaiting = Registration::State::Announcing;
        registration.nextAt = now + (hadAddresses ? kReannounceDelay : Ms(0));
        registration.due.clear();
    }
    // Replaced last, as sendAnnouncement above takes the interfaces and their old addresses from
    // this map. Pointers from findInterface do not survive this line.
    interfaces = std::move(found);
}

// Delivers the first list only when it is reasonably complete, and later ones whenever the list
// really changed. For one browse, the query goes out after 20 to 120 ms, answers have a second,
// and unresolved peers may hold the list back for one more second, so it is out after a little
// over 2 s.
void MulticastDnsService::postSnapshotIfChanged(Time now) {
    if (!firstPictureSent) {
        if (browses.empty()) return;
        bool graceOver = true;
        // One browse that is not through its first second holds back the list for all of them,
        // since they share it.
        for (const auto& [type, browse] : browses) {
            if (!browse.firstQuerySent || now < browse.initialDoneAt) return;
            if (now < browse.initialDoneAt + kFirstPictureGrace) graceOver = false;
        }
        std::size_t unsettled = 0;
        for (const auto& [key, instance] : instances)
            if (!instance.settled && !instance.goodbye) ++unsettled;
        if (unsettled > 0 && !graceOver) return;
        firstPictureSent = true;
        changed = true;
        QUARNEL_LOG(5, kMdnsLog, "mDNS initial browse complete on interface " + interfaceName + ": " +
                        std::to_string(instances.size()) + " services found, " + std::to_string(unsettled) +
                        " not resolved");
    }
    if (!changed) return;
    changed = false;
    std::vector<mDNSRecord> records;
    // An instance heard on two interfaces has two entries and is listed twice, with the address
    // that it has on each link.
    for (const auto& [key, instance] : instances)
        if (instance.resolved && browses.count(instance.type)) records.push_back(instance.record);
    // The flag can be set by changes that leave the list the same, such as the end of a peer that
    // was never resolved. The first list is posted even when empty, so the receiver learns that
    // the initial browse is over.
    if (postedOnce && records.size() == lastPosted.size() &&
        std::equal(records.begin(), records.end(), lastPosted.begin(), sameRecord))
        return;
    postedOnce = true;
    lastPosted = records;
    delivery.post(std::move(records));
}

// Builds the records afresh from the registration, so a rename shows at once. Callers rely on the
// order: PTR, SRV, TXT, enumeration PTR. sendAnnouncement even removes the last one by position.
std::vector<DnsRecord> MulticastDnsService::serviceRecords(const Registration& registration, uint32_t ptrTtl,
                                                          uint32_t hostTtl) const {
    const DnsName instance = registration.instanceName();
    DnsRecord pointer;
    pointer.name = registration.typeName;
    pointer.type = kTypePtr;
    pointer.ttl = ptrTtl;
    pointer.target = instance;
    DnsRecord srv;
    srv.name = instance;
    srv.type = kTypeSrv;
    // SRV and TXT have this host as their one owner, so caches may replace older ones. The two PTR
    // records are shared with other hosts and must not carry the bit, or each peer would push the
    // others out.
    srv.cacheFlush = true;
    srv.ttl = hostTtl;
    srv.port = registration.port;
    srv.target = hostDnsName(hostName);
    DnsRecord txt;
    txt.name = instance;
    txt.type = kTypeTxt;
    txt.cacheFlush = true;
    // The TXT lifetime is its own, but a host TTL of 0 means goodbye and must reach it as well.
    // The enumeration record follows the pointer TTL in the same way.
    txt.ttl = hostTtl == 0 ? 0 : kTxtTtl;
    txt.txt = registration.txt;
    DnsRecord enumeration;
    enumeration.name = enumerationName();
    enumeration.type = kTypePtr;
    enumeration.ttl = ptrTtl == 0 ? 0 : kEnumerationTtl;
    enumeration.target = registration.typeName;
    return {pointer, srv, txt, enumeration};
}

// Gives only the addresses of the interface that the packet leaves on, because a browser refuses
// an address that is not on its link. The result is empty for an unknown interface.
std::vector<DnsRecord> MulticastDnsService::addressRecords(int interfaceIndex, uint32_t ttl) const {
    std::vector<DnsRecord> out;
    const Interface* interface = findInterface(interfaceIndex);
    if (!interface) return out;
    for (const auto& [address, mask] : interface->addresses) {
        DnsRecord record;
        record.name = hostDnsName(hostName);
        record.type = kTypeA;
        record.cacheFlush = true;
        record.ttl = ttl;
        record.address = address;
        out.push_back(std::move(record));
    }
    return out;
}

// The result points into the map, so it is valid only while the mutex is held and the interfaces
// are not refreshed.
const MulticastDnsService::Interface* MulticastDnsService::findInterface(int index) const {
    auto it = interfaces.find(index);
    return it == interfaces.end() ? nullptr : &it->second;
}

// The interface comes first, so the same name on two links gives two entries that live and expire
// apart. Host names go through here too, as hostBound is keyed the same way with the record type
// appended.
std::string MulticastDnsService::instanceKey(int interfaceIndex, const DnsName& name) const {
    return std::to_string(interfaceIndex) + ":" + nameKey(name);
}

int MulticastDnsService::registerService(const std::string& type, const std::string& name, const int& port,
                                         const std::map<std::string, std::string>& txt) {
    // All checks on the arguments run before the lock is taken. A refused call returns -1 and
    // leaves an earlier registration of the type untouched.
    if (port < 0 || port > 65535) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": port out of range: " + std::to_string(port));
        return -1;
    }
    if (typeLabels(type).empty()) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": invalid service type: " + type);
        return -1;
    }
    if (name.empty() || name.size() > kMaxInstanceNameBytes) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService: invalid instance name (1 to 63 bytes): \"" + name + "\"");
        return -1;
    }
    std::size_t total = 0;
    std::vector<std::string> items;
    for (const auto& [key, value] : txt) {
        // The item travels as key=value with one length byte in front, which the total below adds:
        // key "v" and value "10" make an item of 4 bytes and add 5 to the record.
        const std::size_t item = key.size() + 1 + value.size();
        if (key.empty() || key.find('=') != std::string::npos || item > kMaxTxtItemBytes) {
            QUARNEL_LOG(2, kMdnsLog,
                        "mDNS registerService " + name + ": TXT item not allowed (key empty or with '=', or over " +
                            std::to_string(kMaxTxtItemBytes) + " bytes): " + key);
            return -1;
        }
        total += 1 + item;
        items.push_back(key + "=" + value);
    }
    if (total > kMaxTxtBytes) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": TXT record of " + std::to_string(total) +
                        " bytes over the limit of " + std::to_string(kMaxTxtBytes));
        return -1;
    }
    Locked lock(mutex);
    if (socketFd < 0) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS registerService " + name + ": no mDNS stack on interface " + interfaceName);
        return -1;
    }
    const Time now = Clock::now();
    Registration registration;
    registration.type = type;
    registration.typeName = typeDnsName(type);
    registration.requestedName = name;
    registration.name = name;
    registration.port = static_cast<uint16_t>(port);
    registration.txt = std::move(items);
    registration.state = Registration::State::Waiting;
    registration.afterWaiting = Registration::State::Probing;
    // Due at once: the poll thread moves it on to Probing, and the first probe follows within 250
    // ms.
    registration.nextAt = now;
    auto earlier = registrations.find(type);
    // There is one registration per type: a second call with the same type replaces the first one,
    // and its name is probed again from the start.
    if (earlier != registrations.end()) {
        Registration& old = earlier->second;
        if (old.state == Registration::State::Announcing || old.state == Registration::State::Announced) {
            // Browsers resolve an instance once: the new records go out once
            // the goodbyes of the old ones acted, so that each lists it anew.
            sendAnnouncement(old, 0);
            registration.nextAt = now + kReannounceDelay;
        }
        earlier->second = std::move(registration);
    } else {
        registrations.emplace(type, std::move(registration));
    }
    QUARNEL_LOG(4, kMdnsLog, "mDNS registerService name:" + name + " type:" + type + " port:" + std::to_string(port) +
                    " interface:" + interfaceName);
    // The poll thread may be asleep with a deadline computed before this registration existed; the
    // write makes it look again now.
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    return 0;
}

int MulticastDnsService::unregisterService(const std::string& type) {
    Locked lock(mutex);
    auto it = registrations.find(type);
    if (it == registrations.end()) return 0;  // nothing advertised: nothing to withdraw
    QUARNEL_LOG(4, kMdnsLog,
                "mDNS unregisterService name:" + it->second.name + " type:" + type + " interface:" + interfaceName);
    // Sent before the erase, because the records come from the registration and sendAnnouncement
    // counts it when it decides whether the addresses go too. In the other states there is nothing
    // live to withdraw.
    if (it->second.state == Registration::State::Announcing || it->second.state == Registration::State::Announced)
        sendAnnouncement(it->second, 0);
    registrations.erase(it);
    return 0;
}

int MulticastDnsService::startBrowse(const std::string& type) {
    if (typeLabels(type).empty()) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS startBrowse: invalid service type: " + type);
        return -1;
    }
    Locked lock(mutex);
    if (socketFd < 0) {
        QUARNEL_LOG(2, kMdnsLog, "mDNS startBrowse " + type + ": no mDNS stack on interface " + interfaceName);
        return -1;
    }
    // A second call for the same type succeeds and leaves the running browse, its interval and its
    // peers as they are.
    if (browses.count(type)) return 0;
    const Time now = Clock::now();
    Browse browse;
    browse.type = type;
    browse.typeName = typeDnsName(type);
    // The random delay spreads the first queries of hosts that start together. Answers then have a
    // second before the first list is considered.
    browse.nextQueryAt = now + Ms(randomBetween(20, 120));
    browse.initialDoneAt = browse.nextQueryAt + 1s;
    browses.emplace(type, std::move(browse));
    QUARNEL_LOG(4, kMdnsLog, "mDNS startBrowse type:" + type + " interface:" + interfaceName);
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    return 0;
}

int MulticastDnsService::stopBrowse(const std::string& type) {
    Locked lock(mutex);
    auto it = browses.find(type);
    if (it == browses.end()) return 0;
    // Peers of this type go with the browse, so no refresh or resolve query is sent for them any
    // more. Their SRV, TXT and A records stay in hostBound until they expire.
    for (auto entry = instances.begin(); entry != instances.end();) {
        if (entry->second.type == type) {
            entry = instances.erase(entry);
        } else {
            ++entry;
        }
    }
    browses.erase(it);
    QUARNEL_LOG(4, kMdnsLog, "mDNS stopBrowse type:" + type + " interface:" + interfaceName);
    return 0;
}

void MulticastDnsService::setRecordCallback(mDNSRecordCallback callback) { delivery.setCallback(std::move(callback)); }

}  // namespace mdns
}  // namespace Quarnel
