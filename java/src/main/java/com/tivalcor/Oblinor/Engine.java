package com.tivalcor.Oblinor;

/**
 * The engine of this process: discovery, the control server, logging, and the
 * factory of the {@link Controller}, {@link RtspServer} and {@link RtspClient}
 * objects.
 *
 * <p>All {@code Engine} objects of a process drive the same native engine. One
 * object is initialised with {@link #initialize(Configuration)} (or the
 * constructor that takes a configuration) and released with {@link #close()},
 * which also invalidates the {@link Controller}, {@link RtspServer} and
 * {@link RtspClient} objects it handed out (their calls then fail with -1 or
 * null). The bare native {@link #release()} ends those objects too but leaves
 * their numbers in place: do not use them afterwards, since a number may come
 * to name a newer object.
 *
 * <p>Every method may be called from any thread, also while another thread
 * closes or releases the same object: a call already inside a native object
 * finishes on it (the object ends when the last such call returns), and a
 * call that starts after {@code close()} or {@code release()} has returned
 * fails with its documented result.
 *
 * <p>No method throws: failures are reported by the result (-1, null or 0) and
 * in the log.
 */
public class Engine implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /** Address of the native holder; 0 while not initialised. */
    private long nativeImpl;

    /** The wrappers handed out by the getController/create* methods, invalidated by close(). */
    private final java.util.Set<Object> products =
            java.util.Collections.synchronizedSet(java.util.Collections.newSetFromMap(new java.util.IdentityHashMap<>()));

    /** The settings of {@link Engine#initialize(Configuration)}; defaults equal the native ones. */
    public static class Configuration {
        /** Run the control server, so that other devices can control this one. */
        public boolean enableBeingControlled = true;
        /** Advertise this device over multicast DNS. */
        public boolean enableBeingSearched = true;
        /** Browse for other devices. */
        public boolean enableSearch = true;
        /** TCP port of the control server. */
        public int controlPort = 9898;
        /** Directory of the log file "Oblinor.log"; empty writes no file. */
        public String logPath = "";
        /**
         * One multicast-DNS service per name; null elements are skipped. Null or
         * empty means every interface: name "lo" to stay on this host.
         */
        public String[] networkInterfaceNames;
        /** How this device describes itself to others. */
        public Device.DeviceInformation info = new Device.DeviceInformation();
        /** Secure mode; off while its state directory is empty. */
        public SecurityConfiguration security = new SecurityConfiguration();
    }

    /**
     * Secure mode, off while {@code stateDirectory} is empty. With it set, the engine keeps its key pair,
     * certificate and the peers it trusts in that directory (files of mode 0600), speaks TLS only and serves
     * and controls only peers it was paired with ({@link Controller#pairDevice}).
     */
    public static class SecurityConfiguration {
        /** Where the identity and the trusted peers are kept; empty: plain mode. */
        public String stateDirectory = "";
        /** The code that pairs with this device; empty: 9 random digits made at each initialise. */
        public String pairingCode = "";
    }

    /** A secure engine's certificate fingerprint and the code that pairs with it. */
    public static class SecureIdentity {
        /** SHA-256 of the certificate: 64 lowercase hex characters. */
        public String fingerprint = "";
        /** As shown to the owner, for example "123-456-789". */
        public String pairingCode = "";

        @Override
        public String toString() {
            return "SecureIdentity{fingerprint=" + fingerprint + ", pairingCode=" + pairingCode + "}";
        }
    }

    /**
     * Receives the devices that come and go. Calls arrive on the engine's
     * task-queue thread (a native thread attached to the VM for each call), one
     * at a time and in order. An exception thrown here is logged and dropped.
     */
    public interface EngineObserver {
        void onDeviceAdd(Device device);

        void onDeviceRemove(Device device);
    }

    /** An engine object that is not initialised yet. */
    public Engine() {}

    /** An engine object initialised with {@code configuration}. */
    public Engine(Configuration configuration) {
        initialize(configuration);
    }

    /** Initialises the native engine; a second call before {@link #release()} only logs. */
    public native void initialize(Configuration configuration);

    /** Releases the native engine and every object this one handed out; a second call does nothing. */
    public native void release();

    /** Log threshold: 2 error, 3 warning, 4 info, 5 debug. Returns 0, or -1 when not initialised. */
    public native int setEngineLogLevel(int level);

    /** Also sends every log line as a UDP datagram to address:port (port modulo 65536; 0 turns it off). */
    public native int setEngineLogUdpSink(String address, int port);

    /** The library version, or null when not initialised. */
    public native String getVersion();

    /** The devices found so far, or null when not initialised. */
    public native Device[] getDevices();

    /** Sets the one observer of device events, replacing the one before. */
    public native void addObserver(EngineObserver observer);

    /** Sets the one observer that answers control requests from other devices, replacing the one before. */
    public native void addControllerObserver(ControllerObserver observer);

    /** Number of the native controller (0 when the engine did not initialise); see {@link #getController()}. */
    public native long getNativeController();

    public native long createNativeRtspServer();

    public native void releaseNativeRtspServer(long handle);

    public native long createNativeRtspClient();

    public native void releaseNativeRtspClient(long handle);

    /** This engine's fingerprint and pairing code, or null when it is not initialised in secure mode. */
    public native SecureIdentity getSecureIdentity();

    /** The peers this engine trusts, oldest first, or null when it is not initialised in secure mode. */
    public native Pairing[] getPairings();

    /** Stops trusting the peer: its next connection or request is refused. 0, or -1 when it was not paired. */
    public native int revokePairing(String fingerprint);

    /** True between a successful {@link #initialize(Configuration)} and {@link #release()}. */
    public boolean isInitialized() {
        return nativeImpl != 0;
    }

    /** The controller of this engine, or null when the engine did not initialise. Valid until release. */
    public Controller getController() {
        long handle = getNativeController();
        if (handle == 0) return null;
        Controller controller = new Controller(handle);
        products.add(controller);
        return controller;
    }

    /** A new RTSP server, or null when not initialised. Close it (or release the engine) to free it. */
    public RtspServer createRtspServer() {
        long handle = createNativeRtspServer();
        if (handle == 0) return null;
        RtspServer server = new RtspServer(this, handle);
        products.add(server);
        return server;
    }

    /** A new RTSP client, or null when not initialised. Close it (or release the engine) to free it. */
    public RtspClient createRtspClient() {
        long handle = createNativeRtspClient();
        if (handle == 0) return null;
        RtspClient client = new RtspClient(this, handle);
        products.add(client);
        return client;
    }

    /** Invalidates every object this engine handed out, then {@link #release()}. */
    @Override
    public void close() {
        Object[] handedOut;
        synchronized (products) {
            handedOut = products.toArray();
            products.clear();
        }
        for (Object product : handedOut) {
            if (product instanceof Controller) ((Controller) product).invalidate();
            if (product instanceof RtspServer) ((RtspServer) product).invalidate();
            if (product instanceof RtspClient) ((RtspClient) product).invalidate();
        }
        release();
    }

    void forget(Object product) {
        products.remove(product);
    }
}
