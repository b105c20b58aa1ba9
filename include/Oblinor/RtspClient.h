// Receiving a live RTSP stream.
//
// start(url, flag) connects (flag true: RTP over the RTSP TCP connection; false:
// RTP over UDP). Stream descriptions and frames reach the RtspClientObserver at
// once on the streaming library's threads; the bytes are valid only during the
// call. onConnected and onConnectError arrive on the engine's task-queue thread,
// so onConnected may come after the first frames. The first argument is the
// client that reports. The observer is not owned: see "Observer lifetime".
//
// onConnectError texts: "Could not open resource for reading and writing."
// (nothing listens at the address), "Not found" (no stream at that path),
// "Timed out." (the server did not finish answering: silent for 5 s, or
// PLAY not answered within 10 s), "The server's answer is too large." (more
// than 64 KiB before PLAY was requested; the client keeps none of it),
// "The stream ended." (the server ended a stream that played: end of stream,
// or its connection closed or reset, over TCP and UDP alike; a server that
// only stops sending frames is not reported), or another text of the
// streaming library.
//
// stop() returns within about a second whatever the server does (a server
// that trickles an answer is cut off). stop() may be called, and the client
// destroyed (its last reference dropped), from any of its own callbacks:
// nothing is delivered afterwards, and the streaming threads end shortly
// after on a thread of their own.
//
// Observer lifetime. When addObserver() returns, the previous observer is no
// longer called: no call to it is running on another thread and none comes
// later, so it may be destroyed at once (addObserver(nullptr) lets one go).
// When stop() returns, no callback is running on another thread and none
// comes before the next start() (connection events still queued are
// dropped), so the observer may be destroyed unless the client is started
// again with it set. Called from inside a callback, addObserver() and stop()
// wait only for the callbacks on other threads, and not for those that call
// addObserver() or stop() at that moment themselves (two streaming threads'
// callbacks would otherwise wait for each other): the observer of the calling
// callback gets nothing more (after stop(), until a next start()) and may be
// destroyed once that callback no longer uses it. Dropping your last
// reference does not wait for a connection event being delivered (the
// delivery holds a reference of its own): call addObserver(nullptr) or stop()
// first when the observer goes together with the client.
//
// The client writes its log lines with no lock of its own held, so an
// EngineObserver::onLog (logOut set) may call start() and stop() on it, also
// for a line the client writes inside start() or stop(). stop() and
// addObserver() wait for the callbacks in progress (stop() also ends the
// client's threads), so a callback, or an onLog on one of those threads, must
// not wait for the thread that is in them. When two threads call stop() at
// once, both return once nothing more is delivered; the one that ended the
// stream also waited for its threads.
#pragma once

#include <cstdint>
#include <string>

#include "Oblinor/Export.h"
#include "Oblinor/Records.h"

namespace Oblinor {

class RtspClient;

class OBLINOR_API RtspClientObserver {
public:
    virtual void onVideoStreamConfig(const RtspClient* client, const int& width, const int& height,
                                     const int& frameRate, const std::string& codec) = 0;
    // frameFlag is true for a key frame.
    virtual void onVideoFrame(const RtspClient* client, const uint8_t* data, const unsigned int& size,
                              const bool& frameFlag, uint64_t timestamp) = 0;
    virtual void onAudioStreamConfig(const RtspClient* client, const int& sampleRate, const int& channel,
                                     const int& depth, const std::string& codec) = 0;
    virtual void onAudioFrame(const RtspClient* client, const uint8_t* data, const unsigned int& size,
                              uint64_t timestamp) = 0;
    virtual void onConnectError(const RtspClient* client, const std::string& error) = 0;
    virtual void onConnected(const RtspClient* client) = 0;
    virtual ~RtspClientObserver() = default;
};

class OBLINOR_API RtspClient {
public:
    virtual int start(const std::string& url, bool flag) = 0;
    virtual int stop() = 0;
    virtual int getState() = 0;
    // Replaces the observer (null allowed); returns 0 once the previous one
    // may be destroyed (see "Observer lifetime").
    virtual int addObserver(RtspClientObserver* observer) = 0;
    virtual ~RtspClient() = default;
};

}  // namespace Oblinor
