// Serves one simulated unit as a USB HID gadget in the virtual machine, for
// a look by hand (run-vm.sh's QV_VM_GUEST_SCRIPT): plugs it on the given
// port, and pulls it and ends on SIGINT or SIGTERM, or once standard input
// reaches its end.
//
//   vm_gadget_server PORT SERIAL [--version 0xVVVV] [--type 0xTTTT]
//                    [--vanish-at-write N] [--wrong-checksum-page P] [--never-answer]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/vm/usb_gadget.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vm_gadget_server PORT SERIAL [--version 0xVVVV] [--type 0xTTTT]\n"
                 "       [--vanish-at-write N] [--wrong-checksum-page P] [--never-answer]\n");
    return 1;
}

bool Number(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    if (argc < 3 || !Number(argv[1], port) || port < 0 || port > 1) return Usage();
    long type = 0x002C, version = 0x0110;
    qv::sim::FaultPlan plan;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        long value = 0;
        if (option == "--never-answer") {
            plan.neverAnswer = true;
            continue;
        }
        if (i + 1 >= argc || !Number(argv[i + 1], value)) return Usage();
        ++i;
        if (option == "--version") {
            version = value;
        } else if (option == "--type") {
            type = value;
        } else if (option == "--vanish-at-write") {
            plan.vanishAtWrite = static_cast<int>(value);
        } else if (option == "--wrong-checksum-page") {
            plan.wrongChecksumPage = static_cast<int>(value);
        } else {
            return Usage();
        }
    }

    // The signals are taken in by the wait below, not by handlers.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    auto unit = std::make_shared<qv::sim::SimulatedUnit>(static_cast<std::uint16_t>(type),
                                                         static_cast<std::uint16_t>(version));
    unit->SetVersionAfterUpdate(0x0115);
    unit->SetFaultPlan(plan);
    qv::vm::UsbGadget gadget(static_cast<int>(port), argv[2], unit);
    if (!gadget.Error().empty() || !gadget.Plug()) {
        std::fprintf(stderr, "vm_gadget_server: %s\n", gadget.Error().c_str());
        return 1;
    }
    const std::string usbDevice = gadget.UsbDevice();
    std::printf("%s at port %s\n", gadget.Node().c_str(),
                usbDevice.substr(usbDevice.rfind('/') + 1).c_str());
    std::fflush(stdout);

    const timespec tick{0, 100'000'000};
    for (;;) {
        if (sigtimedwait(&stops, nullptr, &tick) > 0) break;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        char byte;
        if (poll(&in, 1, 0) > 0 && read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    std::printf("%zu reports taken\n", gadget.ReportsTaken());
    return gadget.Pull() ? 0 : 1;
}
