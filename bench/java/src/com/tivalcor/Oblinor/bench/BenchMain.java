package com.tivalcor.Oblinor.bench;

import com.tivalcor.Oblinor.Base;
import com.tivalcor.Oblinor.Controller;
import com.tivalcor.Oblinor.Engine;
import com.tivalcor.Oblinor.RtspClient;
import com.tivalcor.Oblinor.RtspServer;
import java.io.ByteArrayOutputStream;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** Benchmarks of the Java binding; prints one line per figure. */
public final class BenchMain {
    private BenchMain() {}

    /** Runs {@code count} video frames of {@code frameSize} bytes through the bridge from a native thread. */
    private static native long bridgeFrames(Object observer, int frameSize, int count, boolean stayAttached);

    static final class CountingObserver implements RtspClient.RtspClientObserver {
        volatile long frames;
        volatile long bytes;

        @Override
        public void onVideoFrame(byte[] frame, int size, boolean keyFrame) {
            ++frames;
            bytes += frame.length;
        }
    }

    private static int freePort() throws Exception {
        try (ServerSocket socket = new ServerSocket(0)) {
            return socket.getLocalPort();
        }
    }

    public static void main(String[] args) throws Exception {
        Path logs = Files.createTempDirectory("oblinor-bench");
        Engine.Configuration configuration = new Engine.Configuration();
        configuration.networkInterfaceNames = new String[] {"lo"};
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        configuration.controlPort = freePort();
        configuration.logPath = logs.toString();
        try (Engine engine = new Engine(configuration)) {
            // Level 3: the bridge's per-frame info line is not written.
            engine.setEngineLogLevel(3);
            frameCallbacks();
            rtspEndToEnd(engine, logs);
            controllerCalls(engine);
        }
    }

    private static void frameCallbacks() {
        int[][] cases = {{1024, 40000}, {150 * 1024, 4000}};
        for (int[] c : cases) {
            CountingObserver observer = new CountingObserver();
            bridgeFrames(observer, c[0], c[1] / 4, false);  // warm-up
            bridgeFrames(observer, c[0], c[1] / 4, true);
            double[] rates = new double[2];
            for (int mode = 0; mode < 2; ++mode) {
                double best = 0;
                for (int round = 0; round < 3; ++round) {
                    long nanos = bridgeFrames(observer, c[0], c[1], mode == 1);
                    best = Math.max(best, c[1] * 1e9 / nanos);
                }
                rates[mode] = best;
            }
            System.out.printf("frame callbacks %6d B: attach per callback %8.0f /s (%6.1f us), stays attached %8.0f /s"
                    + " (%6.1f us), ratio %.1fx%n", c[0], rates[0], 1e6 / rates[0], rates[1], 1e6 / rates[1],
                    rates[1] / rates[0]);
        }
    }

    /** H.264 access units (4-byte start codes) of an ffmpeg test pattern at the given size and bitrate. */
    private static List<byte[]> video(Path directory, String size, String bitrate) throws Exception {
        Path file = directory.resolve("bench-" + size + ".264");
        Process ffmpeg = new ProcessBuilder("ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=" + size + ":rate=30", "-t", "10", "-c:v", "libx264", "-preset", "veryfast",
                "-profile:v", "baseline", "-bf", "0", "-g", "30", "-b:v", bitrate, "-maxrate", bitrate, "-bufsize",
                bitrate, "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1", "-f", "h264", file.toString())
                .inheritIO().start();
        if (ffmpeg.waitFor() != 0) throw new IllegalStateException("ffmpeg failed");
        byte[] stream = Files.readAllBytes(file);
        List<int[]> nals = new ArrayList<>();
        int start = -1;
        for (int i = 0; i + 3 <= stream.length;) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
                if (start >= 0) {
                    int end = i;
                    while (end > start && stream[end - 1] == 0) --end;
                    nals.add(new int[] {start, end});
                }
                start = i + 3;
                i += 3;
            } else {
                ++i;
            }
        }
        if (start >= 0) nals.add(new int[] {start, stream.length});
        List<byte[]> units = new ArrayList<>();
        ByteArrayOutputStream unit = new ByteArrayOutputStream();
        boolean hasSlice = false;
        for (int[] nal : nals) {
            int type = stream[nal[0]] & 0x1f;
            boolean slice = type == 1 || type == 5;
            if (hasSlice && (!slice || (stream[nal[0] + 1] & 0x80) != 0)) {
                units.add(unit.toByteArray());
                unit.reset();
                hasSlice = false;
            }
            unit.write(new byte[] {0, 0, 0, 1}, 0, 4);
            unit.write(stream, nal[0], nal[1] - nal[0]);
            hasSlice |= slice;
        }
        if (unit.size() > 0) units.add(unit.toByteArray());
        return units;
    }

    /** A Java RtspServer pushes as fast as it can; a Java RtspClient's observer counts the callbacks. */
    private static void rtspEndToEnd(Engine engine, Path directory) throws Exception {
        String[][] cases = {{"320x240", "240k"}, {"1920x1080", "36M"}};
        for (String[] c : cases) {
            RtspServer server = engine.createRtspServer();
            if (server == null) {
                System.out.println("rtsp end to end: not measured (no RtspServer)");
                return;
            }
            List<byte[]> units = video(directory, c[0], c[1]);
            long total = 0;
            for (byte[] u : units) total += u.length;
            String[] wh = c[0].split("x");
            server.startRtspServer("bench", 0, false, new Base.AudioStreamConfiguration(), true,
                    new Base.VideoStreamConfiguration(Integer.parseInt(wh[0]), Integer.parseInt(wh[1]), 30, 4000,
                            "H264"));
            RtspClient client = engine.createRtspClient();
            CountingObserver observer = new CountingObserver();
            client.addRtspClientObserver(observer);
            client.startRtspClient(server.getUrl().replace("0.0.0.0", "127.0.0.1"), true);
            // Real time until the client plays, then as fast as the pipeline takes them.
            long deadline = System.nanoTime() + 10_000_000_000L;
            int index = 0;
            while (observer.frames < 30 && System.nanoTime() < deadline) {
                byte[] u = units.get(index++ % units.size());
                server.pushVideoFrame(u, u.length);
                Thread.sleep(33);
            }
            long framesBefore = observer.frames;
            long start = System.nanoTime();
            long pushed = 0;
            while (System.nanoTime() - start < 3_000_000_000L) {
                byte[] u = units.get(index++ % units.size());
                server.pushVideoFrame(u, u.length);
                ++pushed;
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            Thread.sleep(300);
            long received = observer.frames - framesBefore;
            System.out.printf("rtsp end to end %s (mean frame %d B): pushed %.0f /s, callbacks %.0f /s%n", c[0],
                    total / units.size(), pushed / seconds, received / seconds);
            client.stopRtspClient();
            client.close();
            server.stopRtspServer();
            server.close();
        }
    }

    private static void controllerCalls(Engine engine) throws Exception {
        String peerProgram = System.getProperty("oblinor.peer", "");
        String cppBench = System.getProperty("oblinor.controllerBench", "");
        Controller controller = engine.getController();
        if (peerProgram.isEmpty() || controller == null) {
            System.out.println("controller: not measured (no peer program or no controller)");
            return;
        }
        Path directory = Files.createTempDirectory("oblinor-bench-peer");
        int port = freePort();
        Process peer = new ProcessBuilder(peerProgram, "bench-peer-" + ProcessHandle.current().pid(),
                Integer.toString(port), directory.toString()).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try (BufferedReader out = new BufferedReader(new InputStreamReader(peer.getInputStream(),
                StandardCharsets.UTF_8)); Writer in = new OutputStreamWriter(peer.getOutputStream(),
                StandardCharsets.UTF_8)) {
            Thread drain = null;
            String line;
            while ((line = out.readLine()) != null && !line.equals("ready") && !line.equals("unavailable")) {
                // skip until ready
            }
            if (!"ready".equals(line)) {
                System.out.println("controller: peer not ready");
                return;
            }
            drain = new Thread(() -> {
                try {
                    while (out.readLine() != null) {
                        // the peer's event lines
                    }
                } catch (Exception ignored) {
                    // the peer ended
                }
            });
            drain.setDaemon(true);
            drain.start();
            String address = "127.0.0.1:" + port;
            int count = 2000;
            for (int i = 0; i < 100; ++i) controller.setRing(address, true);
            double[] micros = new double[count];
            int failures = 0;
            for (int i = 0; i < count; ++i) {
                long start = System.nanoTime();
                failures += controller.setRing(address, true) != 0 ? 1 : 0;
                micros[i] = (System.nanoTime() - start) / 1e3;
            }
            double mean = Arrays.stream(micros).average().orElse(0);
            Arrays.sort(micros);
            System.out.printf("controller setRing from Java: median %.1f us, mean %.1f us, failures %d%n",
                    micros[count / 2], mean, failures);
            if (!cppBench.isEmpty()) {
                Process cpp = new ProcessBuilder(cppBench, address, Integer.toString(count))
                        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
                String result = new String(cpp.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
                cpp.waitFor();
                System.out.println("controller setRing from C++:  " + result);
            }
            in.write("quit\n");
            in.flush();
            peer.waitFor();
        } finally {
            peer.destroy();
        }
    }
}
