// Multicast DNS / DNS-SD: advertising one's own services and browsing others'.
//
// One ImDNSService runs one mDNS stack on one interface (or on every suitable
// interface for the empty name), IPv4 only, under a host name of its own. Every
// operation is safe to call from any thread, also from inside the record
// callback. Operations return 0 on success and -1 on failure, the reason in the
// log; withdrawing or stopping what was never started succeeds and does nothing.
//
// Advertising: registerService publishes once the stack runs and keeps the
// advertisement across address changes; when another host holds the instance
// name, the next free one is taken (" #2", " #3", ...) and logged. The instance
// name must be 1 to 63 bytes; each TXT item "key=value" at most 255 bytes, the
// whole TXT record at most kMaxTxtBytes (larger records would be lost on the
// wire without an error, so they are refused).
//
// Browsing: each found service is resolved for as long as it is listed. The
// first list comes when the initial browse is over (about a second after
// startBrowse, once what it found has resolved), even when it is empty, so
// that a receiver can drop what it knew from an earlier service; after it the
// callback gets the full list of resolved records of the service's source after
// every change (a service appears, changes its TXT or address, sends its
// goodbye, or stops answering so that its records expire). stopBrowse delivers
// nothing: the last list stays the last word. Destroying the service withdraws
// its advertisements (goodbyes go out), and no callback runs after the
// destructor returns.
//
// What a record may hold: a service whose address is not on a network of the
// interface it was heard on (in the subnet of one of the interface's IPv4
// addresses; a 127/8 address only on a loopback interface) is left out, with a
// warning. Of a TXT key given twice the first item counts (RFC 6763, 6.4).
//
// Log lines: the service writes none while it holds a lock of its own. Lines
// of its calls are written on the calling thread before the call returns;
// lines of the stack's own work (probing, publishing, services found and
// lost) on its delivery thread, which the destructor does not wait for while
// it is in the logger, so a log output may wait for a thread that destroys
// the service.
//
// The first create() of a process seeds the C library's rand() (the stack takes
// its protocol delays from it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/Export.h"

namespace Quarnel {

inline constexpr std::size_t kMaxInstanceNameBytes = 63;
inline constexpr std::size_t kMaxTxtItemBytes = 255;    // "key=value"
inline constexpr std::size_t kMaxTxtBytes = 1200;       // sum of (1 + item length)

struct mDNSRecord {
    uint32_t port = 0;
    std::string host;             // IPv4 address text of the service's host
    std::string name;             // instance name
    std::string type;             // service type, e.g. "_x._tcp"
    std::map<std::string, std::string> txt;
};

// Called on the service's own delivery thread (never with a lock of the service
// held) with the source name (the interface name the service was created for)
// and every record currently resolved under it. A list found while no callback
// is set is handed to the next callback installed.
using mDNSRecordCallback =
    std::function<void(const std::string& source, const std::vector<mDNSRecord>& records)>;

class QUARNEL_API ImDNSService {
public:
    static std::shared_ptr<ImDNSService> create(const std::string& interfaceName);

    // Advertises `name` of `type` on `port` with `txt` as "key=value" items.
    virtual int registerService(const std::string& type, const std::string& name, const int& port,
                                const std::map<std::string, std::string>& txt) = 0;
    // Withdraws the advertisement of `type` (goodbye packets go out).
    virtual int unregisterService(const std::string& type) = 0;
    virtual int startBrowse(const std::string& type) = 0;
    virtual int stopBrowse(const std::string& type) = 0;
    virtual void setRecordCallback(mDNSRecordCallback callback) = 0;
    virtual ~ImDNSService() = default;
};

}  // namespace Quarnel
