// Drives the real RtspClient observer bridge from a native thread, as a
// streaming thread does, so that Java can time frame callbacks: per callback
// the bridge attaches and detaches the thread; the baseline thread attaches
// once and stays attached.
#include <jni.h>

#include <chrono>
#include <thread>
#include <vector>

#include "jni/JniSupport.h"
#include "jni/RtspClientObserverJNI.h"

using namespace Oblinor::jni;

extern "C" JNIEXPORT jlong JNICALL Java_com_tivalcor_Oblinor_bench_BenchMain_bridgeFrames(
    JNIEnv* env, jclass, jobject observer, jint frameSize, jint count, jboolean stayAttached) {
    RtspClientObserverJNI bridge;
    bridge.slot.set(std::make_shared<const JavaObserver>(env, observer));
    std::vector<uint8_t> frame(static_cast<std::size_t>(frameSize), 0x5a);
    const unsigned int size = static_cast<unsigned int>(frameSize);
    jlong elapsed = 0;
    std::thread worker([&] {
        void* attachedEnv = nullptr;
        if (stayAttached) g_jvm->AttachCurrentThread(&attachedEnv, nullptr);
        const auto start = std::chrono::steady_clock::now();
        for (jint i = 0; i < count; ++i) bridge.onVideoFrame(nullptr, frame.data(), size, (i % 30) == 0, 0);
        elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                      .count();
        if (stayAttached) g_jvm->DetachCurrentThread();
    });
    worker.join();
    bridge.slot.close();
    return elapsed;
}
