// Hands record snapshots from the mDNS poll thread to the application's
// callback on a thread of its own.
//
// The poll thread holds avahi's poll lock, which is not recursive, while it
// runs our avahi callbacks; a record callback that called back into the
// service from there would deadlock. So the poll thread only posts the
// newest snapshot here (a snapshot is complete, so a newer one replaces one
// not yet delivered) and this thread calls the callback with no lock of the
// service held. A snapshot posted while no callback is set waits for one.
//
// `stop` joins the thread; once it returns no callback runs any more. Called
// from inside the callback itself, it detaches instead (the thread then ends
// right after the callback returns and touches only its shared state).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quarnel/mDNS.h"

namespace Quarnel {
namespace mdns {

class SnapshotDelivery {
public:
    explicit SnapshotDelivery(std::string source);
    SnapshotDelivery(const SnapshotDelivery&) = delete;
    SnapshotDelivery& operator=(const SnapshotDelivery&) = delete;
    ~SnapshotDelivery();

    // Replaces the callback. Waits for a callback running on another thread
    // to return, so that the old callback is not called after this returns.
    void setCallback(mDNSRecordCallback callback);
    void post(std::vector<mDNSRecord> records);
    void stop();

private:
    struct State {
        std::mutex mutex;                    // guards everything below but `callback`
        std::condition_variable wake;
        std::optional<std::vector<mDNSRecord>> pending;
        bool stopping = false;
        std::recursive_mutex callbackMutex;  // taken before `mutex`; held while the callback runs; guards `callback`
        mDNSRecordCallback callback;
        bool hasCallback = false;            // guarded by `mutex`
    };
    static void run(std::shared_ptr<State> state, std::string source);

    std::shared_ptr<State> state;
    std::thread thread;
};

}  // namespace mdns
}  // namespace Quarnel
