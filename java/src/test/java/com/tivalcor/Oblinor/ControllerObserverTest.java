package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The controller observer bridge: a C++ Controller in the peer process sends
 * every route to this JVM's engine, whose Java ControllerObserver answers.
 */
class ControllerObserverTest {
    @TempDir
    static Path logs;
    @TempDir
    static Path peerDirectory;
    @TempDir
    static Path javaFiles;

    static Engine engine;
    static Peer peer;
    static String self;
    static final Recorder observer = new Recorder();

    /** Records every call as "method args|..." and answers as the table in each test expects. */
    static final class Recorder implements ControllerObserver {
        final Map<String, String> calls = new ConcurrentHashMap<>();
        final List<Thread> threads = new CopyOnWriteArrayList<>();
        volatile boolean throwOnKey;

        private int record(String method, Object... values) {
            StringBuilder text = new StringBuilder();
            for (Object value : values) text.append(text.length() == 0 ? "" : "|").append(value);
            calls.put(method, text.toString());
            threads.add(Thread.currentThread());
            return 0;
        }

        @Override
        public String onGetDeviceFile(String address, String queryKey, String queryValue) {
            record("onGetDeviceFile", address, queryKey, queryValue);
            return javaFiles.resolve("from-java.bin").toString();
        }

        @Override
        public String onReceiveDeviceFile(String address, String queryKey, String queryValue, String fileName,
                int size) {
            record("onReceiveDeviceFile", address, queryKey, queryValue, fileName, size);
            return javaFiles.resolve("incoming").toString();
        }

        @Override
        public int onReceiveDeviceFileStatus(String fileName, int status) {
            record("onReceiveDeviceFileStatus", fileName, status);
            return 9;
        }

        @Override
        public int onSetRing(String address, boolean ring) {
            record("onSetRing", address, ring);
            return 5;  // not used: the request succeeds
        }

        @Override
        public int onSetKey(String address, int key) {
            record("onSetKey", address, key);
            if (throwOnKey) throw new IllegalStateException("key refused by the test");
            return 5;
        }

        @Override
        public int onRealTimeLog(String address, String logText) {
            return record("onRealTimeLog", address, logText);
        }

        @Override
        public String onCustomerString(String address, String text) {
            record("onCustomerString", address, text);
            return "java:" + text;
        }

        @Override
        public int onReceiveDeviceUpgradeProgress(String address, int progress) {
            record("onReceiveDeviceUpgradeProgress", address, progress);
            return 5;
        }

        // Not part of ControllerObserver: the engine answers this request itself.
        public int onSetDeviceUpgrade(String address, boolean upgrade) {
            return record("onSetDeviceUpgrade", address, upgrade);
        }

        @Override
        public int onNoticeChannelJoin(String address, int channel) {
            return record("onNoticeChannelJoin", address, channel);
        }

        @Override
        public int onNoticeChannelLeave(String address, int channel) {
            record("onNoticeChannelLeave", address, channel);
            return 1;
        }

        @Override
        public int onSetRtspServerStart(String address) {
            record("onSetRtspServerStart", address);
            return 5;
        }

        @Override
        public int onSetRtspServerStop(String address) {
            return record("onSetRtspServerStop", address);
        }

        @Override
        public int onReceiveRtspServerStatus(String address, int status) {
            return record("onReceiveRtspServerStatus", address, status);
        }

        @Override
        public int onSetRtspClientStart(String address, String rtspServerAddress) {
            return record("onSetRtspClientStart", address, rtspServerAddress);
        }

        @Override
        public int onSetRtspClientStop(String address) {
            return record("onSetRtspClientStop", address);
        }

        @Override
        public int onReceiveRtspClientStatus(String address, int status) {
            record("onReceiveRtspClientStatus", address, status);
            return -3;
        }

        @Override
        public Base.RtspServerUrlInfo[] onGetRtspServerUrl(String address) {
            record("onGetRtspServerUrl", address);
            Base.RtspServerUrlInfo video = new Base.RtspServerUrlInfo();
            video.url = "rtsp://127.0.0.1:9554/java-video";
            video.videoEnable = true;
            video.videoConfig = new Base.VideoStreamConfiguration(640, 360, 24, 1200, "H264");
            Base.RtspServerUrlInfo audio = new Base.RtspServerUrlInfo();
            audio.url = "rtsp://127.0.0.1:9554/java-\uD83C\uDFB5";
            audio.audioEnable = true;
            audio.audioConfig = new Base.AudioStreamConfiguration(true, 44100, 1, 16, "L16");
            return new Base.RtspServerUrlInfo[] {video, null, audio};
        }
    }

    @BeforeAll
    static void start() throws Exception {
        int port = TestSupport.freePort();
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("observer-test"), port);
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        engine = new Engine(configuration);
        engine.addControllerObserver(new ControllerObserver() {});  // replaced below
        engine.addControllerObserver(observer);
        self = "127.0.0.1:" + port;
        Files.createDirectories(javaFiles.resolve("incoming"));
        byte[] content = new byte[50000];
        for (int i = 0; i < content.length; ++i) content[i] = (byte) (i * 13 + 1);
        Files.write(javaFiles.resolve("from-java.bin"), content);
        peer = new Peer(TestSupport.uniqueName("observer-peer"), peerDirectory);
    }

    @AfterAll
    static void stop() throws Exception {
        if (peer != null) peer.close();
        if (engine != null) engine.close();
    }

    private static void requireServer() throws InterruptedException {
        assertNotNull(engine.getController(), "the engine hands out no Controller");
        assertTrue(peer.awaitReady(), "the peer's control server does not answer");
    }

    /** {operation, arguments, expected peer result, observer method, expected recorded values (null: not called)}. */
    private static final String[][] ROUTES = {
        {"ring", "1", "0", "onSetRing", "127.0.0.1|true"},
        {"key", "42", "0", "onSetKey", "127.0.0.1|42"},
        {"upgradeProgress", "77", "0", "onReceiveDeviceUpgradeProgress", "127.0.0.1|77"},
        {"join", "6", "0", "onNoticeChannelJoin", "127.0.0.1|6"},
        {"leave", "6", "-1", "onNoticeChannelLeave", "127.0.0.1|6"},
        {"serverStart", "", "-1", "onSetRtspServerStart", "127.0.0.1"},
        {"serverStop", "", "0", "onSetRtspServerStop", "127.0.0.1"},
        {"serverStatus", "3", "0", "onReceiveRtspServerStatus", "127.0.0.1|3"},
        {"clientStart", "rtsp://127.0.0.1:9554/cam", "0", "onSetRtspClientStart", "127.0.0.1|rtsp://127.0.0.1:9554/cam"},
        {"clientStop", "", "0", "onSetRtspClientStop", "127.0.0.1"},
        {"clientStatus", "1", "-1", "onReceiveRtspClientStatus", "127.0.0.1|1"},
        {"upgrade", "1", "-1", "onSetDeviceUpgrade", null},
    };

    @Test
    void everyRouteReachesTheJavaObserverAndItsAnswerTravelsBack() throws Exception {
        requireServer();
        for (String[] route : ROUTES) {
            String what = route[0] + " " + route[1];
            observer.calls.remove(route[3]);
            String result = peer.call(route[0], self, route[1]);
            assertEquals(route[2], result, what);
            assertEquals(route[4], observer.calls.get(route[3]), what);
        }
    }

    @Test
    void configurationRequestsGetTheDefaultsWithoutJava() throws Exception {
        requireServer();
        assertEquals("0 |||", peer.call("deviceConfiguration", self, ""));
        assertEquals("0 1920|1080|30|-1|0|0|0|0|0|H264", peer.call("camera", self, ""));
        assertEquals("0 1|0", peer.call("microphone", self, ""));
        assertEquals("0 1|0|0", peer.call("speaker", self, ""));
    }

    @Test
    void customerStringWithAnEmojiRoundTrips() throws Exception {
        requireServer();
        String text = "\uD83D\uDE00 grinning, \u00e9t\u00e9, \u4e2d\u6587";
        assertEquals("0 java:" + text, peer.call("customer", self, text));
        assertEquals("127.0.0.1|" + text, observer.calls.get("onCustomerString"));
    }

    @Test
    void rtspServerUrlArraysAreRead() throws Exception {
        requireServer();
        String result = peer.call("urls", self, "");
        String[] parts = result.split(" ");
        assertEquals("0", parts[0]);
        assertEquals("2", parts[1], "the null element adds nothing: " + result);
        assertEquals("rtsp://127.0.0.1:9554/java-video|0|1|1|48000|2|16|L16|640|360|24|1200|H264", parts[2]);
        assertEquals("rtsp://127.0.0.1:9554/java-\uD83C\uDFB5|1|0|1|44100|1|16|L16|1920|1080|30|4000|H264", parts[3]);
    }

    @Test
    void filesUseTheJavaChosenPathAndDirectory() throws Exception {
        requireServer();
        String result = peer.call("getFile", self, "name from-java " + peerDirectory);
        assertTrue(result.startsWith("0 "), result);
        String name = result.substring(2);
        assertEquals("127.0.0.1|name|from-java", observer.calls.get("onGetDeviceFile"));
        assertArrayEquals(Files.readAllBytes(javaFiles.resolve("from-java.bin")),
                Files.readAllBytes(peerDirectory.resolve(name)));

        assertEquals("0", peer.call("sendFile", self, "kind log " + peerDirectory.resolve("served.bin")));
        assertEquals("127.0.0.1|kind|log|served.bin|100000", observer.calls.get("onReceiveDeviceFile"));
        assertTrue(TestSupport.waitFor(5000, () -> observer.calls.containsKey("onReceiveDeviceFileStatus")));
        assertEquals("served.bin|0", observer.calls.get("onReceiveDeviceFileStatus"));
        assertArrayEquals(Files.readAllBytes(peerDirectory.resolve("served.bin")),
                Files.readAllBytes(javaFiles.resolve("incoming").resolve("served.bin")));
    }

    @Test
    void anExceptionInTheObserverIsLoggedOnceAndCleared() throws Exception {
        requireServer();
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        observer.throwOnKey = true;
        try {
            peer.call("key", self, "13");
        } finally {
            observer.throwOnKey = false;
        }
        log.expectCount(1, "WARN", "EngineJNI", "onSetKey threw java.lang.IllegalStateException: key refused by the test");
        assertEquals("0", peer.call("ring", self, "0"), "the next call on that thread works");
        assertEquals("127.0.0.1|false", observer.calls.get("onSetRing"));
    }

    @Test
    void requestThreadsAreNotLeftAttached() throws Exception {
        requireServer();
        observer.threads.clear();
        for (int i = 0; i < 5; ++i) assertEquals("0", peer.call("ring", self, "1"));
        assertFalse(observer.threads.isEmpty());
        for (Thread thread : observer.threads) {
            assertFalse(thread == Thread.currentThread());
            assertTrue(TestSupport.waitFor(2000, () -> !thread.isAlive()), "still attached: " + thread);
        }
    }

    @Test
    void realTimeLogLinesArrive() throws Exception {
        requireServer();
        assertEquals("0", peer.call("realTimeLog", self, "a line from the peer"));
        assertTrue(TestSupport.waitFor(5000, () -> observer.calls.containsKey("onRealTimeLog")));
        String recorded = observer.calls.get("onRealTimeLog");
        assertNotNull(recorded);
        assertTrue(recorded.startsWith("127.0.0.1|"), recorded);
        assertTrue(recorded.contains("a line from the peer"), recorded);
    }
}
