// RTSP sessions: a server that publishes pushed frames and a client that
// receives a stream. Each session runs its own main-loop thread; observer
// events arrive on the streaming library's threads. Results are 0 for success
// and -1 for failure, the reason in the log. The observer is not owned and must
// outlive the session's running state (until stop() returns or the session is
// destroyed). Destroying a session stops it. What stop() and destruction do
// inside the session's own observer events is said with each session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Quarnel/Export.h"
#include "Quarnel/StreamConfiguration.h"

namespace Quarnel {

struct RtspServerSessionConfiguration {
    int port = 554;
    std::string networkInterfaceName;   // bind to this interface's address; every address when empty
    bool audioEnable = false;
    bool videoEnable = false;
    std::string sessionName;            // the path of the stream's URL
    AudioStreamConfiguration audioConfig;
    VideoStreamConfiguration videoConfig;
    TlsIdentity tls;                    // with a certificate: rtsps:// only (see start)
};

// Server events, all delivered on the server session's main-loop thread, one
// at a time.
//   onStart*Stream: the first peer started taking that stream (PLAY); the
//     events count peers, so a second viewer raises no second start.
//   onStop*Stream: the last peer stopped taking it (TEARDOWN, its connection
//     closed, its session timed out after 60 s of silence, or stop()).
//   onVideoKeyframeRequest: send a key frame soon: when a new media is built
//     for the first viewer (the stream is described only after its first
//     frames), when a viewer is turned away because no frames came yet (see
//     start), when a further peer starts playing video, on RTCP PLI/FIR from
//     a receiver and on a force-key-unit request.
//   onVideoBitrateChange: a new target in kbit/s from receiver reports: more
//     than 10 % loss in a report cuts the target by a quarter (not below an
//     eighth of videoConfig.kBitrate); three reports in a row under 2 % raise
//     it by a tenth, up to videoConfig.kBitrate.
class QUARNEL_API IRtspServerSessionObserver {
public:
    virtual void onStartVideoStream() = 0;
    virtual void onStopVideoStream() = 0;
    virtual void onStartAudioStream() = 0;
    virtual void onStopAudioStream() = 0;
    virtual void onVideoKeyframeRequest() = 0;
    virtual void onVideoBitrateChange(const int& bitrate) = 0;
    virtual ~IRtspServerSessionObserver() = default;
};

// start: serves rtsp://<address>:<port>/<sessionName> with the enabled streams
//   (video "H264", "H265" or "MJPEG"; audio "L16" with depth 16 or "L24" with
//   depth 24, samples big-endian, or little-endian when bigEndian is false).
//   Port 0 takes a free port (see getUrl). With networkInterfaceName the RTSP
//   and RTP/RTCP sockets bind to that interface's IPv4 address, otherwise to
//   every address. -1 when already started, when no stream is enabled, for an
//   unknown codec, an invalid size/rate/sample format, a session name that is
//   not a plain path (letters, digits, -._~/), an interface without IPv4
//   address, a missing GStreamer element, or a port that cannot be bound.
//   Peers that would hold the shared stream up are disconnected (logged at
//   level 3): a connection whose peer acknowledges nothing of what waits in
//   its send queue for 2 s (a reader that stopped reading; reset, so that the
//   unread bytes are discarded at once), and a connection without an RTSP
//   session whose request is still incomplete 10 s after its last answer (a
//   peer dribbling bytes). A request body above 64 KiB is refused (413) and
//   ends the connection.
//   A viewer that asks for the stream (DESCRIBE, or SETUP without one) while
//   some enabled stream had no push for 3 s and no viewer is served gets
//   503 at once, since the stream is described from its frames; one let in
//   whose stream has no data 4 s later gets 503 too (the loop serves no other
//   peer while a new stream waits for its first frames).
// stop: disconnects every peer and frees the port before it returns, also
//   while a viewer waits for the first frames; 0, also when not started.
// Inside the session's own events (on its main-loop thread) stop() and the
//   release of the last reference are safe: they return at once, pushes and
//   getUrl fail from then on, no further event is delivered after a release,
//   and the peers are disconnected and the port freed as soon as the event
//   returns. start() returns -1 there.
// With tls.certificatePem set the server speaks TLS only and serves
//   rtsps://<address>:<port>/<sessionName>: it presents tls.certificatePem
//   (with tls.privateKeyPem), requires a client certificate and completes
//   the handshake only when tls.trustPeer accepts that certificate's
//   fingerprint (a refused peer is logged at level 3 and gets no answer at
//   all; so does a plain rtsp:// client). trustPeer is asked at each
//   handshake, that is for each new connection: a peer already connected
//   stays until its connection ends. RTP goes interleaved in the TLS
//   connection only: a SETUP that asks for UDP or multicast is refused.
//   -1 from start as well for a certificate or key that does not parse.
// getUrl: the URL a peer on that interface can use (the host is the
//   interface's address; without an interface the first non-loopback IPv4
//   address, or 127.0.0.1; rtsps:// with tls). -1 when not started.
// push*Frame: one video access unit (Annex B byte stream for H.264/H.265,
//   one JPEG image for MJPEG) or a whole number of interleaved audio sample
//   frames. The bytes are copied before the call returns. timestamp 0: the
//   server stamps the frame with its clock at the push; otherwise
//   microseconds of any monotonic clock shared by audio and video (such as
//   Base::getCurrentTimeInUs), mapped so that the first stamped frame plays
//   at once. Key frames are recognised in the data (H.264 IDR, H.265 IRAP,
//   every JPEG). 0 when taken, and also when no peer is watching (the frame
//   is dropped then); -1 when not started, for no data, for a partial audio
//   frame, or when the stream refuses the frame.
class QUARNEL_API IRtspServerSession {
public:
    virtual int start(const RtspServerSessionConfiguration& configuration) = 0;
    virtual int stop() = 0;
    virtual int getUrl(std::string& url) = 0;
    virtual int pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) = 0;
    virtual int pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) = 0;
    // Replaces the observer (null allowed); returns 0.
    virtual int addObserver(IRtspServerSessionObserver* observer) = 0;
    virtual ~IRtspServerSession() = default;
};

struct RtspClientSessionConfiguration {
    bool flag = false;                  // true: RTP over the RTSP TCP connection; false: UDP
    std::string url;
    TlsIdentity tls;                    // with a certificate: rtsps:// only (see start)
};

// Client events. Descriptions and frames arrive on the stream's streaming
// thread (one thread per stream), a description before the first frame and
// again whenever the stream's format changes; bytes are valid during the call
// only. Video descriptions carry width, height, frame rate (0 when the stream
// does not say) and codec ("H264", "H265", "MJPEG"), kBitrate 0; audio ones
// sample rate, channels, depth and codec ("L16", "L24"), big-endian samples.
// Timestamps are microseconds of the receiving pipeline's running time, from
// the stream's RTP timestamps: differences follow the sender's. Video frames
// are whole access units (Annex B for H.264/H.265), starting at a key frame.
// onConnected (PLAY answered) and onConnectError arrive on the session's
// main-loop thread; onConnectError comes at most once per start, with the
// reason:
//   "Could not open resource for reading and writing." nothing listens at
//     the address (connection refused or unreachable);
//   "Not found" the server has no stream at that path;
//   "Timed out." the server accepted the connection but did not finish the
//     dialogue in time: silent for 5 s, or PLAY not answered within 10 s
//     (a server that trickles its answers);
//   "The server's answer is too large." the server sent more than 64 KiB
//     before PLAY was requested (such as a huge DESCRIBE body); nothing of
//     it is kept;
//   "The server's certificate is not trusted." (TLS only, see start);
//   "The stream ended." after the stream played, the server ended it (end of
//     stream, or its connection closed or reset), over TCP and UDP alike; a
//     server that only stops sending frames (its connection alive) is not
//     reported;
//   or another text of the streaming library (a malformed answer, say).
class QUARNEL_API IRtspClientSessionObserver {
public:
    virtual void onVideoStreamConfig(const VideoStreamConfiguration& configuration) = 0;
    // keyFrame is true for a key frame.
    virtual void onVideoFrame(const uint8_t* data, const unsigned int& size, const bool& keyFrame,
                              uint64_t timestamp) = 0;
    virtual void onAudioStreamConfig(const AudioStreamConfiguration& configuration) = 0;
    virtual void onAudioFrame(const uint8_t* data, const unsigned int& size, uint64_t timestamp) = 0;
    virtual void onConnectError(const std::string& error) = 0;
    virtual void onConnected() = 0;
    virtual ~IRtspClientSessionObserver() = default;
};

// The values of IRtspClientSession::getState.
enum RtspClientState {
    RTSP_CLIENT_IDLE = 0,        // not started, or stopped
    RTSP_CLIENT_CONNECTING = 1,  // started, PLAY not answered yet
    RTSP_CLIENT_PLAYING = 2,     // onConnected was reported
    RTSP_CLIENT_FAILED = 3,      // onConnectError was reported; stop() to retry
};

// start: connects to url (rtsp:// only); the flag selects the transport:
//   true interleaves RTP in the RTSP TCP connection, false receives RTP over
//   UDP. 0 when the connection attempt began (its outcome comes as an event);
//   -1 when already started (stop first), for a URL that is not rtsp://, or
//   when a GStreamer element is missing.
//   With tls.certificatePem set the URL must be rtsps:// instead (-1
//   otherwise, and for a certificate or key that does not parse): the
//   session speaks TLS, RTP interleaved in it whatever the flag says,
//   presents tls.certificatePem (with tls.privateKeyPem) when the server
//   asks for a client certificate, and goes on only with a server whose
//   certificate's fingerprint tls.trustPeer accepts. Another server is
//   refused with a line at level 2 naming its fingerprint, and reported
//   by onConnectError.
// stop: tears the session down (TEARDOWN sent, at most 200 ms wait) and
//   returns 0; 0 also when not started. Returns within a second, also when
//   the server holds an answer half-sent (its connection is shut down after
//   500 ms). May be called from the session's own events (and the session
//   destroyed there): it then waits only for the events running on other
//   threads, and the pipeline ends on a thread of its own shortly after.
//   The session writes its log lines with no lock of its own held, so a
//   logger output may call start() or stop(), also for a line written inside
//   them; on one of the session's threads stop() then acts as from an event.
//   A stop() that overlaps another returns once nothing more is reported.
class QUARNEL_API IRtspClientSession {
public:
    virtual int start(const RtspClientSessionConfiguration& configuration) = 0;
    virtual int stop() = 0;
    virtual int getState() = 0;
    // Replaces the observer (null allowed); returns 0.
    virtual int addObserver(IRtspClientSessionObserver* observer) = 0;
    virtual ~IRtspClientSession() = default;
};

class QUARNEL_API ISession {
public:
    static std::shared_ptr<IRtspServerSession> createRtspServerSession();
    static std::shared_ptr<IRtspClientSession> createRtspClientSession();
};

}  // namespace Quarnel
