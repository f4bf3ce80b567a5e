// The demo's second window: steers the simulated unit behind the main
// window, so every path of the program can be tried by hand.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <thread>

class QComboBox;
class QLabel;
class QSpinBox;
class QTimer;

namespace qv::sim {
class SimulatedUnit;
}

class SimControlWindow : public QWidget {
    Q_OBJECT

public:
    // The faults the window can put on the unit, in the order it lists them.
    enum class Fault {
        kNone,
        kVanishDuringUpdate,  // unplugged once the update erases kVanishPage
        kWrongChecksum,       // reports a wrong checksum for kWrongChecksumPage
        kNeverAnswer,         // takes every request, answers none
        kOtherDeviceType,     // identifies as another kind of device
    };
    static constexpr int kVanishPage = 10;
    static constexpr int kWrongChecksumPage = 5;
    static constexpr std::uint16_t kOtherDeviceTypeId = 0x002D;

    explicit SimControlWindow(std::shared_ptr<qv::sim::SimulatedUnit> unit,
                              QWidget* parent = nullptr);
    ~SimControlWindow() override;

    void Plug();
    void Unplug();
    void SetVersion(std::uint16_t version);
    void SetFault(Fault fault);

private:
    void RefreshState();
    void WatchForVanishPage(std::stop_token stop);

    const std::shared_ptr<qv::sim::SimulatedUnit> m_unit;
    QLabel* m_state = nullptr;
    QSpinBox* m_version = nullptr;
    QComboBox* m_fault = nullptr;
    QTimer* m_refresh = nullptr;
    std::jthread m_vanishWatch;
};
