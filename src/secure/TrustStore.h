// The peers a secure engine trusts, kept in the state directory as
// pairings.json. Every change is written before it is reported; readers see
// it at once (the control server asks for every request, so a revoked peer
// is refused on its kept-alive connection too). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Oblinor/Records.h"

namespace Oblinor {

class TrustStore {
public:
    explicit TrustStore(std::string path);

    // Reads the file; a missing file is an empty list.
    bool load(std::string& error);
    bool trusts(const std::string& fingerprint) const;
    // Adds the pairing, or renews the one with its fingerprint.
    bool add(const Pairing& pairing, std::string& error);
    // False when the fingerprint was not trusted or the change not kept.
    bool revoke(const std::string& fingerprint, std::string& error);
    std::vector<Pairing> list() const;

private:
    bool save(const std::vector<Pairing>& next, std::string& error);  // with `mutex` held

    const std::string path;
    mutable std::mutex mutex;  // guards `pairings` and the file
    std::vector<Pairing> pairings;
};

}  // namespace Oblinor
