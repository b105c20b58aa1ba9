#include "secure/TrustStore.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "secure/StateFiles.h"

namespace Oblinor {

namespace {

bool isFingerprint(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TrustStore::TrustStore(std::string path) : path(std::move(path)) {}

bool TrustStore::load(std::string& error) {
    std::optional<std::string> content = readPrivateFile(path, error);
    if (!content) return error.empty();
    const nlohmann::json document = nlohmann::json::parse(*content, nullptr, false);
    if (!document.is_object() || !document.contains("pairings") || !document["pairings"].is_array()) {
        error = path + " does not parse";
        return false;
    }
    std::vector<Pairing> read;
    for (const nlohmann::json& entry : document["pairings"]) {
        if (!entry.is_object()) continue;
        Pairing pairing;
        pairing.fingerprint = entry.value("fingerprint", "");
        pairing.address = entry.value("address", "");
        pairing.pairedAt = entry.value("paired_at", int64_t{0});
        if (isFingerprint(pairing.fingerprint)) read.push_back(std::move(pairing));
    }
    std::lock_guard<std::mutex> lock(mutex);
    pairings = std::move(read);
    return true;
}

bool TrustStore::trusts(const std::string& fingerprint) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(pairings.begin(), pairings.end(),
                       [&](const Pairing& pairing) { return pairing.fingerprint == fingerprint; });
}

bool TrustStore::add(const Pairing& pairing, std::string& error) {
    if (!isFingerprint(pairing.fingerprint)) {
        error = "not a certificate fingerprint";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Pairing> next;
    for (const Pairing& kept : pairings) {
        if (kept.fingerprint != pairing.fingerprint) next.push_back(kept);
    }
    next.push_back(pairing);
    return save(next, error);
}

bool TrustStore::revoke(const std::string& fingerprint, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Pairing> next;
    for (const Pairing& kept : pairings) {
        if (kept.fingerprint != fingerprint) next.push_back(kept);
    }
    if (next.size() == pairings.size()) {
        error = "not paired: " + fingerprint;
        return false;
    }
    return save(next, error);
}

std::vector<Pairing> TrustStore::list() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pairings;
}

bool TrustStore::save(const std::vector<Pairing>& next, std::string& error) {
    nlohmann::json entries = nlohmann::json::array();
    for (const Pairing& pairing : next) {
        entries.push_back({{"fingerprint", pairing.fingerprint},
                           {"address", pairing.address},
                           {"paired_at", pairing.pairedAt}});
    }
    const nlohmann::json document = {{"pairings", entries}};
    if (!writePrivateFile(path, document.dump(2) + "\n", error)) return false;
    pairings = next;
    return true;
}

}  // namespace Oblinor
