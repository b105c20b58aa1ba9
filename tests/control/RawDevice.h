// A device that speaks raw HTTP on a free loopback port, for tests of what the
// controller does with answers no honest device sends. Each accepted
// connection runs the test's behaviour on the device's one thread, for at
// most `connections` connections; the destructor stops it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "LoopbackSockets.h"

namespace controltest {

class RawDevice {
public:
    using Behaviour = std::function<void(int sock)>;

    explicit RawDevice(Behaviour behaviour, int connections = 1) {
        listener = testsupport::listenOnLoopback(port, 8);
        serving = std::thread([this, behaviour = std::move(behaviour), connections] {
            for (int i = 0; i < connections; ++i) {
                const int client = ::accept(listener, nullptr, nullptr);
                if (client < 0) return;
                behaviour(client);
                ::close(client);
            }
        });
    }
    ~RawDevice() {
        ::shutdown(listener, SHUT_RDWR);
        serving.join();
        ::close(listener);
    }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // Reads up to the end of a request head; false when the peer went first.
    static bool readHead(int sock, std::string* head = nullptr) {
        std::string text;
        char c;
        while (text.find("\r\n\r\n") == std::string::npos) {
            pollfd entry{sock, POLLIN, 0};
            if (::poll(&entry, 1, 10000) <= 0 || ::recv(sock, &c, 1, 0) != 1) return false;
            text += c;
        }
        if (head) *head = std::move(text);
        return true;
    }
    // Ends the answer and reads what the peer still sends until it closes, so
    // that no unread request body turns the close into a reset that could
    // cut the answer short.
    static void finish(int sock) {
        ::shutdown(sock, SHUT_WR);
        char buffer[4096];
        pollfd entry{sock, POLLIN, 0};
        while (::poll(&entry, 1, 5000) > 0 && ::recv(sock, buffer, sizeof buffer, 0) > 0) {
        }
    }

private:
    int listener = -1;
    int port = 0;
    std::thread serving;
};

}  // namespace controltest
