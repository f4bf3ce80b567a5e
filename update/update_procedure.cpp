#include "update/update_procedure.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "device/format_version.h"
#include "update/firmware_release.h"
#include "update/release_guard.h"

namespace qv {

static_assert(kChunkSize == kPayloadSize, "a data chunk fills one report's payload");

UpdateProcedure::UpdateProcedure(DeviceLink& link, UpdateView& view, Pause pause)
    : m_link(link), m_view(view), m_pause(std::move(pause)) {
    if (!m_pause) m_pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

UpdateResult UpdateProcedure::RunUpdate(const std::uint8_t* image) {
    m_nPage = 0;
    m_dwExpectedSum = 0;
    m_dwReportedSum = 0;
    m_nChunk = 0;
    m_erased = false;
    m_view.BeginWaitCursor();

    if (!CarriedReleaseMayGo()) return m_result;
    if (!UnitIsTheIdentifiedOne()) return m_result;
    if (!ReadVersion("Device version Read Error!", /*firstRead=*/true)) return m_result;
    m_view.SetProgressRange(0, kProgressUnits);
    m_view.SetProgressStep(1);
    m_view.SetProgressPos(0);
    if (!VersionAllowed()) return m_result;

    if (!MayBeginWriting()) return m_result;
    m_checksumTotal = 0;
    m_dwExpectedSum = 0;
    for (m_nPage = 0; m_nPage < kMainPageCount; ++m_nPage) {
        m_dwAddress = PageAddress(m_nPage);
        if (!ErasePage(m_dwAddress, m_nPage, Answer::kPacing)) return m_result;
        if (!SendPageData(image + ImageOffset(m_nPage, 0))) return m_result;
        if (!CommitPage()) return m_result;
        if (!VerifyPage(PageChecksumTable[m_nPage])) return m_result;
        m_view.StepProgress();
    }

    // The trailer pages take the image's first pages again. The unit neither
    // commits nor checksums them, so they are only erased and sent; with
    // nothing to verify them, the erase answer is the only sign that the
    // page was blank before its data went out.
    m_dwExpectedSum = 0;
    for (m_nPage = 0; m_nPage < kTrailerPageCount; ++m_nPage) {
        m_dwAddress = TrailerAddress(m_nPage);
        if (!ErasePage(m_dwAddress, m_nPage, Answer::kRequired)) return m_result;
        if (!SendPageData(image + ImageOffset(m_nPage, 0))) return m_result;
        m_pause(kTrailerPagePause);
        m_view.StepProgress();
    }

    if (!ReadVersion("Firmware version error!", /*firstRead=*/false)) return m_result;
    m_view.SetDeviceVersionText(FormatVersion(m_strText, m_link.DeviceVersion()));
    m_view.StepProgress();
    m_view.EndWaitCursor();
    m_writing.End();
    m_view.DeviceWorkEnded();

    char text[96];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x%04X",
                  static_cast<unsigned>(m_checksumTotal),
                  static_cast<unsigned>(m_link.DeviceVersion()));
    m_view.ShowMessage(text, "OK");
    return UpdateResult::kUpdated;
}

bool UpdateProcedure::CarriedReleaseMayGo() {
    if (CarriedReleaseAllowed(m_link.OnRealHardware())) return true;
    Fail(kTestImageRefusedText, UpdateResult::kRefused);
    return false;
}

bool UpdateProcedure::UnitIsTheIdentifiedOne() {
    // The user chose the unit the window showed, which is the one the link
    // identified. The discovery just before the update keeps whatever
    // matches first now: another interface that came first meanwhile, or
    // another device on the same node, is not what the user chose.
    if (m_link.KeptIsIdentified()) return true;
    Fail(kDeviceChangedText, UpdateResult::kWrongUnit);
    return false;
}

bool UpdateProcedure::ReadVersion(const char* writeError, bool firstRead) {
    if (!m_link.SendCommand(CMD_READ_INFO)) {
        Fail(writeError, m_erased ? UpdateResult::kFailed : UpdateResult::kNotReached);
        return false;
    }
    // Without an answer the version of the last exchange that had one stands.
    if (m_link.ReadAnswer() != ReadResult::kAnswered) return true;
    const DeviceInfo info = DecodeReadInfo(m_link.InReport());
    if (info.type == kDeviceTypeId) {
        m_link.SetDeviceVersion(info.version);
        return true;
    }
    if (firstRead) {
        // A device with the unit's ids that says it is something else gets
        // nothing written, whatever the link identified earlier.
        m_link.SetDeviceVersion(info.version);
        Fail(kUnknownDeviceMessage, UpdateResult::kWrongUnit);
        return false;
    }
    // At the end the unit has been checked page by page already: an answer
    // that does not say it is one (noise, or an earlier request's answer
    // coming late) carries no version of it, and counts as none.
    return true;
}

bool UpdateProcedure::VersionAllowed() {
    if (m_link.DeviceVersion() <= kFileVersion) return true;
    // Holding Shift is how the user says a downgrade is meant.
    if (m_view.IsShiftDown(UpdateView::ShiftKey::kLeft) ||
        m_view.IsShiftDown(UpdateView::ShiftKey::kRight)) {
        return true;
    }
    Fail("Device version is higher than File version\nCan't be Updated!", UpdateResult::kRefused);
    return false;
}

bool UpdateProcedure::MayBeginWriting() {
    // Up to here nothing has changed on the unit: a program asked to end
    // leaves it as it is. From the first erase on it is finished first.
    if (m_writing.Begin()) return true;
    Fail(kInterruptedText, UpdateResult::kInterrupted);
    return false;
}

bool UpdateProcedure::ErasePage(std::uint32_t address, std::uint8_t pageCounter, Answer answer) {
    if (!m_link.SendErasePage(address, pageCounter)) {
        Fail("Device Rom Erase error!",
             m_erased ? UpdateResult::kFailed : UpdateResult::kNotReached);
        return false;
    }
    m_erased = true;
    m_view.WaitingForUnit();
    // The answer paces the unit: it comes once the page is blank. Its
    // content carries nothing; in the main phase an erase that went wrong
    // shows in the page's checksum.
    const bool answered = m_link.ReadAnswer() == ReadResult::kAnswered;
    if (answer == Answer::kRequired && !answered) {
        Fail("Device Rom Erase error!", UpdateResult::kFailed);
        return false;
    }
    return true;
}

bool UpdateProcedure::SendPageData(const std::uint8_t* page) {
    for (m_nChunk = 0; m_nChunk < kChunksPerPage; ++m_nChunk) {
        if (!m_link.SendDataChunk(page + m_nChunk * kChunkSize)) {
            Fail("Device Rom Update error!", UpdateResult::kFailed);
            return false;
        }
    }
    return true;
}

bool UpdateProcedure::CommitPage() {
    if (!m_link.SendCommand(CMD_WRITE_PAGE)) {
        Fail("Device Rom Write error!", UpdateResult::kFailed);
        return false;
    }
    (void)m_link.ReadAnswer();  // paces the unit, as the erase answer does
    return true;
}

bool UpdateProcedure::VerifyPage(std::uint32_t expectedSum) {
    if (!m_link.SendReadChecksum(m_dwAddress)) {
        Fail("Device Checksum Read error!", UpdateResult::kFailed);
        return false;
    }
    m_dwExpectedSum = expectedSum;
    // Without its answer the in-report still holds the write-page answer;
    // judging the page by that would call a page verified that nobody checked.
    if (m_link.ReadAnswer() != ReadResult::kAnswered) {
        Fail("Device Checksum Read error!", UpdateResult::kFailed);
        return false;
    }
    // All 32 bits: an answer with its high bytes set is not the table's
    // 16-bit entry, whatever its low half says.
    m_dwReportedSum = DecodeChecksum(m_link.InReport());
    m_checksumTotal += m_dwReportedSum;
    if (m_dwReportedSum != m_dwExpectedSum) {
        Fail("Checksum error!", UpdateResult::kFailed);
        return false;
    }
    return true;
}

void UpdateProcedure::Fail(const char* text, UpdateResult result) {
    m_result = result;
    // The message box is modal: the wait cursor must not hang over it.
    m_view.EndWaitCursor();
    m_writing.End();
    m_view.DeviceWorkEnded();
    m_view.ShowMessage(text, "Error");
}

}  // namespace qv
