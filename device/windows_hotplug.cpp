#include "device/windows_hotplug.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <dbt.h>
// Declared without C linkage in the mingw-w64 headers.
extern "C" {
#include <hidsdi.h>
}

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qv {
namespace {

// Asks the thread to take its window down and end.
constexpr UINT kStopMessage = WM_APP + 1;

// "\\?\hid#vid_0079&pid_1836#..." in lower case. Interface paths are not
// case-sensitive, and the notification may spell one otherwise than the list.
std::optional<std::string> PathOf(const DEV_BROADCAST_DEVICEINTERFACE_W& iface) {
    std::string path;
    const std::size_t header = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (iface.dbcc_size <= header) return {};
    const std::size_t most = (iface.dbcc_size - header) / sizeof(wchar_t);
    for (std::size_t i = 0; i < most && iface.dbcc_name[i] != L'\0'; ++i) {
        const wchar_t c = iface.dbcc_name[i];
        // A device interface path is plain ASCII; anything else is not one.
        if (c < 0x20 || c > 0x7E) return {};
        path += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    }
    if (path.empty()) return {};
    return path;
}

// The ids a USB HID interface carries in its path; 0 where it does not say.
void ReadIds(HotplugEvent& event) {
    const std::size_t vid = event.path.find("vid_");
    const std::size_t pid = event.path.find("pid_");
    unsigned vendor = 0, product = 0;
    if (vid == std::string::npos || pid == std::string::npos) return;
    if (std::sscanf(event.path.c_str() + vid + 4, "%4x", &vendor) != 1 ||
        std::sscanf(event.path.c_str() + pid + 4, "%4x", &product) != 1) {
        return;
    }
    event.vendorId = static_cast<std::uint16_t>(vendor);
    event.productId = static_cast<std::uint16_t>(product);
}

std::optional<HotplugEvent> EventOf(WPARAM change, LPARAM data) {
    HotplugAction action;
    if (change == DBT_DEVICEARRIVAL) {
        action = HotplugAction::kAdd;
    } else if (change == DBT_DEVICEREMOVECOMPLETE) {
        action = HotplugAction::kRemove;
    } else {
        return {};
    }
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr || header->dbch_size < sizeof(DEV_BROADCAST_HDR) ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return {};
    }
    const auto& iface = *reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    std::optional<std::string> path = PathOf(iface);
    if (!path) return {};
    HotplugEvent event;
    event.action = action;
    event.path = std::move(*path);
    // A removal's ids stay unknown, as on every other source: the device's
    // description is gone by then.
    if (action == HotplugAction::kAdd) ReadIds(event);
    return event;
}

class WindowsHotplug final : public HotplugSource {
public:
    WindowsHotplug() {
        std::promise<HWND> ready;
        std::future<HWND> window = ready.get_future();
        try {
            m_thread = std::thread([this, &ready] { Run(ready); });
        } catch (const std::system_error&) {
            return;
        }
        m_window = window.get();
        if (m_window == nullptr) m_thread.join();
    }
    ~WindowsHotplug() override {
        if (!m_thread.joinable()) return;
        // The window belongs to the thread; it takes itself down. A post
        // fails only while the thread's queue is full, which it empties.
        while (!PostMessageW(m_window, kStopMessage, 0, 0)) Sleep(1);
        m_thread.join();
    }
    WindowsHotplug(const WindowsHotplug&) = delete;
    WindowsHotplug& operator=(const WindowsHotplug&) = delete;

    HotplugSubscription Subscribe(Listener listener) override {
        return m_listeners.Add(std::move(listener));
    }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsHotplug*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && message == WM_DEVICECHANGE) {
            if (const std::optional<HotplugEvent> event = EventOf(wParam, lParam)) {
                self->m_listeners.Deliver(*event);
            }
            return TRUE;
        }
        if (self != nullptr && message == kStopMessage) {
            UnregisterDeviceNotification(self->m_notify);
            DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    static bool RegisterClassOnce(HINSTANCE instance) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = instance;
        wc.lpszClassName = kHotplugWindowClass;
        // Several sources in one program share the class.
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }

    void Run(std::promise<HWND>& ready) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        HWND window = nullptr;
        if (RegisterClassOnce(instance)) {
            window = CreateWindowExW(0, kHotplugWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, instance, this);
        }
        if (window != nullptr) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            HidD_GetHidGuid(&filter.dbcc_classguid);
            m_notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (m_notify == nullptr) {
                DestroyWindow(window);
                window = nullptr;
            }
        }
        ready.set_value(window);  // `ready` is gone after this
        if (window == nullptr) return;

        MSG msg;
        // No timeout: with nothing arriving the thread costs nothing.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    HotplugListeners m_listeners;
    std::thread m_thread;
    HWND m_window = nullptr;  // the thread's; set before the constructor returns
    HDEVNOTIFY m_notify = nullptr;  // the thread's alone
};

}  // namespace

std::shared_ptr<HotplugSource> MakeWindowsHotplug() {
    return std::make_shared<WindowsHotplug>();
}

}  // namespace qv
