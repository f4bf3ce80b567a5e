// The progress bar during an update: its value moves at every step, its
// picture at most once a display frame, and the last step is on screen
// before the result box.
#include <QApplication>
#include <QMessageBox>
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

std::vector<int> Sequence(int first, int last) {
    std::vector<int> values;
    for (int v = first; v <= last; ++v) values.push_back(v);
    return values;
}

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
        EXPECT_EQ(Progress()->value(), step);
    }
    EXPECT_TRUE(paints.painted.empty()) << "painted within the frame of the last paint";

    frames.now += CUpdateFirmwareDlg::kProgressFrameMs - milliseconds(15);
    dlg->StepProgress();  // 16 ms after the last paint
    EXPECT_EQ(paints.painted, std::vector<int>{6});
    dlg->StepProgress();
    dlg->SetProgressPos(40);
    EXPECT_EQ(paints.painted, std::vector<int>{6});

    ModalCatcher boxes;
    dlg->ShowMessage("Checksum error!", "Error");
    EXPECT_EQ(paints.paintedAtBox, (std::vector<int>{6, 40}));
}

TEST_F(ProgressPaint, AnUpdateMovesTheValueAtEveryStepAndPaintsAtFrames) {
    struct Case {
        const char* name;
        milliseconds perReading;
        std::vector<int> paintedBeforeBox;
    };
    const Case cases[] = {
        // Every step inside one frame: only the last, before the box.
        {"clock standing still", milliseconds(0), {kProgressUnits}},
        // Every step in a frame of its own: each is painted as it comes.
        {"a frame per step", CUpdateFirmwareDlg::kProgressFrameMs, Sequence(0, kProgressUnits)},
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
        EXPECT_EQ(values, Sequence(1, kProgressUnits));
        EXPECT_EQ(paints.paintedAtBox, c.paintedBeforeBox);
        TearDown();
    }
}

}  // namespace
}  // namespace qv::test
