// The demo's second window: steers the simulated unit behind the main
// window, so every path of the program can be tried by hand.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>

#include "app/sim_steering.h"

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
    using Fault = SimSteering::Fault;

    explicit SimControlWindow(std::shared_ptr<qv::sim::SimulatedUnit> unit,
                              QWidget* parent = nullptr);
    ~SimControlWindow() override;

    void Plug();
    void Unplug();
    void SetVersion(std::uint16_t version);
    void SetFault(Fault fault);

private:
    void RefreshState();

    SimSteering m_steering;
    QLabel* m_state = nullptr;
    QSpinBox* m_version = nullptr;
    QComboBox* m_fault = nullptr;
    QTimer* m_refresh = nullptr;
};
