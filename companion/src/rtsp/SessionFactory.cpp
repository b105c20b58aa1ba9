// The factories of the RTSP sessions.
#include "Quarnel/Session.h"
#include "rtsp/RtspClientSession.h"
#include "rtsp/RtspServerSession.h"

namespace Quarnel {

std::shared_ptr<IRtspServerSession> ISession::createRtspServerSession() {
    // make_shared takes no deleter, and this session needs its own because the last reference may
    // go inside one of its events.
    return std::shared_ptr<IRtspServerSession>(new rtsp::RtspServerSession(), &rtsp::RtspServerSession::destroy);
}

std::shared_ptr<IRtspClientSession> ISession::createRtspClientSession() {
    return std::make_shared<rtsp::RtspClientSession>();
}

}  // namespace Quarnel
