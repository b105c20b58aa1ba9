// The device's side of pairing, routes of the control server in secure mode
// only: POST /v1/pairing/start and POST /v1/pairing/finish, both on the same
// TLS connection.
//
// - start {"share": hex X} -> 200 {"share": hex Y, "confirm": hex cB}: SPAKE2
//   with this device's pairing code, the client's certificate fingerprint as
//   idA and ours as idB, the connection's channel binding as AAD. The attempt
//   is kept with the connection (a later start replaces it); the limiter
//   counts it as a failure until its finish succeeds and answers 429 with
//   Retry-After when too many failed.
// - finish {"confirm": hex cA} -> 200 {"fingerprint": ours} once cA is right:
//   the client's fingerprint is trusted from then on. 403 for a wrong
//   confirmation (the attempt is used up) or without a start on this connection.
// - 400 for a body that is not such JSON.
#pragma once

#include <httplib.h>

#include <memory>
#include <string_view>

namespace Oblinor {

class SecureMode;

// Whether (method, path) is one of the pairing routes, which a peer that is
// not trusted yet may use.
bool isPairingRequest(std::string_view method, std::string_view path);

// Registers both routes on `server`; `secure` must be non-null.
void registerPairingRoutes(httplib::Server& server, std::shared_ptr<SecureMode> secure);

}  // namespace Oblinor
