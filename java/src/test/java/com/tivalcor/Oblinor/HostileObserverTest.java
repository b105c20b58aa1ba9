package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Observers that throw in every callback: the engine's, the controller
 * observer's routes, an RTSP server's and an RTSP client's. Each exception is
 * logged once at level 3 ("WARN ... <method> threw <exception>") and cleared;
 * the native side goes on, the next JNI call is legal, nothing crashes (the
 * test runs under -Xcheck:jni, whose warnings fail it).
 */
class HostileObserverTest {
    @TempDir
    Path logs;
    @TempDir
    Path peerDirectory;

    /** Counts the exceptions thrown per method; every message is unique. */
    static final class Throws {
        final Map<String, AtomicInteger> counts = new ConcurrentHashMap<>();

        RuntimeException next(String method) {
            int n = counts.computeIfAbsent(method, m -> new AtomicInteger()).incrementAndGet();
            return new IllegalStateException("hostile " + method + " #" + n);
        }

        int count(String method) {
            AtomicInteger n = counts.get(method);
            return n == null ? 0 : n.get();
        }
    }

    /** Lines "WARN <tag>: <method> threw java.lang.IllegalStateException: hostile <method> #n". */
    private static int logged(TestSupport.LogFile log, String method) {
        int found = 0;
        for (String line : log.lines()) {
            if (line.contains(" WARN ") && line.contains(method + " threw java.lang.IllegalStateException: hostile "
                    + method + " #")) {
                ++found;
            }
        }
        return found;
    }

    /** Each of `thrown` exceptions of `method` is in the log exactly once. */
    private static void expectLoggedOnce(TestSupport.LogFile log, Throws thrown, String method) {
        int expected = thrown.count(method);
        TestSupport.waitFor(3000, () -> logged(log, method) >= expected);
        assertEquals(expected, logged(log, method), method + ": one log line per exception");
        for (int n = 1; n <= expected; ++n) {
            String text = "hostile " + method + " #" + n;
            int lines = 0;
            for (String line : log.lines()) {
                if (line.endsWith(text) || line.contains(text + " ")) ++lines;
            }
            assertEquals(1, lines, text);
        }
    }

    int controlPort;

    private Engine engine(String name, boolean search, boolean controlled) {
        controlPort = TestSupport.freePort();
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName(name), controlPort);
        configuration.enableSearch = search;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = controlled;
        return new Engine(configuration);
    }

    @Test
    void engineObserverThrowsOnEveryDeviceEvent() throws Exception {
        Throws thrown = new Throws();
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        String name = TestSupport.uniqueName("hostile-peer");
        try (Engine engine = engine("hostile-events", true, false)) {
            Map<String, Boolean> seen = new ConcurrentHashMap<>();
            engine.addObserver(new Engine.EngineObserver() {
                @Override
                public void onDeviceAdd(Device device) {
                    if (name.equals(device.info.name)) seen.put("add", true);
                    throw thrown.next("onDeviceAdd");
                }

                @Override
                public void onDeviceRemove(Device device) {
                    if (name.equals(device.info.name)) seen.put("remove", true);
                    throw thrown.next("onDeviceRemove");
                }
            });
            try (Peer peer = new Peer(name, peerDirectory)) {
                assertTrue(peer.awaitReady(), "the peer engine does not run");
                assertTrue(TestSupport.waitFor(15000, () -> seen.containsKey("add")), "the peer was not seen");
                // The next JNI call after a thrown callback is legal.
                assertNotNull(engine.getDevices());
            }
            assertTrue(TestSupport.waitFor(15000, () -> seen.containsKey("remove")), "the peer's leave was not seen");
            assertNotNull(engine.getDevices());
            expectLoggedOnce(log, thrown, "onDeviceAdd");
            expectLoggedOnce(log, thrown, "onDeviceRemove");
        }
    }

    @Test
    void controllerObserverThrowsOnEveryRoute() throws Exception {
        Throws thrown = new Throws();
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        try (Engine engine = engine("hostile-routes", false, true)) {
            // Every method of the interface throws.
            ControllerObserver hostile = (ControllerObserver) java.lang.reflect.Proxy.newProxyInstance(
                    ControllerObserver.class.getClassLoader(), new Class<?>[] {ControllerObserver.class},
                    (proxy, method, arguments) -> {
                        if (method.getDeclaringClass() == Object.class) {
                            switch (method.getName()) {
                                case "hashCode": return System.identityHashCode(proxy);
                                case "equals": return proxy == arguments[0];
                                default: return "hostile observer";
                            }
                        }
                        throw thrown.next(method.getName());
                    });
            engine.addControllerObserver(hostile);
            String self = "127.0.0.1:" + controlPort;
            try (Peer peer = new Peer(TestSupport.uniqueName("hostile-caller"), peerDirectory)) {
                assertTrue(peer.awaitReady(), "the peer's control server does not answer");
                String[][] calls = {
                    {"ring", "1", "onSetRing"}, {"key", "42", "onSetKey"},
                    {"upgradeProgress", "77", "onReceiveDeviceUpgradeProgress"},
                    {"join", "6", "onNoticeChannelJoin"}, {"leave", "6", "onNoticeChannelLeave"},
                    {"serverStart", "", "onSetRtspServerStart"}, {"serverStop", "", "onSetRtspServerStop"},
                    {"serverStatus", "3", "onReceiveRtspServerStatus"},
                    {"clientStart", "rtsp://127.0.0.1:9554/cam", "onSetRtspClientStart"},
                    {"clientStop", "", "onSetRtspClientStop"}, {"clientStatus", "1", "onReceiveRtspClientStatus"},
                    {"customer", "text", "onCustomerString"}, {"urls", "", "onGetRtspServerUrl"},
                    {"getFile", "name q " + peerDirectory, "onGetDeviceFile"},
                    {"sendFile", "kind log " + peerDirectory.resolve("served.bin"), "onReceiveDeviceFile"},
                };
                for (int round = 0; round < 2; ++round) {
                    for (String[] call : calls) {
                        String result = peer.call(call[0], self, call[1]);
                        assertNotNull(result, call[0]);
                        assertTrue(thrown.count(call[2]) >= round + 1, call[2] + " was called: " + result);
                    }
                }
                // The engine and its JNI are fine afterwards.
                assertNotNull(engine.getDevices());
            }
            for (String method : thrown.counts.keySet()) expectLoggedOnce(log, thrown, method);
        }
    }

    @Test
    void rtspObserversThrowOnEveryEvent() throws Exception {
        Throws thrown = new Throws();
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        try (Engine engine = engine("hostile-rtsp", false, false)) {
            engine.setEngineLogLevel(3);
            RtspServer server = engine.createRtspServer();
            assertNotNull(server, "no RtspServer");
            server.addRtspServerObserver(new RtspServer.RtspServerObserver() {
                @Override
                public void onStartVideoStream() {
                    throw thrown.next("onStartVideoStream");
                }

                @Override
                public void onStopVideoStream() {
                    throw thrown.next("onStopVideoStream");
                }

                @Override
                public void onVideoKeyframeRequest() {
                    throw thrown.next("onVideoKeyframeRequest");
                }

                @Override
                public void onVideoBitrateChange(int bitrate) {
                    throw thrown.next("onVideoBitrateChange");
                }
            });
            Base.VideoStreamConfiguration video = new Base.VideoStreamConfiguration(640, 480, 30, 2000, "H264");
            assertEquals(0, server.startRtspServer("hostile-" + ProcessHandle.current().pid(), 0, false,
                    new Base.AudioStreamConfiguration(), true, video));
            String url = server.getUrl();
            assertNotNull(url);
            url = "rtsp://127.0.0.1:" + url.substring(url.lastIndexOf(':') + 1);
            // The pusher of RtspTest, with this test's own copy of the video.
            Path file = peerDirectory.resolve("hostile.264");
            Process ffmpeg = new ProcessBuilder("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=640x480:rate=30", "-t", "2", "-c:v", "libx264", "-preset", "veryfast",
                    "-profile:v", "baseline", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-x264-params",
                    "repeat-headers=1", "-f", "h264", file.toString()).inheritIO().start();
            assertEquals(0, ffmpeg.waitFor(), "ffmpeg");
            RtspTest.accessUnits = RtspTest.splitAccessUnits(java.nio.file.Files.readAllBytes(file));
            AtomicInteger frames = new AtomicInteger();
            try (RtspTest.Pusher pusher = new RtspTest.Pusher(server)) {
                for (boolean tcp : new boolean[] {true, false}) {
                    RtspClient client = engine.createRtspClient();
                    client.addRtspClientObserver(new RtspClient.RtspClientObserver() {
                        @Override
                        public void onVideoStreamConfig(int width, int height, int frameRate, String codec) {
                            throw thrown.next("onVideoStreamConfig");
                        }

                        @Override
                        public void onVideoFrame(byte[] frame, int size, boolean keyFrame) {
                            frames.incrementAndGet();
                            throw thrown.next("onVideoFrame");
                        }

                        @Override
                        public void onConnected() {
                            throw thrown.next("onConnected");
                        }

                        @Override
                        public void onConnectError(String error) {
                            throw thrown.next("onConnectError");
                        }
                    });
                    int before = frames.get();
                    assertEquals(0, client.startRtspClient(url, tcp));
                    assertTrue(TestSupport.waitFor(10000, () -> frames.get() >= before + 30),
                            "frames keep coming although every callback throws");
                    assertEquals(0, client.stopRtspClient());
                    client.close();
                }
                // A client of a closed port: onConnectError throws too.
                RtspClient failing = engine.createRtspClient();
                failing.addRtspClientObserver(new RtspClient.RtspClientObserver() {
                    @Override
                    public void onConnectError(String error) {
                        throw thrown.next("onConnectError");
                    }
                });
                assertEquals(0, failing.startRtspClient(
                        "rtsp://127.0.0.1:" + TestSupport.freePort() + "/none", true));
                assertTrue(TestSupport.waitFor(10000, () -> thrown.count("onConnectError") >= 1));
                assertEquals(0, failing.stopRtspClient());
                failing.close();
            }
            assertEquals(0, server.stopRtspServer());
            server.close();
            for (String method : new String[] {"onStartVideoStream", "onStopVideoStream", "onVideoKeyframeRequest",
                    "onVideoStreamConfig", "onVideoFrame", "onConnected", "onConnectError"}) {
                assertTrue(thrown.count(method) >= 1, method + " was called");
            }
            for (String method : thrown.counts.keySet()) expectLoggedOnce(log, thrown, method);
        }
    }
}
