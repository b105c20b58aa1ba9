package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.Callable;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The Controller natives against a second engine process (the peer) on loopback. */
class ControllerTest {
    @TempDir
    static Path logs;
    @TempDir
    static Path peerDirectory;

    static Engine engine;
    static Controller controller;
    static Peer peer;
    static String address;

    @BeforeAll
    static void start() throws Exception {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("controller-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        engine = new Engine(configuration);
        controller = engine.getController();
        peer = new Peer(TestSupport.uniqueName("controller-peer"), peerDirectory);
        address = peer.address();
    }

    @AfterAll
    static void stop() throws Exception {
        if (peer != null) peer.close();
        if (engine != null) engine.close();
    }

    private static void requireController() throws InterruptedException {
        assertNotNull(controller, "the engine hands out no Controller");
        assertTrue(peer.awaitReady(), "the peer's control server does not answer");
    }

    /** One row: a native call, its expected result and the event the peer must report. */
    private static void row(String what, Callable<Integer> call, String event, String values) throws Exception {
        peer.clearEvents();
        assertEquals(0, (int) call.call(), what);
        assertEquals(values, peer.nextEvent(event), what);
    }

    @Test
    void commandsReachThePeerWithTheirValues() throws Exception {
        requireController();
        row("setRing", () -> controller.setRing(address, true), "onSetRing", "127.0.0.1|1");
        row("setKey", () -> controller.setKey(address, 27), "onSetKey", "127.0.0.1|27");
        row("setDeviceUpgrade", () -> controller.setDeviceUpgrade(address, true), "onSetDeviceUpgrade", "127.0.0.1|1");
        row("noticeChannelJoin", () -> controller.noticeChannelJoin(address, 3), "onNoticeChannelJoin", "127.0.0.1|3");
        row("noticeChannelLeave", () -> controller.noticeChannelLeave(address, 4), "onNoticeChannelLeave",
                "127.0.0.1|4");
        row("setRtspServerStart", () -> controller.setRtspServerStart(address), "onSetRtspServerStart", "127.0.0.1");
        row("setRtspServerStop", () -> controller.setRtspServerStop(address), "onSetRtspServerStop", "127.0.0.1");
        row("sendRtspServerStatus", () -> controller.sendRtspServerStatus(address, 7), "onReceiveRtspServerStatus",
                "127.0.0.1|7");
        row("setRtspClientStart", () -> controller.setRtspClientStart(address, "rtsp://127.0.0.1:8554/x"),
                "onSetRtspClientStart", "127.0.0.1|rtsp://127.0.0.1:8554/x");
        row("setRtspClientStop", () -> controller.setRtspClientStop(address), "onSetRtspClientStop", "127.0.0.1");
        row("sendRtspClientStatus", () -> controller.sendRtspClientStatus(address, 2), "onReceiveRtspClientStatus",
                "127.0.0.1|2");

        Controller.CameraConfiguration camera = new Controller.CameraConfiguration();
        camera.width = 800;
        camera.height = 600;
        camera.frame_rate = 12;
        camera.preset_position = 2;
        camera.white_balance = 3;
        camera.sharpness = 4;
        camera.brightness = 5;
        camera.hue = 6;
        camera.saturation = 7;
        camera.codec_type = "MJPEG";
        row("setCameraConfiguration", () -> controller.setCameraConfiguration(address, camera),
                "onSetCameraConfiguration", "127.0.0.1|800|600|12|2|3|4|5|6|7|MJPEG");
        Controller.MicrophoneConfiguration microphone = new Controller.MicrophoneConfiguration();
        microphone.mute = false;
        microphone.volume = 33;
        row("setMicrophoneConfiguration", () -> controller.setMicrophoneConfiguration(address, microphone),
                "onSetMicrophoneConfiguration", "127.0.0.1|0|33");
        Controller.SpeakerConfiguration speaker = new Controller.SpeakerConfiguration();
        speaker.volume = 8;
        speaker.sound_mode = 1;
        row("setSpeakerConfiguration", () -> controller.setSpeakerConfiguration(address, speaker),
                "onSetSpeakerConfiguration", "127.0.0.1|1|8|1");
    }

    @Test
    void recordsComeBackFromThePeer() throws Exception {
        requireController();
        Controller.DeviceConfiguration device = controller.getDeviceConfiguration(address);
        assertNotNull(device);
        assertEquals("peer-type", device.type);
        assertEquals("9.8.7", device.version);
        assertEquals("02:00:00:00:00:01", device.mac);
        assertEquals("SN-\u00e9-\uD83D\uDE00", device.serial_number, "UTF-8 from the peer, emoji intact");

        Controller.CameraConfiguration camera = controller.getCameraConfiguration(address);
        assertNotNull(camera);
        assertArrayEquals(new int[] {640, 480, 15, 3, 4, 5, 6, 7, 8},
                new int[] {camera.width, camera.height, camera.frame_rate, camera.preset_position, camera.white_balance,
                    camera.sharpness, camera.brightness, camera.hue, camera.saturation});
        assertEquals("MJPEG", camera.codec_type);

        Controller.MicrophoneConfiguration microphone = controller.getMicrophoneConfiguration(address);
        assertNotNull(microphone);
        assertFalse(microphone.mute);
        assertEquals(42, microphone.volume);

        // The peer fills nothing in: the defaults travel.
        Controller.SpeakerConfiguration speaker = controller.getSpeakerConfiguration(address);
        assertNotNull(speaker);
        assertTrue(speaker.mute);
        assertEquals(0, speaker.volume);
        assertEquals(0, speaker.sound_mode);

        Base.RtspServerUrlInfo[] urls = controller.getRtspServerUrl(address);
        assertNotNull(urls);
        assertEquals(2, urls.length);
        assertEquals("rtsp://127.0.0.1:8554/one", urls[0].url);
        assertTrue(urls[0].audioEnable);
        assertFalse(urls[0].videoEnable);
        assertFalse(urls[0].audioConfig.bigEndian);
        assertArrayEquals(new int[] {16000, 1, 24},
                new int[] {urls[0].audioConfig.sampleRate, urls[0].audioConfig.channel, urls[0].audioConfig.depth});
        assertEquals("L24", urls[0].audioConfig.codec);
        assertEquals("rtsp://127.0.0.1:8554/two", urls[1].url);
        assertTrue(urls[1].videoEnable);
        assertArrayEquals(new int[] {1280, 720, 25, 2500}, new int[] {urls[1].videoConfig.width,
            urls[1].videoConfig.height, urls[1].videoConfig.frameRate, urls[1].videoConfig.kBitrate});
        assertEquals("H265", urls[1].videoConfig.codec);
    }

    @Test
    void customerStringWithAnEmojiSurvivesTheRoundTrip() throws Exception {
        requireController();
        String text = "hello \u00fcml\u00e4ut \uD83D\uDE00\uD83C\uDDE9\uD83C\uDDEA end";
        peer.clearEvents();
        assertEquals("echo:" + text, controller.sendCustomerString(address, text));
        assertEquals("127.0.0.1|" + text, peer.nextEvent("onCustomerString"));
        // An unpaired surrogate is no character: it travels as U+FFFD.
        assertEquals("echo:a\uFFFDb", controller.sendCustomerString(address, "a\uD800b"));
        assertEquals("echo:", controller.sendCustomerString(address, ""));
    }

    @Test
    void filesTravelBothWays(@TempDir Path downloads) throws Exception {
        requireController();
        peer.clearEvents();
        String name = controller.getDeviceFile(address, "name", "served", downloads.toString());
        assertNotNull(name);
        assertEquals("127.0.0.1|name|served", peer.nextEvent("onGetDeviceFile"));
        assertArrayEquals(Files.readAllBytes(peerDirectory.resolve("served.bin")),
                Files.readAllBytes(downloads.resolve(name)));

        Path upload = downloads.resolve("upload.bin");
        byte[] content = new byte[70000];
        for (int i = 0; i < content.length; ++i) content[i] = (byte) (i * 31);
        Files.write(upload, content);
        assertEquals(0, controller.sendDeviceFile(address, "kind", "log", upload.toString()));
        assertEquals("127.0.0.1|kind|log|upload.bin|70000", peer.nextEvent("onReceiveDeviceFile"));
        assertEquals("upload.bin|0", peer.nextEvent("onReceiveDeviceFileStatus"));
        assertArrayEquals(content, Files.readAllBytes(peerDirectory.resolve("received").resolve("upload.bin")));
    }

    @Test
    void logSettingsReachThePeer() throws Exception {
        requireController();
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        assertEquals(0, controller.setLogLevel(address, 4));
        log.expectCount(1, "INFO", "ControllerJNI", "native controller " + address);
        try (DatagramSocket socket =
                new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
            socket.setSoTimeout(5000);
            assertEquals(0, controller.setLogUdpSink(address, "127.0.0.1", socket.getLocalPort() + 65536));
            assertEquals(0, controller.setRing(address, false));  // the peer logs while answering
            DatagramPacket packet = new DatagramPacket(new byte[4096], 4096);
            try {
                socket.receive(packet);
            } catch (SocketTimeoutException e) {
                throw new AssertionError("no log line from the peer on port " + socket.getLocalPort());
            }
            assertEquals(0, controller.setLogUdpSink(address, "127.0.0.1", 0));
        }
    }

    @Test
    void anUnreachableDeviceGivesFailureResults() throws Exception {
        assertNotNull(controller, "the engine hands out no Controller");
        String closed = "127.0.0.1:" + TestSupport.freePort();
        assertEquals(-1, controller.setRing(closed, true));
        assertNull(controller.getCameraConfiguration(closed));
        assertNull(controller.sendCustomerString(closed, "x"));
        assertNull(controller.getRtspServerUrl(closed));
        assertEquals(-1, controller.sendDeviceFile(closed, "k", "v", "/nonexistent/file"));
    }
}
