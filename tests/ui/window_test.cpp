#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <functional>

#include "device/hid_report.h"
#include "tests/ui/window_fixture.h"
#include "update/firmware_release.h"

namespace qv::test {

std::size_t CountRequests(const sim::SimulatedUnit& unit, std::uint8_t code) {
    std::size_t n = 0;
    for (const sim::TraceEntry& e : unit.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite && CommandCodeOf(e.report) == code) ++n;
    }
    return n;
}

namespace {

const char kDevice[] = "IDC_DEVICE_EDIT";
const char kDeviceVersion[] = "IDC_DEVICE_VERSION_EDIT";
const char kFileVersion[] = "IDC_FILE_VERSION_EDIT";
const QString kSuccessText =
    QStringLiteral("Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115");
const QString kGuardText =
    QStringLiteral("Device version is higher than File version\nCan't be Updated!");

// Calls `onEvent` for every event of one type that reaches `watched`.
class EventTap final : public QObject {
public:
    EventTap(QObject* watched, QEvent::Type type, std::function<void()> onEvent)
        : m_type(type), m_onEvent(std::move(onEvent)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == m_type) m_onEvent();
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_onEvent;
};

TEST_F(WindowTest, StartsEmptyWithTheCarriedVersionAndUpdateDisabled) {
    unit->Unplug();
    link = std::make_shared<DeviceLink>(bus);
    dlg = std::make_unique<CUpdateFirmwareDlg>(link, clock);
    // What the field holds when it is painted for the first time.
    QString firstPaintedFileVersion = QStringLiteral("<never painted>");
    bool painted = false;
    EventTap tap(Edit(kFileVersion), QEvent::Paint, [&] {
        if (!painted) firstPaintedFileVersion = Text(kFileVersion);
        painted = true;
    });
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return painted; }, kWaitMs));
    EXPECT_EQ(firstPaintedFileVersion, QStringLiteral("V1.15"));

    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(Text(kDevice), QString());
    EXPECT_EQ(Text(kDeviceVersion), QString());
    EXPECT_EQ(Text(kFileVersion), QStringLiteral("V1.15"));
    EXPECT_FALSE(UpdateButton()->isEnabled());
    EXPECT_FALSE(UpdateButton()->isDefault());
    EXPECT_FALSE(UpdateButton()->autoDefault());
    EXPECT_EQ(Progress()->minimum(), 0);
    EXPECT_EQ(Progress()->maximum(), 100);
    EXPECT_EQ(Progress()->value(), 0);

    EXPECT_EQ(Edit(kDeviceVersion)->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(Edit(kFileVersion)->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(Edit(kDevice)->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    for (const char* name : {kDevice, kDeviceVersion, kFileVersion}) {
        EXPECT_TRUE(Edit(name)->isReadOnly()) << name;
    }

    // Fixed size from the dialog units, no minimise or maximise box, centred.
    const QSize size = DialogSize(215, 184, dlg->BaseUnits());
    EXPECT_EQ(dlg->size(), size);
    EXPECT_EQ(dlg->minimumSize(), size);
    EXPECT_EQ(dlg->maximumSize(), size);
    const Qt::WindowFlags flags = dlg->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);  // its own taskbar entry
    const QPoint screenCentre = dlg->screen()->availableGeometry().center();
    EXPECT_LE((dlg->frameGeometry().center() - screenCentre).manhattanLength(), 2);

    // Every control lies inside the window, and the Update button is the
    // one a click on it reaches, though it lies within a group box.
    for (QWidget* w : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(dlg->rect().contains(w->geometry())) << w->metaObject()->className();
    }
    EXPECT_EQ(dlg->childAt(UpdateButton()->geometry().center()), UpdateButton());

    // With Update disabled the focus starts in the Device Version field.
    QApplication::setActiveWindow(dlg.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    EXPECT_EQ(QApplication::focusWidget(), Edit(kDeviceVersion));
}

TEST_F(WindowTest, PluggingInShowsTheUnitAndTabFollowsTheControlOrder) {
    unit->Unplug();
    Open();
    unit->Plug();
    ASSERT_TRUE(WaitForAttached());
    EXPECT_EQ(Text(kDevice), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(Text(kDeviceVersion), QStringLiteral("V1.10"));

    QApplication::setActiveWindow(dlg.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    UpdateButton()->setFocus(Qt::OtherFocusReason);
    const std::vector<QWidget*> order = {Edit(kDeviceVersion), Edit(kFileVersion), Edit(kDevice),
                                         UpdateButton()};
    for (QWidget* expected : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected) << expected->objectName().toStdString();
    }
}

TEST_F(WindowTest, AClickUpdatesTheUnitAndEndsWithTheSuccessBox) {
    Open();
    ASSERT_TRUE(WaitForAttached());
    // While the result box is open the monitor keeps away from the unit (it
    // would probe every millisecond on this clock) and the field shows the
    // version read at the end of the update.
    std::size_t probesWhileOpen = 0;
    QString versionWhileOpen;
    ModalCatcher boxes([&](QWidget* box) {
        const std::size_t before = CountRequests(*unit, CMD_KEEP_ALIVE);
        QTest::qWait(50);
        probesWhileOpen = CountRequests(*unit, CMD_KEEP_ALIVE) - before;
        versionWhileOpen = Text(kDeviceVersion);
        boxes.CloseWithOk(box);
    });
    ClickUpdate();
    EXPECT_EQ(probesWhileOpen, 0u);
    EXPECT_EQ(versionWhileOpen, QStringLiteral("V1.15"));

    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, QStringLiteral("OK"));
    EXPECT_EQ(boxes.Boxes()[0].text, kSuccessText);
    EXPECT_EQ(Progress()->maximum(), kProgressUnits);
    EXPECT_EQ(Progress()->value(), kProgressUnits);
    EXPECT_EQ(Text(kDeviceVersion), QStringLiteral("V1.15"));
    for (std::size_t page = 0; page < kMainPageCount; ++page) {
        EXPECT_TRUE(unit->PageCommitted(page)) << page;
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor outlived the update";
    EXPECT_FALSE(unit->SawInterleave());
    // Back in the monitor's hands: it probes the unit again, and once the
    // unit leaves it clears the fields and the progress bar.
    const std::size_t probes = CountRequests(*unit, CMD_KEEP_ALIVE);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return CountRequests(*unit, CMD_KEEP_ALIVE) > probes; }, kWaitMs));
    unit->Unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progress()->value() == 0; }, kWaitMs));
    EXPECT_EQ(Text(kDevice), QString());
    EXPECT_EQ(Text(kDeviceVersion), QString());
    EXPECT_FALSE(UpdateButton()->isEnabled());
}

TEST_F(WindowTest, ANewerUnitIsUpdatedOnlyWithShiftHeld) {
    struct Case {
        Qt::KeyboardModifiers modifiers;
        QString caption;
        QString text;
        bool erased;
    };
    const Case cases[] = {
        {Qt::NoModifier, QStringLiteral("Error"), kGuardText, false},
        {Qt::ShiftModifier, QStringLiteral("OK"), kSuccessText, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifiers == Qt::NoModifier ? "plain click" : "Shift-click");
        SetUp();
        unit->SetVersion(kNewerVersion);
        Open();
        ASSERT_TRUE(WaitForAttached());
        ModalCatcher boxes;
        ClickUpdate(c.modifiers);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].caption, c.caption);
        EXPECT_EQ(boxes.Boxes()[0].text, c.text);
        EXPECT_EQ(CountRequests(*unit, CMD_ERASE_PAGE) > 0, c.erased);
        TearDown();
    }
}

TEST_F(WindowTest, UpdateWithNoUnitLeftShowsNothingAndDisablesUpdate) {
    Open();
    ASSERT_TRUE(WaitForAttached());
    // The unit leaves before the monitor has noticed.
    clock->Hold();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->Parked(); }, kWaitMs));
    unit->Unplug();

    ModalCatcher boxes;
    ClickUpdate();
    QTest::qWait(50);  // time for a box to show, were there one
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(Text(kDevice), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(Text(kDeviceVersion), QStringLiteral("V1.10"));
    EXPECT_FALSE(UpdateButton()->isEnabled());
    EXPECT_FALSE(link->HasDevice());
    clock->Release();
}

TEST_F(WindowTest, EnterOrSpaceOnTheFocusedUpdateButtonPressesIt) {
    unit->SetVersion(kNewerVersion);  // the guard answers at once
    Open();
    ASSERT_TRUE(WaitForAttached());
    QApplication::setActiveWindow(dlg.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        const std::unique_ptr<char[]> keyName(QTest::toString(key));  // QTest's to free
        SCOPED_TRACE(keyName.get());
        UpdateButton()->setFocus(Qt::OtherFocusReason);
        ModalCatcher boxes;
        QTest::keyClick(UpdateButton(), key);
        QTest::qWait(20);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text, kGuardText);
        EXPECT_TRUE(dlg->isVisible());
    }
}

TEST_F(WindowTest, EveryEndingStopsTheMonitorBeforeTheWindowGoes) {
    struct Ending {
        const char* name;
        std::function<void(WindowTest&)> end;
        int result;
    };
    const Ending endings[] = {
        {"close box", [](WindowTest& t) { t.dlg->windowHandle()->close(); }, QDialog::Rejected},
        {"Esc", [](WindowTest& t) { QTest::keyClick(t.Edit(kDeviceVersion), Qt::Key_Escape); },
         QDialog::Rejected},
        {"Enter in Device Version",
         [](WindowTest& t) { QTest::keyClick(t.Edit(kDeviceVersion), Qt::Key_Return); },
         QDialog::Accepted},
        {"Enter in Device", [](WindowTest& t) { QTest::keyClick(t.Edit(kDevice), Qt::Key_Enter); },
         QDialog::Accepted},
    };
    for (const bool silent : {false, true}) {
        for (const Ending& ending : endings) {
            SCOPED_TRACE(std::string(ending.name) + (silent ? ", unit never answers" : ""));
            SetUp();
            if (silent) {
                sim::FaultPlan plan;
                plan.neverAnswer = true;
                unit->SetFaultPlan(plan);
            }
            // A long answer timeout: only the stop can cut the monitor's read short.
            Open(silent ? std::chrono::milliseconds(60000) : kAnswerTimeout);
            if (silent) {
                // The monitor has sent its read-info request and waits for the answer.
                ASSERT_TRUE(QTest::qWaitFor([&] { return unit->WriteCount() >= 1; }, kWaitMs));
            } else {
                ASSERT_TRUE(WaitForAttached());
            }
            bool runningAtHide = true;
            EventTap tap(dlg.get(), QEvent::Hide, [&] { runningAtHide = dlg->MonitorRunning(); });
            const auto started = std::chrono::steady_clock::now();
            ending.end(*this);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
            EXPECT_FALSE(dlg->isVisible());
            EXPECT_FALSE(runningAtHide);
            EXPECT_EQ(dlg->result(), ending.result);
            TearDown();
        }
    }
}

TEST_F(WindowTest, ShowingTheWindowAgainFindsTheUnitAgain) {
    Open();
    ASSERT_TRUE(WaitForAttached());
    dlg->reject();
    ASSERT_FALSE(dlg->MonitorRunning());
    // Once the window is gone the unit is free for another program.
    EXPECT_FALSE(link->HasDevice());
    EXPECT_NE(bus->Open("/dev/hidraw2"), nullptr);

    dlg->show();
    EXPECT_FALSE(UpdateButton()->isEnabled());
    EXPECT_EQ(Text(kDevice), QString());
    ASSERT_TRUE(WaitForAttached());
    EXPECT_EQ(Text(kDevice), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(Text(kDeviceVersion), QStringLiteral("V1.10"));
}

// Grabs the screen in the middle of an update, from inside it: no event
// loop has run since the update began, so the grab holds only what the
// update itself got painted.
class GrabbingDlg final : public CUpdateFirmwareDlg {
public:
    GrabbingDlg(std::shared_ptr<DeviceLink> link, std::shared_ptr<MonitorClock> clock)
        : CUpdateFirmwareDlg(std::move(link), std::move(clock)) {
        // Each step in a display frame of its own, so each is painted at once.
        SetFrameClock([t = std::chrono::steady_clock::time_point{}]() mutable {
            return t += kProgressFrameMs;
        });
    }
    static constexpr int kGrabAt = 40;

    void StepProgress() override {
        CUpdateFirmwareDlg::StepProgress();
        auto* bar = findChild<QProgressBar*>(QStringLiteral("IDC_UPDATE_PROGRESS"));
        if (bar->value() != kGrabAt) return;
        grabbed = screen()->grabWindow(winId()).toImage();
        const QCursor* cursor = QApplication::overrideCursor();
        waitCursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    }

    QImage grabbed;
    bool waitCursor = false;
};

// The share of the bar's middle row that differs from the empty bar.
double FilledShare(const QImage& now, const QImage& empty, const QRect& bar) {
    const int y = bar.center().y();
    int filled = 0;
    for (int x = bar.left(); x <= bar.right(); ++x) {
        const QColor a = now.pixelColor(x, y);
        const QColor b = empty.pixelColor(x, y);
        if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                std::abs(a.blue() - b.blue()) >
            60) {
            ++filled;
        }
    }
    return double(filled) / bar.width();
}

TEST_F(WindowTest, TheProgressBarIsPaintedAtTheCurrentPageDuringTheUpdate) {
    GrabbingDlg& grabbing = Open<GrabbingDlg>();
    ASSERT_TRUE(WaitForAttached());
    QTest::qWait(20);  // the attached window fully painted
    const QImage empty = grabbing.screen()->grabWindow(grabbing.winId()).toImage();
    ModalCatcher boxes;
    ClickUpdate();
    ASSERT_FALSE(grabbing.grabbed.isNull());
    EXPECT_TRUE(grabbing.waitCursor);

    const qreal dpr = grabbing.grabbed.devicePixelRatio();
    const QRect bar = Progress()->geometry().adjusted(3, 3, -3, -3);
    const QRect barPx(bar.topLeft() * dpr, bar.size() * dpr);
    EXPECT_NEAR(FilledShare(grabbing.grabbed, empty, barPx),
                double(GrabbingDlg::kGrabAt) / kProgressUnits, 0.05);
}

}  // namespace
}  // namespace qv::test
