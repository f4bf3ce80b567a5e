/*
 * Builds libudev-format netlink messages and sends them for hidraw nodes. UdevMessage lays out the
 * "libudev" prefix, a header of sizes and filter hashes (the hashes come from MurmurHash2 and a
 * 64-bit tag bloom), then the properties. UdevAnnouncer opens the uevent socket only inside the
 * sandbox's own network namespace. Add resolves the node's sysfs class link to a devpath and
 * remembers it, so Change and Remove can reuse that path once the tree is gone. Change and Remove
 * therefore send nothing for a number that Add has not announced.
 */
#include "tests/e2e/udev_announcer.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tests/e2e/sandbox.h"
#include "tests/e2e/sysfs_tree.h"

namespace qv::e2e {
namespace {

constexpr std::uint32_t kUdevGroup = 2;
constexpr std::size_t kPrefixSize = 8;                    // "libudev" and its NUL
// The header is 40 bytes: the 8-byte prefix, then eight 32-bit fields at offsets 8 to 36, which
// UdevMessage fills with Put.
constexpr std::size_t kHeaderSize = kPrefixSize + 8 * 4;  // then eight 32-bit fields
constexpr int kHidrawMajor = 240;                         // as the sysfs tree writes it
// What the package's rule and the seat's rules leave on a unit's node.
const std::vector<std::string> kNodeTags = {"seat", "uaccess"};

std::uint32_t MurmurHash2(const std::uint8_t* data, std::size_t len, std::uint32_t seed) {
    constexpr std::uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
    // Each full 4-byte block is mixed into h; a 7-byte input runs this loop once and leaves 3
    // bytes for the tail.
    for (; len >= 4; data += 4, len -= 4) {
        std::uint32_t k;
        std::memcpy(&k, data, sizeof k);  // in the machine's byte order, as libudev reads it
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // The cases fall through on purpose, so a 3-byte tail mixes all three bytes; with no tail
    // left, the switch does nothing.
    switch (len) {
        case 3:
            h ^= static_cast<std::uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<std::uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Each tag sets up to four of the 64 bits, chosen by the hash's bits 0-5, 6-11, 12-17 and 18-23.
// Two slices that pick the same bit set fewer.
std::uint64_t TagBloom(const std::vector<std::string>& tags) {
    std::uint64_t bits = 0;
    for (const std::string& tag : tags) {
        const std::uint32_t hash = UdevFilterHash(tag);
        for (int shift : {0, 6, 12, 18}) bits |= std::uint64_t{1} << ((hash >> shift) & 63);
    }
    return bits;
}

// Writes the value as it is, in the machine's byte order; callers apply htonl where needed. The
// message is never shorter than the 40-byte header, so every offset from 8 to 36 fits.
void Put(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// For {"seat", "uaccess"} this gives ":seat:uaccess:".
std::string Joined(const std::vector<std::string>& tags) {
    std::string text = ":";
    for (const std::string& tag : tags) text += tag + ":";
    return text;
}

}  // namespace

std::uint32_t UdevFilterHash(const std::string& text) {
    return MurmurHash2(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
}

std::vector<std::uint8_t> UdevMessage(const UdevHeader& header,
                                      const std::vector<std::string>& properties) {
    // The header starts zero-filled and the properties follow it, so message.size() - kHeaderSize
    // is their total length.
    std::vector<std::uint8_t> message(kHeaderSize, 0);
    // Copies the prefix together with its terminating NUL.
    std::memcpy(message.data(), "libudev", kPrefixSize);
    for (const std::string& p : properties) {
        message.insert(message.end(), p.begin(), p.end());
        message.push_back(0);
    }
    const std::uint64_t bloom = TagBloom(header.tags);
    // The filter's fields in network order (the socket filter loads them
    // so); the sizes in the machine's.
    Put(message, 8, htonl(header.magic));
    Put(message, 12, static_cast<std::uint32_t>(kHeaderSize));
    Put(message, 16,
        header.propertiesOffset != 0 ? header.propertiesOffset
                                     : static_cast<std::uint32_t>(kHeaderSize));
    // Each property counts its NUL, so the single property "A=b" gives 4.
    Put(message, 20, static_cast<std::uint32_t>(message.size() - kHeaderSize));
    Put(message, 24, htonl(UdevFilterHash(header.subsystem)));
    // An empty devtype leaves the field 0 instead of a hash.
    Put(message, 28, header.devtype.empty() ? 0 : htonl(UdevFilterHash(header.devtype)));
    Put(message, 32, htonl(static_cast<std::uint32_t>(bloom >> 32)));
    Put(message, 36, htonl(static_cast<std::uint32_t>(bloom & 0xFFFFFFFFu)));
    return message;
}

UdevAnnouncer::UdevAnnouncer() {
    // Send checks the namespace again before each message, so a socket created here is never used
    // outside the sandbox's own namespace.
    if (!InPrivateNetwork()) {
        m_error = "not in a network namespace of the sandbox's own";
        return;
    }
    m_socket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (m_socket < 0) m_error = std::string("no uevent netlink socket: ") + std::strerror(errno);
}

UdevAnnouncer::~UdevAnnouncer() {
    if (m_socket >= 0) close(m_socket);
}

bool UdevAnnouncer::Send(const std::vector<std::uint8_t>& message) {
    // A failed constructor leaves m_error set, so no send is tried on a socket that was never
    // opened.
    if (!m_error.empty() || !InPrivateNetwork()) return false;
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = kUdevGroup;
    // Counts as sent only when the whole message went out in one datagram.
    const ssize_t sent = sendto(m_socket, message.data(), message.size(), 0,
                                reinterpret_cast<const sockaddr*>(&group), sizeof group);
    // Refused only when nobody listens, as udevd too takes it.
    return sent == static_cast<ssize_t>(message.size()) || (sent < 0 && errno == ECONNREFUSED);
}

std::vector<std::string> UdevAnnouncer::NodeProperties(int number, const std::string& devpath) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    // SEQNUM goes up on each call, starting at 1001; USEC_INITIALIZED comes from the steady clock.
    return {"DEVPATH=" + devpath,
            "SUBSYSTEM=hidraw",
            "DEVNAME=/dev/hidraw" + std::to_string(number),
            "SEQNUM=" + std::to_string(++m_seqnum),
            "USEC_INITIALIZED=" + std::to_string(usec),
            "MAJOR=" + std::to_string(kHidrawMajor),
            "MINOR=" + std::to_string(number),
            "TAGS=" + Joined(kNodeTags),
            "CURRENT_TAGS=" + Joined(kNodeTags)};
}

bool UdevAnnouncer::SendNodeEvent(const char* action, int number, const std::string& devpath) {
    std::vector<std::string> properties = NodeProperties(number, devpath);
    // ACTION is put at the front of the properties.
    properties.insert(properties.begin(), std::string("ACTION=") + action);
    UdevHeader header;
    header.tags = kNodeTags;
    return Send(UdevMessage(header, properties));
}

bool UdevAnnouncer::Add(int number) {
    std::error_code error;
    const std::string entry =
        std::filesystem::canonical(SysfsTree().ClassLink(number), error).string();
    // The link resolves through the default "/sys" root. The devpath keeps the part after "/sys",
    // e.g. "/devices/platform/...", and an entry outside it is refused.
    if (error || entry.rfind("/sys/", 0) != 0) return false;
    m_devpaths[number] = entry.substr(4);
    return SendNodeEvent("add", number, m_devpaths[number]);
}

bool UdevAnnouncer::Change(int number) {
    const auto known = m_devpaths.find(number);
    // The devpath is kept after a remove, so a later Change or Remove for the same number still
    // sends an event.
    return known != m_devpaths.end() && SendNodeEvent("change", number, known->second);
}

bool UdevAnnouncer::Remove(int number) {
    const auto known = m_devpaths.find(number);
    return known != m_devpaths.end() && SendNodeEvent("remove", number, known->second);
}

}  // namespace qv::e2e
