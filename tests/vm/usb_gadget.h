// A simulated unit on a real USB link: a HID gadget made through configfs
// on one of the dummy host controller's device-side ports, whose reports
// the unit model answers over /dev/hidgN. The kernel on the other side sees
// a full USB device: usbcore enumerates it, usbhid binds it, and hidraw
// gives it a node, as for a unit on a cable.
//
// Plugging writes the controller's name into the gadget's UDC file;
// pulling writes an empty line there, which is a real disconnect. A unit
// that leaves the bus by its fault plan (vanishAtWrite) is pulled the same
// way, as that write arrives; the unit's other faults (a wrong checksum,
// silence, another device type) are answered as the unit model makes them.
//
// Runs only where configfs and the gadget drivers are there: the virtual
// machine's tests (run-vm.sh).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/stop.h"
#include "sim/simulated_unit.h"

namespace qv::vm {

// The report descriptor the unit's interface has: a vendor-defined
// collection with one 64-byte input and one 64-byte output report, no ids.
const std::string& UnitReportDescriptor();

struct GadgetIds {
    std::uint16_t vendorId = 0x0079;
    std::uint16_t productId = 0x1836;
};

class UsbGadget {
public:
    // Makes the gadget (not yet plugged) on the `port`-th device controller
    // (dummy_udc.<port>), with that serial number string, and starts serving
    // it. A null unit makes a device that takes every report and sends none.
    UsbGadget(int port, std::string serial, std::shared_ptr<sim::SimulatedUnit> unit,
              GadgetIds ids = {});
    ~UsbGadget();
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    // Empty while the gadget is made and served; else what failed.
    std::string Error() const;

    // Plugs the gadget in and waits (bounded) until the host side has given
    // it a hidraw node.
    bool Plug();
    // Pulls it and waits (bounded) until its node has gone.
    bool Pull();
    bool Plugged() const;
    // The node's path (/dev/hidrawN) while plugged; empty otherwise.
    std::string Node() const;
    // The host side's USB device of the gadget in sysfs, while plugged
    // (/sys/devices/platform/dummy_hcd.0/usb1/1-1): its name is the port
    // path, its serial attribute what the kernel read from the device.
    std::string UsbDevice() const;
    // How many output reports the gadget took from the host, the unit's or
    // not.
    std::size_t ReportsTaken() const { return m_taken.load(); }

private:
    void Serve(qv::StopToken stop);
    // On the server thread: makes the link as m_want says, and serves it.
    void Connect();
    void Disconnect();
    void TakeReport(const std::uint8_t* payload, std::size_t length);
    void CollectAnswers();
    int PollTimeoutMs() const;
    bool WriteAttribute(const std::string& name, const std::string& value);
    void Fail(const std::string& what);
    std::string FindNode(std::string* usbDevice) const;
    // Until `done` holds (under the lock) or the bound has passed.
    template <class Done>
    bool AwaitLocked(std::unique_lock<std::mutex>& lock, Done done);

    const int m_port;
    const std::string m_udc;  // the device controller's name
    const std::shared_ptr<sim::SimulatedUnit> m_unit;
    std::string m_dir;  // the gadget's folder in configfs
    std::string m_function;
    int m_wake = -1;  // an eventfd: Plug, Pull and the destructor wake the server

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_error;
    bool m_want = false;              // the state Plug and Pull ask for
    bool m_plugged = false;           // the state the server has made
    std::string m_node, m_usbDevice;  // as Plug found them

    // Server-thread state.
    int m_fd = -1;                      // /dev/hidgN while plugged
    std::uint64_t m_generation = 0;     // the unit's, as of the last plug
    std::deque<std::string> m_answers;  // answers the host has not taken yet
    std::atomic<std::size_t> m_taken{0};

    qv::StopThread m_thread;
};

}  // namespace qv::vm
