// The progress bar during an update: its value moves while the update
// waits for the unit, its picture at most once a display frame, only when its fill has grown by a
// chunk and only while the unit is busy with an erase, and the last step is
// on screen before the result box. The bar paints alone, as it looks over
// the window.
#include <QApplication>
#include <QScreen>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <chrono>
#include <vector>

#include "tests/ui/window_fixture.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The frame clock of the window: still unless the test moves it, or a
// fixed stretch further on every reading.
struct TestFrameClock {
    TimePoint now{std::chrono::hours(1)};
    milliseconds perReading{0};
    CUpdateFirmwareDlg::FrameClock Reader() {
        return [this] {
            now += perReading;
            return now;
        };
    }
};

// The value the bar shows at each of its paints, and what had been painted
// when a message box came up.
class PaintRecorder final : public QObject {
public:
    // On the application: it sees the bar's paints and every box's showing.
    explicit PaintRecorder(QProgressBar* bar) : m_bar(bar) { qApp->installEventFilter(this); }
    ~PaintRecorder() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_bar && event->type() == QEvent::Paint) painted.push_back(m_bar->value());
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched) != nullptr) {
            paintedAtBox = painted;
        }
        return false;
    }

    std::vector<int> painted;
    std::vector<int> paintedAtBox;

private:
    QProgressBar* m_bar;
};

// Counts one kind of event of one object.
class EventCounter final : public QObject {
public:
    EventCounter(QObject* watched, QEvent::Type type, int& count)
        : m_watched(watched), m_type(type), m_count(count) {
        m_watched->installEventFilter(this);
    }
    ~EventCounter() override { m_watched->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_watched && event->type() == m_type) ++m_count;
        return false;
    }

private:
    QObject* m_watched;
    QEvent::Type m_type;
    int& m_count;
};

class ProgressPaint : public WindowTest {
public:
    // The window with its bar just painted at the frame clock's time.
    void OpenOnFrameClock() {
        Open().SetFrameClock(frames.Reader());
        Progress()->repaint();
    }
    TestFrameClock frames;
};

TEST_F(ProgressPaint, StepsWithinAFramePaintOnceTheFrameHasCome) {
    unit->Unplug();  // the view alone, no update
    OpenOnFrameClock();
    PaintRecorder paints(Progress());
    dlg->SetProgressRange(0, kProgressUnits);
    dlg->SetProgressStep(1);
    for (int step = 1; step <= 5; ++step) {
        frames.now += milliseconds(3);
        dlg->StepProgress();
        dlg->WaitingForUnit();
        EXPECT_EQ(Progress()->value(), step);
    }
    EXPECT_TRUE(paints.painted.empty()) << "painted within the frame of the last paint";

    frames.now += CUpdateFirmwareDlg::kProgressFrameMs - milliseconds(15);
    dlg->StepProgress();  // 16 ms after the last paint
    EXPECT_TRUE(paints.painted.empty()) << "painted while the update had a request to make";
    dlg->WaitingForUnit();  // the update's next erase
    EXPECT_EQ(paints.painted, std::vector<int>{6});
    dlg->StepProgress();
    dlg->SetProgressPos(40);
    dlg->WaitingForUnit();
    EXPECT_EQ(paints.painted, std::vector<int>{6});

    ModalCatcher boxes;
    dlg->ShowMessage("Checksum error!", "Error");
    EXPECT_EQ(paints.paintedAtBox, (std::vector<int>{6, 40}));
}

// How many steps move the bar's fill by one chunk of its style: the least
// change of its picture worth a paint.
int StepsPerChunk(QProgressBar* bar, int steps) {
    QStyleOptionProgressBar opt;
    opt.initFrom(bar);
    const int chunk = bar->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &opt, bar);
    return chunk * steps / bar->width() + 1;
}

TEST_F(ProgressPaint, AnUpdateMovesTheValueInItsWaitsAndPaintsAtFrames) {
    struct Case {
        const char* name;
        milliseconds perReading;
        bool everyFrame;  // false: only the last step, before the box
    };
    const Case cases[] = {
        // Every step inside one frame: only the last, before the box.
        {"clock standing still", milliseconds(0), false},
        // Every step in a frame of its own: painted as the fill grows, a
        // chunk at a time, as the bar itself would repaint.
        {"a frame per step", CUpdateFirmwareDlg::kProgressFrameMs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        OpenOnFrameClock();
        ASSERT_TRUE(WaitForAttached());
        frames.perReading = c.perReading;
        std::vector<int> values;
        QObject::connect(Progress(), &QProgressBar::valueChanged,
                         [&values](int value) { values.push_back(value); });
        PaintRecorder paints(Progress());
        ModalCatcher boxes;
        ClickUpdate();
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].caption, QStringLiteral("OK"));
        // Moved at the update's waits for the unit: forward, a step or two
        // at a time (two where steps meet between two waits), to the end.
        ASSERT_FALSE(values.empty());
        EXPECT_EQ(values.back(), kProgressUnits);
        for (std::size_t i = 1; i < values.size(); ++i) {
            EXPECT_GT(values[i], values[i - 1]);
            EXPECT_LE(values[i] - values[i - 1], 2) << "steps went unshown up to " << values[i];
        }
        if (!c.everyFrame) {
            EXPECT_EQ(paints.paintedAtBox, std::vector<int>{kProgressUnits});
        } else {
            const std::vector<int>& p = paints.paintedAtBox;
            ASSERT_GE(p.size(), 2u);
            EXPECT_EQ(p.front(), 0);
            EXPECT_EQ(p.back(), kProgressUnits);
            const int most = StepsPerChunk(Progress(), kProgressUnits);
            EXPECT_GT(most, 1) << "the test's style repaints at every step";
            for (std::size_t i = 1; i < p.size(); ++i) {
                EXPECT_GT(p[i], p[i - 1]);
                EXPECT_LE(p[i] - p[i - 1], most) << "a chunk's growth went unpainted at " << p[i];
            }
            EXPECT_LT(p.size(), static_cast<std::size_t>(kProgressUnits) / 2)
                << "painted more often than the fill grows";
        }
        TearDown();
    }
}

// The bar paints the ground beneath it itself, so that its paints during an
// update cost no paint of the window and the group box around it: what it
// shows must be what it shows over them.
TEST_F(ProgressPaint, TheBarPaintedAloneLooksAsItDoesOverTheWindow) {
    unit->Unplug();
    Open();
    const auto onScreen = [this] { return dlg->screen()->grabWindow(dlg->winId()).toImage(); };
    const qreal dpr = onScreen().devicePixelRatio();
    const QRect bar = Progress()->geometry();
    const QRect barPx(bar.topLeft() * dpr, bar.size() * dpr);
    // What Qt paints for such a bar in its place: the window and the group
    // box first, a plain bar on top.
    QProgressBar plain(dlg.get());
    plain.setGeometry(bar);
    plain.setTextVisible(false);
    plain.setRange(0, kProgressUnits);
    Progress()->setRange(0, kProgressUnits);
    for (const int value : {0, 37, kProgressUnits}) {
        SCOPED_TRACE(value);
        plain.setValue(value);
        Progress()->hide();
        plain.show();
        dlg->repaint();
        const QImage expected = onScreen().copy(barPx);
        plain.hide();
        Progress()->show();
        Progress()->setValue(kProgressUnits - value);
        dlg->repaint();
        Progress()->setValue(value);
        PaintRecorder paints(Progress());
        int windowPaints = 0;
        EventCounter counter(dlg.get(), QEvent::Paint, windowPaints);
        Progress()->repaint();
        EXPECT_EQ(paints.painted, std::vector<int>{value});
        EXPECT_EQ(windowPaints, 0) << "the window was painted beneath the bar";
        EXPECT_EQ(onScreen().copy(barPx).convertToFormat(QImage::Format_RGB32),
                  expected.convertToFormat(QImage::Format_RGB32));
    }
}

}  // namespace
}  // namespace qv::test
