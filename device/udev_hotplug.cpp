#include "device/udev_hotplug.h"

#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace qv {
namespace {

// A flood of messages is taken in bounded batches, so that between two
// batches the thread looks whether it is told to stop.
constexpr int kMaxMessagesPerBatch = 64;

// Errors that say the socket itself is unusable, as opposed to one message
// that was malformed, dropped by libudev's checks, or lost to an overflow of
// the receive buffer (after which the next message arrives as usual).
bool SocketBroken(int error) {
    return error == EBADF || error == ENOTSOCK || error == EFAULT || error == ENOTCONN;
}

// The ids of the HID device a hidraw node belongs to, from its HID_ID
// ("0003:00000079:00001836": bus, vendor, product). Empty when the node's
// sysfs entry has already gone or does not say.
std::optional<std::pair<std::uint16_t, std::uint16_t>> HidIdsOf(udev_device* node) {
    // Owned by `node`: not to be unreferenced.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
    if (hid == nullptr) return {};
    const char* id = udev_device_get_property_value(hid, "HID_ID");
    unsigned bus = 0, vendor = 0, product = 0;
    if (id == nullptr || std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3) return {};
    if (vendor > 0xFFFF || product > 0xFFFF) return {};
    return std::make_pair(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product));
}

std::optional<HotplugEvent> EventOf(udev_device* node) {
    const char* action = udev_device_get_action(node);
    const char* path = udev_device_get_devnode(node);
    if (action == nullptr || path == nullptr) return {};
    HotplugEvent event;
    event.path = path;
    if (std::strcmp(action, "add") == 0) {
        event.action = HotplugAction::kAdd;
        if (const auto ids = HidIdsOf(node)) std::tie(event.vendorId, event.productId) = *ids;
    } else if (std::strcmp(action, "remove") == 0) {
        event.action = HotplugAction::kRemove;
    } else {
        return {};  // change, bind, ...: the node is still the one it was
    }
    return event;
}

class UdevHotplug final : public HotplugSource {
public:
    UdevHotplug() {
        if (!SetUp()) TearDown();
    }
    ~UdevHotplug() override {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            // An eventfd write of 1 cannot block or fail short of overflow.
            [[maybe_unused]] const ssize_t written = write(m_stopFd, &one, sizeof one);
            m_thread.join();
        }
        TearDown();
    }
    UdevHotplug(const UdevHotplug&) = delete;
    UdevHotplug& operator=(const UdevHotplug&) = delete;

    HotplugSubscription Subscribe(Listener listener) override {
        return m_listeners.Add(std::move(listener));
    }

private:
    bool SetUp() {
        m_udev = udev_new();
        if (m_udev == nullptr) return false;
        // "udev", not "kernel": the kernel's event comes before udev has
        // set the node's access up, so an open right after it can fail.
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (m_monitor == nullptr) return false;
        if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor) < 0) {
            return false;
        }
        m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stopFd < 0) return false;
        try {
            // The monitor belongs to the thread from here on.
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        pthread_setname_np(m_thread.native_handle(), "qv-hotplug");
        return true;
    }

    void TearDown() {
        if (m_stopFd >= 0) close(m_stopFd);
        m_stopFd = -1;
        if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
        if (m_udev != nullptr) udev_unref(m_udev);
        m_udev = nullptr;
    }

    void Run() {
        pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        for (;;) {
            // No timeout: with nothing arriving the thread costs nothing.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & (POLLNVAL | POLLHUP)) != 0) return;
            if (fds[0].revents != 0 && !ReceiveBatch()) return;
        }
    }

    // False once the socket is unusable: the source falls silent.
    bool ReceiveBatch() {
        for (int i = 0; i < kMaxMessagesPerBatch; ++i) {
            errno = 0;
            udev_device* node = udev_monitor_receive_device(m_monitor);
            if (node == nullptr) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) return true;
                if (SocketBroken(error)) return false;
                continue;
            }
            const std::optional<HotplugEvent> event = EventOf(node);
            udev_device_unref(node);
            if (event) m_listeners.Deliver(*event);
        }
        return true;
    }

    HotplugListeners m_listeners;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    int m_stopFd = -1;
    std::thread m_thread;
};

}  // namespace

std::shared_ptr<HotplugSource> MakeUdevHotplug() {
    return std::make_shared<UdevHotplug>();
}

}  // namespace qv
