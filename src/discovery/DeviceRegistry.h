// The device registry's update: records of a batch to devices, and one
// source's device list brought in line with a batch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Oblinor/Records.h"
#include "Quarnel/mDNS.h"

namespace Oblinor {

// Same device: equal uuid and equal address; no other field counts.
bool sameDevice(const Device& a, const Device& b);

// The device a record describes: uuid, version, ability type, os, cpu and
// describe from its TXT, name from the instance name, address "host:port".
// A bad "ability_type" leaves 1 and is reported as "invalid_argument" or
// "out_of_range": appended to `problems` when given, else logged at level 2.
Device deviceFromRecord(const Quarnel::mDNSRecord& record, std::vector<std::string>* problems = nullptr);

// The devices of the records of `type`, in record order.
std::vector<Device> devicesFromRecords(const std::vector<Quarnel::mDNSRecord>& records, const std::string& type,
                                       std::vector<std::string>* problems = nullptr);

// Makes `known` the picture of `found`: first removes (and reports) each known
// device that `found` lacks, in list order, then appends (and reports) each
// device of `found` that is not known yet and does not carry `ownUuid`.
void applyBatch(std::vector<Device>& known, const std::vector<Device>& found, const std::string& ownUuid,
                const std::function<void(const Device&)>& removed, const std::function<void(const Device&)>& added);

}  // namespace Oblinor
