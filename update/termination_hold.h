// Keeps the signals that end a program from outside (Ctrl+C in the terminal,
// Ctrl+\, a logout's hang-up, a service stop) from cutting an update short:
// a flash left half-written may leave the unit unusable.
#pragma once

#include <string>

#include "device/stop.h"

namespace qv {

// What the program says on stderr when it holds such a signal while a unit
// is being written.
inline constexpr const char* kTerminationHeldNotice =
    "finishing the update; the unit must not be left half-written\n";

// While one of these lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are caught
// and held, but for any of them that is ignored when the holding begins (as
// nohup, a script's `&` or a service manager may start a program): that one
// stays ignored, and is neither held nor told. A unit whose first erase has
// not gone out when one comes is not written at all (Writing::Begin says
// so); one that is being written is finished, and the program says so on
// stderr, before it ends by the signal whenever stderr takes it
// (WaitWhileWriting's rule). When the last hold ends (or is released), the
// signals get back whatever handling they had, and the first signal that was
// held is raised again, so the program then leaves as it was asked to; a
// signal that comes while the holds are being released is acted on at once,
// and nothing is left behind for a later hold. Holds may overlap (several
// updates at once); the signals are held until the last one ends. Made and
// ended on any thread. On Windows the same goes for the console's Ctrl+C and
// Ctrl+Break (and, as far as Windows lets a program, for the console's
// close, a logoff and a shutdown); a Ctrl+C the program was started to
// ignore never reaches a handler there.
class TerminationHold {
public:
    TerminationHold();
    ~TerminationHold() { Release(); }
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;

    // Ends this hold early; the destructor then does nothing.
    void Release();
    // Ends this hold as Release() does, but a signal held is taken as dealt
    // with instead of raised again: for a program that such a signal stops
    // in its ordinary way (a station that runs until stopped), which then
    // ends as it chooses. Returns the signal held by the last hold, or 0.
    int ReleaseHandled();

    // The held signal (on Windows the console event) that has come since
    // the holds began, or 0.
    static int HeldSignal();
    // Stopped once a held signal has come: cuts short what waits for
    // something other than a unit's answer (a wait for a unit to be plugged
    // in, say). An update's own exchanges never take it.
    static qv::StopToken StopToken();

    // Stands between a unit and its first erase.
    class Writing {
    public:
        Writing() = default;
        ~Writing() { End(); }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

        // False once a held signal has come: the unit must then be left as
        // it is. Otherwise the unit counts as being written until End(),
        // and a signal's notice says the update is being finished. Made
        // and ended on the thread that writes the unit.
        bool Begin();
        void End();

    private:
        bool m_begun = false;
    };

    // Called at the very end of a release, before a held signal is raised
    // again, where a handler that began before the signals' own handling
    // came back (on another thread) may still be finishing. Lets a test play
    // that handler, or look at what is there then; null in the program.
    static void (*s_releaseEndProbe)();

private:
    bool m_held = false;
};

// Writes `line` to stderr on the thread that writes the signals' notice, and
// returns at once: for a thread that talks to a unit, which must not wait on
// a stderr nobody reads.
void WriteToStderrSoon(const std::string& line);

}  // namespace qv
