/*
 * Builds the text pieces the command line's writers share. It formats versions, elapsed times,
 * tallies and one-line unit results, measures and cuts text by terminal columns, and writes it
 * out. Most pieces are formatted through Printed, a printf that returns a std::string. ColumnsOf,
 * FitToColumns and PaddedColumn count a UTF-8 sequence as one column, and ColumnsOf also skips
 * colour escape sequences.
 */
#include "cli/output_text.h"

#include <algorithm>
#include <cstdarg>

#include "device/format_version.h"
#include "device/printable.h"

namespace qv::cli {

std::string VersionText(std::uint16_t version) {
    std::string text;
    return FormatVersion(text, version);
}

std::string ElapsedText(std::chrono::steady_clock::duration took) {
    // Minutes are the whole part of the seconds divided by 60, and the rest is printed as at least
    // four characters with one decimal: 64.3 s gives minutes 1 and "1:04.3".
    const double seconds = std::chrono::duration<double>(took).count();
    const int minutes = static_cast<int>(seconds) / 60;
    return Printed("%d:%04.1f", minutes, seconds - 60 * minutes);
}

std::string Printed(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The first vsnprintf uses up `args`, so the second pass needs its own copy of the list.
    va_copy(again, args);
    // Sizing pass: with no buffer, vsnprintf returns the length the text would take, or a negative
    // value on an encoding error.
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative or zero size gives an empty string, and the second pass is skipped.
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The size passed is one more than the string's length so vsnprintf can write its terminating
    // null into the slot std::string keeps after its last character.
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? std::string(1, '-') : text;
}

std::string TallyText(const StationTally& tally) {
    std::string text =
        Printed("%d done, %d failed, %d refused", tally.done, tally.failed, tally.refused);
    // The rarer counts only once there is something to count.
    if (tally.notIdentified > 0) text += Printed(", %d not identified", tally.notIdentified);
    if (tally.notUpdated > 0) text += Printed(", %d not updated", tally.notUpdated);
    // Both limits must hold: 5 units done within a minute print no rate, and neither do 2 units
    // done over ten minutes.
    if (tally.done >= kRateAfterDone && tally.running >= kRateAfterRunningMs) {
        const double hours = std::chrono::duration<double, std::ratio<3600>>(tally.running).count();
        // Units done divided by the running time in hours: 10 done over 240,000 ms (1/15 h) prints
        // ", 150 per hour".
        text += Printed(", %.0f per hour", tally.done / hours);
    }
    return text;
}

namespace {

std::string MessageOf(const UnitOutcome& outcome) {
    // The marker is added whenever notLogged holds any text; the text itself is not shown.
    const std::string unlogged = outcome.notLogged.empty() ? "" : " (not logged)";
    return Printable(OneLine(outcome.message)) + unlogged + "\n";
}

}  // namespace

std::string ResultLine(const UnitOutcome& outcome) {
    return Printable(outcome.device) + ": " + MessageOf(outcome);
}

std::string StationResultLine(const UnitOutcome& outcome) {
    std::string line = Printable(outcome.device);
    if (!outcome.port.empty()) line += " at " + Printable(outcome.port);
    // A unit without a serial still gets the field, as ", no serial", so every station line has
    // the same shape.
    line += outcome.serial.empty() ? ", no serial" : ", serial " + Printable(outcome.serial);
    return line + ": " + MessageOf(outcome);
}

namespace {

bool IsContinuationByte(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

int ColumnsOf(const std::string& text) {
    int columns = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // An escape sequence is ESC followed by '['; an ESC without '[' counts as a column.
        if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '[') {
            // ESC [ parameters, up to the final byte (@ to ~).
            at += 2;
            while (at < text.size() && (text[at] < '@' || text[at] > '~')) ++at;
            // The loop stops on the final byte, and the for loop's ++at steps past it, so
            // "\x1b[32mok\x1b[0m" counts 2 columns.
            continue;
        }
        if (!IsContinuationByte(text[at])) ++columns;
    }
    return columns;
}

std::string FitToColumns(const std::string& text, int columns) {
    if (columns <= 0) return text;
    std::size_t shown = 0, at = 0;
    while (at < text.size()) {
        std::size_t next = at + 1;
        while (next < text.size() && IsContinuationByte(text[next])) ++next;
        // The break happens on the first character that does not fit, before `at` moves past it,
        // so the cut falls at that character's lead byte: "héllo" cut to 3 keeps "hél", 4 bytes.
        if (++shown > static_cast<std::size_t>(columns)) break;
        at = next;
    }
    return text.substr(0, at);
}

std::string PaddedColumn(const std::string& text, int columns) {
    const int shown = ColumnsOf(text);
    // At least one space is always added, even when the text is already wider than `columns`: "ab"
    // padded to 5 gets 4 spaces.
    return text + std::string(static_cast<std::size_t>(std::max(columns - shown, 0) + 1), ' ');
}

void WriteText(std::FILE* stream, const std::string& text) {
    if (std::ferror(stream)) return;
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

}  // namespace qv::cli
