// The Windows hotplug source as the system drives it: WM_DEVICECHANGE sent to
// its message-only window, with the broadcast structures the system passes.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dbt.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device/windows_hotplug.h"

namespace qv {
namespace {

// Events handed to the subscriber; the callback runs on the source's own thread while the test
// thread sits in SendMessageW, so the mutex guards the vector between the two.
struct Received {
    std::mutex mutex;
    std::vector<HotplugEvent> events;
};

// A device interface broadcast for `path`, laid out as the system lays it.
std::vector<std::byte> InterfaceBroadcast(const std::wstring& path, DWORD type) {
    // The header ends at dbcc_name's offset rather than at sizeof the struct, because the struct
    // already declares one name character. For an empty path the buffer is that header plus one
    // wide null, two bytes.
    const std::size_t header = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    std::vector<std::byte> data(header + (path.size() + 1) * sizeof(wchar_t));
    auto* iface = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data.data());
    // dbcc_size covers the name and its terminating null, as a system broadcast's does.
    iface->dbcc_size = static_cast<DWORD>(data.size());
    iface->dbcc_devicetype = type;
    std::memcpy(iface->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return data;
}

// The source's window is message-only, so it is looked for among HWND_MESSAGE windows by its
// class; null means no source has a window now.
HWND SourceWindow() {
    return FindWindowExW(HWND_MESSAGE, nullptr, kHotplugWindowClass, nullptr);
}

constexpr const wchar_t* kUnitPath =
    L"\\\\?\\HID#VID_0079&PID_1836#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The form an event carries the path in: the same characters, lowercased.
constexpr const char* kUnitPathLower =
    "\\\\?\\hid#vid_0079&pid_1836#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

TEST(WindowsHotplug, ArrivalsAndRemovalsOfHidInterfacesBecomeEvents) {
    const auto source = MakeWindowsHotplug();
    Received got;
    // The subscription is held to the end of the test, so every send below reaches the callback.
    const HotplugSubscription subscription = source->Subscribe([&got](const HotplugEvent& e) {
        std::lock_guard lock(got.mutex);
        got.events.push_back(e);
    });
    const HWND window = SourceWindow();
    ASSERT_NE(window, nullptr) << "no notification window (wine registers device notifications)";

    struct Case {
        const char* what;
        WPARAM change;
        std::wstring path;
        DWORD type;
        bool delivered;
    };
    const Case cases[] = {
        {"arrival of the unit", DBT_DEVICEARRIVAL, kUnitPath, DBT_DEVTYP_DEVICEINTERFACE, true},
        {"removal of the unit", DBT_DEVICEREMOVECOMPLETE, kUnitPath, DBT_DEVTYP_DEVICEINTERFACE,
         true},
        {"a volume, not an interface", DBT_DEVICEARRIVAL, kUnitPath, DBT_DEVTYP_VOLUME, false},
        {"a removal only asked for", DBT_DEVICEQUERYREMOVE, kUnitPath, DBT_DEVTYP_DEVICEINTERFACE,
         false},
        {"an empty path", DBT_DEVICEARRIVAL, L"", DBT_DEVTYP_DEVICEINTERFACE, false},
        {"a path that is not ASCII", DBT_DEVICEARRIVAL, L"\\\\?\\hid#\x00e9",
         DBT_DEVTYP_DEVICEINTERFACE, false},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        std::vector<std::byte> data = InterfaceBroadcast(c.path, c.type);
        // SendMessageW returns only once the window procedure has run, so the count can be checked
        // at once, with no waiting.
        SendMessageW(window, WM_DEVICECHANGE, c.change, reinterpret_cast<LPARAM>(data.data()));
        if (c.delivered) ++expected;
        std::lock_guard lock(got.mutex);
        // Each case that is not delivered leaves the count where it was, which shows that case was
        // dropped.
        EXPECT_EQ(got.events.size(), expected) << c.what;
    }
    // A broadcast shorter than its own header is no broadcast.
    DEV_BROADCAST_HDR tiny{};
    // Two bytes is smaller than the header itself, so the source must not read the device type
    // behind it.
    tiny.dbch_size = 2;
    tiny.dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&tiny));
    // An lParam of zero carries no broadcast at all.
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);

    std::lock_guard lock(got.mutex);
    // Of the eight messages sent, only the first two cases are to have made events.
    ASSERT_EQ(got.events.size(), 2u);
    EXPECT_EQ(got.events[0].action, HotplugAction::kAdd);
    EXPECT_EQ(got.events[0].path, kUnitPathLower);
    EXPECT_TRUE(IsUnitArrival(got.events[0]));
    EXPECT_EQ(got.events[1].action, HotplugAction::kRemove);
    EXPECT_EQ(got.events[1].path, kUnitPathLower);
    // The vendor id stays zero on a removal, so IsUnitArrival has no ids to judge it by.
    EXPECT_EQ(got.events[1].vendorId, 0) << "a removal's ids are unknown";
}

TEST(WindowsHotplug, AnotherDevicesArrivalIsNoUnitArrival) {
    const auto source = MakeWindowsHotplug();
    std::vector<HotplugEvent> events;
    std::mutex mutex;
    const HotplugSubscription subscription = source->Subscribe([&](const HotplugEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    const HWND window = SourceWindow();
    ASSERT_NE(window, nullptr);
    // The first path names vendor 046D the usual way; the second puts its ids in another form.
    // Both arrive as events, and neither may pass for the unit.
    for (const wchar_t* path : {L"\\\\?\\HID#VID_046D&PID_C52B#1", L"\\\\?\\HID#{00001124}_VID&0002"}) {
        std::vector<std::byte> data = InterfaceBroadcast(path, DBT_DEVTYP_DEVICEINTERFACE);
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                     reinterpret_cast<LPARAM>(data.data()));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(IsUnitArrival(events[0]));
    EXPECT_EQ(events[0].vendorId, 0x046D);
    EXPECT_FALSE(IsUnitArrival(events[1]));
}

// The source's thread ends with it, and a source made again gets a window
// again (the window class is shared).
TEST(WindowsHotplug, EndsItsThreadAndWindowWhenDestroyed) {
    for (int round = 0; round < 3; ++round) {
        // The window exists as soon as MakeWindowsHotplug returns, so creation waits for the
        // source's thread to make it.
        auto source = MakeWindowsHotplug();
        ASSERT_NE(SourceWindow(), nullptr) << "round " << round;
        const auto began = std::chrono::steady_clock::now();
        source.reset();
        // Destroying the source joins its thread; the five-second bound catches a thread that
        // never sees its end.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        // Once the source is gone its window is gone too, and the next round must find a fresh one
        // under the same shared class.
        EXPECT_EQ(SourceWindow(), nullptr) << "round " << round;
    }
}

}  // namespace
}  // namespace qv
