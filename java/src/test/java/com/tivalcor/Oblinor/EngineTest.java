package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The Engine natives, the handle convention and the absent-handle results, in a real JVM. */
class EngineTest {
    private static final String TAG = "EngineJNI";

    @TempDir
    Path logs;

    private Engine.Configuration quiet(Path directory) {
        Engine.Configuration configuration =
                TestSupport.configuration(directory, TestSupport.uniqueName("engine-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        return configuration;
    }

    private static long nativeImpl(Object object) throws ReflectiveOperationException {
        Field field = object.getClass().getDeclaredField("nativeImpl");
        field.setAccessible(true);
        return field.getLong(object);
    }

    @Test
    void initializeReleaseInitialize(@TempDir Path second) throws Exception {
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        Engine engine = new Engine();
        assertFalse(engine.isInitialized());
        engine.release();  // before initialize: nothing happens

        engine.initialize(quiet(logs));
        long handle = nativeImpl(engine);
        assertNotEquals(0, handle);
        engine.initialize(quiet(logs));
        assertEquals(handle, nativeImpl(engine), "a second initialize keeps the holder");
        log.expectCount(1, "WARN", TAG, "engine has initialized yet.");
        log.expectCount(1, "INFO", TAG, "init engine success.");

        engine.release();
        assertEquals(0, nativeImpl(engine));
        assertNull(engine.getVersion());
        engine.release();  // twice: nothing happens

        engine.initialize(quiet(second));
        assertNotNull(engine.getVersion(), "initialised again");
        new TestSupport.LogFile(second).expectCount(1, "INFO", TAG, "init engine success.");
        engine.close();
        assertFalse(engine.isInitialized());
    }

    @Test
    void versionHasFourteenCharacters() {
        try (Engine engine = new Engine(quiet(logs))) {
            String version = engine.getVersion();
            assertNotNull(version);
            assertEquals(14, version.length(), version);
            assertTrue(version.matches("1\\.1\\.8\\.[0-9a-f]{8}"), version);
        }
    }

    @Test
    void getDevicesIsEmptyWithAHolderAndNullWithout() {
        try (Engine engine = new Engine(quiet(logs))) {
            Device[] devices = engine.getDevices();
            assertNotNull(devices);
            assertEquals(0, devices.length);
            assertNull(new Engine().getDevices());
        }
        new TestSupport.LogFile(logs).expectCount(1, "WARN", TAG, "native engine is null");
    }

    @Test
    void interfaceNamesSkipNullElements() {
        Engine.Configuration configuration = quiet(logs);
        configuration.enableBeingSearched = true;
        configuration.networkInterfaceNames = new String[] {null, "lo", null};
        try (Engine engine = new Engine(configuration)) {
            assertNotNull(engine.getVersion());
        }
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        assertEquals(1, log.count("INFO", "Oblinor.EngineImpl", "interface name: |lo ("), log.lines().toString());
    }

    @Test
    void nullInterfaceArrayAndNullStringsAreAccepted() {
        Engine.Configuration configuration = quiet(logs);
        configuration.networkInterfaceNames = null;
        configuration.enableBeingSearched = false;
        configuration.info.cpu = null;  // keeps the native default
        try (Engine engine = new Engine(configuration)) {
            assertNotNull(engine.getVersion());
        }
    }

    @Test
    void udpSinkPortIsTakenModulo65536() throws Exception {
        try (Engine engine = new Engine(quiet(logs));
                DatagramSocket socket = new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
            socket.setSoTimeout(5000);
            int port = socket.getLocalPort();
            for (int given : new int[] {port + 65536, port - 65536, port + 2 * 65536}) {
                assertEquals(0, engine.setEngineLogUdpSink("127.0.0.1", given), "port " + given);
                assertEquals(0, engine.setEngineLogLevel(4));  // writes an info line
                assertTrue(receiveLine(socket, "setLogLevel"), "no log datagram for port " + given);
            }
            assertEquals(0, engine.setEngineLogUdpSink("127.0.0.1", 65536), "65536 is port 0: sink off");
            assertEquals(0, engine.setEngineLogLevel(4));
            socket.setSoTimeout(300);
            assertFalse(receiveLine(socket, "Engine setLogLevel 4"), "sink should be off");
        }
    }

    private static boolean receiveLine(DatagramSocket socket, String text) throws Exception {
        byte[] buffer = new byte[4096];
        for (int i = 0; i < 20; ++i) {
            DatagramPacket packet = new DatagramPacket(buffer, buffer.length);
            try {
                socket.receive(packet);
            } catch (SocketTimeoutException e) {
                return false;
            }
            if (new String(packet.getData(), 0, packet.getLength(), StandardCharsets.UTF_8).contains(text)) return true;
        }
        return false;
    }

    @Test
    void absentHandlesGiveTheirResultsAndOneLineEach() {
        try (Engine engine = new Engine(quiet(logs))) {
            Engine bare = new Engine();
            assertEquals(-1, bare.setEngineLogLevel(4));
            assertEquals(-1, bare.setEngineLogUdpSink("127.0.0.1", 9));
            assertNull(bare.getVersion());
            assertNull(bare.getDevices());
            assertEquals(0, bare.getNativeController());
            assertNull(bare.getController());
            assertEquals(0, bare.createNativeRtspServer());
            assertEquals(0, bare.createNativeRtspClient());
            bare.releaseNativeRtspServer(12345);
            bare.releaseNativeRtspClient(12345);
            bare.addObserver(new Engine.EngineObserver() {
                @Override
                public void onDeviceAdd(Device device) {}

                @Override
                public void onDeviceRemove(Device device) {}
            });
            bare.addControllerObserver(new ControllerObserver() {});
            bare.release();

            Controller controller = new Controller(0);
            assertEquals(-1, controller.setRing("127.0.0.1:1", true));
            assertEquals(-1, controller.setKey("127.0.0.1:1", 1));
            assertEquals(-1, controller.sendDeviceFile("a", "k", "v", "/nonexistent"));
            assertEquals(-1, controller.setDeviceUpgrade("a", true));
            assertEquals(-1, controller.setCameraConfiguration("a", new Controller.CameraConfiguration()));
            assertEquals(-1, controller.setMicrophoneConfiguration("a", new Controller.MicrophoneConfiguration()));
            assertEquals(-1, controller.setSpeakerConfiguration("a", new Controller.SpeakerConfiguration()));
            assertEquals(-1, controller.noticeChannelJoin("a", 1));
            assertEquals(-1, controller.noticeChannelLeave("a", 1));
            assertEquals(-1, controller.setRtspServerStart("a"));
            assertEquals(-1, controller.setRtspServerStop("a"));
            assertEquals(-1, controller.sendRtspServerStatus("a", 1));
            assertEquals(-1, controller.setRtspClientStart("a", "rtsp://127.0.0.1/x"));
            assertEquals(-1, controller.setRtspClientStop("a"));
            assertEquals(-1, controller.sendRtspClientStatus("a", 1));
            assertEquals(-1, controller.setLogLevel("a", 4));
            assertEquals(-1, controller.setLogUdpSink("a", "127.0.0.1", 9));
            assertNull(controller.getDeviceConfiguration("a"));
            assertNull(controller.getDeviceFile("a", "k", "v", "/tmp"));
            assertNull(controller.sendCustomerString("a", "text"));
            assertNull(controller.getCameraConfiguration("a"));
            assertNull(controller.getMicrophoneConfiguration("a"));
            assertNull(controller.getSpeakerConfiguration("a"));
            assertNull(controller.getRtspServerUrl("a"));

            RtspServer server = new RtspServer(bare, 0);
            assertEquals(-1, server.startRtspServer("s", 0, true, new Base.AudioStreamConfiguration(), true,
                    new Base.VideoStreamConfiguration()));
            assertEquals(-1, server.stopRtspServer());
            assertNull(server.getUrl());
            assertEquals(-1, server.pushVideoFrame(new byte[4], 4));
            assertEquals(-1, server.pushAudioFrame(new byte[4], 4));
            assertEquals(-1, server.addRtspServerObserver(new RtspServer.RtspServerObserver() {}));
            server.close();

            RtspClient client = new RtspClient(bare, 0);
            assertEquals(-1, client.startRtspClient("rtsp://127.0.0.1:1/x", true));
            assertEquals(-1, client.stopRtspClient());
            assertEquals(-1, client.addRtspClientObserver(new RtspClient.RtspClientObserver() {}));
            client.close();
        }
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        log.expectCount(3, "WARN", TAG, "get native engine failed.");
        log.expectCount(3, "WARN", TAG, "native engine is null");
        log.expectCount(4, "WARN", TAG, "Get native EngineJNI failed");
        log.expectCount(24, "WARN", "ControllerJNI", "native controller is null");
        log.expectCount(6, "WARN", "RtspServerJNI", "native RtspServer is null");
        log.expectCount(3, "WARN", "RtspClientJNI", "native RtspClient is null");
    }

    @Test
    void nullArgumentsGiveAbsentResultsWithALine() {
        try (Engine engine = new Engine(quiet(logs))) {
            new Engine().initialize(null);
            assertEquals(-1, engine.setEngineLogUdpSink(null, 9));
            engine.addObserver(null);
            engine.addControllerObserver(null);
            Controller controller = engine.getController();
            assertNotNull(controller, "the engine hands out no Controller");
            assertEquals(-1, controller.setRing(null, true));
            assertNull(controller.sendCustomerString("127.0.0.1:1", null));
            assertEquals(-1, controller.setCameraConfiguration("127.0.0.1:1", null));
            RtspServer server = engine.createRtspServer();
            assertNotNull(server, "the engine hands out no RtspServer");
            assertEquals(-1, server.startRtspServer(null, 0, false, null, false, null));
            assertEquals(-1, server.pushVideoFrame(null, 0));
            assertEquals(-1, server.addRtspServerObserver(null));
            server.close();
            RtspClient client = engine.createRtspClient();
            assertNotNull(client, "the engine hands out no RtspClient");
            assertEquals(-1, client.startRtspClient(null, false));
            assertEquals(-1, client.addRtspClientObserver(null));
            client.close();
        }
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        log.expectCount(1, "WARN", TAG, "configuration is null");
        log.expectCount(1, "WARN", TAG, "setEngineLogUdpSink address is null");
        log.expectCount(1, "WARN", TAG, "addObserver observer is null");
        log.expectCount(1, "WARN", TAG, "addControllerObserver observer is null");
    }

    @Test
    void controllerHandleIsStablePerHolder() {
        try (Engine engine = new Engine(quiet(logs))) {
            long first = engine.getNativeController();
            assertNotEquals(0, first, "the engine hands out no Controller");
            assertEquals(first, engine.getNativeController());
        }
    }

    @Test
    void rtspHandlesAreFull64BitAndReleasedInAnyOrder() {
        try (Engine engine = new Engine(quiet(logs))) {
            long first = engine.createNativeRtspServer();
            assertNotEquals(0, first, "the engine hands out no RtspServer");
            long second = engine.createNativeRtspServer();
            long client = engine.createNativeRtspClient();
            long otherClient = engine.createNativeRtspClient();
            assertNotEquals(first, second);
            assertNotEquals(client, otherClient);
            assertArrayEquals(new long[] {0, 0}, new long[] {first >>> 48, second >>> 48}, "user-space addresses");
            RtspServer kept = new RtspServer(engine, second);
            engine.releaseNativeRtspServer(first);
            engine.releaseNativeRtspServer(first);  // second time: nothing
            assertEquals(0, kept.addRtspServerObserver(new RtspServer.RtspServerObserver() {}));
            engine.releaseNativeRtspClient(otherClient);
            RtspClient keptClient = new RtspClient(engine, client);
            assertEquals(0, keptClient.addRtspClientObserver(new RtspClient.RtspClientObserver() {}));
            kept.close();
            keptClient.close();
            engine.releaseNativeRtspClient(client);  // already released through close()
            engine.releaseNativeRtspServer(0);
        }
    }

    @Test
    void emojiInTheDeviceNameReachesTheEngineIntact() {
        String name = "caf\u00e9-\uD83D\uDE00-" + ProcessHandle.current().pid();
        Engine.Configuration configuration = quiet(logs);
        configuration.info.name = name;
        try (Engine engine = new Engine(configuration)) {
            assertNotNull(engine.getVersion());
        }
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        assertEquals(1, log.count("INFO", "Oblinor.EngineImpl", "Engine initialize name: " + name + " "),
                log.lines().toString());
    }
}
