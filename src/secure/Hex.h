// Lower-case hexadecimal text of byte strings and back, as the pairing routes
// carry shares and confirmations. No state, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Oblinor {

// Two lower-case hex digits per byte.
std::string toHex(std::string_view bytes);

// The bytes of `text` (digits of either case); nothing for an odd length or a
// character that is not a hex digit.
std::optional<std::string> fromHex(std::string_view text);

}  // namespace Oblinor
