/*
 * Header lookup by linear scan; the result points into the caller's list.
 */
#include "control/ControlMessage.h"

#include <strings.h>

namespace Oblinor {

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
    // Without the size check, the name "Content" would match the key "Content-Length".
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
    return nullptr;
}

}  // namespace Oblinor
