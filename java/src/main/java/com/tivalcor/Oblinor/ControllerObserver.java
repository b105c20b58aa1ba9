package com.tivalcor.Oblinor;

/**
 * Answers the control requests that other devices send to this engine; set it
 * with {@link Engine#addControllerObserver(ControllerObserver)}.
 *
 * <p>Calls arrive on the control server's worker threads (native threads
 * attached to the VM for each call), possibly several at once: implementations
 * must be safe for concurrent calls. {@code address} is the requester's IP
 * address. Every method has a default that refuses the request (the requester
 * sees a failure); an exception thrown here is logged and also refuses it.
 * Requests for the device, camera, microphone and speaker configuration and the
 * upgrade switch are refused by the engine without asking Java.
 */
public interface ControllerObserver {
    /** The path of the file to send for (queryKey, queryValue), or null to refuse. */
    default String onGetDeviceFile(String address, String queryKey, String queryValue) {
        return null;
    }

    /** The directory to store an incoming file in, or null to refuse it. */
    default String onReceiveDeviceFile(String address, String queryKey, String queryValue, String fileName,
            int size) {
        return null;
    }

    /** A received file was stored (or failed); the result is not used. */
    default int onReceiveDeviceFileStatus(String fileName, int status) {
        return 0;
    }

    /** The result is not used: the request succeeds when this returns. */
    default int onSetRing(String address, boolean ring) {
        return 0;
    }

    /** The result is not used: the request succeeds when this returns. */
    default int onSetKey(String address, int key) {
        return 0;
    }

    /** The result is not used: the request succeeds when this returns. */
    default int onRealTimeLog(String address, String logText) {
        return 0;
    }

    /** The answer to the requester, or null to refuse. */
    default String onCustomerString(String address, String text) {
        return null;
    }

    /** The result is not used: the request succeeds when this returns. */
    default int onReceiveDeviceUpgradeProgress(String address, int progress) {
        return 0;
    }

    /** Return 0 to accept (likewise for the channel and RTSP requests below). */
    default int onNoticeChannelJoin(String address, int channel) {
        return -1;
    }

    default int onNoticeChannelLeave(String address, int channel) {
        return -1;
    }

    default int onSetRtspServerStart(String address) {
        return -1;
    }

    default int onSetRtspServerStop(String address) {
        return -1;
    }

    default int onReceiveRtspServerStatus(String address, int status) {
        return -1;
    }

    default int onSetRtspClientStart(String address, String rtspServerAddress) {
        return -1;
    }

    default int onSetRtspClientStop(String address) {
        return -1;
    }

    default int onReceiveRtspClientStatus(String address, int status) {
        return -1;
    }

    /** The streams this device offers (null or empty: none). */
    default Base.RtspServerUrlInfo[] onGetRtspServerUrl(String address) {
        return null;
    }
}
