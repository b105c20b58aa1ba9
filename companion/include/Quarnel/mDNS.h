// Multicast DNS / DNS-SD: advertising one's own services and browsing others'.
//
// One ImDNSService runs one mDNS stack on one interface (or on every suitable
// interface for the empty name). Every operation is safe to call from any
// thread, also from inside the record callback. Operations return 0 on success
// and -1 on failure, the reason in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/Export.h"

namespace Quarnel {

struct mDNSRecord {
    uint32_t port = 0;
    std::string host;             // IPv4 address text of the service's host
    std::string name;             // instance name
    std::string type;             // service type, e.g. "_x._tcp"
    std::map<std::string, std::string> txt;
};

// Called on the service's own thread with the source name (the interface name
// the service was created for) and every record currently resolved under it.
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
