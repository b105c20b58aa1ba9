package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A secure Java engine pairs with a secure device (the peer process) and controls it; strangers are refused. */
class SecurePairingTest {
    private static final String CODE = "314-159-265";

    @TempDir
    static Path peerDirectory;
    @TempDir
    static Path peerState;
    @TempDir
    Path logs;

    static Peer peer;

    @BeforeAll
    static void start() throws Exception {
        peer = new Peer(TestSupport.uniqueName("pairing-peer"), peerDirectory, peerState, CODE);
        assertTrue(peer.awaitReady(), "the secure peer did not start");
    }

    @AfterAll
    static void stop() throws Exception {
        if (peer != null) peer.close();
    }

    private Engine secureEngine(Path state) {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("pairing-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        if (state != null) configuration.security.stateDirectory = state.toString();
        return new Engine(configuration);
    }

    private static List<String> fingerprints(Pairing[] pairings) {
        List<String> list = new ArrayList<>();
        for (Pairing pairing : pairings) list.add(pairing.fingerprint);
        return list;
    }

    @Test
    void pairsThenControlsTheDevice(@TempDir Path state) throws Exception {
        try (Engine engine = secureEngine(state)) {
            Controller controller = engine.getController();
            assertNotNull(controller);
            Engine.SecureIdentity identity = engine.getSecureIdentity();
            assertNotNull(identity);

            peer.clearEvents();
            assertEquals(-1, controller.pairDevice(peer.address(), "314-159-266"), "a wrong code");
            assertEquals(-1, controller.setRing(peer.address(), true), "not paired yet");

            assertEquals(0, controller.pairDevice(peer.address(), "314 159 265"));
            assertTrue(fingerprints(engine.getPairings()).contains(peer.fingerprint()));
            assertTrue(peer.pairings().contains(identity.fingerprint), "the device trusts the controller");

            assertEquals(0, controller.setRing(peer.address(), true));
            assertEquals("127.0.0.1|1", peer.nextEvent("onSetRing"));
            Controller.DeviceConfiguration device = controller.getDeviceConfiguration(peer.address());
            assertNotNull(device);
            assertEquals("peer-type", device.type);

            // Once the device forgets the controller, its requests are refused.
            assertEquals(0, peer.revoke(identity.fingerprint));
            peer.clearEvents();
            assertEquals(-1, controller.setRing(peer.address(), false));
        }
    }

    @Test
    void anUnpairedControllerIsRefused(@TempDir Path state) throws Exception {
        peer.clearEvents();
        try (Engine engine = secureEngine(state)) {
            Controller controller = engine.getController();
            assertNotNull(controller);
            assertEquals(-1, controller.setRing(peer.address(), true));
            assertNull(controller.getDeviceConfiguration(peer.address()));
        }
        try (Engine plain = secureEngine(null)) {
            Controller controller = plain.getController();
            assertNotNull(controller);
            assertEquals(-1, controller.setRing(peer.address(), true), "a plain controller");
            assertEquals(-1, controller.pairDevice(peer.address(), CODE), "a plain engine cannot pair");
        }
        assertNull(peer.nextEvent("onSetRing"), "a refused request reached the device");
    }
}
