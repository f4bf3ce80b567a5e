// The hotplug seam on udev's monitor: the real machine's events on Linux.
#pragma once

#include <memory>

#include "device/hotplug.h"

namespace qv {

// Listens to the events udev sends for hidraw nodes once its rules have run
// (so the seat's access entry is already on an added node), on a thread of
// its own. Where udev cannot be listened to (no udev running, a container,
// no netlink, any failure to set the monitor up, or a socket that breaks
// later) the source is silent and says nothing about it: everything above
// it then runs on its own rhythm, as without events.
std::shared_ptr<HotplugSource> MakeUdevHotplug();

}  // namespace qv
