// Conversions between the public records and their Java mirrors in package
// com.tivalcor.Oblinor, shared by the binding's sources. Java field names equal
// the native ones. Readers leave a native field at its value when the Java
// field is missing or a Java string is null; builders return null (with the
// VM's exception cleared) when an object cannot be made.
#pragma once

#include <jni.h>

#include <vector>

#include "Oblinor/Records.h"

namespace Oblinor::jni {

inline constexpr const char* kDeviceClass = "com/tivalcor/Oblinor/Device";
inline constexpr const char* kDeviceInformationClass = "com/tivalcor/Oblinor/Device$DeviceInformation";
inline constexpr const char* kDeviceInformationSignature = "Lcom/tivalcor/Oblinor/Device$DeviceInformation;";
inline constexpr const char* kRtspServerUrlInfoClass = "com/tivalcor/Oblinor/Base$RtspServerUrlInfo";
inline constexpr const char* kAudioStreamConfigurationClass = "com/tivalcor/Oblinor/Base$AudioStreamConfiguration";
inline constexpr const char* kVideoStreamConfigurationClass = "com/tivalcor/Oblinor/Base$VideoStreamConfiguration";
inline constexpr const char* kAudioStreamConfigurationSignature =
    "Lcom/tivalcor/Oblinor/Base$AudioStreamConfiguration;";
inline constexpr const char* kVideoStreamConfigurationSignature =
    "Lcom/tivalcor/Oblinor/Base$VideoStreamConfiguration;";

// DeviceInformation from a Java Device$DeviceInformation of class `clazz`.
void readDeviceInformation(JNIEnv* env, jclass clazz, jobject object, DeviceInformation& info);
// A new Java Device (with its DeviceInformation), or null.
jobject makeDevice(JNIEnv* env, jclass deviceClass, jclass informationClass, const Device& device);

// The stream descriptions, read from objects of the given classes.
void readAudioStreamConfiguration(JNIEnv* env, jclass clazz, jobject object, AudioStreamConfiguration& record);
void readVideoStreamConfiguration(JNIEnv* env, jclass clazz, jobject object, VideoStreamConfiguration& record);
// One Base$RtspServerUrlInfo element with its two descriptions.
void readRtspServerUrlInfo(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass, jobject object,
                           RtspServerUrlInfo& record);
// A new Base$RtspServerUrlInfo array, or null.
jobjectArray makeRtspServerUrlInfoArray(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass,
                                        const std::vector<RtspServerUrlInfo>& list);

}  // namespace Oblinor::jni
