// The RTSP client session: rtspsrc, one depayloading branch per stream that
// the server offers, built as its pad appears, each ending in an appsink.
#include "rtsp/RtspClientSession.h"

#include <gst/app/gstappsink.h>
#include <gst/rtsp/gstrtspmessage.h>

#include <cstring>

namespace Quarnel::rtsp {

namespace {

constexpr const char* kTag = "Quarnel.RtspClientSession";
constexpr const char* kFile = "companion/src/rtsp/RtspClientSession";
#define CLIENT_LOG(level, ...) ::Quarnel::rtsp::log((level), kTag, kFile, __LINE__, __VA_ARGS__)

constexpr guint kLatencyMs = 100;
constexpr guint64 kTcpTimeoutUs = 5000000;
constexpr guint64 kTeardownTimeoutNs = 200 * GST_MSECOND;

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
gboolean fixSetupUri(GstElement*, GstRTSPMessage* message, gpointer data) {
    if (message->type != GST_RTSP_MESSAGE_REQUEST || message->type_data.request.method != GST_RTSP_SETUP ||
        message->type_data.request.uri == nullptr)
        return TRUE;
    const std::string& base = *static_cast<const std::string*>(data);
    const std::string uri = message->type_data.request.uri;
    const size_t pathStart = base.find('/', base.find("://") + 3);
    if (pathStart == std::string::npos || uri == base || uri.rfind(base + "/", 0) == 0) return TRUE;
    const std::string root = base.substr(0, pathStart + 1);
    if (uri.rfind(root, 0) != 0) return TRUE;
    const std::string control = uri.substr(root.size());
    if (control.empty() || control.find('/') != std::string::npos) return TRUE;
    g_free(message->type_data.request.uri);
    message->type_data.request.uri = g_strdup((base + "/" + control).c_str());
    return TRUE;
}

int fractionToInt(const GstStructure* s, const char* field) {
    int num = 0, den = 1;
    if (!gst_structure_get_fraction(s, field, &num, &den) || den == 0) return 0;
    return (num + den / 2) / den;
}

}  // namespace

struct RtspClientSession::Branch {
    RtspClientSession* session;
    const Encoding* encoding;
    GstPad* parsed = nullptr;      // the side parser's source pad, or nullptr
    GstCaps* described = nullptr;  // the caps last reported, streaming thread only
    ~Branch() {
        if (described) gst_caps_unref(described);
        if (parsed) gst_object_unref(parsed);
    }
};

RtspClientSession::~RtspClientSession() { stop(); }

int RtspClientSession::addObserver(IRtspClientSessionObserver* value) {
    observer.store(value);
    return 0;
}

int RtspClientSession::getState() { return state.load(); }

int RtspClientSession::start(const RtspClientSessionConfiguration& configuration) {
    std::lock_guard<std::mutex> lock(apiMutex);
    if (loop) {
        CLIENT_LOG(2, "start refused: already started with ", url, "; stop first");
        return -1;
    }
    if (configuration.url.rfind("rtsp://", 0) != 0 || configuration.url.size() <= 7 ||
        configuration.url.find_first_of(" \r\n\t") != std::string::npos) {
        CLIENT_LOG(2, "start refused: \"", configuration.url, "\" is not an rtsp:// URL");
        return -1;
    }
    ensureGstInit();
    std::vector<std::string> needed(std::begin(kElements), std::end(kElements));
    auto missing = missingElements(needed);
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        CLIENT_LOG(2, "start refused: GStreamer elements missing: ", names);
        return -1;
    }
    url = configuration.url;
    stopping = false;
    state = RTSP_CLIENT_CONNECTING;
    loop = std::make_unique<MainLoopThread>();
    int result = -1;
    loop->invoke([&] { result = startOnLoop(configuration); });
    if (result != 0) {
        loop->invoke([this] {
            if (pipeline) gst_bus_remove_watch(GST_ELEMENT_BUS(pipeline));
        });
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            pipeline = nullptr;
        }
        loop.reset();
        state = RTSP_CLIENT_IDLE;
        return -1;
    }
    CLIENT_LOG(4, "connecting to ", url, configuration.flag ? " over TCP" : " over UDP");
    return 0;
}

int RtspClientSession::startOnLoop(const RtspClientSessionConfiguration& configuration) {
    playRequested = false;
    pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
    g_object_set(source, "location", configuration.url.c_str(), "latency", kLatencyMs, "tcp-timeout",
                 kTcpTimeoutUs, "teardown-timeout", kTeardownTimeoutNs, nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "protocols", configuration.flag ? "tcp" : "udp");
    base = requestBase(configuration.url);
    g_signal_connect(source, "before-send", G_CALLBACK(fixSetupUri), &base);
    gst_bin_add(GST_BIN(pipeline), source);
    g_signal_connect(source, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                         static_cast<RtspClientSession*>(self)->onPadAdded(pad);
                     }),
                     this);
    // The bus is watched from this loop's context (the thread-default one here).
    gst_bus_add_watch(GST_ELEMENT_BUS(pipeline),
                      +[](GstBus*, GstMessage* message, gpointer self) -> gboolean {
                          return static_cast<RtspClientSession*>(self)->onBusMessage(message);
                      },
                      this);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        CLIENT_LOG(2, "start failed: the pipeline for ", configuration.url, " does not start");
        return -1;
    }
    return 0;
}

int RtspClientSession::stop() {
    std::lock_guard<std::mutex> lock(apiMutex);
    if (!loop) {
        state = RTSP_CLIENT_IDLE;
        return 0;
    }
    if (loop->onLoopThread()) {
        CLIENT_LOG(2, "stop refused: called from an observer event; call it from another thread");
        return -1;
    }
    stopping = true;
    loop->invoke([this] { gst_bus_remove_watch(GST_ELEMENT_BUS(pipeline)); });
    // Joins the streaming threads and sends TEARDOWN (bounded by teardown-timeout).
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline = nullptr;
    loop.reset();
    state = RTSP_CLIENT_IDLE;
    CLIENT_LOG(4, "stopped ", url);
    return 0;
}

void RtspClientSession::onPadAdded(GstPad* pad) {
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
        CLIENT_LOG(3, url, ": stream with encoding ", encodingName, " is not supported; ignoring it");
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
        CLIENT_LOG(2, url, ": cannot build the branch for ", encodingName, ": ", error ? error->message : "");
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
        CLIENT_LOG(2, url, ": cannot link the ", encodingName, " stream");
    gst_object_unref(sinkPad);
}

GstFlowReturn RtspClientSession::onSample(GstAppSink* sink, gpointer data) {
    auto* branch = static_cast<Branch*>(data);
    RtspClientSession* self = branch->session;
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    IRtspClientSessionObserver* target = self->observer.load();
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
            if (target) target->onVideoStreamConfig(description);
        } else {
            AudioStreamConfiguration description;
            gst_structure_get_int(s, "rate", &description.sampleRate);
            gst_structure_get_int(s, "channels", &description.channel);
            const char* format = gst_structure_get_string(s, "format");
            description.depth = (format && std::strncmp(format, "S24", 3) == 0) ? 24 : 16;
            description.bigEndian = !(format && std::strstr(format, "LE"));
            description.codec = branch->encoding->codec;
            if (target) target->onAudioStreamConfig(description);
        }
    }
    if (caps != nullptr) gst_caps_unref(caps);
    if (target != nullptr && buffer != nullptr) {
        GstClockTime time = GST_BUFFER_PTS(buffer);
        if (!GST_CLOCK_TIME_IS_VALID(time)) time = GST_BUFFER_DTS(buffer);
        const uint64_t timestamp = GST_CLOCK_TIME_IS_VALID(time) ? time / GST_USECOND : 0;
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const unsigned int size = static_cast<unsigned int>(map.size);
            if (branch->encoding->video) {
                const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
                target->onVideoFrame(map.data, size, key, timestamp);
            } else {
                target->onAudioFrame(map.data, size, timestamp);
            }
            gst_buffer_unmap(buffer, &map);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

bool RtspClientSession::onBusMessage(GstMessage* message) {
    if (stopping) return true;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            CLIENT_LOG(3, url, ": ", error ? error->message : "error", " (", debug ? debug : "", ")");
            fail(error && error->message ? error->message : "Unknown error.");
            if (error) g_error_free(error);
            g_free(debug);
            break;
        }
        case GST_MESSAGE_EOS:
            fail("The stream ended.");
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
                int expected = RTSP_CLIENT_CONNECTING;
                if (state.compare_exchange_strong(expected, RTSP_CLIENT_PLAYING)) {
                    CLIENT_LOG(4, "playing ", url);
                    if (IRtspClientSessionObserver* target = observer.load()) target->onConnected();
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

void RtspClientSession::fail(const std::string& text) {
    // Report the first failure of a run only; what follows is its echo.
    if (state.exchange(RTSP_CLIENT_FAILED) == RTSP_CLIENT_FAILED) return;
    CLIENT_LOG(3, url, ": connection failed: ", text);
    if (IRtspClientSessionObserver* target = observer.load()) target->onConnectError(text);
}

}  // namespace Quarnel::rtsp
