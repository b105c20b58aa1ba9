// The Java classes that the binding uses on any thread: the records it reads
// and builds, and the observer interfaces that the bridges call, each of
// those with its methods. JNI_OnLoad looks them all up once, on the loading
// thread (whose class loader sees them; FindClass on a native thread sees only
// the system class loader), and holds them as global references until
// JNI_OnUnload deletes them. A class or method that is missing stays null; it
// is logged then, and its users log again where they would have used it.
//
// Threads: written only by JNI_OnLoad and JNI_OnUnload, read by every native
// and bridge in between.
#pragma once

#include <jni.h>

namespace Oblinor::jni {

// A method of an observer interface; `id` is null when the interface lacks it.
struct JavaMethod {
    const char* name;
    const char* signature;
    jmethodID id = nullptr;
};

// com.tivalcor.Oblinor.Engine$EngineObserver
struct EngineObserverClass {
    jclass clazz = nullptr;
    JavaMethod onDeviceAdd{"onDeviceAdd", "(Lcom/tivalcor/Oblinor/Device;)V"};
    JavaMethod onDeviceRemove{"onDeviceRemove", "(Lcom/tivalcor/Oblinor/Device;)V"};
};

// com.tivalcor.Oblinor.ControllerObserver
struct ControllerObserverClass {
    jclass clazz = nullptr;
    JavaMethod onGetDeviceFile{"onGetDeviceFile",
                               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"};
    JavaMethod onReceiveDeviceFile{
        "onReceiveDeviceFile",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)Ljava/lang/String;"};
    JavaMethod onReceiveDeviceFileStatus{"onReceiveDeviceFileStatus", "(Ljava/lang/String;I)I"};
    JavaMethod onSetRing{"onSetRing", "(Ljava/lang/String;Z)I"};
    JavaMethod onSetKey{"onSetKey", "(Ljava/lang/String;I)I"};
    JavaMethod onRealTimeLog{"onRealTimeLog", "(Ljava/lang/String;Ljava/lang/String;)I"};
    JavaMethod onCustomerString{"onCustomerString", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"};
    JavaMethod onReceiveDeviceUpgradeProgress{"onReceiveDeviceUpgradeProgress", "(Ljava/lang/String;I)I"};
    JavaMethod onNoticeChannelJoin{"onNoticeChannelJoin", "(Ljava/lang/String;I)I"};
    JavaMethod onNoticeChannelLeave{"onNoticeChannelLeave", "(Ljava/lang/String;I)I"};
    JavaMethod onSetRtspServerStart{"onSetRtspServerStart", "(Ljava/lang/String;)I"};
    JavaMethod onSetRtspServerStop{"onSetRtspServerStop", "(Ljava/lang/String;)I"};
    JavaMethod onReceiveRtspServerStatus{"onReceiveRtspServerStatus", "(Ljava/lang/String;I)I"};
    JavaMethod onSetRtspClientStart{"onSetRtspClientStart", "(Ljava/lang/String;Ljava/lang/String;)I"};
    JavaMethod onSetRtspClientStop{"onSetRtspClientStop", "(Ljava/lang/String;)I"};
    JavaMethod onReceiveRtspClientStatus{"onReceiveRtspClientStatus", "(Ljava/lang/String;I)I"};
    JavaMethod onGetRtspServerUrl{"onGetRtspServerUrl",
                                  "(Ljava/lang/String;)[Lcom/tivalcor/Oblinor/Base$RtspServerUrlInfo;"};
};

// com.tivalcor.Oblinor.RtspServer$RtspServerObserver
struct RtspServerObserverClass {
    jclass clazz = nullptr;
    JavaMethod onStartVideoStream{"onStartVideoStream", "()V"};
    JavaMethod onStopVideoStream{"onStopVideoStream", "()V"};
    JavaMethod onStartAudioStream{"onStartAudioStream", "()V"};
    JavaMethod onStopAudioStream{"onStopAudioStream", "()V"};
    JavaMethod onVideoKeyframeRequest{"onVideoKeyframeRequest", "()V"};
    JavaMethod onVideoBitrateChange{"onVideoBitrateChange", "(I)V"};
};

// com.tivalcor.Oblinor.RtspClient$RtspClientObserver
struct RtspClientObserverClass {
    jclass clazz = nullptr;
    JavaMethod onVideoStreamConfig{"onVideoStreamConfig", "(IIILjava/lang/String;)V"};
    JavaMethod onVideoFrame{"onVideoFrame", "([BIZ)V"};
    JavaMethod onAudioStreamConfig{"onAudioStreamConfig", "(IIILjava/lang/String;)V"};
    JavaMethod onAudioFrame{"onAudioFrame", "([BI)V"};
    JavaMethod onConnectError{"onConnectError", "(Ljava/lang/String;)V"};
    JavaMethod onConnected{"onConnected", "()V"};
};

// The record classes, all in com.tivalcor.Oblinor.
struct RecordClasses {
    jclass device = nullptr;                    // Device
    jclass deviceInformation = nullptr;         // Device$DeviceInformation
    jclass rtspServerUrlInfo = nullptr;         // Base$RtspServerUrlInfo
    jclass audioStreamConfiguration = nullptr;  // Base$AudioStreamConfiguration
    jclass videoStreamConfiguration = nullptr;  // Base$VideoStreamConfiguration
    jclass deviceConfiguration = nullptr;       // Controller$DeviceConfiguration
    jclass cameraConfiguration = nullptr;       // Controller$CameraConfiguration
    jclass microphoneConfiguration = nullptr;   // Controller$MicrophoneConfiguration
    jclass speakerConfiguration = nullptr;      // Controller$SpeakerConfiguration
    jclass securityConfiguration = nullptr;     // Engine$SecurityConfiguration
    jclass secureIdentity = nullptr;            // Engine$SecureIdentity
    jclass pairing = nullptr;                   // Pairing
};

struct JavaClasses {
    RecordClasses records;
    EngineObserverClass engineObserver;
    ControllerObserverClass controllerObserver;
    RtspServerObserverClass rtspServerObserver;
    RtspClientObserverClass rtspClientObserver;
};

// The classes of the loaded library (all null outside JNI_OnLoad .. JNI_OnUnload).
const JavaClasses& javaClasses();

// JNI_OnLoad: looks every class and method up. JNI_OnUnload: deletes the references.
void loadJavaClasses(JNIEnv* env);
void unloadJavaClasses(JNIEnv* env);

}  // namespace Oblinor::jni
