#include "update/update_procedure.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "device/format_version.h"
#include "update/firmware_release.h"

namespace qv {

std::atomic<std::uint32_t> g_checksumTotal{0};

static_assert(kChunkSize == kPayloadSize, "a data chunk fills one report's payload");

UpdateProcedure::UpdateProcedure(DeviceLink& link, UpdateView& view, Pause pause)
    : m_link(link), m_view(view), m_pause(std::move(pause)) {
    if (!m_pause) m_pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void UpdateProcedure::RunUpdate(const std::uint8_t* image) {
    m_nPage = 0;
    m_dwExpectedSum = 0;
    m_dwReportedSum = 0;
    m_nChunk = 0;
    m_view.BeginWaitCursor();

    if (!ReadVersion("Device version Read Error!")) return;
    m_view.SetProgressRange(0, kProgressUnits);
    m_view.SetProgressStep(1);
    m_view.SetProgressPos(0);
    if (!VersionAllowed()) return;

    g_checksumTotal.store(0);
    m_dwExpectedSum = 0;
    for (m_nPage = 0; m_nPage < kMainPageCount; ++m_nPage) {
        m_dwAddress = PageAddress(m_nPage);
        if (!ErasePage(m_dwAddress, m_nPage)) return;
        if (!SendPageData(image + ImageOffset(m_nPage, 0))) return;
        if (!CommitPage()) return;
        if (!VerifyPage(PageChecksumTable[m_nPage])) return;
        m_view.StepProgress();
    }

    // The trailer pages take the image's first pages again. The unit neither
    // commits nor checksums them, so they are only erased and sent.
    m_dwExpectedSum = 0;
    for (m_nPage = 0; m_nPage < kTrailerPageCount; ++m_nPage) {
        m_dwAddress = TrailerAddress(m_nPage);
        if (!ErasePage(m_dwAddress, m_nPage)) return;
        if (!SendPageData(image + ImageOffset(m_nPage, 0))) return;
        m_pause(kTrailerPagePause);
        m_view.StepProgress();
    }

    if (!ReadVersion("Firmware version error!")) return;
    m_view.SetDeviceVersionText(FormatVersion(m_strText, g_deviceVersion.load()));
    m_view.StepProgress();
    m_view.EndWaitCursor();

    char text[96];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X",
                  static_cast<unsigned>(g_checksumTotal.load()),
                  static_cast<unsigned>(g_deviceVersion.load()));
    m_view.ShowMessage(text, "OK");
}

bool UpdateProcedure::ReadVersion(const char* writeError) {
    if (!m_link.SendCommand(CMD_READ_INFO)) {
        Fail(writeError);
        return false;
    }
    // Without an answer the version of the last exchange that had one stands.
    if (m_link.ReadAnswer() == ReadResult::kAnswered) {
        g_deviceVersion.store(DecodeReadInfo(m_link.InReport()).version);
    }
    return true;
}

bool UpdateProcedure::VersionAllowed() {
    if (g_deviceVersion.load() <= kFileVersion) return true;
    // Holding Shift is how the user says a downgrade is meant.
    if (m_view.IsShiftDown(UpdateView::ShiftKey::kLeft) ||
        m_view.IsShiftDown(UpdateView::ShiftKey::kRight)) {
        return true;
    }
    Fail("Device version is higher than File version\nCan't be Updated!");
    return false;
}

bool UpdateProcedure::ErasePage(std::uint32_t address, std::uint8_t pageCounter) {
    if (!m_link.SendErasePage(address, pageCounter)) {
        Fail("Device Rom Erase error!");
        return false;
    }
    // The answer only paces the unit: it comes once the page is blank. Its
    // content carries nothing; an erase that went wrong shows in the page's
    // checksum.
    (void)m_link.ReadAnswer();
    return true;
}

bool UpdateProcedure::SendPageData(const std::uint8_t* page) {
    for (m_nChunk = 0; m_nChunk < kChunksPerPage; ++m_nChunk) {
        if (!m_link.SendDataChunk(page + m_nChunk * kChunkSize)) {
            Fail("Device Rom Update error!");
            return false;
        }
    }
    return true;
}

bool UpdateProcedure::CommitPage() {
    if (!m_link.SendCommand(CMD_WRITE_PAGE)) {
        Fail("Device Rom Write error!");
        return false;
    }
    (void)m_link.ReadAnswer();  // paces the unit, as the erase answer does
    return true;
}

bool UpdateProcedure::VerifyPage(std::uint32_t expectedSum) {
    if (!m_link.SendReadChecksum(m_dwAddress)) {
        Fail("Device Checksum Read error!");
        return false;
    }
    m_dwExpectedSum = expectedSum;
    // Without its answer the in-report still holds the write-page answer;
    // judging the page by that would call a page verified that nobody checked.
    if (m_link.ReadAnswer() != ReadResult::kAnswered) {
        Fail("Device Checksum Read error!");
        return false;
    }
    m_dwReportedSum = DecodeChecksum(m_link.InReport());
    g_checksumTotal.fetch_add(m_dwReportedSum);
    if (m_dwReportedSum != m_dwExpectedSum) {
        Fail("Checksum error!");
        return false;
    }
    return true;
}

void UpdateProcedure::Fail(const char* text) {
    // The message box is modal: the wait cursor must not hang over it.
    m_view.EndWaitCursor();
    m_view.ShowMessage(text, "Error");
}

}  // namespace qv
