// The update procedure: erases, writes and verifies the carried release on
// the open unit page by page, and tells the user how it ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "device/device_link.h"
#include "update/termination_hold.h"
#include "update/update_view.h"

namespace qv {

// The unit needs a moment after each trailer page before the next erase.
inline constexpr std::chrono::milliseconds kTrailerPagePause{10};

// What the user is told when the unit found for the update is not the one
// that was identified (another interface came first, or another device now
// sits on the identified node).
inline constexpr const char* kDeviceChangedText =
    "Device changed since it was identified!\n"
    "Nothing was written. Wait until the unit is shown again, then try again.";
// Shown when the unit answers the update's first request with another device
// type: the Device field's own text for such a device.
inline constexpr const char* kUnknownDeviceMessage = "Unknown device !";

// How an update ended. Every outcome has been shown to the user by then.
enum class UpdateResult {
    kUpdated,      // every main page written and verified, the trailer sent
    kNotReached,   // the unit did not take the first request; nothing written
    kRefused,      // refused before the first erase: a newer version, or the
                   // test image on real hardware; nothing written
    kWrongUnit,    // refused before the first erase: not the identified unit,
                   // or not a Quorvel unit; nothing written
    kFailed,       // stopped after the first erase: the flash is partly written
    kInterrupted,  // the program was asked to end before the first erase;
                   // nothing written
};

// Shown when the program was asked to end (a held signal) before the unit's
// first erase: the unit is left as it was.
inline constexpr const char* kInterruptedText =
    "Not updated: the program was asked to end before anything was written.";

class UpdateProcedure {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // An empty pause sleeps for real.
    UpdateProcedure(DeviceLink& link, UpdateView& view, Pause pause = {});

    // Puts `image` (kMainPageCount pages) onto the unit. The caller holds the
    // link's lock and has just found the unit with FindDevice; the unit must
    // be the one the link identified. Runs to its end; every outcome is shown
    // to the user through the view.
    UpdateResult RunUpdate(const std::uint8_t* image);

    // Whether the update's first erase went out: from then on the unit is
    // partly written until the update ends well.
    bool Erased() const { return m_erased; }

    // The sum of the page checksums the unit reported during the update.
    std::uint32_t ChecksumTotal() const { return m_checksumTotal; }

private:
    enum class Answer { kRequired, kPacing };

    // Each returns false once it has shown the user why the update stopped.
    bool CarriedReleaseMayGo();
    bool UnitIsTheIdentifiedOne();
    bool ReadVersion(const char* writeError, bool firstRead);
    bool VersionAllowed();
    bool MayBeginWriting();
    bool ErasePage(std::uint32_t address, std::uint8_t pageCounter, Answer answer);
    bool SendPageData(const std::uint8_t* page);
    bool CommitPage();
    bool VerifyPage(std::uint32_t expectedSum);
    // Ends the update with an error box; `result` is what RunUpdate returns.
    void Fail(const char* text, UpdateResult result);

    DeviceLink& m_link;
    UpdateView& m_view;
    Pause m_pause;

    std::uint8_t m_nPage = 0;       // page counter of the current phase
    std::uint32_t m_dwAddress = 0;  // flash address of the current page
    std::uint32_t m_nChunk = 0;     // chunk within the page, 0..7
    std::uint32_t m_dwReportedSum = 0;
    std::uint32_t m_dwExpectedSum = 0;
    std::uint32_t m_checksumTotal = 0;
    std::string m_strText;                          // scratch text for the version
    UpdateResult m_result = UpdateResult::kFailed;  // set by Fail()
    bool m_erased = false;                          // an erase request has reached the unit
    // From the first erase to the end: a signal held meanwhile lets the
    // unit be finished rather than left half-written.
    TerminationHold::Writing m_writing;
};

}  // namespace qv
