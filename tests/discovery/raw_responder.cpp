// oblinor-raw-responder: a hand-made mDNS peer that announces services with
// whatever records it is given, also ones no mDNS stack would send (an A
// record off the link, a TXT key twice). For tests inside a network namespace
// only: it sends to 224.0.0.251:5353 on the named interface, every 250 ms,
// until --seconds passed.
//
//   oblinor-raw-responder --interface IF --seconds N
//       --service NAME HOST IPV4 PORT [TXT-ITEM]... --end  (repeatable)
//
// Each service is announced with its PTR, SRV, TXT (items in the given order)
// and A records, in one unsolicited response.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kType = "_quarnel_restfull_api._tcp.local";

struct Service {
    std::string name, host;
    in_addr address{};
    uint16_t port = 0;
    std::vector<std::string> txt;
};

void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
}

// A domain name from dot-separated labels; the first `verbatim` text is one
// label as it stands (an instance name may hold dots and blanks).
std::string encodeName(const std::string& verbatim, const std::string& rest) {
    std::string out;
    if (!verbatim.empty()) {
        out += static_cast<char>(verbatim.size());
        out += verbatim;
    }
    size_t start = 0;
    while (start < rest.size()) {
        size_t dot = rest.find('.', start);
        if (dot == std::string::npos) dot = rest.size();
        out += static_cast<char>(dot - start);
        out.append(rest, start, dot - start);
        start = dot + 1;
    }
    out += '\0';
    return out;
}

void putRecord(std::string& out, const std::string& name, uint16_t type, bool unique, uint32_t ttl,
               const std::string& data) {
    out += name;
    put16(out, type);
    put16(out, static_cast<uint16_t>(unique ? 0x8001 : 0x0001));  // cache-flush bit for unique records
    put32(out, ttl);
    put16(out, static_cast<uint16_t>(data.size()));
    out += data;
}

std::string announcement(const Service& service) {
    std::string packet;
    put16(packet, 0);       // id
    put16(packet, 0x8400);  // response, authoritative
    put16(packet, 0);
    put16(packet, 4);  // answers
    put16(packet, 0);
    put16(packet, 0);
    const std::string instance = encodeName(service.name, kType);
    const std::string host = encodeName("", service.host + ".local");
    putRecord(packet, encodeName("", kType), 12, false, 4500, instance);
    std::string srv;
    put16(srv, 0);
    put16(srv, 0);
    put16(srv, service.port);
    srv += host;
    putRecord(packet, instance, 33, true, 120, srv);
    std::string txt;
    for (const std::string& item : service.txt) {
        txt += static_cast<char>(item.size());
        txt += item;
    }
    if (txt.empty()) txt += '\0';
    putRecord(packet, instance, 16, true, 4500, txt);
    putRecord(packet, host, 1, true, 120, std::string(reinterpret_cast<const char*>(&service.address), 4));
    return packet;
}

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr, "oblinor-raw-responder: %s\n", message);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string interface;
    int seconds = 0;
    std::vector<Service> services;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--interface" && i + 1 < argc) {
            interface = argv[++i];
        } else if (option == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (option == "--service" && i + 4 < argc) {
            Service service;
            service.name = argv[++i];
            service.host = argv[++i];
            if (inet_pton(AF_INET, argv[++i], &service.address) != 1) usage("bad IPv4 address");
            service.port = static_cast<uint16_t>(std::atoi(argv[++i]));
            while (i + 1 < argc && std::string(argv[i + 1]) != "--end") service.txt.push_back(argv[++i]);
            ++i;  // --end
            services.push_back(service);
        } else {
            usage(("bad option " + option).c_str());
        }
    }
    if (interface.empty() || seconds <= 0 || services.empty()) usage("needs --interface, --seconds and a --service");
    const unsigned index = if_nametoindex(interface.c_str());
    if (index == 0) usage("no such interface");

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);  // mDNS answers come from port 5353
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) usage("cannot bind port 5353");
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(index);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (const Service& service : services) {
            const std::string packet = announcement(service);
            sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(fd);
    return 0;
}
