#!/bin/sh
# libOblinor.so exports exactly the Java binding's C names and the Oblinor C++
# interface: every other defined dynamic symbol is a failure.
#   exports_test.sh LIBRARY
set -eu
library=$1
expected="JNI_OnLoad JNI_OnUnload g_jvm deleteRtspServerObserver deleteRtspClientObserver
initialize release setEngineLogLevel setEngineLogUdpSink getVersion getDevices addObserver
addControllerObserver getNativeController createNativeRtspServer releaseNativeRtspServer
createNativeRtspClient releaseNativeRtspClient getSecureIdentity getPairings revokePairing
getDeviceConfiguration getDeviceFile sendDeviceFile setRing setKey sendCustomerString setDeviceUpgrade
getCameraConfiguration setCameraConfiguration getMicrophoneConfiguration setMicrophoneConfiguration
getSpeakerConfiguration setSpeakerConfiguration noticeChannelJoin noticeChannelLeave setRtspServerStart
setRtspServerStop sendRtspServerStatus setRtspClientStart setRtspClientStop sendRtspClientStatus
setLogLevel setLogUdpSink getRtspServerUrl pairDevice
startRtspServer stopRtspServer getUrl pushVideoFrame pushAudioFrame addRtspServerObserver
startRtspClient stopRtspClient addRtspClientObserver"
want=$(printf '%s\n' $expected | sort)
# Sanitizer builds add their runtime's hooks (__asan_*, __ubsan_*, __tsan_*, __sanitizer_*).
have=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^_Z' \
  | grep -v -E '^(__asan|__ubsan|__tsan|__sanitizer|__lsan)' | sort)
if [ "$want" != "$have" ]; then
  echo "C symbols differ from the binding's list:"
  diff -u /dev/fd/3 /dev/fd/4 3<<A 4<<B || true
$want
A
$have
B
  exit 1
fi
other=$(nm -D --defined-only "$library" | awk '{print $3}' | grep '^_Z' | c++filt \
  | grep -v -E '^((typeinfo|typeinfo name|vtable) for )?Oblinor::' || true)
if [ -n "$other" ]; then
  echo "C++ symbols outside namespace Oblinor:"
  echo "$other"
  exit 1
fi
echo "exports: $(echo "$have" | wc -l) C names, C++ interface only"
