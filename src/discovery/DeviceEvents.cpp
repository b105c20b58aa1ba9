#include "discovery/DeviceEvents.h"

namespace Oblinor {

namespace {

std::string identity(const Device& device) { return device.uuid + '\0' + device.address; }

}  // namespace

// Rides along with a queued delivery task; when the task is destroyed without
// having run (the queue was full, or it went away), the next change posts a
// new one.
struct DeviceEvents::DeliveryTicket {
    explicit DeliveryTicket(std::shared_ptr<DeviceEvents> owner) : owner(std::move(owner)) {}
    ~DeliveryTicket() {
        if (!ran) owner->deliveryLost();
    }
    std::shared_ptr<DeviceEvents> owner;
    bool ran = false;
};

std::shared_ptr<DeviceEvents> DeviceEvents::create(Post post, Deliver deliver) {
    return std::shared_ptr<DeviceEvents>(new DeviceEvents(std::move(post), std::move(deliver)));
}

void DeviceEvents::push(bool added, const Device& device) {
    bool postNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string key = identity(device);
        auto waiting = pendingAdditions.find(key);
        if (!added && waiting != pendingAdditions.end() && pending.size() > kCoalesceAbove) {
            // Came and went before the observer, which lags far behind, heard of it.
            pending.erase(waiting->second);
            pendingAdditions.erase(waiting);
        } else {
            pending.push_back({added, device});
            if (added) pendingAdditions[key] = std::prev(pending.end());
        }
        if (!pending.empty() && !deliveryQueued) deliveryQueued = postNow = true;
    }
    if (postNow) {
        auto ticket = std::make_shared<DeliveryTicket>(shared_from_this());
        post([ticket] {
            ticket->ran = true;
            ticket->owner->deliverAll();
        });
    }
}

void DeviceEvents::deliverAll() {
    for (;;) {
        Change change;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pending.empty()) {
                deliveryQueued = false;
                return;
            }
            auto waiting = pendingAdditions.find(identity(pending.front().device));
            if (waiting != pendingAdditions.end() && waiting->second == pending.begin()) pendingAdditions.erase(waiting);
            change = std::move(pending.front());
            pending.pop_front();
        }
        deliver(change.added, change.device);
    }
}

void DeviceEvents::deliveryLost() {
    std::lock_guard<std::mutex> lock(mutex);
    deliveryQueued = false;
}

}  // namespace Oblinor
