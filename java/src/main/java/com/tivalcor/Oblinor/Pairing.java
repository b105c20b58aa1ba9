package com.tivalcor.Oblinor;

/** A peer that a secure engine trusts after pairing, in either direction (see {@link Engine#getPairings()}). */
public class Pairing {
    /** The peer's certificate fingerprint: 64 lowercase hex characters. */
    public String fingerprint = "";
    /** Where it was when paired: a device's "host:port", a controller's IP. */
    public String address = "";
    /** Seconds since 1970-01-01 UTC. */
    public long pairedAt = 0;

    @Override
    public String toString() {
        return "Pairing{fingerprint=" + fingerprint + ", address=" + address + ", pairedAt=" + pairedAt + "}";
    }
}
