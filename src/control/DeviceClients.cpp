/*
 * Keeps open secure connections per address so that later operations skip the handshake. An
 * operation takes a client, uses it alone and gives it back; the mutex covers only the idle lists.
 * Without secure mode the lists stay empty.
 */
#include "control/DeviceClients.h"

#include "control/Parameters.h"

namespace Oblinor {

DeviceClients::DeviceClients(std::shared_ptr<SecureMode> secure) : secure(std::move(secure)) {}

std::unique_ptr<DeviceClient> DeviceClients::take(const std::string& address, std::string& error) {
    if (secure) {
        std::vector<Idle> stale;  // closed outside the lock
        std::unique_lock<std::mutex> lock(mutex);
        auto found = idle.find(address);
        while (found != idle.end() && !found->second.empty()) {
            // The back is the newest entry, so the one likeliest to be alive is tried first;
            // rejected ones leave the list for good.
            Idle candidate = std::move(found->second.back());
            found->second.pop_back();
            if (std::chrono::steady_clock::now() - candidate.since < kReuseWithin && candidate.client->stillOpen()) {
                lock.unlock();
                // An earlier operation may have set another limit on this client.
                candidate.client->limitAnswers(kMaxAnswerHeadBytes + kMaxAnswerBodyBytes);
                return std::move(candidate.client);
            }
            stale.push_back(std::move(candidate));
        }
    }
    wire::DeviceAddress parsed;
    if (!wire::parseDeviceAddress(address, parsed, error)) return nullptr;
    auto client = std::make_unique<DeviceClient>(parsed.host, parsed.port, secure);
    if (secure) client->set_keep_alive(true);
    return client;
}

void DeviceClients::giveBack(const std::string& address, std::unique_ptr<DeviceClient> client) {
    if (!secure || !client || !client->stillOpen()) return;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Idle>& kept = idle[address];
    // With four kept, a fifth pushes out the front one, which has idled longest.
    if (kept.size() >= kMaxIdlePerAddress) kept.erase(kept.begin());  // the oldest goes
    kept.push_back({std::move(client), std::chrono::steady_clock::now()});
}

}  // namespace Oblinor
