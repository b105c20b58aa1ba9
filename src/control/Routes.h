// The route table of the control protocol: the nineteen routes in the order in
// which the server registers them. Both ends take their paths from here.
#pragma once

#include <cstddef>
#include <string_view>

namespace Oblinor::wire {

// Ties each route id to its method and path, and looks the table up in both directions. Code that
// holds an id uses route or pathOf, which index kRoutes directly, while an incoming request goes
// through findRoute, which scans for a matching method and path. The direct lookup works only
// while the rows stand in the order of the RouteId values. The data is constant, so there is no
// set-up and no state to guard.
enum class Method { Get, Put, Post };

// Values run from 1 without gaps, and route depends on that. A new id needs its row at the same
// position in kRoutes, or the ids after it resolve to the wrong path.
enum class RouteId {
    GetDeviceConfiguration = 1,
    GetMicrophoneConfiguration,
    GetSpeakerConfiguration,
    GetCameraConfiguration,
    GetRtspServerUrl,
    GetDeviceFile,
    SetMicrophoneConfiguration,
    SetSpeakerConfiguration,
    SetCameraConfiguration,
    SetDevice,
    SetDeviceUpgrade,
    NoticeChannel,
    SetRtspServer,
    SetRtspClient,
    SetLogLevel,
    SendCustomerString,
    SendRealTimeLog,
    SendDeviceFile,
    SetLogUdpSink,
};

struct Route {
    RouteId id;
    Method method;
    // Points at a string literal in the table, so it can be kept for the life of the program.
    const char* path;
};

// A path alone does not identify a route: PUT on "/v1/device/log" is SetLogLevel, while POST on it
// is SetLogUdpSink. The pair of method and path must stay unique, since findRoute returns the
// first match.
inline constexpr Route kRoutes[] = {
    {RouteId::GetDeviceConfiguration, Method::Get, "/v1/device/configuration"},
    {RouteId::GetMicrophoneConfiguration, Method::Get, "/v1/microphone/configuration"},
    {RouteId::GetSpeakerConfiguration, Method::Get, "/v1/speaker/configuration"},
    {RouteId::GetCameraConfiguration, Method::Get, "/v1/camera/configuration"},
    {RouteId::GetRtspServerUrl, Method::Get, "/v1/device/rtsp/url"},
    {RouteId::GetDeviceFile, Method::Get, "/v1/device/file"},
    {RouteId::SetMicrophoneConfiguration, Method::Put, "/v1/microphone/configuration"},
    {RouteId::SetSpeakerConfiguration, Method::Put, "/v1/speaker/configuration"},
    {RouteId::SetCameraConfiguration, Method::Put, "/v1/camera/configuration"},
    {RouteId::SetDevice, Method::Put, "/v1/device"},
    {RouteId::SetDeviceUpgrade, Method::Put, "/v1/device/upgrade"},
    {RouteId::NoticeChannel, Method::Put, "/v1/device/channel"},
    {RouteId::SetRtspServer, Method::Put, "/v1/device/rtsp/server"},
    {RouteId::SetRtspClient, Method::Put, "/v1/device/rtsp/client"},
    {RouteId::SetLogLevel, Method::Put, "/v1/device/log"},
    {RouteId::SendCustomerString, Method::Post, "/v1/device/customer"},
    {RouteId::SendRealTimeLog, Method::Post, "/v1/device/realtime/log"},
    {RouteId::SendDeviceFile, Method::Post, "/v1/device/file"},
    {RouteId::SetLogUdpSink, Method::Post, "/v1/device/log"},
};

inline constexpr std::size_t kRouteCount = sizeof(kRoutes) / sizeof(kRoutes[0]);

// NoticeChannel is 12 and sits at index 11. There is no range check, so an id cast from an integer
// must already lie between 1 and kRouteCount.
constexpr const Route& route(RouteId id) { return kRoutes[static_cast<std::size_t>(id) - 1]; }
constexpr const char* pathOf(RouteId id) { return route(id).path; }

// The route of (method, path), or null: such a request is answered 404.
inline const Route* findRoute(std::string_view method, std::string_view path) {
    // Set on the three accepted branches; other method names, including lower-case ones, return
    // before it is read.
    Method wanted;
    if (method == "GET") wanted = Method::Get;
    else if (method == "PUT") wanted = Method::Put;
    else if (method == "POST") wanted = Method::Post;
    else return nullptr;
    // The whole path must match, so a query string has to be cut off beforehand.
    for (const Route& candidate : kRoutes)
        if (candidate.method == wanted && path == candidate.path) return &candidate;
    return nullptr;
}

// Pairing, served in secure mode only (POST, JSON bodies), both requests on
// one TLS connection: {"share"} -> {"share","confirm"}, then {"confirm"} ->
// {"fingerprint"}.
inline constexpr const char* kPairingStartPath = "/v1/pairing/start";
// The pairing paths have no row in kRoutes, so findRoute returns null for them.
inline constexpr const char* kPairingFinishPath = "/v1/pairing/finish";

inline constexpr const char* kJsonContentType = "application/json";
inline constexpr const char* kOctetStreamContentType = "application/octet-stream";

}  // namespace Oblinor::wire
