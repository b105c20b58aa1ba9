// The RTSP server session: one shared media with an appsrc per enabled
// stream, served by gst-rtsp-server on the session's private main loop.
#include "rtsp/RtspServerSession.h"

#include <arpa/inet.h>
#include <gst/video/video.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "CompanionLog.h"
#include "rtsp/SendProgress.h"
#include "rtsp/ServerCodecs.h"
#include "rtsp/TlsSupport.h"

namespace Quarnel::rtsp {

namespace {

constexpr LogSource kServerLog{"Quarnel.RtspServerSession", "companion/src/rtsp/RtspServerSession"};

constexpr guint kVideoQueueBytes = 8u << 20;
constexpr guint kAudioQueueBytes = 1u << 20;
constexpr guint kCleanupSeconds = 2;
// How often the connections are judged for stalls (see StallWatch): a
// stalled reader is gone 2 to 2.25 s after it stopped reading.
constexpr guint kStallCheckMillis = 250;
// The largest request body a peer may send. The connection would otherwise
// buffer whatever Content-Length announces (up to 4 GiB) before the request
// is looked at; our requests carry at most a few parameters.
constexpr guint kRequestBodyBytes = 64u << 10;
// A new media can describe itself only once every stream has data, and it is
// prepared inside the viewer's request on the loop thread, so that waiting
// holds up every peer and stop(). A viewer is let in only when frames of
// every enabled stream came within kFreshMicros (or the media is ready
// already); the others get 503 at once, and the application a key-frame
// request. A preparation still waiting after kPrerollLimit fails with 503.
constexpr gint64 kFreshMicros = 3 * G_USEC_PER_SEC;
constexpr GstClockTime kPrerollLimit = 4 * GST_SECOND;
// With TLS every peer that completed the handshake (its certificate
// trusted) holds the server's default token, whose role may see and build
// the media.
constexpr const char* kPeerRole = "peer";

// The IPv4 address of interface `name`, or of the first running interface
// other than loopback when `name` is empty (for the URL only).
std::string interfaceAddress(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (name.empty()) {
            if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) continue;
        } else if (name != entry->ifa_name) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

void configureAppSrc(GstAppSrc* source, GstCaps* caps, guint maxBytes) {
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 "max-bytes", static_cast<guint64>(maxBytes), nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
    gst_app_src_set_caps(source, caps);
}

// The session whose main loop runs on this thread, if any: how a call knows
// that it comes from inside one of that session's own events.
thread_local const RtspServerSession* servedOnThisThread = nullptr;

// During a TLS handshake, on a thread of GIO's: serves the peer only when
// the identity trusts its certificate.
gboolean acceptPeer(GstRTSPAuth*, GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
    const auto& identity = *static_cast<const TlsIdentity*>(data);
    const std::string fingerprint = fingerprintOf(peer);
    if (trusts(identity, fingerprint)) return TRUE;
    QUARNEL_LOG(3, kServerLog, "refused a TLS peer: its certificate ", fingerprint.empty() ? "(none)" : fingerprint,
                " is not trusted");
    return FALSE;
}

GstRTSPFilterResult removeClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }
GstRTSPFilterResult removeSession(GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

// The running time of the pipeline of `source`, or LiveClock::kNotPlaying.
// Running time is only meaningful once the pipeline plays with a base time.
GstClockTime runningTime(GstAppSrc* source) {
    GstClockTime running = LiveClock::kNotPlaying;
    if (GstClock* pipelineClock = gst_element_get_clock(GST_ELEMENT(source))) {
        const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(source));
        const GstClockTime now = gst_clock_get_time(pipelineClock);
        if (GST_STATE(source) == GST_STATE_PLAYING && GST_CLOCK_TIME_IS_VALID(base) && now >= base)
            running = now - base;
        gst_object_unref(pipelineClock);
    }
    return running;
}

}  // namespace

RtspServerSession::RtspServerSession() = default;

RtspServerSession::~RtspServerSession() { stop(); }

bool RtspServerSession::onOwnLoop() const { return servedOnThisThread == this; }

void RtspServerSession::destroy(RtspServerSession* session) {
    if (!session->onOwnLoop()) {
        delete session;
        return;
    }
    // The last reference went inside one of the session's own events: the
    // loop thread cannot join itself, and the event's caller still runs in
    // this object. Nothing is reported any more; the server stops right
    // after the event, and a thread of its own ends the session once the
    // loop is free.
    session->observer.store(nullptr);
    session->stopAfterEvent();
    try {
        std::thread([session] { delete session; }).detach();
    } catch (const std::system_error& error) {
        QUARNEL_LOG(2, kServerLog, "cannot start the thread that ends a released server (", error.what(),
                    "): it stays until the process ends");
    }
}

int RtspServerSession::addObserver(IRtspServerSessionObserver* value) {
    observer.store(value);
    return 0;
}

int RtspServerSession::start(const RtspServerSessionConfiguration& given) {
    if (onOwnLoop()) {
        QUARNEL_LOG(2, kServerLog, "start refused: called from an observer event; call it from another thread");
        return -1;
    }
    const std::string refusal = refusalOf(given);
    if (!refusal.empty()) {
        QUARNEL_LOG(2, kServerLog, refusal);
        return -1;
    }

    std::string bindAddress = "0.0.0.0";
    if (!given.networkInterfaceName.empty()) {
        bindAddress = interfaceAddress(given.networkInterfaceName);
        if (bindAddress.empty()) {
            QUARNEL_LOG(2, kServerLog, "start refused: network interface ", given.networkInterfaceName,
                        " has no IPv4 address");
            return -1;
        }
    }

    ensureGstInit();
    auto missing = missingElements(neededElements(given));
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        QUARNEL_LOG(2, kServerLog, "start refused: GStreamer elements missing: ", names);
        return -1;
    }

    std::string served;
    std::string failure;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        served = servedUrl();
        if (served.empty()) {
            retireLoop();  // a loop that a stop from inside an event left behind
            served = startLocked(given, bindAddress, failure);
            started = !served.empty();
        }
    }
    // Logged once apiMutex is free: a line may reach the application, whose
    // handler may wait for a thread that is calling start or stop.
    if (!failure.empty()) {
        QUARNEL_LOG(2, kServerLog, failure);
        return -1;
    }
    if (served.empty()) return -1;
    if (!started) {
        QUARNEL_LOG(2, kServerLog, "start refused: already serving ", served);
        return -1;
    }
    QUARNEL_LOG(4, kServerLog, "serving ", served);
    return 0;
}

std::string RtspServerSession::startLocked(const RtspServerSessionConfiguration& given,
                                          const std::string& bindAddress, std::string& failure) {
    configuration = given;
    loop = std::make_unique<MainLoopThread>();
    int result = -1;
    loop->invoke([&] {
        servedOnThisThread = this;
        result = startOnLoop(given, bindAddress, failure);
    });
    if (result != 0) {
        retireLoop();
        return std::string();
    }
    return servedUrl();
}

std::string RtspServerSession::servedUrl() {
    std::lock_guard<std::mutex> lock(mediaMutex);
    return url;
}

int RtspServerSession::startOnLoop(const RtspServerSessionConfiguration& given, const std::string& bindAddress,
                                   std::string& failure) {
    const LaunchDescription launch = describeLaunch(given);
    videoIndex = launch.videoIndex;
    audioIndex = launch.audioIndex;
    bitrate.reset(given.videoConfig.kBitrate);
    lastVideoPush.store(0);
    lastAudioPush.store(0);
    mediaReady.store(false);
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        const VideoCodec* codec = findVideoCodec(given.videoConfig.codec);
        videoCodec = codec ? codec->name : "H264";
        bigEndianAudio = given.audioConfig.bigEndian;
        audioSampleBytes = given.audioConfig.depth / 8;
        audioFrameBytes = audioSampleBytes * given.audioConfig.channel;
        audioRate = given.audioConfig.sampleRate;
        videoDuration = given.videoConfig.frameRate > 0
                            ? gst_util_uint64_scale_int(GST_SECOND, 1, given.videoConfig.frameRate)
                            : GST_CLOCK_TIME_NONE;
    }

    server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, bindAddress.c_str());
    gst_rtsp_server_set_service(server, std::to_string(given.port).c_str());
    // No extra threads: clients and media are served on this loop.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(threads, 0);
    g_object_unref(threads);

    factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch.text.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    if (!given.networkInterfaceName.empty()) {
        // The server's address binds only the RTSP socket; RTP and RTCP
        // sockets take theirs from the pool.
        GstRTSPAddressPool* pool = gst_rtsp_address_pool_new();
        gst_rtsp_address_pool_add_range(pool, bindAddress.c_str(), bindAddress.c_str(), 1024, 65535, 0);
        gst_rtsp_media_factory_set_address_pool(factory, pool);
        g_object_unref(pool);
    }
    if (!given.tls.certificatePem.empty() && secureOnLoop(given.tls, failure) != 0) return -1;
    g_signal_connect(factory, "media-configure",
                     G_CALLBACK(+[](GstRTSPMediaFactory*, GstRTSPMedia* m, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onMediaConfigure(m);
                     }),
                     this);

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, ("/" + given.sessionName).c_str(),
                                      GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
    g_object_unref(mounts);

    g_signal_connect(server, "client-connected", G_CALLBACK(+[](GstRTSPServer*, GstRTSPClient* c, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onClientConnected(c);
                     }),
                     this);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
    g_signal_connect(pool, "session-removed",
                     G_CALLBACK(+[](GstRTSPSessionPool*, GstRTSPSession* s, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onSessionRemoved(s);
                     }),
                     this);
    g_object_unref(pool);

    GError* error = nullptr;
    serverSource = gst_rtsp_server_create_source(server, nullptr, &error);
    if (serverSource == nullptr) {
        failure = "start failed: cannot listen on " + bindAddress + ":" + std::to_string(given.port) + ": " +
                  (error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return -1;
    }
    g_source_attach(serverSource, loop->context());

    cleanupSource = g_timeout_source_new_seconds(kCleanupSeconds);
    g_source_set_callback(cleanupSource, cleanupSessions, this, nullptr);
    g_source_attach(cleanupSource, loop->context());

    stallSource = g_timeout_source_new(kStallCheckMillis);
    g_source_set_callback(stallSource, watchStalls, this, nullptr);
    g_source_attach(stallSource, loop->context());

    const int port = gst_rtsp_server_get_bound_port(server);
    std::string host = given.networkInterfaceName.empty() ? interfaceAddress("") : bindAddress;
    if (host.empty()) host = "127.0.0.1";
    std::lock_guard<std::mutex> lock(mediaMutex);
    const char* scheme = given.tls.certificatePem.empty() ? "rtsp://" : "rtsps://";
    url = scheme + host + ":" + std::to_string(port) + "/" + given.sessionName;
    return 0;
}

int RtspServerSession::secureOnLoop(const TlsIdentity& tls, std::string& failure) {
    const std::string unavailable = tlsUnavailable();
    if (!unavailable.empty()) {
        failure = "start refused: " + unavailable;
        return -1;
    }
    GTlsCertificate* certificate = identityCertificate(tls, failure);
    if (certificate == nullptr) {
        failure = "start refused: " + failure;
        return -1;
    }
    // The auth makes every connection TLS with our certificate, requires the
    // peer's and asks acceptPeer about it (a copy of the identity, owned by
    // the handler: a handshake may still end after the server stopped).
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_tls_certificate(auth, certificate);
    g_object_unref(certificate);
    gst_rtsp_auth_set_tls_authentication_mode(auth, G_TLS_AUTHENTICATION_REQUIRED);
    g_signal_connect_data(auth, "accept-certificate", G_CALLBACK(acceptPeer), new TlsIdentity(tls),
                          [](gpointer data, GClosure*) { delete static_cast<TlsIdentity*>(data); },
                          static_cast<GConnectFlags>(0));
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kPeerRole, nullptr);
    gst_rtsp_auth_set_default_token(auth, token);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
    identity = tls;  // asked again for every peer while it watches (checkTrust)
    gst_rtsp_media_factory_add_role(factory, kPeerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    // RTP only inside the TLS connection: no UDP, no multicast.
    gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
    return 0;
}

int RtspServerSession::stop() {
    if (onOwnLoop()) {
        stopAfterEvent();
        return 0;
    }
    std::string served;
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        served = retireLoop();
    }
    if (!served.empty()) QUARNEL_LOG(4, kServerLog, "stopped serving ", served);
    return 0;
}

std::string RtspServerSession::retireLoop() {
    if (!loop) return std::string();
    // A request that waits for a media's first frames holds the loop.
    std::shared_ptr<PrerollWatch> waiting;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        waiting = preroll;
    }
    if (waiting) waiting->abort("the server stops");
    loop->invoke([this] { stopOnLoop(); });
    loop.reset();
    std::lock_guard<std::mutex> lock(mediaMutex);
    std::string served;
    served.swap(url);
    return served;
}

void RtspServerSession::stopAfterEvent() {
    std::string served;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        served.swap(url);
    }
    if (served.empty()) return;  // not serving, or already stopping
    // From here on pushes and getUrl fail. The loop cannot be stopped inside
    // the event that GStreamer is delivering, nor joined on its own thread:
    // the server stops as soon as the event returns, and the thread is
    // joined by the next start, stop or the destruction.
    loop->post([this] { stopOnLoop(); });
    QUARNEL_LOG(4, kServerLog, "stopping ", served, " (stop called from an observer event)");
}

void RtspServerSession::stopOnLoop() {
    if (stallSource) {
        g_source_destroy(stallSource);
        g_source_unref(stallSource);
        stallSource = nullptr;
    }
    stalls.clear();
    identity = TlsIdentity();
    if (cleanupSource) {
        g_source_destroy(cleanupSource);
        g_source_unref(cleanupSource);
        cleanupSource = nullptr;
    }
    if (serverSource) {
        g_source_destroy(serverSource);
        g_source_unref(serverSource);
        serverSource = nullptr;
    }
    if (server) {
        GList* removed = gst_rtsp_server_client_filter(server, removeClient, nullptr);
        g_list_free_full(removed, g_object_unref);
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
        GList* sessions = gst_rtsp_session_pool_filter(pool, removeSession, nullptr);
        g_list_free_full(sessions, g_object_unref);
        g_signal_handlers_disconnect_by_data(pool, this);
        g_object_unref(pool);
    }
    GstRTSPMedia* live = nullptr;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        live = media ? GST_RTSP_MEDIA(g_object_ref(media)) : nullptr;
    }
    if (live) {
        gst_rtsp_media_unprepare(live);
        onMediaUnprepared(live);
        g_object_unref(live);
    }
    // Whoever still watched has stopped now.
    report(viewers.clear());
    if (factory) {
        g_signal_handlers_disconnect_by_data(factory, this);
        g_object_unref(factory);
        factory = nullptr;
    }
    if (server) {
        g_signal_handlers_disconnect_by_data(server, this);
        g_object_unref(server);
        server = nullptr;
    }
}

gboolean RtspServerSession::cleanupSessions(gpointer data) {
    auto* self = static_cast<RtspServerSession*>(data);
    if (self->server) {
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
    }
    return G_SOURCE_CONTINUE;
}

gboolean RtspServerSession::watchStalls(gpointer data) {
    auto* self = static_cast<RtspServerSession*>(data);
    if (self->server == nullptr) return G_SOURCE_CONTINUE;
    struct Pass {
        RtspServerSession* self;
        gint64 now;
        std::vector<GstRTSPClient*> stalled;
        std::vector<GstRTSPClient*> revoked;
    } pass{self, g_get_monotonic_time(), {}, {}};
    GList* kept = gst_rtsp_server_client_filter(
        self->server,
        [](GstRTSPServer*, GstRTSPClient* client, gpointer user) {
            auto* p = static_cast<Pass*>(user);
            const std::size_t before = p->stalled.size();
            p->self->checkStall(client, p->now, p->stalled);
            if (p->stalled.size() == before) p->self->checkTrust(client, p->revoked);
            return GST_RTSP_FILTER_KEEP;
        },
        &pass);
    g_list_free_full(kept, g_object_unref);
    // Closed outside the filter: closing changes the server's client list.
    for (GstRTSPClient* client : pass.stalled) {
        gst_rtsp_client_close(client);
        g_object_unref(client);
    }
    for (GstRTSPClient* client : pass.revoked) {
        gst_rtsp_client_close(client);
        g_object_unref(client);
    }
    return G_SOURCE_CONTINUE;
}

void RtspServerSession::checkTrust(GstRTSPClient* client, std::vector<GstRTSPClient*>& revoked) {
    if (identity.certificatePem.empty()) return;
    // Every connection is TLS here, set up when the server accepted it.
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    GError* error = nullptr;
    GTlsConnection* tls = connection ? gst_rtsp_connection_get_tls(connection, &error) : nullptr;
    if (error) g_error_free(error);
    // No certificate yet: the handshake is still on, and its own check decides.
    GTlsCertificate* peer = tls ? g_tls_connection_get_peer_certificate(tls) : nullptr;
    if (peer == nullptr) return;
    const std::string fingerprint = fingerprintOf(peer);
    if (trusts(identity, fingerprint)) return;
    QUARNEL_LOG(3, kServerLog, "closing the connection of ", gst_rtsp_connection_get_ip(connection),
                ": its certificate ", fingerprint, " is no longer trusted");
    revoked.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
}

void RtspServerSession::checkStall(GstRTSPClient* client, gint64 now, std::vector<GstRTSPClient*>& stalled) {
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    GSocket* socket = connection ? gst_rtsp_connection_get_write_socket(connection) : nullptr;
    SendProgress sent;
    if (socket == nullptr || !readSendProgress(g_socket_get_fd(socket), sent)) return;
    const StallWatch::Verdict verdict = stalls.sample(client, sent, now, [client] {
        GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
        const bool none = sessions == nullptr;
        g_list_free_full(sessions, g_object_unref);
        return none;
    });
    if (verdict.kind == StallWatch::Verdict::kKeep) return;
    if (verdict.kind == StallWatch::Verdict::kStalledReader) {
        QUARNEL_LOG(3, kServerLog, "closing the connection of ", gst_rtsp_connection_get_ip(connection),
                    ": it has read nothing for ", verdict.quietMicros / 1000, " ms (", sent.queued,
                    " bytes waiting); a stalled reader would hold up the stream");
    } else {
        QUARNEL_LOG(3, kServerLog, "closing the connection of ", gst_rtsp_connection_get_ip(connection),
                    ": its request is still incomplete after ", verdict.quietMicros / 1000, " ms");
    }
    // Reset rather than close: a closing handshake would queue behind the
    // unread bytes and never reach the peer, and the kernel would keep them.
    const linger abort{1, 0};
    setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    stalled.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
}

int RtspServerSession::getUrl(std::string& out) {
    std::string served = servedUrl();
    if (served.empty()) {
        QUARNEL_LOG(3, kServerLog, "getUrl: the server is not started");
        return -1;
    }
    out = std::move(served);
    return 0;
}

void RtspServerSession::onClientConnected(GstRTSPClient* client) {
    // The client's own setting alone does not reach the connection whose
    // watch already runs (measured): set it on the connection as well.
    gst_rtsp_client_set_content_length_limit(client, kRequestBodyBytes);
    if (GstRTSPConnection* connection = gst_rtsp_client_get_connection(client))
        gst_rtsp_connection_set_content_length_limit(connection, kRequestBodyBytes);
    // Frames are small writes in a row: without TCP_NODELAY Nagle's algorithm
    // holds each one back until the previous one is acknowledged.
    if (GstRTSPConnection* connection = gst_rtsp_client_get_connection(client)) {
        if (GSocket* socket = gst_rtsp_connection_get_read_socket(connection))
            g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    }
    g_signal_connect(client, "play-request", G_CALLBACK(+[](GstRTSPClient* c, GstRTSPContext* ctx, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onPlay(c, ctx);
                     }),
                     this);
    g_signal_connect(client, "teardown-request",
                     G_CALLBACK(+[](GstRTSPClient*, GstRTSPContext* ctx, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onTeardown(ctx);
                     }),
                     this);
    g_signal_connect(client, "closed", G_CALLBACK(+[](GstRTSPClient* c, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onClientClosed(c);
                     }),
                     this);
    for (const char* request : {"pre-describe-request", "pre-setup-request"}) {
        g_signal_connect(client, request, G_CALLBACK(+[](GstRTSPClient*, GstRTSPContext* ctx, gpointer self) {
                             return static_cast<RtspServerSession*>(self)->admitViewer(ctx);
                         }),
                         this);
    }
    g_signal_connect(client, "send-message",
                     G_CALLBACK(+[](GstRTSPClient* c, GstRTSPContext*, GstRTSPMessage*, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onAnswerSent(c);
                     }),
                     this);
}

GstRTSPStatusCode RtspServerSession::admitViewer(GstRTSPContext* context) {
    if (mediaReady.load() || !forTheStream(context) || framesFlowing()) return GST_RTSP_STS_OK;
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(context->client);
    QUARNEL_LOG(4, kServerLog, "a viewer at ", connection ? gst_rtsp_connection_get_ip(connection) : "?",
                " asked for the stream before its frames came: 503 Service Unavailable");
    if (configuration.videoEnable) emitKeyframeRequest();
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

bool RtspServerSession::framesFlowing() const {
    const gint64 now = g_get_monotonic_time();
    auto fresh = [now](const std::atomic<gint64>& last) {
        const gint64 at = last.load();
        return at != 0 && now - at < kFreshMicros;
    };
    return (!configuration.videoEnable || fresh(lastVideoPush)) && (!configuration.audioEnable || fresh(lastAudioPush));
}

bool RtspServerSession::forTheStream(GstRTSPContext* context) const {
    if (context->uri == nullptr || context->uri->abspath == nullptr) return false;
    const std::string path = context->uri->abspath;
    const std::string mount = "/" + configuration.sessionName;
    return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

void RtspServerSession::onAnswerSent(GstRTSPClient* client) {
    if (!loop->onLoopThread()) return;  // answers are sent on the loop; anything else is not a request's
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    GSocket* socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
    SendProgress sent;
    if (socket == nullptr || !readSendProgress(g_socket_get_fd(socket), sent)) return;
    stalls.answered(client, sent, g_get_monotonic_time());
}

void RtspServerSession::onMediaConfigure(GstRTSPMedia* configured) {
    std::shared_ptr<PrerollWatch> watch;
    GstElement* element = gst_rtsp_media_get_element(configured);
    GstAppSrc* video = nullptr;
    GstAppSrc* audio = nullptr;
    if (configuration.videoEnable) {
        video = GST_APP_SRC(gst_bin_get_by_name_recurse_up(GST_BIN(element), "vsrc"));
        const auto& v = configuration.videoConfig;
        GstCaps* caps = gst_caps_from_string(findVideoCodec(v.codec)->caps);
        gst_caps_set_simple(caps, "width", G_TYPE_INT, v.width, "height", G_TYPE_INT, v.height, "framerate",
                            GST_TYPE_FRACTION, v.frameRate, 1, nullptr);
        configureAppSrc(video, caps, kVideoQueueBytes);
        gst_caps_unref(caps);
        GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(video), "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, keyUnitProbe, this, nullptr);
        gst_object_unref(pad);
        if (v.codec != "MJPEG") {
            GstElement* pay = gst_bin_get_by_name(GST_BIN(element), payloaderName(videoIndex).c_str());
            GstPad* payPad = gst_element_get_static_pad(pay, "src");
            gst_pad_add_probe(payPad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, feedbackCapsProbe, this, nullptr);
            gst_object_unref(payPad);
            gst_object_unref(pay);
        }
    }
    if (configuration.audioEnable) {
        audio = GST_APP_SRC(gst_bin_get_by_name_recurse_up(GST_BIN(element), "asrc"));
        const auto& a = configuration.audioConfig;
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING,
                                            findAudioCodec(a.codec)->format, "layout", G_TYPE_STRING,
                                            "interleaved", "rate", G_TYPE_INT, a.sampleRate, "channels", G_TYPE_INT,
                                            a.channel, nullptr);
        configureAppSrc(audio, caps, kAudioQueueBytes);
        gst_caps_unref(caps);
    }
    gst_object_unref(element);

    g_signal_connect(configured, "prepared", G_CALLBACK(+[](GstRTSPMedia* m, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onMediaPrepared(m);
                     }),
                     this);
    g_signal_connect(configured, "unprepared", G_CALLBACK(+[](GstRTSPMedia* m, gpointer self) {
                         static_cast<RtspServerSession*>(self)->onMediaUnprepared(m);
                     }),
                     this);
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        if (media) g_object_unref(media);
        if (videoSource) gst_object_unref(videoSource);
        if (audioSource) gst_object_unref(audioSource);
        media = GST_RTSP_MEDIA(g_object_ref(configured));
        videoSource = video;
        audioSource = audio;
        preroll = PrerollWatch::arm(GST_ELEMENT(video ? video : audio), kPrerollLimit);
        watch = preroll;
        clock = LiveClock{};
    }
    // A request that was not let in first (a SETUP without DESCRIBE) fails
    // as soon as the preparation starts.
    if (!framesFlowing()) watch->abort("no frames pushed yet");
    // The media describes itself only once every stream has data: ask the
    // application for a key frame now rather than at its next interval.
    if (configuration.videoEnable) emitKeyframeRequest();
}

void RtspServerSession::onMediaPrepared(GstRTSPMedia* prepared) {
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        if (prepared != media) return;
        if (preroll) preroll->settle();
        mediaReady.store(true);
    }
    if (videoIndex < 0) return;
    GstRTSPStream* stream = gst_rtsp_media_get_stream(prepared, static_cast<guint>(videoIndex));
    if (stream == nullptr) return;
    if (GObject* rtpSession = gst_rtsp_stream_get_rtpsession(stream)) {
        g_signal_connect(rtpSession, "on-ssrc-active", G_CALLBACK(onSsrcActive), this);
        g_object_unref(rtpSession);
    }
}

void RtspServerSession::onMediaUnprepared(GstRTSPMedia* unprepared) {
    std::shared_ptr<PrerollWatch> watch;
    GstRTSPMedia* old = nullptr;
    GstAppSrc* video = nullptr;
    GstAppSrc* audio = nullptr;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        if (media != unprepared) return;
        old = media;
        video = videoSource;
        audio = audioSource;
        watch = std::move(preroll);
        mediaReady.store(false);
        media = nullptr;
        videoSource = nullptr;
        audioSource = nullptr;
    }
    // The pipeline is stopped: no streaming thread runs our probes or handlers.
    for (guint i = 0; i < gst_rtsp_media_n_streams(old); ++i) {
        if (GObject* rtpSession = gst_rtsp_stream_get_rtpsession(gst_rtsp_media_get_stream(old, i))) {
            g_signal_handlers_disconnect_by_data(rtpSession, this);
            g_object_unref(rtpSession);
        }
    }
    g_signal_handlers_disconnect_by_data(old, this);
    if (watch) watch->settle();
    watch.reset();
    if (video) gst_object_unref(video);
    if (audio) gst_object_unref(audio);
    g_object_unref(old);
}

void RtspServerSession::onPlay(GstRTSPClient* client, GstRTSPContext* context) {
    if (context->session == nullptr || context->sessmedia == nullptr) return;
    bool video = false, audio = false;
    GstRTSPMedia* played = gst_rtsp_session_media_get_media(context->sessmedia);
    for (guint i = 0; i < gst_rtsp_media_n_streams(played); ++i) {
        if (gst_rtsp_session_media_get_transport(context->sessmedia, i) == nullptr) continue;
        if (static_cast<int>(i) == videoIndex) video = true;
        if (static_cast<int>(i) == audioIndex) audio = true;
    }
    report(viewers.play(context->session, client, video, audio));
}

void RtspServerSession::onTeardown(GstRTSPContext* context) { report(viewers.end(context->session)); }

void RtspServerSession::onClientClosed(GstRTSPClient* client) {
    stalls.forget(client);
    report(viewers.closed(client));
    g_signal_handlers_disconnect_by_data(client, this);
}

void RtspServerSession::onSessionRemoved(GstRTSPSession* session) {
    if (loop && !loop->onLoopThread()) {
        // The pool reports removals on the thread that removes; keep the
        // bookkeeping on the loop thread.
        loop->post([this, session] { onSessionRemoved(session); });
        return;
    }
    report(viewers.end(session));
}

void RtspServerSession::report(const std::vector<ViewerEvent>& events) {
    // The observer is read again for each event: an event may release the
    // server, which takes the observer away.
    for (ViewerEvent event : events) {
        switch (event) {
            case ViewerEvent::StartVideo: notify(&IRtspServerSessionObserver::onStartVideoStream); break;
            case ViewerEvent::StartAudio: notify(&IRtspServerSessionObserver::onStartAudioStream); break;
            case ViewerEvent::VideoKeyframeRequest: notify(&IRtspServerSessionObserver::onVideoKeyframeRequest); break;
            case ViewerEvent::StopVideo: notify(&IRtspServerSessionObserver::onStopVideoStream); break;
            case ViewerEvent::StopAudio: notify(&IRtspServerSessionObserver::onStopAudioStream); break;
        }
    }
}

void RtspServerSession::notify(void (IRtspServerSessionObserver::*event)()) {
    if (IRtspServerSessionObserver* target = observer.load()) (target->*event)();
}

void RtspServerSession::emitKeyframeRequest() {
    // A request posted before the server stopped finds nothing to ask for.
    if (server == nullptr) return;
    notify(&IRtspServerSessionObserver::onVideoKeyframeRequest);
}

GstPadProbeReturn RtspServerSession::keyUnitProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && gst_video_event_is_force_key_unit(event)) {
        auto* self = static_cast<RtspServerSession*>(data);
        self->loop->post([self] { self->emitKeyframeRequest(); });
    }
    return GST_PAD_PROBE_OK;
}

// The payloader copies what its peer accepts into its caps, which end up in
// the SDP: saying that the peer wants PLI makes the description advertise
// "a=rtcp-fb:<pt> nack pli", and only then do receivers send PLI and does
// rtpbin turn them into a key-unit request upstream.
GstPadProbeReturn RtspServerSession::feedbackCapsProbe(GstPad*, GstPadProbeInfo* info, gpointer) {
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_PULL)) return GST_PAD_PROBE_OK;
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* result = nullptr;
    gst_query_parse_caps_result(query, &result);
    if (result == nullptr || gst_caps_is_any(result) || gst_caps_is_empty(result)) return GST_PAD_PROBE_OK;
    GstCaps* changed = gst_caps_copy(result);
    for (guint i = 0; i < gst_caps_get_size(changed); ++i)
        gst_structure_set(gst_caps_get_structure(changed, i), "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_query_set_caps_result(query, changed);
    gst_caps_unref(changed);
    return GST_PAD_PROBE_OK;
}

void RtspServerSession::onSsrcActive(GObject*, GObject* source, gpointer data) {
    GstStructure* stats = nullptr;
    g_object_get(source, "stats", &stats, nullptr);
    if (stats == nullptr) return;
    gboolean internal = FALSE, haveReport = FALSE;
    guint fractionLost = 0;
    gst_structure_get_boolean(stats, "internal", &internal);
    gst_structure_get_boolean(stats, "have-rb", &haveReport);
    gst_structure_get_uint(stats, "rb-fractionlost", &fractionLost);
    gst_structure_free(stats);
    // Reports of the receivers about our stream.
    if (internal || !haveReport) return;
    auto* self = static_cast<RtspServerSession*>(data);
    self->loop->post([self, fractionLost] { self->onReceiverReport(fractionLost); });
}

void RtspServerSession::onReceiverReport(unsigned fractionLost) {
    if (server == nullptr) return;
    const int changed = bitrate.update(fractionLost);
    if (changed == 0) return;
    QUARNEL_LOG(4, kServerLog, "video bitrate ", changed, " kbit/s after a report of ", fractionLost * 100 / 256,
                " % lost");
    if (IRtspServerSessionObserver* target = observer.load()) target->onVideoBitrateChange(changed);
}

int RtspServerSession::pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) {
    return push(true, data, size, timestamp);
}

int RtspServerSession::pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) {
    return push(false, data, size, timestamp);
}

int RtspServerSession::push(bool video, const uint8_t* data, int size, uint64_t timestamp) {
    if (data == nullptr || size <= 0) {
        QUARNEL_LOG(3, kServerLog, video ? "pushVideoFrame" : "pushAudioFrame", ": no data");
        return -1;
    }
    GstAppSrc* source = nullptr;
    GstClockTime pts = 0;
    bool swap = false;
    int sampleBytes = 0;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    const char* codec = nullptr;
    enum class Refused { No, NotStarted, PartialAudio } refused = Refused::No;
    int frameBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        frameBytes = audioFrameBytes;
        if (url.empty()) {
            refused = Refused::NotStarted;
        } else if (!video && size % audioFrameBytes != 0) {
            refused = Refused::PartialAudio;
        } else if ((source = video ? videoSource : audioSource) != nullptr) {
            gst_object_ref(source);
            // The frame's length spaces the frames while the media prerolls.
            const GstClockTime length =
                video ? videoDuration
                      : gst_util_uint64_scale_int(static_cast<guint64>(size / audioFrameBytes), GST_SECOND, audioRate);
            pts = clock.stamp(video ? LiveClock::kVideo : LiveClock::kAudio, runningTime(source), timestamp, length);
            swap = !video && !bigEndianAudio;
            sampleBytes = audioSampleBytes;
            if (video) {
                duration = videoDuration;
                codec = videoCodec;
            }
        }
    }
    // Logged outside the lock: a log line may reach the application.
    if (refused == Refused::NotStarted) {
        QUARNEL_LOG(5, kServerLog, video ? "pushVideoFrame" : "pushAudioFrame", ": the server is not started");
        return -1;
    }
    if (refused == Refused::PartialAudio) {
        QUARNEL_LOG(3, kServerLog, "pushAudioFrame: ", size, " bytes is not a whole number of ", frameBytes,
                    "-byte sample frames");
        return -1;
    }
    // Frames come: a viewer may be let in (see admitViewer).
    (video ? lastVideoPush : lastAudioPush).store(g_get_monotonic_time());
    // Nobody is watching: the frame is not needed.
    if (source == nullptr) return 0;
    const bool delta = video && !containsKeyFrame(codec, data, size);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(size), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    if (swap) {
        // RTP carries linear PCM big-endian.
        for (int i = 0; i < size; i += sampleBytes)
            for (int b = 0; b < sampleBytes; ++b) map.data[i + b] = data[i + sampleBytes - 1 - b];
    } else {
        std::memcpy(map.data, data, static_cast<size_t>(size));
    }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    if (delta) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const GstFlowReturn flow = gst_app_src_push_buffer(source, buffer);
    gst_object_unref(source);
    if (flow != GST_FLOW_OK && flow != GST_FLOW_FLUSHING && flow != GST_FLOW_EOS) {
        QUARNEL_LOG(3, kServerLog, video ? "pushVideoFrame" : "pushAudioFrame", ": ", gst_flow_get_name(flow));
        return -1;
    }
    return 0;
}

}  // namespace Quarnel::rtsp
