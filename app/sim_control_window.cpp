/*
 * Builds the Qt steering window: a state label, plug and unplug buttons, a hex version field with
 * a Set button, and a fault list with an Apply button, all forwarding to SimSteering. Every
 * action, and a 200 ms timer, rewrites the state label from the unit, since the unit also changes
 * without the window acting.
 */
#include "app/sim_control_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace {

// The state label's refresh period, so an update's version change or a vanish shows within a fifth
// of a second.
constexpr int kStateRefreshMs = 200;

}  // namespace

SimControlWindow::SimControlWindow(std::shared_ptr<qv::sim::SimulatedUnit> unit, QWidget* parent)
    : QWidget(parent, Qt::Window), m_steering(std::move(unit)) {
    setObjectName(QStringLiteral("simControl"));
    setWindowTitle(QStringLiteral("Simulated unit"));

    auto* layout = new QVBoxLayout(this);

    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("state"));
    layout->addWidget(m_state);

    auto* plugRow = new QHBoxLayout;
    auto* plug = new QPushButton(QStringLiteral("Plug in"), this);
    plug->setObjectName(QStringLiteral("plug"));
    auto* unplug = new QPushButton(QStringLiteral("Unplug"), this);
    unplug->setObjectName(QStringLiteral("unplug"));
    plugRow->addWidget(plug);
    plugRow->addWidget(unplug);
    layout->addLayout(plugRow);
    connect(plug, &QPushButton::clicked, this, &SimControlWindow::Plug);
    connect(unplug, &QPushButton::clicked, this, &SimControlWindow::Unplug);

    auto* form = new QFormLayout;
    auto* versionRow = new QHBoxLayout;
    m_version = new QSpinBox(this);
    m_version->setObjectName(QStringLiteral("version"));
    // Exactly the uint16_t range, so the static_cast in the Set handler cannot truncate.
    m_version->setRange(0, 0xFFFF);
    m_version->setDisplayIntegerBase(16);
    m_version->setPrefix(QStringLiteral("0x"));
    // Seeded once from the unit; RefreshState only rewrites the label, so this field can lag
    // behind an update's new version.
    m_version->setValue(m_steering.Version());
    auto* setVersion = new QPushButton(QStringLiteral("Set"), this);
    setVersion->setObjectName(QStringLiteral("setVersion"));
    versionRow->addWidget(m_version);
    versionRow->addWidget(setVersion);
    form->addRow(QStringLiteral("Firmware version:"), versionRow);
    connect(setVersion, &QPushButton::clicked, this,
            [this] { SetVersion(static_cast<std::uint16_t>(m_version->value())); });

    auto* faultRow = new QHBoxLayout;
    m_fault = new QComboBox(this);
    m_fault->setObjectName(QStringLiteral("fault"));
    // Items are added in enum order, so a combo index equals the Fault value; the Apply handler's
    // cast and SetFault both rely on this.
    for (int fault = 0; fault < SimSteering::kFaultCount; ++fault) {
        m_fault->addItem(
            QString::fromStdString(SimSteering::FaultName(static_cast<Fault>(fault))));
    }
    auto* applyFault = new QPushButton(QStringLiteral("Apply"), this);
    applyFault->setObjectName(QStringLiteral("applyFault"));
    faultRow->addWidget(m_fault);
    faultRow->addWidget(applyFault);
    form->addRow(QStringLiteral("Fault:"), faultRow);
    connect(applyFault, &QPushButton::clicked, this,
            [this] { SetFault(static_cast<Fault>(m_fault->currentIndex())); });
    layout->addLayout(form);

    // The unit also changes on its own (an update, the vanish watch).
    m_refresh = new QTimer(this);
    connect(m_refresh, &QTimer::timeout, this, &SimControlWindow::RefreshState);
    m_refresh->start(kStateRefreshMs);
    // Fills the label at once instead of leaving it blank until the first timeout.
    RefreshState();
}

SimControlWindow::~SimControlWindow() = default;

void SimControlWindow::Plug() {
    m_steering.Plug();
    RefreshState();
}

void SimControlWindow::Unplug() {
    m_steering.Unplug();
    RefreshState();
}

void SimControlWindow::SetVersion(std::uint16_t version) {
    m_steering.SetVersion(version);
    RefreshState();
}

void SimControlWindow::SetFault(Fault fault) {
    m_steering.SetFault(fault);
    // Keeps the list showing the applied fault when SetFault is called directly rather than
    // through Apply; the check skips a redundant set.
    if (m_fault->currentIndex() != static_cast<int>(fault)) {
        m_fault->setCurrentIndex(static_cast<int>(fault));
    }
    RefreshState();
}

void SimControlWindow::RefreshState() {
    m_state->setText(QString::fromStdString(m_steering.StateText()));
}
