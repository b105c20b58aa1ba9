// Discovery at scale (root): N engines, each in a network namespace of its own
// on one bridge (the bridge in a namespace of its own), started together like a
// building after a power cut, plus three watchers (browse only) started just
// before them. Measured from the last engine's start:
//   full view  - when each engine's and each watcher's view first holds every
//                other engine still running
//   removal    - three engines stopped with SIGTERM (at 10 s, 15.4 s, where the
//                unjittered query waves fall, and 20 s): from the signal to
//                each other view's removal
//   crash      - one engine killed with SIGKILL at 25 s: from the kill to each
//                view's removal (waited for --crash-wait seconds)
//   CPU        - per engine, user + system, in the first minute
//   frames/s   - mDNS frames (IPv4 UDP 5353) seen on the bridge, mean over the
//                first minute and the busiest second
//   duplicate adds (an add of what a view holds) and stray removes (a remove
//   of what a view lacks, or of an engine that still runs).
// With --stock the same topology runs stock avahi-daemons instead (services
// from a static file, no D-Bus); views are then the watchers' only (a daemon,
// a private D-Bus and avahi-browse each).
//   oblinor-bench-discovery-scale [--n N] [--stock] [--crash-wait S] [--minute S] [--check]
// --check (for CI, at a small N) exits 1 unless every view became full, every
// stop reached every view, and no add was duplicate and no remove stray; it
// checks no timing.
// Everything it creates carries its pid and is removed on exit, SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const std::string kProbe = OBLINOR_PROBE;
const std::string kType = "_quarnel_restfull_api._tcp";
constexpr int kWatchers = 3;

// Results are subtracted from and compared with the init_us and t_us stamps in the probes' JSON
// lines, so this must stay in microseconds on the clock the probes stamp with.
int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True only when the shell ran and exited with 0; a failure of std::system itself (-1) and a death
// by signal both count as failure.
bool shell(const std::string& command) {
    int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- topology -------------------------------------------------------------

std::string prefix() { return "obsc" + std::to_string(getpid()); }
std::string bridgeNamespace() { return prefix() + "-br"; }
std::string nodeNamespace(int i) { return prefix() + "-" + std::to_string(i); }
std::string nodeAddress(int i) { return "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

int nodeCount = 0;  // namespaces made, for the clean-up

// Does nothing when no topology exists or it is already removed, so repeated calls are harmless
// here. The script has no "set -e" and hides errors, so namespaces that were never made don't stop
// the rest from being deleted.
void removeTopology() {
    if (nodeCount == 0) return;
    std::ofstream script("/tmp/" + prefix() + "-down.sh");
    for (int i = 0; i < nodeCount; ++i) script << "ip netns del " << nodeNamespace(i) << " 2>/dev/null\n";
    script << "ip netns del " << bridgeNamespace() << " 2>/dev/null\n";
    script.close();
    shell("sh /tmp/" + prefix() + "-down.sh; rm -f /tmp/" + prefix() + "-down.sh");
    shell("rm -rf /tmp/" + prefix() + "-stock /tmp/" + prefix() + "-errors.log");
    nodeCount = 0;
}

// One bridge "br0" in a namespace of its own; node i has interface "e0" with
// 10.77.x.y/16 on it.
bool makeTopology(int nodes) {
    // Set before anything is created, so that a script failing halfway still leaves removeTopology
    // a count covering each namespace that may exist.
    nodeCount = nodes;
    const std::string path = "/tmp/" + prefix() + "-up.sh";
    std::ofstream script(path);
    // "set -e" ends the script at the first failing command, which is what makes the exit status,
    // and so the return value, cover the whole topology.
    script << "set -e\nip netns add " << bridgeNamespace() << "\n";
    // With snooping off the bridge floods multicast to its ports instead of pruning it by group
    // membership, so mDNS reaches the other nodes whatever the bridge has learned.
    script << "ip -n " << bridgeNamespace() << " link add br0 type bridge mcast_snooping 0\n";
    script << "ip -n " << bridgeNamespace() << " link set br0 up\n";
    for (int i = 0; i < nodes; ++i) {
        const std::string ns = nodeNamespace(i);
        script << "ip netns add " << ns << "\n";
        // The peer is created directly inside the node's namespace, so each node can call its end
        // e0 without a clash; the bridge end p<i> stays behind and needs a number to be unique
        // there.
        script << "ip -n " << bridgeNamespace() << " link add p" << i << " type veth peer name e0 netns " << ns
               << "\n";
        script << "ip -n " << bridgeNamespace() << " link set p" << i << " master br0 up\n";
        script << "ip -n " << ns << " addr add " << nodeAddress(i) << "/16 dev e0\n";
        script << "ip -n " << ns << " link set e0 up\nip -n " << ns << " link set lo up\n";
    }
    script.close();
    bool ok = shell("sh " + path);
    shell("rm -f " + path);
    return ok;
}

// ---- child processes ------------------------------------------------------

struct Child {
    // For engines this is also the advertised service name, which is how the names in a view's
    // events are matched back to a Child when the figures are made.
    std::string name;      // "e<i>" or "w<i>"
    bool engine = false;   // advertises (else a watcher)
    pid_t pid = -1;
    int input = -1;        // kept open: a probe ends at the end of its input
    int output = -1;
    // Output read so far that has no newline yet; readAvailable keeps it until the rest of the
    // line arrives.
    std::string buffer;
    int64_t initUs = 0;    // its "ready" line's init_us (stock: the spawn time)
    // Zero means it was never signalled. The figures rely on this to tell a rightful removal from
    // a stray one and to leave out observers that were already stopped.
    int64_t stoppedUs = 0; // SIGTERM or SIGKILL sent
    bool killed = false;
    // Stays -1 when no reading was taken, for instance for engines stopped before the CPU reading;
    // negative values are left out of the CPU figures.
    double cpuSeconds = -1;
    std::vector<std::tuple<int64_t, bool, std::string>> events;  // (t_us, added, name)
    std::vector<pid_t> helpers;  // stock watchers: dbus-daemon, avahi-daemon
};

std::vector<Child*> everyChild;

// Runs argv in network namespace `ns` as a process group of its own: its
// standard input from a pipe (returned in `input`), its output to a pipe
// (`output`) or, with `output` null, with its errors to `errorLog`.
pid_t spawnIn(const std::string& ns, const std::vector<std::string>& argv, const std::string& errorLog, int* input,
              int* output) {
    int in[2], out[2];
    // Close-on-exec keeps these pipe ends out of children spawned later. Without it another child
    // could hold a copy of a probe's input write end, and that probe would not see the end of its
    // input when this process goes. The dup2 copies below don't carry the flag, so they survive
    // the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own process group, so endChildren can signal the negative pid and
        // reach whatever the command started in that group as well.
        setpgid(0, 0);
        int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // Runs after the fork, so only the child moves to the other network namespace and the
        // bench stays in its own.
        if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        dup2(in[0], STDIN_FILENO);
        int err = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        // Must follow the redirection of standard error: with no output pipe, standard output
        // becomes a copy of whatever standard error is at this moment, which is then the log.
        dup2(output ? out[1] : STDERR_FILENO, STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // A failed exec shows only as this exit status; the parent already has a valid pid, so
        // spawn still reports success for a missing program.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Without a caller that wants the write end it is closed at once, and the child reads end of
    // file on its standard input. The bus and avahi daemon helpers are started that way.
    if (input) *input = in[1];
    else close(in[1]);
    if (output) *output = out[0];
    else close(out[0]);
    return pid;
}

bool spawn(Child& child, const std::string& ns, const std::vector<std::string>& argv, const std::string& errorLog,
           bool withOutput = true) {
    child.pid = spawnIn(ns, argv, errorLog, &child.input, withOutput ? &child.output : nullptr);
    return child.pid > 0;
}

// All groups are killed before the first wait, so the children end in parallel rather than one
// after another. Engines stopped earlier in the run are not reaped until here, which keeps their
// pids from being reused by unrelated processes while the bench still holds them.
void endChildren() {
    for (Child* child : everyChild) {
        for (pid_t helper : child->helpers) kill(-helper, SIGKILL);
        if (child->pid > 0) kill(-child->pid, SIGKILL);
    }
    for (Child* child : everyChild) {
        for (pid_t helper : child->helpers) waitpid(helper, nullptr, 0);
        if (child->pid > 0) waitpid(child->pid, nullptr, 0);
        child->pid = -1;
        child->helpers.clear();
    }
}

// Processes go first because a network namespace lives on while a process is in it, even after its
// name has been deleted.
void cleanUp() {
    endChildren();
    removeTopology();
}

void onSignal(int) {
    cleanUp();
    _exit(130);
}

double cpuOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in field 2 is in parentheses and may itself hold spaces or parentheses, so
    // fields are counted from the last ")". Two characters further on is the state, field 3, which
    // is why the loop index starts at 3; utime is field 14 and stime field 15.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    // Both fields are in clock ticks: with 100 ticks per second, utime 150 and stime 50 give 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- frame counter on the bridge -------------------------------------------

std::atomic<bool> counting{true};
// Guards framesPerSecond between the counter thread and main. framesDropped has no lock: the
// thread writes it just before it ends, and main reads it after the join.
std::mutex framesMutex;
std::map<int64_t, int> framesPerSecond;  // wall second -> mDNS frames
unsigned framesDropped = 0;

void countFrames() {
    int nsFd = open(("/run/netns/" + bridgeNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) return;  // this thread only
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    int size = 16 << 20;
    // A 16 MiB receive buffer absorbs bursts when many engines speak at once. The FORCE variant
    // may exceed the system's normal limit, which a privileged process is allowed to do.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(if_nametoindex("br0"));
    // Until this bind the packet socket takes frames from all interfaces in the namespace; tied to
    // br0, it does not count the same multicast frame again on each port p<i>.
    bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    unsigned char frame[2048];
    while (counting) {
        pollfd ready{fd, POLLIN, 0};
        // The 200 ms timeout lets the loop notice that counting was cleared even on a silent
        // bridge, so the join in main is not held up.
        if (poll(&ready, 1, 200) <= 0) continue;
        ssize_t got = recv(fd, frame, sizeof frame, 0);
        // The shortest frame that holds all three headers is 14 + 20 + 8 = 42 bytes; this protects
        // the casts below.
        if (got < static_cast<ssize_t>(sizeof(ether_header) + sizeof(iphdr) + sizeof(udphdr))) continue;
        auto* ether = reinterpret_cast<ether_header*>(frame);
        if (ntohs(ether->ether_type) != ETHERTYPE_IP) continue;
        auto* ip = reinterpret_cast<iphdr*>(frame + sizeof(ether_header));
        if (ip->protocol != IPPROTO_UDP) continue;
        // The IP header length is given in 4-byte words and grows with options: with ihl 5 the UDP
        // header starts at 14 + 20 = 34, with ihl 6 at 38.
        auto* udp = reinterpret_cast<udphdr*>(frame + sizeof(ether_header) + ip->ihl * 4);
        if (ntohs(udp->dest) != 5353) continue;
        std::lock_guard<std::mutex> lock(framesMutex);
        // The key is the second in which the frame was handled here, not a kernel timestamp, so a
        // backlog in the buffer can shift frames to a later second.
        ++framesPerSecond[wallMicros() / 1000000];
    }
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) framesDropped = stats.tp_drops;
    close(fd);
}

// ---- reading events ---------------------------------------------------------

// Our probes: JSON lines. Stock watchers: avahi-browse -p lines ("=" resolved,
// "-" removed); an instance counts as added once resolved.
void takeLine(Child& child, const std::string& line, bool stock) {
    if (stock) {
        std::vector<std::string> parts;
        std::stringstream stream(line);
        for (std::string part; std::getline(stream, part, ';');) parts.push_back(part);
        // Fields are event, interface, protocol and name. Keeping IPv4 only stops an instance that
        // is also reported over another protocol from counting as a duplicate add. The "+" lines
        // match neither test below, as they come before the service is resolved.
        if (parts.size() < 4 || parts[2] != "IPv4") return;
        if (parts[0] == "=") child.events.emplace_back(wallMicros(), true, parts[3]);
        if (parts[0] == "-") child.events.emplace_back(wallMicros(), false, parts[3]);
        return;
    }
    // With exceptions off, a line that isn't JSON yields a discarded value and is skipped, so
    // other text in a probe's output doesn't end the run.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) return;
    const std::string kind = event.value("event", "");
    if (kind == "ready") child.initUs = event.value("init_us", int64_t{0});
    if (kind == "add" || kind == "remove")
        child.events.emplace_back(event.value("t_us", int64_t{0}), kind == "add", event.value("name", ""));
}

void readAvailable(std::vector<Child>& children, int timeoutMs, bool stock) {
    std::vector<pollfd> fds;
    // Runs parallel to fds, which leaves out children without an open output: owners[i] is the
    // child behind fds[i].
    std::vector<Child*> owners;
    for (Child& child : children)
        if (child.output >= 0) {
            fds.push_back({child.output, POLLIN, 0});
            owners.push_back(&child);
        }
    if (fds.empty() || poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    char chunk[65536];
    for (size_t i = 0; i < fds.size(); ++i) {
        // A child that has exited raises POLLHUP, possibly with data still in the pipe. Reading on
        // until read returns 0 collects its last lines before the descriptor is closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Child& child = *owners[i];
        ssize_t got = read(child.output, chunk, sizeof chunk);
        if (got <= 0) {
            close(child.output);
            child.output = -1;
            continue;
        }
        child.buffer.append(chunk, static_cast<size_t>(got));
        // One read may hold several lines and end in the middle of another: after "a\nb\nc" the
        // lines a and b are taken and c waits in the buffer for its newline.
        for (size_t end; (end = child.buffer.find('\n')) != std::string::npos;) {
            takeLine(child, child.buffer.substr(0, end), stock);
            child.buffer.erase(0, end + 1);
        }
    }
}

// ---- stock avahi -------------------------------------------------------------

std::string stockFolder(int i) { return "/tmp/" + prefix() + "-stock/" + std::to_string(i); }

void writeStockConfig(int i, const std::string& hostName, const std::string& serviceName, bool dbus) {
    const std::string folder = stockFolder(i);
    shell("mkdir -p " + folder + "/services");
    std::ofstream(folder + "/avahi-daemon.conf")
        << "[server]\nhost-name=" << hostName << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=e0\nenable-dbus="
        << (dbus ? "yes" : "no")
        << "\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\n";
    // Watchers pass an empty service name and advertise nothing. Their services folder is made all
    // the same, since stockDaemon bind-mounts it over the system's one.
    if (!serviceName.empty())
        std::ofstream(folder + "/services/bench.service")
            << "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>" << serviceName
            << "</name><service><type>" << kType
            << "</type><port>9898</port><txt-record>uuid=" << serviceName
            << "</txt-record><txt-record>version=1</txt-record></service></service-group>\n";
}

// A private mount namespace with a fresh /run gives each daemon its own runtime files, so many can
// run on one machine, and the bind mount shows it only its own service file. The chain of execs
// keeps the pid spawnIn returned, so signals and CPU readings for that pid concern the daemon
// itself.
std::vector<std::string> stockDaemon(int i, const std::string& bus) {
    const std::string folder = stockFolder(i);
    std::string env = bus.empty() ? "" : "DBUS_SYSTEM_BUS_ADDRESS=" + bus + " ";
    return {"unshare", "-m", "sh", "-c",
            "mount -t tmpfs avahi-run /run && mount --bind " + folder + "/services /etc/avahi/services && exec env " +
                env + "avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + folder + "/avahi-daemon.conf"};
}

bool startStockWatcher(Child& child, int i, const std::string& errorLog) {
    const std::string folder = stockFolder(i);
    writeStockConfig(i, prefix() + "w" + std::to_string(i), "", true);
    // The socket lies under /tmp because the daemon's own /run is covered by an empty tmpfs and a
    // socket there would be out of its sight.
    const std::string bus = "unix:path=" + folder + "/bus";
    std::ofstream(folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << bus
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
           "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
           "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
    const std::string ns = nodeNamespace(i);
    // The browser is the child whose lines count; bus and daemon are its helpers.
    child.helpers.push_back(
        spawnIn(ns, {"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork"}, errorLog, nullptr, nullptr));
    // The bus must be listening before the daemon connects to it, and the daemon must be on the
    // bus before avahi-browse asks for it. Nothing here checks for either, so the order rests on
    // these two pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.helpers.push_back(spawnIn(ns, stockDaemon(i, bus), errorLog, nullptr, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // stdbuf -oL makes avahi-browse write line by line although its output is a pipe. With block
    // buffering, lines would arrive late and in batches, and takeLine stamps them on arrival.
    return spawn(child, ns,
                 {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus, "stdbuf", "-oL", "avahi-browse", "-r", "-p", kType},
                 errorLog);
}

// ---- figures -------------------------------------------------------------------

struct Stats {
    std::vector<double> values;
    int missing = 0;
    std::string text() const {
        // Tells two empty cases apart: "none of 3" when three observations were expected and none
        // came, "-" when nothing was expected.
        if (values.empty()) return missing ? "none of " + std::to_string(missing) : "-";
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        char out[96];
        // The median is the element at size / 2, so an even count gives the upper of the middle
        // two: for 1, 2, 3, 4 it is 3. The text is "median / max" in seconds.
        std::snprintf(out, sizeof out, "%.2f / %.2f", sorted[sorted.size() / 2], sorted.back());
        std::string result = out;
        if (missing) result += " (" + std::to_string(missing) + " never)";
        return result;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root (network namespaces)\n");
        return 77;
    }
    int engines = 64;
    bool stock = false;
    int crashWait = 40;
    int minute = 60;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--n" && i + 1 < argc) engines = std::atoi(argv[++i]);
        else if (option == "--stock") stock = true;
        else if (option == "--crash-wait" && i + 1 < argc) crashWait = std::atoi(argv[++i]);
        else if (option == "--minute" && i + 1 < argc) minute = std::atoi(argv[++i]);
        else if (option == "--check") check = true;
        else {
            std::fprintf(stderr, "usage: %s [--n N] [--stock] [--crash-wait S] [--minute S] [--check]\n", argv[0]);
            return 2;
        }
    }
    // At least five engines are needed because the action table below signals engines 1 to 4 by
    // index. The upper limit keeps the nodes, watchers included, at 1000.
    if (engines < 5 || engines + kWatchers > 1000) {
        std::fprintf(stderr, "--n between 5 and 997\n");
        return 2;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    std::atexit(cleanUp);

    const int nodes = engines + kWatchers;
    const int64_t setupStart = wallMicros();
    if (!makeTopology(nodes)) {
        std::fprintf(stderr, "the topology could not be made\n");
        return 1;
    }
    std::fprintf(stderr, "topology of %d namespaces in %.1f s\n", nodes + 1, (wallMicros() - setupStart) / 1e6);
    const std::string errorLog = "/tmp/" + prefix() + "-errors.log";
    // Sized once and never grown, so the Child pointers taken on the next line stay valid while
    // the run goes on.
    std::vector<Child> children(static_cast<size_t>(nodes));
    for (Child& child : children) everyChild.push_back(&child);
    std::thread counter(countFrames);

    // Watchers first (nodes engines .. engines+2), then every engine at once.
    for (int w = 0; w < kWatchers; ++w) {
        Child& child = children[static_cast<size_t>(engines + w)];
        child.name = "w" + std::to_string(w);
        bool ok = stock ? startStockWatcher(child, engines + w, errorLog)
                        : spawn(child, nodeNamespace(engines + w),
                                {kProbe, "--interface", "e0", "--name", child.name, "--no-advertise",
                                 "--max-seconds", "400"},
                                errorLog);
        if (!ok) return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stock ? 500 : 1000));
    if (stock)
        for (int i = 0; i < engines; ++i) writeStockConfig(i, prefix() + "h" + std::to_string(i), "e" + std::to_string(i), false);
    // Taken after the stock configuration files are written, so that the reported start spread
    // covers only the spawning.
    const int64_t spawnStart = wallMicros();
    for (int i = 0; i < engines; ++i) {
        Child& child = children[static_cast<size_t>(i)];
        child.name = "e" + std::to_string(i);
        child.engine = true;
        bool ok = stock ? spawn(child, nodeNamespace(i), stockDaemon(i, ""), errorLog, false)
                        : spawn(child, nodeNamespace(i),
                                {kProbe, "--interface", "e0", "--name", child.name, "--max-seconds", "400"}, errorLog);
        if (!ok) return 1;
        // Stock daemons print no "ready" line, so the moment after the spawn stands in for their
        // start.
        if (stock) child.initUs = wallMicros();
    }
    const int64_t spawnEnd = wallMicros();

    // The last start: the latest "ready" (ours), the last spawn (stock).
    int64_t last = spawnEnd;
    // Gives the zero point of the schedule and of the full view times. While any engine has not
    // reported ready it falls back to spawnEnd, so it can shift during the first passes and is
    // worked out again on each one.
    auto lastStart = [&] {
        int64_t latest = 0;
        for (int i = 0; i < engines; ++i) {
            if (children[static_cast<size_t>(i)].initUs == 0) return spawnEnd;
            latest = std::max(latest, children[static_cast<size_t>(i)].initUs);
        }
        return latest;
    };

    struct Action {
        double at;  // seconds after the last start
        int engine;
        int signal;
    };
    // Must stay sorted by time, since nextAction only moves forward.
    const std::vector<Action> actions = {{10.0, 1, SIGTERM}, {15.4, 2, SIGTERM}, {20.0, 3, SIGTERM}, {25.0, 4, SIGKILL}};
    size_t nextAction = 0;
    bool cpuRead = false;
    // Long enough for both the CPU window and the wait after the kill: the defaults give max(60,
    // 25 + 40) = 65 s, while --crash-wait 20 gives 60 s.
    const double end = std::max<double>(minute, 25.0 + crashWait);
    for (;;) {
        readAvailable(children, 20, stock);
        last = lastStart();
        const double now = (wallMicros() - last) / 1e6;
        while (nextAction < actions.size() && now >= actions[nextAction].at) {
            Child& target = children[static_cast<size_t>(actions[nextAction].engine)];
            // Stamped before the signal is sent, so a removal caused by it cannot appear to come
            // before the stop.
            target.stoppedUs = wallMicros();
            target.killed = actions[nextAction].signal == SIGKILL;
            kill(target.pid, actions[nextAction].signal);
            ++nextAction;
        }
        // Engines already signalled are left out. With the default minute that drops engines 1 to
        // 4, so 64 engines give 60 CPU values.
        if (!cpuRead && now >= minute) {
            for (Child& child : children)
                if (child.engine && child.stoppedUs == 0) child.cpuSeconds = cpuOf(child.pid);
            cpuRead = true;
        }
        if (now >= end) break;
    }
    counting = false;
    counter.join();

    // ---- figures ----
    auto stoppedBefore = [&](const Child& other, int64_t t) { return other.stoppedUs != 0 && other.stoppedUs <= t; };
    Stats fullEngines, fullWatchers, removal, crash;
    int duplicates = 0, strays = 0;
    for (const Child& observer : children) {
        if (stock && observer.engine) continue;  // stock daemons report no view here
        // The engines this observer should come to hold, without itself.
        std::set<std::string> needed;
        for (int i = 0; i < engines; ++i)
            if (children[static_cast<size_t>(i)].name != observer.name) needed.insert(children[static_cast<size_t>(i)].name);
        std::map<std::string, const Child*> byName;
        for (const Child& other : children) byName[other.name] = &other;
        std::set<std::string> view;
        int64_t fullAt = 0;
        for (const auto& [t, added, name] : observer.events) {
            // What an observer reports after its own stop signal says nothing about discovery, so
            // the replay of its events ends there.
            if (observer.stoppedUs && t > observer.stoppedUs) break;
            if (added) {
                if (!view.insert(name).second) ++duplicates;
            } else {
                auto it = byName.find(name);
                // The erase comes first in the condition so that it runs for every remove, stray
                // or not. A remove of a running engine thus counts as a stray and still leaves the
                // view, and a later add of it is not taken for a duplicate.
                if (!view.erase(name) || it == byName.end() || !stoppedBefore(*it->second, t)) ++strays;
            }
            // Only the first moment of completeness counts; losing an engine later doesn't reset
            // it. An engine stopped by then is not required, so a view that never saw e1 can still
            // become full at its first event after e1's stop.
            if (!fullAt) {
                bool full = true;
                for (const std::string& other : needed)
                    if (!view.count(other) && !stoppedBefore(*byName[other], t)) {
                        full = false;
                        break;
                    }
                if (full) fullAt = t;
            }
        }
        Stats& full = observer.engine ? fullEngines : fullWatchers;
        if (fullAt) full.values.push_back((fullAt - last) / 1e6);
        else ++full.missing;
        for (const Action& action : actions) {
            const Child& gone = children[static_cast<size_t>(action.engine)];
            // An observer is not expected to report its own end, nor one that came after its own
            // stop. With 64 of our engines the three SIGTERM stops have 66, 65 and 64 observers,
            // watchers included, so removal totals 195 observations, and the crash has 63.
            if (&gone == &observer || (observer.stoppedUs && observer.stoppedUs <= gone.stoppedUs)) continue;
            Stats& into = action.signal == SIGKILL ? crash : removal;
            int64_t at = 0;
            // Takes the first removal at or after the signal; an earlier one was a stray and must
            // not pass for a fast reaction.
            for (const auto& [t, added, name] : observer.events)
                if (!added && name == gone.name && t >= gone.stoppedUs) {
                    at = t;
                    break;
                }
            if (at) into.values.push_back((at - gone.stoppedUs) / 1e6);
            else ++into.missing;
        }
    }
    Stats cpu;
    for (const Child& child : children)
        if (child.engine && child.cpuSeconds >= 0) cpu.values.push_back(child.cpuSeconds);
    double framesTotal = 0, framesPeak = 0, framesAtWaveStop = 0;
    {
        const int64_t first = last / 1000000;
        std::lock_guard<std::mutex> lock(framesMutex);
        for (const auto& [second, count] : framesPerSecond) {
            // Starts two seconds before the last start to include the traffic of engines that came
            // up earlier. The window is minute + 2 seconds long, 62 by default, which is the
            // divisor of the printed mean; seconds without frames have no entry but still count in
            // it.
            if (second < first - 2 || second >= first + minute) continue;
            framesTotal += count;
            framesPeak = std::max<double>(framesPeak, count);
        }
        // Engine 2 is the one stopped at 15.4 s; the count is for the whole wall second that holds
        // its stop.
        auto wave = framesPerSecond.find(children[2].stoppedUs / 1000000);
        if (wave != framesPerSecond.end()) framesAtWaveStop = wave->second;
    }
    std::printf("%s, N=%d engines + %d watchers, started within %.2f s; times in s after the last start\n",
                stock ? "stock avahi-daemon" : "ours", engines, kWatchers, (spawnEnd - spawnStart) / 1e6);
    std::printf("  full view, engines   median / max: %s\n", stock ? "(not measured for stock)" : fullEngines.text().c_str());
    std::printf("  full view, watchers  median / max: %s\n", fullWatchers.text().c_str());
    std::printf("  removal (SIGTERM)    median / max: %s\n", removal.text().c_str());
    std::printf("  crash (SIGKILL)      median / max: %s  (waited %d s)\n", crash.text().c_str(), crashWait);
    std::printf("  CPU first %d s       median / max: %s\n", minute, cpu.text().c_str());
    std::printf("  mDNS frames/s on the bridge: mean %.0f, busiest second %.0f, at the second stop %.0f (capture drops %u)\n",
                framesTotal / (minute + 2), framesPeak, framesAtWaveStop, framesDropped);
    std::printf("  duplicate adds %d, stray removes %d\n", duplicates, strays);
    std::fflush(stdout);
    cleanUp();
    // Views that missed the crash don't fail the check, since a short --crash-wait can end the run
    // before they notice it. With --stock the engine views are not replayed, so
    // fullEngines.missing stays 0 and only the watchers decide.
    if (check && (fullEngines.missing || fullWatchers.missing || removal.missing || duplicates || strays)) {
        std::printf("check failed: a view never became full, missed a stop, or had a duplicate or stray event\n");
        return 1;
    }
    return 0;
}
