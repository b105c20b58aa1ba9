package com.tivalcor.Oblinor;

/**
 * Receives a live RTSP stream. Obtained from {@link Engine#createRtspClient()};
 * {@link #close()} releases it (it stops receiving once released).
 */
public class RtspClient implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** Address of the native client; 0 makes every call fail. */
    private long nativeImpl;
    private final Engine engine;

    /**
     * What the client receives. Stream descriptions and frames arrive on the
     * streaming library's threads, {@code onConnected} and
     * {@code onConnectError} on the engine's task-queue thread (each a native
     * thread attached to the VM for the call), so {@code onConnected} may come
     * after the first frames. The frame arrays are the observer's to keep. An
     * exception thrown here is logged and dropped.
     */
    public interface RtspClientObserver {
        default void onVideoStreamConfig(int width, int height, int frameRate, String codec) {}

        /** One video access unit; {@code keyFrame} is true for a key frame. */
        default void onVideoFrame(byte[] frame, int size, boolean keyFrame) {}

        default void onAudioStreamConfig(int sampleRate, int channel, int depth, String codec) {}

        default void onAudioFrame(byte[] frame, int size) {}

        default void onConnectError(String error) {}

        default void onConnected() {}
    }

    /** Wraps a handle from {@link Engine#createNativeRtspClient()}; close() hands it back to {@code engine}. */
    public RtspClient(Engine engine, long nativeImpl) {
        this.engine = engine;
        this.nativeImpl = nativeImpl;
    }

    /** Connects to {@code url}; {@code tcp} true carries RTP over the RTSP connection, false over UDP. */
    public native int startRtspClient(String url, boolean tcp);

    public native int stopRtspClient();

    /** Sets the observer, replacing the one before. */
    public native int addRtspClientObserver(RtspClientObserver observer);

    /**
     * Releases the native client; later calls on this object fail with -1. A
     * call running on another thread meanwhile finishes first: the client
     * stops receiving when it returns. The release waits for an observer
     * callback running on another thread, not for the one it is called from:
     * a callback may close its own client.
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
        // progress, which may close this client too.
        if (handle != 0) engine.releaseNativeRtspClient(handle);
    }

    /** Makes every later call fail (the engine released the native object). */
    synchronized void invalidate() {
        nativeImpl = 0;
    }
}
