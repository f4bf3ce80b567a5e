// The update procedure: erases, writes and verifies the carried release on
// the open unit page by page, and tells the user how it ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "device/device_link.h"
#include "update/update_view.h"

namespace qv {

// Sum of the page checksums the unit reported during the current update.
extern std::atomic<std::uint32_t> g_checksumTotal;

// The unit needs a moment after each trailer page before the next erase.
inline constexpr std::chrono::milliseconds kTrailerPagePause{10};

class UpdateProcedure {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // An empty pause sleeps for real.
    UpdateProcedure(DeviceLink& link, UpdateView& view, Pause pause = {});

    // Puts `image` (kMainPageCount pages) onto the unit. The caller holds the
    // link's lock and has just found the unit with FindDevice. Runs to its
    // end; every outcome is shown to the user through the view.
    void RunUpdate(const std::uint8_t* image);

private:
    // Each returns false once it has shown the user why the update stopped.
    bool ReadVersion(const char* writeError);
    bool VersionAllowed();
    bool ErasePage(std::uint32_t address, std::uint8_t pageCounter);
    bool SendPageData(const std::uint8_t* page);
    bool CommitPage();
    bool VerifyPage(std::uint32_t expectedSum);
    void Fail(const char* text);

    DeviceLink& m_link;
    UpdateView& m_view;
    Pause m_pause;

    std::uint8_t m_nPage = 0;       // page counter of the current phase
    std::uint32_t m_dwAddress = 0;  // flash address of the current page
    std::uint32_t m_nChunk = 0;     // chunk within the page, 0..7
    std::uint32_t m_dwReportedSum = 0;
    std::uint32_t m_dwExpectedSum = 0;
    std::string m_strText;  // scratch text for the version
};

}  // namespace qv
