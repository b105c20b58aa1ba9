package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Set;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The secure-mode natives of Engine (identity, pairings) and the secure fields of Device, in a real JVM. */
class SecureEngineTest {
    private static final String PEER_A = "a1" + "0".repeat(62);
    private static final String PEER_B = "b2" + "f".repeat(62);
    /** 2100-01-01: a time that needs a Java long. */
    private static final long LATE = 4102444800L;

    @TempDir
    Path logs;
    @TempDir
    Path state;

    private Engine.Configuration quiet(Path stateDirectory, String pairingCode) {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("secure-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        if (stateDirectory != null) configuration.security.stateDirectory = stateDirectory.toString();
        configuration.security.pairingCode = pairingCode;
        return configuration;
    }

    private static boolean isFingerprint(String text) {
        return text != null && text.matches("[0-9a-f]{64}");
    }

    @Test
    void secureEngineHasAFingerprintAndACode() throws Exception {
        String fingerprint;
        try (Engine engine = new Engine(quiet(state, ""))) {
            Engine.SecureIdentity identity = engine.getSecureIdentity();
            assertNotNull(identity);
            assertTrue(isFingerprint(identity.fingerprint), identity.fingerprint);
            assertTrue(identity.pairingCode.matches("[0-9]{3}-[0-9]{3}-[0-9]{3}"), identity.pairingCode);
            fingerprint = identity.fingerprint;
        }
        Set<PosixFilePermission> ownerOnly = PosixFilePermissions.fromString("rw-------");
        for (String file : new String[] {"identity.key", "identity.crt"}) {
            assertEquals(ownerOnly, Files.getPosixFilePermissions(state.resolve(file)), file);
        }
        // The identity is kept; a code of one's own is shown as given.
        try (Engine engine = new Engine(quiet(state, "4711 0815"))) {
            Engine.SecureIdentity identity = engine.getSecureIdentity();
            assertNotNull(identity);
            assertEquals(fingerprint, identity.fingerprint);
            assertEquals("4711 0815", identity.pairingCode);
        }
    }

    @Test
    void plainAndUninitialisedEnginesHaveNoSecureIdentity() {
        Engine idle = new Engine();
        assertNull(idle.getSecureIdentity());
        assertNull(idle.getPairings());
        assertEquals(-1, idle.revokePairing(PEER_A));
        try (Engine engine = new Engine(quiet(null, ""))) {
            assertNotNull(engine.getVersion(), "initialised");
            assertNull(engine.getSecureIdentity());
            assertNull(engine.getPairings());
            assertEquals(-1, engine.revokePairing(PEER_A));
            assertEquals(-1, engine.revokePairing(null));
        }
    }

    @Test
    void pairingsAreListedAndRevoked() throws Exception {
        Files.write(state.resolve("pairings.json"),
                ("{\"pairings\":[{\"fingerprint\":\"" + PEER_A + "\",\"address\":\"127.0.0.1:9898\",\"paired_at\":"
                        + LATE + "},{\"fingerprint\":\"" + PEER_B + "\",\"address\":\"10.0.0.7\",\"paired_at\":5}]}")
                        .getBytes(StandardCharsets.UTF_8));
        Files.setPosixFilePermissions(state.resolve("pairings.json"), PosixFilePermissions.fromString("rw-------"));
        try (Engine engine = new Engine(quiet(state, ""))) {
            Pairing[] pairings = engine.getPairings();
            assertNotNull(pairings);
            assertEquals(2, pairings.length);
            assertEquals(PEER_A, pairings[0].fingerprint);
            assertEquals("127.0.0.1:9898", pairings[0].address);
            assertEquals(LATE, pairings[0].pairedAt);
            assertEquals(PEER_B, pairings[1].fingerprint);
            assertEquals("10.0.0.7", pairings[1].address);
            assertEquals(5, pairings[1].pairedAt);

            assertEquals(0, engine.revokePairing(PEER_A));
            assertEquals(-1, engine.revokePairing(PEER_A), "not paired any more");
            assertEquals(-1, engine.revokePairing(null));
            pairings = engine.getPairings();
            assertNotNull(pairings);
            assertEquals(1, pairings.length);
            assertEquals(PEER_B, pairings[0].fingerprint);
        }
        String kept = new String(Files.readAllBytes(state.resolve("pairings.json")), StandardCharsets.UTF_8);
        assertFalse(kept.contains(PEER_A), kept);
        assertTrue(kept.contains(PEER_B), kept);
        try (Engine engine = new Engine(quiet(state, ""))) {
            Pairing[] pairings = engine.getPairings();
            assertNotNull(pairings);
            assertEquals(1, pairings.length, "the revocation was kept");
            assertEquals(0, engine.revokePairing(PEER_B));
            pairings = engine.getPairings();
            assertNotNull(pairings);
            assertEquals(0, pairings.length);
        }
    }

    @Test
    void aSecureDeviceIsFoundWithItsFingerprint(@TempDir Path peerDirectory, @TempDir Path peerState)
            throws Exception {
        Engine.Configuration configuration = quiet(null, "");
        configuration.enableSearch = true;
        try (Peer peer = new Peer(TestSupport.uniqueName("secure-peer"), peerDirectory, peerState, "123456789");
                Engine engine = new Engine(configuration)) {
            assertTrue(peer.awaitReady(), "the peer did not start");
            String fingerprint = peer.fingerprint();
            assertTrue(isFingerprint(fingerprint), fingerprint);
            Device[] found = new Device[1];
            assertTrue(TestSupport.waitFor(15000, () -> {
                Device[] devices = engine.getDevices();
                if (devices == null) return false;
                for (Device device : devices) {
                    if (device.info.name.equals(peer.name)) found[0] = device;
                }
                return found[0] != null;
            }), "the secure peer was not found");
            assertTrue(found[0].secure);
            assertEquals(fingerprint, found[0].fingerprint);
        }
    }
}
