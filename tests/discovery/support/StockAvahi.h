// A stock avahi-daemon as a third-party peer, inside a test's network
// namespace only: a private D-Bus system bus (a socket in the test's folder),
// the daemon restricted to one interface, and a private /run so that two
// daemons never share a pid file. Clients run with the same bus address.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/Processes.h"

namespace discoverytest {

// Starts a private D-Bus bus and then an avahi-daemon on it in the constructor, and stops both in
// the destructor. The bus address ties the parts together: it is written into the bus
// configuration, then handed to the daemon and to the clients through DBUS_SYSTEM_BUS_ADDRESS. A
// failed start shows in ready, so check that before asking for clients.
class StockAvahi {
public:
    // The folder is named after the process id and hostName, so daemons alive in one process need
    // different host names.
    StockAvahi(const std::string& netns, const std::string& interface, const std::string& hostName)
        : netns(netns), folder("/tmp/oblinor-avahi-" + std::to_string(getpid()) + "-" + hostName) {
        shell("rm -rf " + folder + " && mkdir -p " + folder);
        bus = "unix:path=" + folder + "/bus";
        std::ofstream(folder + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << bus
            << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
               "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
               "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
        std::ofstream(folder + "/avahi-daemon.conf")
            << "[server]\nhost-name=" << hostName << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << interface
            << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
        dbus = std::make_unique<Process>(std::vector<std::string>{
            "ip", "netns", "exec", netns, "dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork",
            "--print-address"});
        // The printed address shows that the bus is up, which the daemon needs when it starts.
        // Without a line within 5 s, daemon stays null and ready stays false.
        if (!dbus->readLine(std::chrono::seconds(5))) return;
        // The tmpfs covers /run in the new mount namespace only. exec replaces the shell, so no
        // shell stays between this process and the daemon.
        daemon = std::make_unique<Process>(std::vector<std::string>{
            "ip", "netns", "exec", netns, "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus, "unshare", "-m", "sh", "-c",
            "mount -t tmpfs avahi-run /run && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + folder +
                "/avahi-daemon.conf 2>&1"});
        ready = daemon
                    ->waitForLine([](const std::string& line) { return line.find("Server startup complete") != std::string::npos; },
                                  std::chrono::seconds(10))
                    .has_value();
    }
    // Stops users before what they use: clients, daemon, bus, then the folder with the bus socket.
    // The null checks cover a start that ended early.
    ~StockAvahi() {
        clients.clear();
        if (daemon) daemon->kill(SIGTERM);
        daemon.reset();
        if (dbus) dbus->kill(SIGTERM);
        dbus.reset();
        shell("rm -rf " + folder);
    }
    StockAvahi(const StockAvahi&) = delete;
    StockAvahi& operator=(const StockAvahi&) = delete;

    // A client of this daemon (avahi-browse, avahi-publish) with line-buffered output.
    Process& client(const std::vector<std::string>& argv) {
        std::vector<std::string> full{"ip", "netns", "exec", netns, "env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus,
                                      "stdbuf", "-oL"};
        full.insert(full.end(), argv.begin(), argv.end());
        // Held by pointer, so references returned earlier stay valid when the vector grows.
        clients.push_back(std::make_unique<Process>(full));
        return *clients.back();
    }

    bool ready = false;

private:
    std::string netns, folder, bus;
    std::unique_ptr<Process> dbus, daemon;
    std::vector<std::unique_ptr<Process>> clients;
};

}  // namespace discoverytest
