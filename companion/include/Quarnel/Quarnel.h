// The whole companion interface in one include.
#pragma once

#include "Quarnel/Base.h"
#include "Quarnel/Logger.h"
#include "Quarnel/Session.h"
#include "Quarnel/StreamConfiguration.h"
#include "Quarnel/mDNS.h"
