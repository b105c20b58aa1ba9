// Where the controller's operations get their device clients.
//
// In plain mode every operation makes a client of its own and drops it
// (one connection per request, as the protocol has always been used). In
// secure mode a TLS handshake per request would cost more than most
// requests, so a client whose connection is still open after its answer is
// kept for the next operation to that address: at most kMaxIdlePerAddress per
// address, each reused only within kReuseWithin of its last answer (the
// device closes idle connections after 5 s) and only while its TLS
// connection shows nothing but the quiet of an open one. Thread-safe: a
// client taken out is used by one thread until it is given back.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/DeviceClient.h"

namespace Oblinor {

class SecureMode;

class DeviceClients {
public:
    static constexpr std::size_t kMaxIdlePerAddress = 4;
    static constexpr std::chrono::milliseconds kReuseWithin{3000};

    // `secure`: the engine's secure mode, null in plain mode.
    explicit DeviceClients(std::shared_ptr<SecureMode> secure);

    // A client for `address` (see DeviceClient), a kept one when there is
    // one; null with `error` set when the address is refused (another scheme
    // than http, a bad port).
    std::unique_ptr<DeviceClient> take(const std::string& address, std::string& error);
    // Hands back a client after its operation; kept when that is worth it.
    void giveBack(const std::string& address, std::unique_ptr<DeviceClient> client);

    const std::shared_ptr<SecureMode>& secureMode() const { return secure; }

private:
    struct Idle {
        std::unique_ptr<DeviceClient> client;
        std::chrono::steady_clock::time_point since;
    };

    const std::shared_ptr<SecureMode> secure;
    std::mutex mutex;  // guards `idle`
    std::map<std::string, std::vector<Idle>> idle;
};

}  // namespace Oblinor
