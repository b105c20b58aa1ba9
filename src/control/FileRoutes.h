// The two file routes of the control server: GET /v1/device/file
// (RouteId::GetDeviceFile) serves a file that the observer names, POST
// /v1/device/file (RouteId::SendDeviceFile) stores an uploaded file where the
// observer says.
// Called by handleControlRequest once the observer check has passed.
#pragma once

#include "Oblinor/Controller.h"
#include "control/ControlMessage.h"

namespace Oblinor {

ControlResponse serveDeviceFile(const ControlRequest& request, ControllerObserver& observer);
ControlResponse receiveDeviceFile(const ControlRequest& request, ControllerObserver& observer);

}  // namespace Oblinor
