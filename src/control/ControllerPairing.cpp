// Controller::pairDevice: SPAKE2 with the device's pairing code over one TLS
// connection to a device that is not trusted yet (the only requests that may
// go to one), the confirmations bound to that connection, so that a man in
// the middle, whose two connections differ, fails and learns one guess only.
// On success the device's certificate is trusted from then on.
#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "control/ControllerImpl.h"
#include "control/ControllerRequest.h"
#include "control/Routes.h"
#include "engine/Log.h"
#include "secure/Hex.h"
#include "secure/SecureMode.h"
#include "secure/Spake2.h"
#include "secure/TlsContext.h"

namespace Oblinor {

namespace {

constexpr const char* kOperation = "pairDevice";

// The device's answer to one pairing request as a JSON object; null after
// logging why there is none.
std::optional<wire::Json> postPairing(DeviceClient& client, const std::string& address, const char* path,
                                      const wire::Json& body) {
    std::string text;
    std::string error;
    if (!wire::serialize(body, text, error)) {
        controller::logError(address, kOperation, error);
        return std::nullopt;
    }
    const httplib::Result answer = client.Post(path, text, wire::kJsonContentType);
    if (!answer) {
        controller::logFailure(address, kOperation, client, answer);
        return std::nullopt;
    }
    if (answer->status == 429) {
        // Seconds as the device says, when it says so in digits; else the limit's window.
        std::string retryAfter = answer->get_header_value("Retry-After");
        if (retryAfter.empty() || retryAfter.size() > 6 ||
            !std::all_of(retryAfter.begin(), retryAfter.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            retryAfter = "60";
        }
        OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address,
                    " device refuses pairing for now (too many attempts), retry in ", retryAfter, " s");
        return std::nullopt;
    }
    if (answer->status == 403) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address,
                    " pairing refused: wrong code or the connection is intercepted");
        return std::nullopt;
    }
    if (answer->status != 200) {
        controller::logErrorCode(address, kOperation, answer->status);
        return std::nullopt;
    }
    wire::Json parsed;
    if (!controller::parseAnswer(address, kOperation, *answer, parsed)) return std::nullopt;
    return parsed;
}

// The bytes of the hex text `name` of `object`; nullopt when it is missing or
// not hex.
std::optional<std::string> hexMember(const wire::Json& object, const char* name) {
    std::string text;
    if (!wire::readString(object, name, text)) return std::nullopt;
    return fromHex(text);
}

}  // namespace

int ControllerImpl::pairDevice(const std::string& address, const std::string& pairingCode) {
    if (!secure) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address, " pairDevice failed: this engine is not in secure mode");
        return -1;
    }
    try {
        std::string error;
        std::unique_ptr<DeviceClient> client = controller::openClient(secure, address, error);
        if (!client) {
            controller::logError(address, kOperation, error);
            return -1;
        }
        client->allowUnpairedDeviceOnOneConnection();
        client->set_keep_alive(true);
        if (!client->connect(error)) {
            controller::logError(address, kOperation, error);
            return -1;
        }
        const std::string deviceFingerprint = peerFingerprint(client->tls());
        const std::string binding = pairingChannelBinding(client->tls());
        if (deviceFingerprint.empty() || binding.empty()) {
            controller::logError(address, kOperation, "the TLS connection gives no channel binding");
            return -1;
        }
        Spake2Party party(Spake2Party::Role::A, pairingCode, secure->identity().fingerprint, deviceFingerprint);
        const std::string share = party.share();
        if (share.empty()) {
            controller::logError(address, kOperation, "the pairing code is empty");
            return -1;
        }

        const std::optional<wire::Json> started =
            postPairing(*client, address, wire::kPairingStartPath, wire::Json{{"share", toHex(share)}});
        if (!started) return -1;
        const std::optional<std::string> deviceShare = hexMember(*started, "share");
        const std::optional<std::string> deviceConfirmation = hexMember(*started, "confirm");
        if (!deviceShare || !deviceConfirmation || !party.finish(*deviceShare, binding) ||
            !party.checkPeerConfirmation(*deviceConfirmation)) {
            // Our confirmation would let whoever answered test the code offline.
            OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address,
                        " pairing refused: wrong code or the connection is intercepted");
            return -1;
        }

        const std::optional<wire::Json> finished = postPairing(*client, address, wire::kPairingFinishPath,
                                                               wire::Json{{"confirm", toHex(party.myConfirmation())}});
        if (!finished) return -1;
        std::string confirmedFingerprint;
        wire::readString(*finished, "fingerprint", confirmedFingerprint);
        if (confirmedFingerprint != deviceFingerprint) {
            controller::logError(address, kOperation,
                                 "the device confirmed the certificate " + confirmedFingerprint + ", not " +
                                     deviceFingerprint + " it showed");
            return -1;
        }
        if (!secure->trust().add(
                {deviceFingerprint, client->pairingAddress(), static_cast<int64_t>(std::time(nullptr))}, error)) {
            controller::logError(address, kOperation, error);
            return -1;
        }
        OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " pairDevice success: ", deviceFingerprint);
        return 0;
    } catch (const std::exception& e) {
        controller::logError(address, kOperation, e.what());
        return -1;
    }
}

}  // namespace Oblinor
