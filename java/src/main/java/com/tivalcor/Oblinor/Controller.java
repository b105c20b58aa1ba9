package com.tivalcor.Oblinor;

/**
 * Sends control requests to other devices. Every call blocks the calling thread
 * for one HTTP request to the device at {@code address} ("host:port", as in
 * {@link Device#address}); int results are 0 for success and -1 for failure,
 * object results null on failure. Calls may come from several threads at once.
 * Obtained from {@link Engine#getController()}; valid until the engine's
 * release: a request in progress then still completes, later calls fail.
 */
public class Controller {
    static {
        NativeLibrary.load();
    }

    /** Address of the native controller; 0 makes every call fail. */
    private long nativeImpl;

    public Controller(long nativeImpl) {
        this.nativeImpl = nativeImpl;
    }

    /** Makes every later call fail (the engine that owns the native controller was closed). */
    synchronized void invalidate() {
        nativeImpl = 0;
    }

    /** General facts of a device. */
    public static class DeviceConfiguration {
        public String type = "";
        public String version = "";
        public String mac = "";
        public String serial_number = "";
    }

    public static class CameraConfiguration {
        public int width = 1920;
        public int height = 1080;
        public int frame_rate = 30;
        public int preset_position = -1;
        public int white_balance = 0;
        public int sharpness = 0;
        public int brightness = 0;
        public int hue = 0;
        public int saturation = 0;
        public String codec_type = "H264";
    }

    public static class MicrophoneConfiguration {
        public boolean mute = true;
        public int volume = 0;
    }

    public static class SpeakerConfiguration {
        public boolean mute = true;
        public int volume = 0;
        public int sound_mode = 0;
    }

    public native DeviceConfiguration getDeviceConfiguration(String address);

    /** Downloads the file the device names for (queryKey, queryValue) into {@code directory}; returns its name. */
    public native String getDeviceFile(String address, String queryKey, String queryValue, String directory);

    /** Uploads the file at {@code filePath}. */
    public native int sendDeviceFile(String address, String queryKey, String queryValue, String filePath);

    public native int setRing(String address, boolean ring);

    public native int setKey(String address, int key);

    /** Sends free text; returns the device's answer. */
    public native String sendCustomerString(String address, String text);

    public native int setDeviceUpgrade(String address, boolean upgrade);

    public native CameraConfiguration getCameraConfiguration(String address);

    public native int setCameraConfiguration(String address, CameraConfiguration configuration);

    public native MicrophoneConfiguration getMicrophoneConfiguration(String address);

    public native int setMicrophoneConfiguration(String address, MicrophoneConfiguration configuration);

    public native SpeakerConfiguration getSpeakerConfiguration(String address);

    public native int setSpeakerConfiguration(String address, SpeakerConfiguration configuration);

    public native int noticeChannelJoin(String address, int channel);

    public native int noticeChannelLeave(String address, int channel);

    public native int setRtspServerStart(String address);

    public native int setRtspServerStop(String address);

    public native int sendRtspServerStatus(String address, int status);

    /** Asks the device to play {@code rtspServerAddress}. */
    public native int setRtspClientStart(String address, String rtspServerAddress);

    public native int setRtspClientStop(String address);

    public native int sendRtspClientStatus(String address, int status);

    public native int setLogLevel(String address, int level);

    /** Points the device's UDP log sink at sinkAddress:port (port modulo 65536). */
    public native int setLogUdpSink(String address, String sinkAddress, int port);

    /** The RTSP streams that the device offers. */
    public native Base.RtspServerUrlInfo[] getRtspServerUrl(String address);

    /**
     * Secure mode: pairs this engine with the device at {@code address} using the device's pairing code;
     * afterwards each trusts the other. -1 when the engine is not in secure mode, the code is wrong, the
     * device refuses for now (too many failed attempts) or the connection is intercepted.
     */
    public native int pairDevice(String address, String pairingCode);
}
