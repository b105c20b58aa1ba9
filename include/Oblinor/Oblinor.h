// The whole Oblinor interface in one include.
#pragma once

#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Oblinor/Records.h"
#include "Oblinor/RtspClient.h"
#include "Oblinor/RtspServer.h"
