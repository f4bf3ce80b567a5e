/*
 * The steered bus wraps a simulated bus. It can hide the units from walks, and it wraps every port
 * it opens so that erase-page writes are counted; at a chosen erase the writing thread blocks
 * until the test lets it go or the patience runs out. The window rig builds the update dialog,
 * runs it modally on a thread of its own, and waits for its window to show before the test goes
 * on. Its destructor closes the dialog and dismisses any boxes still open, so that the thread can
 * be joined. Screenshots wait for painting, then copy the screen until two takes agree.
 */
#include "tests/windows/window_rig.h"

#include <commctrl.h>

#include "device/hid_report.h"
#include "tests/support/write_hook_port.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace qv::test {

std::vector<HidInterfaceInfo> SteeredBus::Enumerate() {
    // The inner walk runs before the lock is taken, so it never holds m_mutex; only the filtering
    // reads the hidden flag.
    std::vector<HidInterfaceInfo> found = m_bus->Enumerate();
    std::lock_guard lock(m_mutex);
    if (m_hidden) {
        std::erase_if(
            found, [](const HidInterfaceInfo& i) { return HasUnitIds(i.vendorId, i.productId); });
    }
    return found;
}

std::unique_ptr<HidPort> SteeredBus::Open(const std::string& path, OpenFailure* why) {
    // A failed open passes through with the inner bus's reason in `why`. The hook captures `this`,
    // so the bus must outlive every port it opened.
    std::unique_ptr<HidPort> port = m_bus->Open(path, why);
    if (!port) return nullptr;
    return std::make_unique<WriteHookPort>(std::move(port), [this](const HidReport& report) {
        if (CommandCodeOf(report) == CMD_ERASE_PAGE) HoldIfDue();
    });
}

// This restarts the count, so the Nth erase is counted from this call. With 0 nothing is held,
// because the count is already 1 at the first erase.
void SteeredBus::HoldErase(std::size_t erase) {
    std::lock_guard lock(m_mutex);
    m_heldErase = erase;
    m_erases = 0;
    m_letGo = false;
}

bool SteeredBus::Holding() const {
    std::lock_guard lock(m_mutex);
    return m_holding;
}

// If this is set before the held erase arrives, that erase passes without waiting, because the
// predicate already holds.
void SteeredBus::LetGo() {
    std::lock_guard lock(m_mutex);
    m_letGo = true;
    m_changed.notify_all();
}

void SteeredBus::HideUnits(bool hide) {
    std::lock_guard lock(m_mutex);
    m_hidden = hide;
}

void SteeredBus::AtHeldErase(std::function<void()> action) {
    std::lock_guard lock(m_mutex);
    m_atHeldErase = std::move(action);
}

// With HoldErase(10), erases 1 to 9 return at once and the tenth waits. From the eleventh on, the
// count no longer matches, so those pass too.
void SteeredBus::HoldIfDue() {
    std::unique_lock lock(m_mutex);
    if (++m_erases != m_heldErase) return;
    if (m_atHeldErase) {
        const std::function<void()> action = m_atHeldErase;
        // The action runs unlocked so that it can call back into this bus, for example LetGo or
        // HideUnits, without deadlocking on m_mutex.
        lock.unlock();
        action();
        lock.lock();
    }
    m_holding = true;
    // This is bounded by kWindowPatience, so a test that never calls LetGo stalls the writer for
    // ten seconds rather than forever.
    m_changed.wait_for(lock, kWindowPatience, [this] { return m_letGo; });
    m_holding = false;
}

WindowRig::WindowRig(std::shared_ptr<sim::SimulatedUnit> unit,
                     std::chrono::milliseconds answerTimeout) {
    // The same simulated bus serves as both the HID bus and the hotplug source.
    const auto bus = sim::SimBus::WithUnit(std::move(unit));
    Start(bus, bus, answerTimeout);
}

WindowRig::WindowRig(std::shared_ptr<HidBus> bus, std::chrono::milliseconds answerTimeout,
                     std::shared_ptr<HotplugSource> hotplug) {
    Start(std::move(bus), std::move(hotplug), answerTimeout);
}

void WindowRig::Start(std::shared_ptr<HidBus> bus, std::shared_ptr<HotplugSource> hotplug,
                      std::chrono::milliseconds answerTimeout) {
    m_dialog = std::make_unique<CUpdateFirmwareDlg>(
        std::make_shared<DeviceLink>(std::move(bus), answerTimeout), MakeRealClock(),
        std::move(hotplug));
    // The UI thread publishes its id here; Start reads it only after the wait below has seen it
    // set.
    std::atomic<DWORD> uiThread{0};
    m_ui = std::thread([this, &uiThread] {
        uiThread = GetCurrentThreadId();
        m_dialog->DoModal();
        // This is set only after DoModal returns; Ended and WaitForEnd read it from the test's
        // thread.
        m_ended = true;
    });
    WaitFor([&] { return uiThread.load() != 0 && m_dialog->Window() != nullptr; });
    m_uiThreadId = uiThread.load();
    m_window = m_dialog->Window();
    WaitFor([this] { return IsWindowVisible(m_window) != FALSE; });
}

WindowRig::~WindowRig() {
    if (!m_ended) Close();
    // A case that failed with a box still open leaves the UI thread in that
    // box's loop, where the close waits: its boxes are dismissed until the
    // dialog has ended.
    for (int round = 0; !m_ended && round < 5; ++round) {
        // Each round posts OK to every visible window of the UI thread other than the dialog, then
        // waits up to the patience. There are five rounds at most, in case a dismissed box leads
        // to another.
        EnumThreadWindows(
            m_uiThreadId,
            [](HWND window, LPARAM main) -> BOOL {
                if (window != reinterpret_cast<HWND>(main) && IsWindowVisible(window))
                    Dismiss(window);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(m_window));
        WaitForEnd();
    }
    // The join comes last; if the dialog never ended, it blocks here.
    if (m_ui.joinable()) m_ui.join();
}

bool WindowRig::WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    // The condition is checked before any sleep, so one that already holds returns true at once. A
    // zero patience, as in WaitForBox("OK", 0ms), gives about one check.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(5);
    }
    return true;
}

std::string WindowRig::Text(int id) const {
    char text[256] = {};
    // Texts longer than 255 characters come back cut short.
    GetDlgItemTextA(m_window, id, text, sizeof text);
    return text;
}

int WindowRig::ProgressPos() const {
    return static_cast<int>(SendMessageW(Item(IDC_UPDATE_PROGRESS), PBM_GETPOS, 0, 0));
}

bool WindowRig::WaitForUiThread() const {
    const auto patience = static_cast<UINT>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kWindowPatience).count());
    // This returns only once the UI thread's message loop takes WM_NULL, or it returns 0 after the
    // patience.
    return SendMessageTimeoutW(m_window, WM_NULL, 0, 0, SMTO_NORMAL, patience, nullptr) != 0;
}

HWND WindowRig::WaitForBox(const std::string& caption, std::chrono::milliseconds patience) const {
    struct Search {
        const std::string* caption;
        HWND found;
    };
    HWND found = nullptr;
    WaitFor(
        [&] {
            // The search is redone on every poll and passed to the callback through the LPARAM.
            Search search{&caption, nullptr};
            EnumThreadWindows(
                m_uiThreadId,
                [](HWND window, LPARAM data) -> BOOL {
                    auto* s = reinterpret_cast<Search*>(data);
                    char title[128] = {};
                    GetWindowTextA(window, title, sizeof title);
                    // The caption must match exactly and the window must be visible. Returning
                    // FALSE stops the walk at the first match.
                    if (IsWindowVisible(window) && *s->caption == title) {
                        s->found = window;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&search));
            found = search.found;
            return found != nullptr;
        },
        patience);
    return found;
}

std::string WindowRig::BoxText(HWND box) {
    // The system's message box shows its text in the static control 0xFFFF.
    char text[512] = {};
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    return text;
}

void WindowRig::Dismiss(HWND box) {
    // The message is posted, so this returns before the box closes. The wParam and lParam are
    // those a click on the OK button sends.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

bool WindowRig::Close() {
    // Posting WM_CLOSE ends the dialog as its close box would; the wait is for DoModal to return
    // on the UI thread.
    PostMessageW(m_window, WM_CLOSE, 0, 0);
    return WaitForEnd();
}

// Whether the window and every control in it have painted what they show.
static bool Painted(HWND window) {
    // A nonzero result means part of the window is still waiting for WM_PAINT.
    if (GetUpdateRect(window, nullptr, FALSE)) return false;
    bool painted = true;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM data) -> BOOL {
            if (GetUpdateRect(child, nullptr, FALSE)) *reinterpret_cast<bool*>(data) = false;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&painted));
    return painted;
}

// A screenshot is taken once the screen has held still this long, or after
// this many takes whatever it shows.
constexpr DWORD kScreenshotSettleMs = 150;
constexpr int kScreenshotTakes = 20;

bool WindowRig::SaveScreenshot(HWND window, const std::string& path) {
    // The picture on the screen is the one the window has painted.
    WaitFor([window] { return Painted(window); });
    GdiFlush();
    RECT rect;
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom row first, as a BMP file has it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool saved = false;
    if (bitmap != nullptr) {
        // BMP rows are padded to whole 4-byte units. A width of 101 gives 303 bytes, rounded up to
        // 304.
        const DWORD stride = ((width * 3 + 3) / 4) * 4;
        const DWORD size = stride * height;
        // What the screen shows of it: the window is on top, on an X server.
        // What a control has painted reaches the server a moment later, so
        // the picture is taken once two takes a moment apart agree.
        std::vector<unsigned char> before;
        // At most 20 takes, 150 ms apart, so about three seconds at worst. It stops as soon as a
        // take equals the previous one.
        for (int take = 0; take < kScreenshotTakes; ++take) {
            const HGDIOBJ old = SelectObject(memory, bitmap);
            BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
            // The old bitmap is selected back before the bits are read, so GDI is done with the
            // section.
            SelectObject(memory, old);
            GdiFlush();
            const auto* now = static_cast<const unsigned char*>(bits);
            if (before.size() == size && std::equal(before.begin(), before.end(), now)) break;
            before.assign(now, now + size);
            Sleep(kScreenshotSettleMs);
        }
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        // The pixels follow the 14-byte file header and the 40-byte info header directly; a 24-bit
        // image has no palette.
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + size;
        if (FILE* out = std::fopen(path.c_str(), "wb")) {
            saved = std::fwrite(&file, sizeof file, 1, out) == 1 &&
                    std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                    std::fwrite(bits, size, 1, out) == 1;
            // A failed close also counts as a failed save, even after every write succeeded.
            saved = std::fclose(out) == 0 && saved;
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}

}  // namespace qv::test
