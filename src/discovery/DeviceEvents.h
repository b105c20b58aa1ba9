// The device notifications on their way to the engine's observer, coalesced
// so that a burst never loses the final picture.
//
// The engine's task queue holds at most 51 tasks and drops the rest, so one
// task per event lost events in bursts (a watcher kept devices that had long
// gone). Here the changes wait in a list of their own, in order, and one
// queued task at a time delivers them all, so every change reaches the
// observer in the order it happened. Only when more than kCoalesceAbove
// changes wait (an observer that cannot keep up) does a removal take back the
// waiting addition of its device instead (the observer never saw it come and
// go). So the list stays bounded (kCoalesceAbove plus two per device), and
// the observer's picture, once the list is empty, is the registry's.
//
// Threads: push may be called from any thread (the registry calls it with its
// lock held); the delivery runs on the task queue's worker with no lock of
// ours held, so the observer may call back into the engine. A delivery task
// that the full queue drops is posted again with the next change.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Oblinor/Records.h"

namespace Oblinor {

class DeviceEvents : public std::enable_shared_from_this<DeviceEvents> {
public:
    using Task = std::function<void()>;
    // Hands a task to the task queue (which may drop it).
    using Post = std::function<void(Task)>;
    // Reports one change to the application (log line and observer call).
    using Deliver = std::function<void(bool added, const Device& device)>;

    static constexpr std::size_t kCoalesceAbove = 256;

    static std::shared_ptr<DeviceEvents> create(Post post, Deliver deliver);

    void push(bool added, const Device& device);

private:
    struct Change {
        bool added;
        Device device;
    };
    struct DeliveryTicket;

    DeviceEvents(Post post, Deliver deliver) : post(std::move(post)), deliver(std::move(deliver)) {}
    void deliverAll();
    void deliveryLost();

    const Post post;
    const Deliver deliver;
    std::mutex mutex;  // guards everything below; never held while posting or delivering
    std::list<Change> pending;
    std::map<std::string, std::list<Change>::iterator> pendingAdditions;  // the latest of each device
    bool deliveryQueued = false;
};

}  // namespace Oblinor
