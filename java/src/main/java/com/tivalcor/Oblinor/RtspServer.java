package com.tivalcor.Oblinor;

/**
 * Publishes live audio and video over RTSP at
 * rtsp://host:port/sessionName. Obtained from {@link Engine#createRtspServer()};
 * {@link #close()} releases it (it stops serving once released). Results are 0
 * for success and -1 for failure, the reason in the log.
 */
public class RtspServer implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** Address of the native server; 0 makes every call fail. */
    private long nativeImpl;
    private final Engine engine;

    /**
     * Stream events of the server. Calls arrive on the streaming library's
     * threads (native threads attached to the VM for each call). An exception
     * thrown here is logged and dropped.
     */
    public interface RtspServerObserver {
        default void onStartVideoStream() {}

        default void onStopVideoStream() {}

        default void onStartAudioStream() {}

        default void onStopAudioStream() {}

        /** A viewer asks for a video key frame: push one soon. */
        default void onVideoKeyframeRequest() {}

        default void onVideoBitrateChange(int bitrate) {}
    }

    /** Wraps a handle from {@link Engine#createNativeRtspServer()}; close() hands it back to {@code engine}. */
    public RtspServer(Engine engine, long nativeImpl) {
        this.engine = engine;
        this.nativeImpl = nativeImpl;
    }

    /** Serves the enabled streams under {@code sessionName} on {@code port} (0: any free port, see getUrl). */
    public native int startRtspServer(String sessionName, int port, boolean audioEnable,
            Base.AudioStreamConfiguration audioConfig, boolean videoEnable, Base.VideoStreamConfiguration videoConfig);

    public native int stopRtspServer();

    /** The URL being served, or null. */
    public native String getUrl();

    /** One encoded video access unit: the first {@code size} bytes of {@code frame}. */
    public native int pushVideoFrame(byte[] frame, int size);

    /** One chunk of audio samples: the first {@code size} bytes of {@code frame}. */
    public native int pushAudioFrame(byte[] frame, int size);

    /** Sets the observer, replacing the one before. */
    public native int addRtspServerObserver(RtspServerObserver observer);

    /**
     * Releases the native server; later calls on this object fail with -1 (or
     * null). A call running on another thread meanwhile finishes first: the
     * server stops serving when it returns. The release waits for an observer
     * callback running on another thread, not for the one it is called from:
     * a callback may close its own server.
     */
    @Override
    public void close() {
        long handle;
        synchronized (this) {
            handle = nativeImpl;
            nativeImpl = 0;
        }
        if (engine == null) return;
        engine.forget(this);
        // Outside the lock: the release waits for the observer's callback in
        // progress, which may close this server too.
        if (handle != 0) engine.releaseNativeRtspServer(handle);
    }

    /** Makes every later call fail (the engine released the native object). */
    synchronized void invalidate() {
        nativeImpl = 0;
    }
}
