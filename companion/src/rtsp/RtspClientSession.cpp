// The RTSP client session: rtspsrc, one depayloading branch per stream that
// the server offers, built as its pad appears, each ending in an appsink.
#include "rtsp/RtspClientSession.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CompanionLog.h"
#include "rtsp/GstSupport.h"
#include "rtsp/TlsSupport.h"

namespace Quarnel::rtsp {

namespace {

constexpr LogSource kClientLog{"Quarnel.RtspClientSession", "companion/src/rtsp/RtspClientSession"};

// Log lines held back until no lock of ours is held (on a stream's thread,
// until its branch is in place), written by write() or when the object ends
// (declare it before the lock); the sink of QUARNEL_LOG_TO(lines, ...). With
// logOut set a line reaches the application's onLog on the writing thread,
// and that may call start() or stop(), or take a lock that another thread
// holds while it calls them.
class PendingLines {
public:
    PendingLines() = default;
    PendingLines(const PendingLines&) = delete;
    PendingLines& operator=(const PendingLines&) = delete;
    ~PendingLines() { write(); }

    void operator()(int level, const LogSource& source, int line, std::string message) {
        lines.push_back({level, source, line, std::move(message)});
    }
    void write() {
        std::vector<Line> ready;
        ready.swap(lines);
        for (Line& line : ready) deliverLog(line.level, line.source, line.line, std::move(line.text));
    }

private:
    struct Line {
        int level;
        LogSource source;
        int line;
        std::string text;
    };
    std::vector<Line> lines;
};

constexpr guint kLatencyMs = 100;
constexpr guint64 kTcpTimeoutUs = 5000000;
constexpr guint64 kTeardownTimeoutNs = 200 * GST_MSECOND;
// rtspsrc cannot interrupt the reading of an answer once its first byte has
// come, so a server that trickles one would hold stop() for as long as it
// likes: after this grace for TEARDOWN, stop() shuts the connection down.
constexpr guint kStopGraceMs = 500;
// The RTSP dialogue: how long it may take in all until PLAY is answered (a
// trickling server answers every read in time), and how many bytes the
// server may send before PLAY is requested (rtspsrc would buffer an
// announced body of up to 4 GiB; after PLAY, media may share the
// connection). Checked every kWatchPeriodMs.
constexpr gint64 kDialogueTimeoutUs = 10 * G_USEC_PER_SEC;
constexpr guint64 kDialogueByteLimit = 64 * 1024;
constexpr guint kWatchPeriodMs = 2;

// The texts of onConnectError that the session gives itself (Session.h).
constexpr const char* kRefusedText = "Could not open resource for reading and writing.";
constexpr const char* kNotFoundText = "Not found";
constexpr const char* kTimedOutText = "Timed out.";
constexpr const char* kEndedText = "The stream ended.";
constexpr const char* kTooLargeText = "The server's answer is too large.";
constexpr const char* kUntrustedText = "The server's certificate is not trusted.";

struct Encoding {
    const char* encodingName;  // as in the RTP caps
    const char* codec;         // as reported to the observer
    bool video;
    const char* depay;
    const char* caps;          // what the depayloader delivers
    const char* parse;         // reads the size and rate from the stream, or nullptr
};
// The frames go from the depayloader to the appsink as they are; a parser on
// a side branch of a tee learns the picture size and rate from the parameter
// sets (as the appsink's own input it would add access unit delimiters). The
// tee feeds the parser first, so its caps are known at the first frame.
const Encoding kEncodings[] = {
    {"H264", "H264", true, "rtph264depay", "video/x-h264,stream-format=byte-stream,alignment=au", "h264parse"},
    {"H265", "H265", true, "rtph265depay", "video/x-h265,stream-format=byte-stream,alignment=au", "h265parse"},
    {"JPEG", "MJPEG", true, "rtpjpegdepay", nullptr, nullptr},
    {"L16", "L16", false, "rtpL16depay", nullptr, nullptr},
    {"L24", "L24", false, "rtpL24depay", nullptr, nullptr},
};

void setIfPresent(GstElement* element, const char* property, gboolean value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property))
        g_object_set(element, property, value, nullptr);
}

const char* const kElements[] = {"rtspsrc",     "rtph264depay", "h264parse",   "rtph265depay", "h265parse",
                                 "rtpjpegdepay", "rtpL16depay",  "rtpL24depay", "appsink",      "capsfilter",
                                 "tee",          "fakesink"};

// The request URL without credentials and without a trailing slash.
std::string requestBase(const std::string& url) {
    std::string base = url;
    const size_t hostStart = base.find("://") + 3;
    const size_t pathStart = base.find('/', hostStart);
    const size_t at = base.rfind('@', pathStart == std::string::npos ? base.size() : pathStart);
    if (at != std::string::npos && at >= hostStart) base.erase(hostStart, at + 1 - hostStart);
    while (base.size() > hostStart && base.back() == '/') base.pop_back();
    return base;
}

// Servers that give no Content-Base mean a relative stream control
// ("streamid=0") to be appended to the request URL, as most players do;
// rtspsrc resolves it against the URL's parent instead and sets up
// rtsp://host:port/streamid=0. Put such a SETUP back under the request URL.
void fixSetupUri(GstRTSPMessage* message, const std::string& base) {
    if (message->type != GST_RTSP_MESSAGE_REQUEST || message->type_data.request.method != GST_RTSP_SETUP ||
        message->type_data.request.uri == nullptr)
        return;
    const std::string uri = message->type_data.request.uri;
    const size_t pathStart = base.find('/', base.find("://") + 3);
    if (pathStart == std::string::npos || uri == base || uri.rfind(base + "/", 0) == 0) return;
    const std::string root = base.substr(0, pathStart + 1);
    if (uri.rfind(root, 0) != 0) return;
    const std::string control = uri.substr(root.size());
    if (control.empty() || control.find('/') != std::string::npos) return;
    g_free(message->type_data.request.uri);
    message->type_data.request.uri = g_strdup((base + "/" + control).c_str());
}

// The TCP connection that GIO connected last on this thread, as a descriptor
// (or -1). rtspsrc connects and then sends its first request on the same
// thread, so the first request sent after a connect goes over that
// connection: that is how a Run learns the sockets of its RTSP connections,
// which rtspsrc does not expose.
thread_local int t_lastConnected = -1;
// The fingerprint of the server certificate of that connection when it
// completed a TLS handshake, else empty. A TLS run checks it before its
// first request, also when GIO found the certificate valid by itself and
// so never asked the run (see onServerCertificate).
thread_local std::string t_lastServerFingerprint;

gboolean noteConnection(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 4) return TRUE;
    const int event = g_value_get_enum(&values[1]);
    GObject* connection = static_cast<GObject*>(g_value_get_object(&values[3]));
    if (event == G_SOCKET_CLIENT_CONNECTED && connection != nullptr && G_IS_SOCKET_CONNECTION(connection)) {
        GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
        if (socket != nullptr) t_lastConnected = g_socket_get_fd(socket);
        t_lastServerFingerprint.clear();
    } else if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED && connection != nullptr && G_IS_TLS_CONNECTION(connection)) {
        t_lastServerFingerprint = fingerprintOf(g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(connection)));
    }
    return TRUE;
}

// Hooks every GSocketClient's "event" signal, once per process.
void watchConnections() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_type_class_ref(G_TYPE_SOCKET_CLIENT);  // kept: the hook needs the signal for good
        g_signal_add_emission_hook(g_signal_lookup("event", G_TYPE_SOCKET_CLIENT), 0, noteConnection, nullptr,
                                   nullptr);
    });
}

// The run whose report this thread is making, or null.
thread_local const void* t_reporting = nullptr;
// The run on whose pipeline thread our code runs outside a report (a stream
// being linked), or null: stop() from there must not join that thread.
thread_local const void* t_pipelineThread = nullptr;

int fractionToInt(const GstStructure* s, const char* field) {
    int num = 0, den = 1;
    if (!gst_structure_get_fraction(s, field, &num, &den) || den == 0) return 0;
    return (num + den / 2) / den;
}

}  // namespace

// One start..stop of the session. The pipeline's callbacks reach the Run by
// a plain pointer: the Run outlives the pipeline (teardown() holds it until
// the pipeline is gone).
struct RtspClientSession::Run {
    // `certificate`: ours when the run speaks TLS (the Run takes the reference), else null.
    Run(std::shared_ptr<Shared> given, const RtspClientSessionConfiguration& configuration,
        GTlsCertificate* certificate)
        : shared(std::move(given)), url(configuration.url), base(requestBase(configuration.url)),
          tcp(configuration.flag || certificate != nullptr), tls(configuration.tls), certificate(certificate) {}
    ~Run() {
        if (certificate) g_object_unref(certificate);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    int startOnLoop(PendingLines& lines);
    void onPadAdded(GstPad* pad);
    void addBranch(GstPad* pad, PendingLines& lines);
    bool onBusMessage(GstMessage* message);
    static GstFlowReturn onSample(GstAppSink* sink, gpointer branch);
    static gboolean onBeforeSend(GstElement*, GstRTSPMessage* message, gpointer run);
    static gboolean onServerCertificate(GstElement*, GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags,
                                        gpointer run);
    void refuseServer(const std::string& fingerprint);  // logs and marks the run
    bool watchDialogue();
    std::string errorText(const GError* error, const char* debug) const;

    // Calls `call` with the observer unless the gate is closed (or no
    // observer is set), counted in `reporting` meanwhile.
    template <typename Call>
    void report(const Call& call) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (closed) return;
            ++reporting;
        }
        const void* outer = t_reporting;
        t_reporting = this;
        if (IRtspClientSessionObserver* target = shared->observer.load()) call(target);
        t_reporting = outer;
        std::lock_guard<std::mutex> lock(shared->mutex);
        --reporting;
        shared->idle.notify_all();
    }
    // Moves the session to `next` from `expected` (any state but FAILED when
    // `expected` is -1) unless the gate is closed.
    bool moveState(int expected, int next) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        const int current = shared->state.load();
        if (closed || (expected >= 0 ? current != expected : current == RTSP_CLIENT_FAILED)) return false;
        shared->state = next;
        return true;
    }
    void fail(const std::string& text);
    // Closes the gate and makes the session idle, without waiting for the
    // reports in progress.
    void retire() {
        std::lock_guard<std::mutex> lock(shared->mutex);
        closed = true;
        shared->state = RTSP_CLIENT_IDLE;
    }
    // Closes the gate and waits until no report of this Run runs on another
    // thread (one may run on this thread: the report that called stop()).
    void close() {
        std::unique_lock<std::mutex> lock(shared->mutex);
        closed = true;
        const int own = t_reporting == this ? 1 : 0;
        shared->idle.wait(lock, [&] { return reporting <= own; });
    }
    // On one of the threads that this Run's teardown joins.
    bool onOwnThread() const {
        return t_reporting == this || t_pipelineThread == this || (loop && loop->onLoopThread());
    }

    void claimConnection();
    void shutDownConnections();
    guint64 bytesReceived();

    const std::shared_ptr<Shared> shared;
    const std::string url;
    const std::string base;  // url without credentials or trailing slash
    const bool tcp;          // RTP interleaved: the flag, or TLS
    const TlsIdentity tls;
    GTlsCertificate* const certificate;   // ours with TLS, else null
    std::atomic<bool> untrustedServer{false};  // a handshake met a certificate not trusted
    std::unique_ptr<MainLoopThread> loop;
    GstElement* pipeline = nullptr;
    bool closed = false;          // guarded by shared->mutex: nothing more is reported
    int reporting = 0;            // guarded by shared->mutex: reports in progress
    bool playRequested = false;   // loop thread only: PLAY was sent in this run
    gint64 startedUs = 0;         // when start() began the dialogue
    std::atomic<bool> playSent{false};  // PLAY was requested: the byte limit ends
    std::mutex connectionsMutex;  // guards the two below
    std::vector<int> connections;  // our duplicates of rtspsrc's RTSP sockets
    bool shutDown = false;         // the connections were shut down
};

struct RtspClientSession::Branch {
    Run* run;
    const Encoding* encoding;
    GstPad* parsed = nullptr;      // the side parser's source pad, or nullptr
    GstCaps* described = nullptr;  // the caps last reported, streaming thread only
    ~Branch() {
        if (described) gst_caps_unref(described);
        if (parsed) gst_object_unref(parsed);
    }
};

namespace {

// Stops the pipeline of a closed Run and frees it; not on the Run's own
// threads (it joins them).
void teardown(const std::shared_ptr<RtspClientSession::Run>& run) {
    GstElement* pipeline = run->pipeline;
    run->loop->invoke([pipeline] { gst_bus_remove_watch(GST_ELEMENT_BUS(pipeline)); });
    GSource* grace = g_timeout_source_new(kStopGraceMs);
    g_source_set_callback(
        grace,
        [](gpointer data) -> gboolean {
            static_cast<RtspClientSession::Run*>(data)->shutDownConnections();
            return G_SOURCE_REMOVE;
        },
        run.get(), nullptr);
    g_source_attach(grace, run->loop->context());
    // Joins the streaming threads and sends TEARDOWN (bounded by teardown-timeout).
    gst_element_set_state(pipeline, GST_STATE_NULL);
    g_source_destroy(grace);
    g_source_unref(grace);
    gst_object_unref(pipeline);
    run->pipeline = nullptr;
    run->loop.reset();
    std::lock_guard<std::mutex> lock(run->connectionsMutex);
    for (int fd : run->connections) ::close(fd);
    run->connections.clear();
}

}  // namespace

RtspClientSession::RtspClientSession() : shared(std::make_shared<Shared>()) {}

RtspClientSession::~RtspClientSession() { stop(); }

int RtspClientSession::addObserver(IRtspClientSessionObserver* value) {
    shared->observer.store(value);
    return 0;
}

int RtspClientSession::getState() { return shared->state.load(); }

int RtspClientSession::start(const RtspClientSessionConfiguration& configuration) {
    // Written when start() returns, after apiMutex is released (destroyed last).
    PendingLines lines;
    std::shared_ptr<Run> failed;  // a run that did not start: torn down unlocked
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        if (run) {
            QUARNEL_LOG_TO(lines, 2, kClientLog, "start refused: already started with ", run->url, "; stop first");
            return -1;
        }
        const bool secure = !configuration.tls.certificatePem.empty();
        const std::string scheme = secure ? "rtsps://" : "rtsp://";
        if (configuration.url.rfind(scheme, 0) != 0 || configuration.url.size() <= scheme.size() ||
            configuration.url.find_first_of(" \r\n\t") != std::string::npos) {
            QUARNEL_LOG_TO(lines, 2, kClientLog, "start refused: \"", configuration.url, "\" is not an ", scheme,
                           " URL");
            return -1;
        }
        ensureGstInit();
        GTlsCertificate* certificate = nullptr;
        if (secure) {
            std::string failure = tlsUnavailable();
            if (failure.empty()) certificate = identityCertificate(configuration.tls, failure);
            if (certificate == nullptr) {
                QUARNEL_LOG_TO(lines, 2, kClientLog, "start refused: ", failure);
                return -1;
            }
        }
        std::vector<std::string> needed(std::begin(kElements), std::end(kElements));
        auto missing = missingElements(needed);
        if (!missing.empty()) {
            std::string names;
            for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
            QUARNEL_LOG_TO(lines, 2, kClientLog, "start refused: GStreamer elements missing: ", names);
            if (certificate) g_object_unref(certificate);
            return -1;
        }
        watchConnections();
        {
            std::lock_guard<std::mutex> state(shared->mutex);
            shared->state = RTSP_CLIENT_CONNECTING;
        }
        auto next = std::make_shared<Run>(shared, configuration, certificate);
        next->loop = std::make_unique<MainLoopThread>();
        int result = -1;
        next->loop->invoke([&] { result = next->startOnLoop(lines); });
        if (result == 0) {
            run = std::move(next);
            QUARNEL_LOG_TO(lines, 4, kClientLog, "connecting to ", run->url, run->tcp ? " over TCP" : " over UDP");
            return 0;
        }
        next->retire();
        failed = std::move(next);
    }
    failed->close();
    if (failed->pipeline) teardown(failed);
    return -1;
}

int RtspClientSession::Run::startOnLoop(PendingLines& lines) {
    startedUs = g_get_monotonic_time();
    pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
    g_object_set(source, "location", url.c_str(), "latency", kLatencyMs, "tcp-timeout", kTcpTimeoutUs,
                 "teardown-timeout", kTeardownTimeoutNs, nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "protocols", tcp ? "tcp" : "udp");
    g_signal_connect(source, "before-send", G_CALLBACK(onBeforeSend), this);
    if (certificate != nullptr) {
        // Made here, on the loop: GIO runs the interaction's requests on
        // the main context that was the thread's default at its making.
        GTlsInteraction* interaction = certificateInteraction(certificate);
        g_object_set(source, "tls-interaction", interaction, nullptr);
        g_object_unref(interaction);
        g_signal_connect(source, "accept-certificate", G_CALLBACK(onServerCertificate), this);
    }
    gst_bin_add(GST_BIN(pipeline), source);
    g_signal_connect(source, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                         static_cast<Run*>(self)->onPadAdded(pad);
                     }),
                     this);
    // The bus is watched from this loop's context (the thread-default one here).
    gst_bus_add_watch(GST_ELEMENT_BUS(pipeline),
                      +[](GstBus*, GstMessage* message, gpointer self) -> gboolean {
                          return static_cast<Run*>(self)->onBusMessage(message);
                      },
                      this);
    GSource* watch = g_timeout_source_new(kWatchPeriodMs);
    g_source_set_callback(
        watch, [](gpointer self) -> gboolean { return static_cast<Run*>(self)->watchDialogue(); }, this, nullptr);
    g_source_attach(watch, loop->context());
    g_source_unref(watch);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        QUARNEL_LOG_TO(lines, 2, kClientLog, "start failed: the pipeline for ", url, " does not start");
        return -1;
    }
    return 0;
}

int RtspClientSession::stop() {
    // apiMutex is held only to take the run: stop() waits for reports and
    // joins the pipeline's threads unlocked, and logs unlocked, since a report
    // or a log line's receiver may call start() or stop() meanwhile.
    const auto* reportingRun = static_cast<const Run*>(t_reporting);
    const bool inReport = reportingRun != nullptr && reportingRun->shared == shared;
    std::shared_ptr<Run> ending;
    std::vector<std::shared_ptr<Run>> others;  // runs that other stop() calls are ending
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        ending = std::move(run);
        if (ending) {
            ending->retire();
            closing.push_back(ending);
        } else if (!inReport) {
            others = closing;
        }
    }
    if (!ending) {
        // Return as those calls will: once the runs report nothing more. A
        // report of this session returns at once (those calls wait for it).
        for (const auto& other : others) other->close();
        return 0;
    }
    const bool deferred = ending->onOwnThread();
    ending->close();
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        closing.erase(std::find(closing.begin(), closing.end(), ending));
    }
    if (deferred) {
        // Called on one of this run's threads: they cannot be joined from
        // here. Nothing is reported any more; the pipeline ends on a thread of
        // its own, which holds the Run until then.
        std::thread([ending] { teardown(ending); }).detach();
        QUARNEL_LOG(4, kClientLog, "stopping ", ending->url, " (from its own event)");
        return 0;
    }
    teardown(ending);
    QUARNEL_LOG(4, kClientLog, "stopped ", ending->url);
    return 0;
}

// On rtspsrc's thread, before each request it sends.
gboolean RtspClientSession::Run::onBeforeSend(GstElement*, GstRTSPMessage* message, gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->claimConnection();
    // Media may follow the PLAY answer on the same connection at once.
    if (message->type == GST_RTSP_MESSAGE_REQUEST && message->type_data.request.method == GST_RTSP_PLAY)
        run->playSent = true;
    fixSetupUri(message, run->base);
    return TRUE;
}

// During the TLS handshake, on rtspsrc's thread, for a server certificate
// that GIO did not validate (ours are self-signed): the fingerprint decides.
gboolean RtspClientSession::Run::onServerCertificate(GstElement*, GTlsConnection*, GTlsCertificate* peer,
                                                     GTlsCertificateFlags, gpointer data) {
    auto* run = static_cast<Run*>(data);
    const std::string fingerprint = fingerprintOf(peer);
    if (trusts(run->tls, fingerprint)) return TRUE;
    run->refuseServer(fingerprint);
    return FALSE;
}

// On rtspsrc's thread.
void RtspClientSession::Run::refuseServer(const std::string& fingerprint) {
    untrustedServer = true;
    // A stop() from the line's receiver must not join this thread.
    const void* outer = t_pipelineThread;
    t_pipelineThread = this;
    QUARNEL_LOG(2, kClientLog, "refused the server of ", url, ": its certificate ",
                fingerprint.empty() ? "(none)" : fingerprint, " is not trusted");
    t_pipelineThread = outer;
}

void RtspClientSession::Run::claimConnection() {
    const int fd = t_lastConnected;
    t_lastConnected = -1;
    std::string serverFingerprint;
    serverFingerprint.swap(t_lastServerFingerprint);
    if (fd < 0) return;
    if (certificate != nullptr && !trusts(tls, serverFingerprint)) {
        // A new connection whose server we do not trust: it goes down
        // before the request.
        ::shutdown(fd, SHUT_RDWR);
        refuseServer(serverFingerprint);
        return;
    }
    // Our own descriptor of the socket: it stays valid (and names the same
    // socket) whatever rtspsrc does with its own.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    connections.push_back(own);
    if (shutDown) ::shutdown(own, SHUT_RDWR);
}

// Ends every RTSP connection of this run: a read blocked in rtspsrc returns.
void RtspClientSession::Run::shutDownConnections() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    shutDown = true;
    for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
}

guint64 RtspClientSession::Run::bytesReceived() {
    guint64 total = 0;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (int fd : connections) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            total += info.tcpi_bytes_received;
    }
    return total;
}

// On the loop, every kWatchPeriodMs until PLAY is answered: bounds the time
// and the bytes that the dialogue may take.
bool RtspClientSession::Run::watchDialogue() {
    if (shared->state.load() != RTSP_CLIENT_CONNECTING) return G_SOURCE_REMOVE;
    const char* text = nullptr;
    if (g_get_monotonic_time() - startedUs > kDialogueTimeoutUs) {
        text = kTimedOutText;
    } else if (!playSent && bytesReceived() > kDialogueByteLimit) {
        text = kTooLargeText;
    }
    if (text == nullptr) return G_SOURCE_CONTINUE;
    fail(text);
    shutDownConnections();
    return G_SOURCE_REMOVE;
}

// On a thread of the pipeline's (which stop() joins). The lines are written
// once the branch is in place, so that a stop() from their receiver tears
// down a whole pipeline.
void RtspClientSession::Run::onPadAdded(GstPad* pad) {
    const void* outer = t_pipelineThread;
    t_pipelineThread = this;
    PendingLines lines;
    addBranch(pad, lines);
    lines.write();
    t_pipelineThread = outer;
}

void RtspClientSession::Run::addBranch(GstPad* pad, PendingLines& lines) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* name = gst_structure_get_string(s, "encoding-name");
    const Encoding* encoding = nullptr;
    for (const auto& candidate : kEncodings)
        if (name != nullptr && g_ascii_strcasecmp(name, candidate.encodingName) == 0) encoding = &candidate;
    std::string encodingName = name ? name : "(none)";
    gst_caps_unref(caps);

    GstElement* bin = nullptr;
    GError* error = nullptr;
    if (encoding == nullptr) {
        // Take the stream anyway, so that it does not stop the others.
        QUARNEL_LOG_TO(lines, 3, kClientLog, url, ": stream with encoding ", encodingName,
                       " is not supported; ignoring it");
        bin = gst_parse_bin_from_description("fakesink sync=false async=false", TRUE, &error);
    } else {
        std::string description = std::string(encoding->depay) + " name=depay ! ";
        if (encoding->caps) description += std::string(encoding->caps) + " ! ";
        if (encoding->parse)
            description += "tee name=split ! " + std::string(encoding->parse) +
                           " name=parse ! fakesink sync=false async=false split. ! ";
        description += "appsink name=sink sync=false async=false";
        bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    }
    if (bin == nullptr) {
        QUARNEL_LOG_TO(lines, 2, kClientLog, url, ": cannot build the branch for ", encodingName, ": ",
                       error ? error->message : "");
        if (error) g_error_free(error);
        return;
    }
    if (error) g_error_free(error);
    if (encoding != nullptr) {
        auto* branch = new Branch{this, encoding};
        GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
        // Frames start at a key frame; after a loss, ask the sender for one.
        setIfPresent(depay, "wait-for-keyframe", TRUE);
        setIfPresent(depay, "request-keyframe", TRUE);
        gst_object_unref(depay);
        if (encoding->parse) {
            GstElement* parse = gst_bin_get_by_name(GST_BIN(bin), "parse");
            branch->parsed = gst_element_get_static_pad(parse, "src");
            // The parameter sets come with key frames: the parser needs no
            // other frame, and parsing every one would delay the appsink.
            GstPad* parseSink = gst_element_get_static_pad(parse, "sink");
            gst_pad_add_probe(parseSink, GST_PAD_PROBE_TYPE_BUFFER,
                              +[](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
                                  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                                  return GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
                                             ? GST_PAD_PROBE_DROP
                                             : GST_PAD_PROBE_OK;
                              },
                              nullptr, nullptr);
            gst_object_unref(parseSink);
            gst_object_unref(parse);
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
        GstAppSinkCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.new_sample = onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, branch,
                                   [](gpointer data) { delete static_cast<Branch*>(data); });
        gst_object_unref(sink);
    }
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        QUARNEL_LOG_TO(lines, 2, kClientLog, url, ": cannot link the ", encodingName, " stream");
    gst_object_unref(sinkPad);
}

GstFlowReturn RtspClientSession::Run::onSample(GstAppSink* sink, gpointer data) {
    auto* branch = static_cast<Branch*>(data);
    Run* run = branch->run;
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstCaps* caps = branch->parsed ? gst_pad_get_current_caps(branch->parsed) : gst_sample_get_caps(sample);
    if (caps != nullptr && branch->parsed == nullptr) gst_caps_ref(caps);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps != nullptr && (branch->described == nullptr || !gst_caps_is_equal(caps, branch->described))) {
        gst_caps_replace(&branch->described, caps);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (branch->encoding->video) {
            VideoStreamConfiguration description;
            description.width = 0;
            description.height = 0;
            description.kBitrate = 0;
            gst_structure_get_int(s, "width", &description.width);
            gst_structure_get_int(s, "height", &description.height);
            description.frameRate = fractionToInt(s, "framerate");
            description.codec = branch->encoding->codec;
            run->report([&](IRtspClientSessionObserver* target) { target->onVideoStreamConfig(description); });
        } else {
            AudioStreamConfiguration description;
            gst_structure_get_int(s, "rate", &description.sampleRate);
            gst_structure_get_int(s, "channels", &description.channel);
            const char* format = gst_structure_get_string(s, "format");
            description.depth = (format && std::strncmp(format, "S24", 3) == 0) ? 24 : 16;
            description.bigEndian = !(format && std::strstr(format, "LE"));
            description.codec = branch->encoding->codec;
            run->report([&](IRtspClientSessionObserver* target) { target->onAudioStreamConfig(description); });
        }
    }
    if (caps != nullptr) gst_caps_unref(caps);
    if (buffer != nullptr) {
        GstClockTime time = GST_BUFFER_PTS(buffer);
        if (!GST_CLOCK_TIME_IS_VALID(time)) time = GST_BUFFER_DTS(buffer);
        const uint64_t timestamp = GST_CLOCK_TIME_IS_VALID(time) ? time / GST_USECOND : 0;
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const unsigned int size = static_cast<unsigned int>(map.size);
            if (branch->encoding->video) {
                const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
                run->report([&](IRtspClientSessionObserver* target) {
                    target->onVideoFrame(map.data, size, key, timestamp);
                });
            } else {
                run->report(
                    [&](IRtspClientSessionObserver* target) { target->onAudioFrame(map.data, size, timestamp); });
            }
            gst_buffer_unmap(buffer, &map);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// What onConnectError says for an error of the pipeline (texts in Session.h).
std::string RtspClientSession::Run::errorText(const GError* error, const char* debug) const {
    if (untrustedServer) return kUntrustedText;
    if (error != nullptr && error->domain == GST_RESOURCE_ERROR) {
        // Once the stream played, the server (or the way to it) is what ended.
        if (shared->state.load() == RTSP_CLIENT_PLAYING) return kEndedText;
        if (error->code == GST_RESOURCE_ERROR_NOT_FOUND) return kNotFoundText;
        if (error->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE) return kRefusedText;
        if (debug != nullptr && std::strstr(debug, "Timeout") != nullptr) return kTimedOutText;
    }
    return error != nullptr && error->message != nullptr ? error->message : "Unknown error.";
}

bool RtspClientSession::Run::onBusMessage(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            QUARNEL_LOG(3, kClientLog, url, ": ", error ? error->message : "error", " (", debug ? debug : "", ")");
            fail(errorText(error, debug));
            if (error) g_error_free(error);
            g_free(debug);
            break;
        }
        case GST_MESSAGE_EOS:
            fail(kEndedText);
            break;
        case GST_MESSAGE_PROGRESS: {
            GstProgressType type;
            gchar* code = nullptr;
            gchar* text = nullptr;
            gst_message_parse_progress(message, &type, &code, &text);
            const bool request = code && std::strcmp(code, "request") == 0;
            const bool play = text && std::strstr(text, "PLAY") != nullptr;
            if (request && play && type == GST_PROGRESS_TYPE_START) playRequested = true;
            if (request && play && type == GST_PROGRESS_TYPE_COMPLETE && playRequested) {
                playRequested = false;
                if (moveState(RTSP_CLIENT_CONNECTING, RTSP_CLIENT_PLAYING)) {
                    QUARNEL_LOG(4, kClientLog, "playing ", url);
                    report([](IRtspClientSessionObserver* target) { target->onConnected(); });
                }
            }
            g_free(code);
            g_free(text);
            break;
        }
        default:
            break;
    }
    return true;
}

void RtspClientSession::Run::fail(const std::string& text) {
    // Report the first failure of a run only; what follows is its echo.
    if (!moveState(-1, RTSP_CLIENT_FAILED)) return;
    QUARNEL_LOG(3, kClientLog, url, ": connection failed: ", text);
    report([&](IRtspClientSessionObserver* target) { target->onConnectError(text); });
}

}  // namespace Quarnel::rtsp
