// What the engine advertises: the TXT record of its service and the instance
// name, both fitted to what multicast DNS can carry.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "Oblinor/Records.h"

namespace Oblinor {

using TxtRecord = std::map<std::string, std::string>;

// The seven entries "ability_type", "cpu", "describe", "os", "port", "uuid",
// "version" (ordered by key), and for an engine in secure mode (a
// fingerprint given) "secure" = "1" and "fingerprint". Values that would not
// fit a TXT item or the record are cut at a UTF-8 character boundary, with a
// warning naming the key; the fingerprint (64 characters) never needs it,
// since the other values fit an item each.
TxtRecord buildTxtRecord(const DeviceInformation& info, int controlPort, const std::string& uuid,
                         const std::string& version, const std::string& fingerprint = {});

// Cuts values (the longest first) until every item and the whole record fit;
// logs one warning per cut key.
void fitTxtRecord(TxtRecord& txt);

// The instance name to advertise: `name`, or "Oblinor-" and the first eight
// characters of `uuid` when it is empty (logged); cut to 63 bytes at a
// character boundary when longer (a warning).
std::string advertisedName(const std::string& name, const std::string& uuid);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// UTF-8 character boundary.
std::string cutUtf8(const std::string& text, std::size_t maxBytes);

}  // namespace Oblinor
