// Plays udev inside the sandbox: sends the messages udevd sends its
// listeners once its rules have run for a device. libudev's monitor takes
// such a message from the udev multicast group (2) of the kernel's uevent
// netlink family, only with the sender's credentials saying uid 0, and only
// in libudev's own format: the "libudev" prefix, a header with a magic
// number and the hashes its in-kernel socket filter compares, then the
// device's properties as NUL-terminated KEY=value strings.
//
// It refuses to send outside a network namespace of the sandbox's own, so
// that nothing ever reaches the machine's own udev listeners.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::e2e {

// The header's fields; what a well-formed message carries unless a test
// wants a malformed one.
struct UdevHeader {
    std::uint32_t magic = 0xfeedcafe;
    std::string subsystem = "hidraw";  // hashed for the socket filter
    std::string devtype;               // likewise, when not empty
    std::vector<std::string> tags;     // their bloom filter
    // Where the properties start; 0 for right behind the header.
    std::uint32_t propertiesOffset = 0;
};

// The bytes of one message.
std::vector<std::uint8_t> UdevMessage(const UdevHeader& header,
                                      const std::vector<std::string>& properties);

// libudev's hash of a property for its socket filter: MurmurHash2, seed 0.
std::uint32_t UdevFilterHash(const std::string& text);

class UdevAnnouncer {
public:
    UdevAnnouncer();
    ~UdevAnnouncer();
    UdevAnnouncer(const UdevAnnouncer&) = delete;
    UdevAnnouncer& operator=(const UdevAnnouncer&) = delete;

    // Empty when messages can be sent.
    const std::string& Error() const { return m_error; }

    // The events of /dev/hidraw<number> as udevd sends them. An add (or a
    // change) reads the node's sysfs entry, which must be there; a remove
    // names the entry the node's last add named, which is gone by then.
    bool Add(int number);
    bool Change(int number);
    bool Remove(int number);

    // One message as it stands, well-formed or not.
    bool Send(const std::vector<std::uint8_t>& message);
    // The properties every event of the node carries (ACTION aside).
    std::vector<std::string> NodeProperties(int number, const std::string& devpath);

private:
    bool SendNodeEvent(const char* action, int number, const std::string& devpath);

    std::string m_error;
    int m_socket = -1;
    std::uint64_t m_seqnum = 1000;
    std::map<int, std::string> m_devpaths;  // of the nodes announced
};

}  // namespace qv::e2e
