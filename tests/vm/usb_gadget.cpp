/*
 * Builds a USB HID gadget through configfs on one dummy_udc port and bridges its /dev/hidg
 * endpoint to a simulated unit on a serving thread. The constructor builds the gadget tree and
 * starts Serve. Plug and Pull set m_want, wake that thread through the eventfd, wait until Connect
 * or Disconnect flips m_plugged, then poll sysfs until the host's hidraw node appears or vanishes.
 * Serve passes each report read from the endpoint to the unit, queues the unit's due answers and
 * writes them back when the endpoint is writable. m_mutex guards m_want, m_plugged, m_error,
 * m_node and m_usbDevice, and m_changed signals each change to them.
 */
#include "tests/vm/usb_gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::vm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each gadget is made here as qv<port>.
const char kGadgetRoot[] = "/sys/kernel/config/usb_gadget";
// Written to the function's report_length; Serve reads into a buffer twice this size.
constexpr std::size_t kReportLength = 64;
// Bounds on the kernel's side of a plug or a pull: enumeration under an
// emulated processor takes a second or two; this only ends a hang.
constexpr auto kLinkTimeout = std::chrono::seconds(30);

// Formats the hex form configfs takes, e.g. 0x002C becomes "0x002c".
std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Gives an empty string when the file cannot be read.
std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// One 64-byte input and one 64-byte output report, with no report IDs; the explicit length keeps
// the embedded zero bytes that would otherwise end the literal.
const std::string& UnitReportDescriptor() {
    static const std::string descriptor{
        "\x06\x00\xFF"  // usage page: vendor defined
        "\x09\x01"      // usage 1
        "\xA1\x01"      // collection: application
        "\x15\x00"      //   logical minimum 0
        "\x26\xFF\x00"  //   logical maximum 255
        "\x75\x08"      //   report size: 8 bits
        "\x95\x40"      //   report count: 64
        "\x09\x01"      //   usage 1
        "\x81\x02"      //   input: data, variable, absolute
        "\x95\x40"      //   report count: 64
        "\x09\x01"      //   usage 1
        "\x91\x02"      //   output: data, variable, absolute
        "\xC0",         // end collection
        28};
    return descriptor;
}

// The port picks both the UDC bound here and the dummy_hcd that FindNode searches.
UsbGadget::UsbGadget(int port, std::string serial, std::shared_ptr<sim::SimulatedUnit> unit,
                     GadgetIds ids)
    : m_port(port), m_udc("dummy_udc." + std::to_string(port)), m_unit(std::move(unit)) {
    m_dir = std::string(kGadgetRoot) + "/qv" + std::to_string(port);
    m_function = "hid.qv" + std::to_string(port);
    std::error_code ec;
    // create_directory reports false without an error code when the directory already exists,
    // hence the "it exists" text.
    if (!fs::create_directory(m_dir, ec)) {
        Fail("cannot make the gadget " + m_dir + ": " + (ec ? ec.message() : "it exists"));
        return;
    }
    const std::string function = m_dir + "/functions/" + m_function;
    // The chain stops at its first failure. WriteAttribute records its own error, but a failed
    // directory creation only sets ec, which the check below reports.
    const bool made =
        WriteAttribute("idVendor", Hex4(ids.vendorId)) &&
        WriteAttribute("idProduct", Hex4(ids.productId)) && WriteAttribute("bcdDevice", "0x0100") &&
        WriteAttribute("bcdUSB", "0x0200") &&
        fs::create_directories(m_dir + "/strings/0x409", ec) &&
        WriteAttribute("strings/0x409/serialnumber", serial) &&
        WriteAttribute("strings/0x409/manufacturer", "Quorvel") &&
        WriteAttribute("strings/0x409/product", "Quorvel unit (simulated)") &&
        fs::create_directories(m_dir + "/configs/c.1/strings/0x409", ec) &&
        WriteAttribute("configs/c.1/strings/0x409/configuration", "unit") &&
        WriteAttribute("configs/c.1/MaxPower", "100") && fs::create_directory(function, ec) &&
        WriteAttribute("functions/" + m_function + "/protocol", "0") &&
        WriteAttribute("functions/" + m_function + "/subclass", "0") &&
        WriteAttribute("functions/" + m_function + "/report_length",
                       std::to_string(kReportLength)) &&
        WriteAttribute("functions/" + m_function + "/report_desc", UnitReportDescriptor());
    if (!made) {
        if (Error().empty()) Fail("cannot set up the gadget " + m_dir + ": " + ec.message());
        return;
    }
    // Linking the function into configuration c.1 is what puts the HID interface into the gadget
    // once it is bound.
    fs::create_symlink(function, m_dir + "/configs/c.1/" + m_function, ec);
    if (ec) {
        Fail("cannot put the HID function into the gadget's configuration: " + ec.message());
        return;
    }
    // Plug, Pull and the destructor write to this eventfd to wake Serve out of poll.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = qv::StopThread([this](qv::StopToken stop) { Serve(stop); });
}

// Pull runs while the thread still lives, because only Serve unbinds the UDC; a constructor that
// failed early never started the thread, so this part is skipped.
UsbGadget::~UsbGadget() {
    if (m_thread.joinable()) {
        Pull();
        m_thread.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0) close(m_wake);
    // configfs takes a gadget apart in the order it was put together, backwards.
    std::error_code ec;
    // Entries ending in '/' get the function name appended, so "/functions/" removes
    // functions/hid.qvN, and "" removes the gadget root last.
    fs::remove(m_dir + "/configs/c.1/" + m_function, ec);
    for (const char* dir :
         {"/configs/c.1/strings/0x409", "/configs/c.1", "/functions/", "/strings/0x409", ""}) {
        std::string path = m_dir + dir;
        if (path.back() == '/') path += m_function;
        rmdir(path.c_str());
    }
}

std::string UsbGadget::Error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

// Only the first error is kept; the notify ends any AwaitLocked at once instead of after
// kLinkTimeout.
void UsbGadget::Fail(const std::string& what) {
    std::lock_guard lock(m_mutex);
    if (m_error.empty()) m_error = what;
    m_changed.notify_all();
}

// errno is saved before close, which may overwrite it.
bool UsbGadget::WriteAttribute(const std::string& name, const std::string& value) {
    const std::string path = m_dir + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok =
        fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!ok) Fail("cannot write " + path + ": " + std::strerror(error));
    return ok;
}

// True only when done() held within kLinkTimeout with no error; a Fail ends the wait early with
// false.
template <class Done>
bool UsbGadget::AwaitLocked(std::unique_lock<std::mutex>& lock, Done done) {
    return m_changed.wait_for(lock, kLinkTimeout, [&] { return done() || !m_error.empty(); }) &&
           m_error.empty();
}

// Two stages: the serving thread binds the gadget, then the host must enumerate it and give it a
// hidraw node.
bool UsbGadget::Plug() {
    if (!m_thread.joinable()) return false;
    std::unique_lock lock(m_mutex);
    m_want = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof one);
    if (!AwaitLocked(lock, [&] { return m_plugged; })) return false;
    lock.unlock();
    // The host side: usbcore enumerates the device, usbhid binds it, and
    // hidraw makes its node.
    const auto deadline = Clock::now() + kLinkTimeout;
    std::string usbDevice, node;
    while ((node = FindNode(&usbDevice)).empty() || access(node.c_str(), F_OK) != 0) {
        if (Clock::now() > deadline) {
            Fail("the host never gave the gadget on " + m_udc + " a hidraw node");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The lock is taken again so Node and UsbDevice read a consistent pair.
    lock.lock();
    m_node = node;
    m_usbDevice = usbDevice;
    return true;
}

// Waits until no hidraw entry sits under this controller and the old node file is gone, so a later
// Plug cannot find a stale node.
bool UsbGadget::Pull() {
    if (!m_thread.joinable()) return false;
    std::unique_lock lock(m_mutex);
    m_want = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof one);
    if (!AwaitLocked(lock, [&] { return !m_plugged; })) return false;
    const std::string node = m_node;
    m_node.clear();
    m_usbDevice.clear();
    lock.unlock();
    const auto deadline = Clock::now() + kLinkTimeout;
    while (!FindNode(nullptr).empty() || (!node.empty() && access(node.c_str(), F_OK) == 0)) {
        if (Clock::now() > deadline) {
            Fail("the hidraw node of the gadget on " + m_udc + " outlived its pull");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool UsbGadget::Plugged() const {
    std::lock_guard lock(m_mutex);
    return m_plugged;
}

std::string UsbGadget::Node() const {
    std::lock_guard lock(m_mutex);
    return m_plugged ? m_node : std::string();
}

std::string UsbGadget::UsbDevice() const {
    std::lock_guard lock(m_mutex);
    return m_plugged ? m_usbDevice : std::string();
}

// The hidraw node whose device sits below this gadget's host controller:
// /sys/devices/platform/dummy_hcd.N/usbB/B-1/B-1:1.0/0003:VID:PID.NNNN.
std::string UsbGadget::FindNode(std::string* usbDevice) const {
    // The trailing slash keeps port 1 from matching dummy_hcd.10. Two parents up from
    // .../B-1/B-1:1.0/0003:... gives .../B-1, the USB device.
    const std::string controller = "/dummy_hcd." + std::to_string(m_port) + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
        const fs::path device = fs::canonical(entry.path() / "device", ec);
        if (ec || device.string().find(controller) == std::string::npos) continue;
        if (usbDevice) *usbDevice = device.parent_path().parent_path().string();
        return "/dev/" + entry.path().filename().string();
    }
    return {};
}

// Plugs the unit again if it left, for example through a vanish fault, and takes its new
// generation; answers queued for the old plug are dropped.
void UsbGadget::Connect() {
    if (m_unit && !m_unit->IsPlugged()) m_unit->Plug();
    m_generation = m_unit ? m_unit->Generation() : 0;
    m_answers.clear();
    if (!WriteAttribute("UDC", m_udc)) return;
    // The gadget side's node exists while the function is bound.
    const std::string dev = ReadLine(m_dir + "/functions/" + m_function + "/dev");
    // dev holds "major:minor"; the minor names the node, e.g. "241:0" gives /dev/hidg0.
    const std::string path = "/dev/hidg" + dev.substr(dev.find(':') + 1);
    const auto deadline = Clock::now() + kLinkTimeout;
    while ((m_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        // ENOENT, ENODEV and ENXIO are retried because the node may not exist yet right after
        // binding; any other error fails at once.
        if (Clock::now() > deadline || (errno != ENOENT && errno != ENODEV && errno != ENXIO)) {
            Fail("cannot open " + path + " (" + dev + "): " + std::strerror(errno));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(m_mutex);
    m_plugged = true;
    m_changed.notify_all();
}

void UsbGadget::Disconnect() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_answers.clear();
    const bool unbound = WriteAttribute("UDC", "\n");
    if (m_unit && m_unit->IsPlugged()) m_unit->Unplug();
    std::lock_guard lock(m_mutex);
    // m_plugged is cleared only when unbinding worked, so a failed unbind leaves Pull waiting
    // until it times out.
    if (unbound) m_plugged = false;
    m_changed.notify_all();
}

// m_taken counts every report read, even with no unit attached.
void UsbGadget::TakeReport(const std::uint8_t* payload, std::size_t length) {
    ++m_taken;
    if (!m_unit) return;
    HidReport report{};
    // The payload goes after HidReport's first byte, which stays zero, and is cut to kPayloadSize.
    std::memcpy(report.data() + 1, payload, std::min(length, kPayloadSize));
    // A refused write with the unit now unplugged means it left during this report; clearing
    // m_want makes Serve's next round disconnect.
    if (m_unit->PortWrite(m_generation, report) || m_unit->IsPlugged()) return;
    // The unit left the bus as this report came: pull the gadget, as a
    // cable pulled then.
    std::lock_guard lock(m_mutex);
    m_want = false;
}

void UsbGadget::CollectAnswers() {
    if (!m_unit) return;
    bool gaveUp = false;
    for (;;) {
        // Loops while an answer is due by now, so several answers due together are all queued in
        // one call.
        const auto at = m_unit->NextAnswerAt(m_generation);
        const auto now = Clock::now();
        if (!at || *at > now) return;
        HidReport answer;
        std::size_t length = 0;
        const ReadResult r = m_unit->PortRead(m_generation, answer, now, {}, &length);
        if (r == ReadResult::kAnswered) {
            m_answers.emplace_back(reinterpret_cast<const char*>(answer.data()) + 1,
                                   std::min(length, kPayloadSize));
            gaveUp = false;
        } else if (r == ReadResult::kTimedOut && !gaveUp) {
            // A late answer waits for a read to give up on it; the host's
            // reader is out of the unit's sight, so this read stands in for
            // it, and the next one takes the answer.
            gaveUp = true;
        } else if (r != ReadResult::kFailed || !m_unit->IsPlugged()) {
            return;
        }
        // A read the fault plan fails loses its answer: the host never sees it.
    }
}

// -1 lets poll wait for a file event alone; otherwise the wait until the next answer, rounded up
// so poll does not wake just before it (2.3 ms gives 3), and capped at one second.
int UsbGadget::PollTimeoutMs() const {
    if (!m_unit || m_fd < 0) return -1;
    const auto at = m_unit->NextAnswerAt(m_generation);
    if (!at) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
    return static_cast<int>(std::clamp<long>(wait.count(), 0, 1000));
}

void UsbGadget::Serve(qv::StopToken stop) {
    std::uint8_t buffer[kReportLength * 2];
    while (!stop.stop_requested()) {
        bool want;
        {
            std::lock_guard lock(m_mutex);
            // A recorded error counts as not wanted, so a failed Connect is not retried each round
            // and the gadget is taken down.
            want = m_want && m_error.empty();
        }
        if (want && m_fd < 0) Connect();
        if (!want && (m_fd >= 0 || Plugged())) Disconnect();

        // With no endpoint open only the eventfd is polled, as the count passed to poll shows.
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_fd, POLLIN, 0}};
        if (!m_answers.empty()) fds[1].events |= POLLOUT;
        if (poll(fds, m_fd >= 0 ? 2 : 1, PollTimeoutMs()) < 0 && errno != EINTR) {
            Fail(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = read(m_wake, &count, sizeof count);
        }
        if (m_fd < 0) continue;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n > 0) TakeReport(buffer, static_cast<std::size_t>(n));
        }
        // Answers are collected after the read, so one due by now is queued in this round.
        CollectAnswers();
        if ((fds[1].revents & POLLOUT) && !m_answers.empty()) {
            const std::string& answer = m_answers.front();
            // A full endpoint (the host not reading) leaves it for later.
            if (write(m_fd, answer.data(), answer.size()) >= 0 || errno != EAGAIN) {
                m_answers.pop_front();
            }
        }
    }
    // Unbinds before the thread ends, so the destructor's configfs teardown finds the gadget
    // unbound.
    if (m_fd >= 0) Disconnect();
}

}  // namespace qv::vm
