package com.tivalcor.Oblinor;

/** The RTSP records shared by {@link Controller}, {@link ControllerObserver} and {@link RtspServer}. */
public final class Base {
    private Base() {}

    /** Description of an audio stream. Codecs: "L16", "L24". */
    public static class AudioStreamConfiguration {
        public boolean bigEndian = true;
        public int sampleRate = 48000;
        public int channel = 2;
        /** Bits per sample. */
        public int depth = 16;
        public String codec = "L16";

        public AudioStreamConfiguration() {}

        public AudioStreamConfiguration(boolean bigEndian, int sampleRate, int channel, int depth, String codec) {
            this.bigEndian = bigEndian;
            this.sampleRate = sampleRate;
            this.channel = channel;
            this.depth = depth;
            this.codec = codec;
        }

        @Override
        public String toString() {
            return "AudioStreamConfiguration{bigEndian=" + bigEndian + ", sampleRate=" + sampleRate + ", channel="
                    + channel + ", depth=" + depth + ", codec=" + codec + "}";
        }
    }

    /** Description of a video stream. Codecs: "H264", "H265", "MJPEG". */
    public static class VideoStreamConfiguration {
        public int width = 1920;
        public int height = 1080;
        public int frameRate = 30;
        /** kbit/s. */
        public int kBitrate = 4000;
        public String codec = "H264";

        public VideoStreamConfiguration() {}

        public VideoStreamConfiguration(int width, int height, int frameRate, int kBitrate, String codec) {
            this.width = width;
            this.height = height;
            this.frameRate = frameRate;
            this.kBitrate = kBitrate;
            this.codec = codec;
        }

        @Override
        public String toString() {
            return "VideoStreamConfiguration{width=" + width + ", height=" + height + ", frameRate=" + frameRate
                    + ", kBitrate=" + kBitrate + ", codec=" + codec + "}";
        }
    }

    /** One RTSP stream that a device offers. */
    public static class RtspServerUrlInfo {
        public String url = "";
        public boolean audioEnable = false;
        public boolean videoEnable = false;
        public AudioStreamConfiguration audioConfig = new AudioStreamConfiguration();
        public VideoStreamConfiguration videoConfig = new VideoStreamConfiguration();

        public RtspServerUrlInfo() {}

        public RtspServerUrlInfo(String url, boolean audioEnable, AudioStreamConfiguration audioConfig,
                boolean videoEnable, VideoStreamConfiguration videoConfig) {
            this.url = url;
            this.audioEnable = audioEnable;
            this.audioConfig = audioConfig;
            this.videoEnable = videoEnable;
            this.videoConfig = videoConfig;
        }

        @Override
        public String toString() {
            return "RtspServerUrlInfo{url=" + url + ", audioEnable=" + audioEnable + ", videoEnable=" + videoEnable
                    + ", audioConfig=" + audioConfig + ", videoConfig=" + videoConfig + "}";
        }
    }
}
