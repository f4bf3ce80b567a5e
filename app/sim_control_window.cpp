#include "app/sim_control_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "device/hid_report.h"
#include "sim/simulated_unit.h"

namespace {

constexpr std::uint16_t kUnitTypeId = 0x002C;
constexpr int kStateRefreshMs = 200;
// How often the vanish watch looks at the unit's trace. A page takes about
// 11 ms on the simulated link, so the unit vanishes within that page.
constexpr std::chrono::milliseconds kVanishPollMs{2};

}  // namespace

SimControlWindow::SimControlWindow(std::shared_ptr<qv::sim::SimulatedUnit> unit, QWidget* parent)
    : QWidget(parent, Qt::Window), m_unit(std::move(unit)) {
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
    m_version->setRange(0, 0xFFFF);
    m_version->setDisplayIntegerBase(16);
    m_version->setPrefix(QStringLiteral("0x"));
    m_version->setValue(m_unit->Version());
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
    m_fault->addItem(QStringLiteral("None"));
    m_fault->addItem(QStringLiteral("Vanish during the next update (page %1)").arg(kVanishPage));
    m_fault->addItem(QStringLiteral("Wrong checksum for page %1").arg(kWrongChecksumPage));
    m_fault->addItem(QStringLiteral("Never answer"));
    // The type is asked only when the unit is found, so it shows after the
    // next plug-in.
    m_fault->addItem(QStringLiteral("Another device type (0x%1), from the next plug-in")
                         .arg(kOtherDeviceTypeId, 4, 16, QLatin1Char('0')));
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
    RefreshState();
}

SimControlWindow::~SimControlWindow() = default;  // the jthread stops and joins the watch

void SimControlWindow::Plug() {
    m_unit->Plug();
    RefreshState();
}

void SimControlWindow::Unplug() {
    m_unit->Unplug();
    RefreshState();
}

void SimControlWindow::SetVersion(std::uint16_t version) {
    m_unit->SetVersion(version);
    RefreshState();
}

void SimControlWindow::SetFault(Fault fault) {
    m_vanishWatch = {};  // a watch armed earlier is called off
    m_unit->SetType(fault == Fault::kOtherDeviceType ? kOtherDeviceTypeId : kUnitTypeId);
    qv::sim::FaultPlan plan;
    switch (fault) {
        case Fault::kWrongChecksum:
            plan.wrongChecksumPage = kWrongChecksumPage;
            break;
        case Fault::kNeverAnswer:
            plan.neverAnswer = true;
            break;
        case Fault::kVanishDuringUpdate:
            // The update runs on the main window's thread, which leaves this
            // window no chance to act in the middle of it; a thread watches
            // the unit instead.
            m_unit->ClearTrace();
            m_vanishWatch =
                std::jthread([this](std::stop_token stop) { WatchForVanishPage(stop); });
            break;
        case Fault::kNone:
        case Fault::kOtherDeviceType:
            break;
    }
    m_unit->SetFaultPlan(plan);
    if (m_fault->currentIndex() != static_cast<int>(fault)) {
        m_fault->setCurrentIndex(static_cast<int>(fault));
    }
    RefreshState();
}

void SimControlWindow::WatchForVanishPage(std::stop_token stop) {
    const std::uint32_t address = kVanishPage * 512u;
    std::size_t seen = 0;
    while (!stop.stop_requested()) {
        const std::vector<qv::sim::TraceEntry> trace = m_unit->Trace();
        for (; seen < trace.size(); ++seen) {
            const qv::sim::TraceEntry& e = trace[seen];
            if (e.kind == qv::sim::TraceEntry::Kind::kWrite &&
                qv::CommandCodeOf(e.report) == qv::CMD_ERASE_PAGE &&
                qv::AddressOf(e.report) == address) {
                m_unit->Unplug();
                return;
            }
        }
        std::this_thread::sleep_for(kVanishPollMs);
    }
}

void SimControlWindow::RefreshState() {
    const std::uint16_t version = m_unit->Version();
    m_state->setText(
        QStringLiteral("%1, firmware 0x%2")
            .arg(m_unit->IsPlugged() ? QStringLiteral("Plugged in") : QStringLiteral("Unplugged"))
            .arg(version, 4, 16, QLatin1Char('0')));
}
