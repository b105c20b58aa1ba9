package com.tivalcor.Oblinor;

/**
 * Loads libOblinor.so once per class loader. The system property
 * {@code oblinor.library} names the library file to load instead of looking
 * {@code Oblinor} up on {@code java.library.path}.
 */
final class NativeLibrary {
    private static boolean loaded;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) return;
        String path = System.getProperty("oblinor.library");
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("Oblinor");
        }
        loaded = true;
    }
}
