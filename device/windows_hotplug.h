// The hotplug seam on Windows: device interface notifications for the HID
// class, the counterpart of udev's monitor.
#pragma once

#include <memory>

#include "device/hotplug.h"

namespace qv {

// The window class of the message-only window that takes the notifications:
// such a window is found by nothing that looks for the desktop's windows.
inline constexpr const wchar_t* kHotplugWindowClass = L"QuorvelUpdateHotplug";

// Listens for the arrivals and removals of HID interfaces (WM_DEVICECHANGE
// from the notification registered for the HID class) on a message-only
// window of a thread of its own, so that it needs no window of the program
// and serves the command line as well. The paths of its events are the
// interfaces' paths in lower case, as SetupAPI lists them. Where the window
// or the registration cannot be had, the source is silent, and everything
// above it runs on its own rhythm.
std::shared_ptr<HotplugSource> MakeWindowsHotplug();

}  // namespace qv
