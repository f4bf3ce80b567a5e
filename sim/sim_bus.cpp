/*
 * Lists the simulated interfaces in node order and opens ports on them, each backed by a
 * SimulatedUnit or a decoy. Open finds the entry serving a path, counts the attempt, and refuses
 * it when failure is set, the unit is pulled, or a port of the same plugging is alive. Otherwise
 * it claims the entry's shared holder with the plugging's generation plus one, or 1 for a decoy.
 * SimPort forwards each exchange to the unit, tagged with its generation; DeadPort fails every
 * exchange. Presence gives the hotplug watcher its view of the entries, under the same mutex as
 * every other call.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <string>

#include "device/node_order.h"

namespace qv::sim {
namespace {

// Holds an interface for the port's lifetime.
class Hold {
public:
    Hold(std::shared_ptr<std::atomic<std::uint64_t>> holder, std::uint64_t held)
        : m_holder(std::move(holder)), m_held(held) {}
    // Resets the holder to 0 only if it still holds this port's value. If a later plugging's open
    // has stored its own value since, that claim is left in place.
    ~Hold() {
        std::uint64_t mine = m_held;
        m_holder->compare_exchange_strong(mine, 0);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    const std::shared_ptr<std::atomic<std::uint64_t>> m_holder;
    const std::uint64_t m_held;
};

class SimPort final : public HidPort {
public:
    SimPort(std::shared_ptr<SimulatedUnit> unit, std::uint64_t generation,
            std::shared_ptr<std::atomic<std::uint64_t>> holder)
        : m_unit(std::move(unit)),
          m_generation(generation),
          m_hold(std::move(holder), generation + 1) {}

    bool Write(const HidReport& report) override { return m_unit->PortWrite(m_generation, report); }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    StopToken stop) override {
        return m_unit->PortRead(m_generation, report, deadline, stop);
    }
    std::size_t DiscardInput() override {
        // The port holds the interface alone, so nobody else drops in between.
        const std::size_t before = m_unit->DiscardedCount();
        m_unit->PortDiscard(m_generation);
        return m_unit->DiscardedCount() - before;
    }

private:
    const std::shared_ptr<SimulatedUnit> m_unit;
    const std::uint64_t m_generation;
    const Hold m_hold;
};

class DeadPort final : public HidPort {
public:
    explicit DeadPort(std::shared_ptr<std::atomic<std::uint64_t>> holder)
        : m_hold(std::move(holder), kDecoyHeld) {}
    // A decoy has no generation, so every open of one entry claims this same value. A second open
    // while a DeadPort lives is therefore refused as busy.
    static constexpr std::uint64_t kDecoyHeld = 1;

    bool Write(const HidReport&) override { return false; }
    ReadResult Read(HidReport&, std::chrono::steady_clock::time_point, StopToken) override {
        return ReadResult::kFailed;
    }
    std::size_t DiscardInput() override { return 0; }

private:
    const Hold m_hold;
};

}  // namespace

SimBus::SimBus() : m_hotplug([this] { return Presence(); }) {}

SimBus::~SimBus() = default;

HotplugSubscription SimBus::Subscribe(Listener listener) {
    return m_hotplug.Subscribe(std::move(listener));
}

std::vector<SimPresence> SimBus::Presence() const {
    std::lock_guard lock(m_mutex);
    std::vector<SimPresence> presence;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries[i];
        // The generation first: an unplug between the two reads then shows
        // as gone, never as gone and back.
        const std::uint64_t generation = e.unit ? e.unit->Generation() : 0;
        // An entry without a unit is a decoy, and it always counts as present.
        const bool present = !e.unit || e.unit->IsPlugged();
        presence.push_back(
            {i, e.info.path, e.info.vendorId, e.info.productId, present, generation});
    }
    return presence;
}

void SimBus::Add(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
                 std::shared_ptr<SimulatedUnit> unit, std::string port, std::string serial) {
    std::lock_guard lock(m_mutex);
    // Each entry starts with openFails false, no opens, and a fresh holder at 0 of its own.
    m_entries.push_back({{path, vendorId, productId, {}, std::move(port), std::move(serial)},
                         std::move(unit),
                         false,
                         0});
}

void SimBus::SetOpenFails(const std::string& path, bool fails) {
    std::lock_guard lock(m_mutex);
    if (Entry* e = FindLocked(path)) e->openFails = fails;
}

std::size_t SimBus::OpenCount(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    std::size_t opens = 0;
    for (const Entry& e : m_entries) {
        if (e.info.path == path) opens += e.opens;
    }
    return opens;
}

std::shared_ptr<SimBus> SimBus::WithUnit(std::shared_ptr<SimulatedUnit> unit) {
    auto bus = std::make_shared<SimBus>();
    bus->Add("/dev/hidraw0", 0x046D, 0xC52B, nullptr, "1-1");  // some other device
    bus->Add("/dev/hidraw1", 0x0079, 0x0006, nullptr, "1-2");  // the unit's vendor, another product
    // A unit whose Serial() is 7 gets the serial "SIM-7".
    const std::string serial = "SIM-" + std::to_string(unit->Serial());
    bus->Add("/dev/hidraw2", 0x0079, 0x1836, std::move(unit), "1-3", serial);
    return bus;
}

SimBus::Entry* SimBus::FindPresentLocked(const std::string& path) {
    for (Entry& e : m_entries) {
        // Only a decoy, or an entry whose unit is plugged, can serve the path now.
        if (e.info.path == path && (!e.unit || e.unit->IsPlugged())) return &e;
    }
    return nullptr;
}

SimBus::Entry* SimBus::FindLocked(const std::string& path) {
    for (Entry& e : m_entries) {
        if (e.info.path == path) return &e;
    }
    return nullptr;
}

std::vector<HidInterfaceInfo> SimBus::Enumerate() {
    std::lock_guard lock(m_mutex);
    std::vector<HidInterfaceInfo> present;
    for (const Entry& e : m_entries) {
        if (e.unit && !e.unit->IsPlugged()) continue;
        HidInterfaceInfo info = e.info;
        // A unit plugged in again is another device to the bus, as it is to
        // the kernel.
        info.instance = e.unit ? "unit " + std::to_string(e.unit->Serial()) + "." +
                                     std::to_string(e.unit->Generation())
                               : "decoy " + e.info.path;
        present.push_back(std::move(info));
    }
    // In node order, as on the real bus, whatever order they were added in.
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return NaturalLess(a.path, b.path); });
    return present;
}

std::unique_ptr<HidPort> SimBus::Open(const std::string& path, OpenFailure* why) {
    OpenFailure failure = OpenFailure::kNone;
    std::unique_ptr<HidPort> port = OpenEntry(path, failure);
    // why may be null when the caller does not want the reason.
    if (why != nullptr) *why = failure;
    return port;
}

std::unique_ptr<HidPort> SimBus::OpenEntry(const std::string& path, OpenFailure& why) {
    std::lock_guard lock(m_mutex);
    // A node may have served a unit that has gone and serve another now.
    Entry* e = FindPresentLocked(path);
    // Falling back to any entry at the path lets a pulled unit's node count the attempt and report
    // kGone.
    if (e == nullptr) e = FindLocked(path);
    // kGone stands for a missing entry and also for the pulled unit refused below.
    why = OpenFailure::kGone;
    if (e == nullptr) return nullptr;
    ++e->opens;
    if (e->openFails) {
        why = OpenFailure::kNoAccess;
        return nullptr;
    }
    if (e->unit && !e->unit->IsPlugged()) return nullptr;
    const std::uint64_t held = e->unit ? e->unit->Generation() + 1 : DeadPort::kDecoyHeld;
    std::uint64_t free = 0;
    // Busy only if the holder already holds this very value. A leftover value from an earlier
    // plugging makes the exchange fail with free differing from held, and the open goes on.
    if (!e->holder->compare_exchange_strong(free, held) && free == held) {
        why = OpenFailure::kBusy;
        return nullptr;
    }
    // A port of an earlier plugging no longer holds anything.
    e->holder->store(held);
    why = OpenFailure::kNone;
    if (!e->unit) return std::make_unique<DeadPort>(e->holder);
    e->unit->NoteOpen();
    // held - 1 turns the claimed value back into the unit's generation.
    return std::make_unique<SimPort>(e->unit, held - 1, e->holder);
}

}  // namespace qv::sim
