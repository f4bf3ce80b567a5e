// Keeps the signals that end a program from outside (Ctrl+C in the terminal,
// a logout's hang-up, a service stop) from cutting an update short: a flash
// left half-written may leave the unit unusable.
#pragma once

namespace qv {

// What the program says on stderr when it holds such a signal.
inline constexpr const char* kTerminationHeldNotice =
    "finishing the update; the unit must not be left half-written\n";

// While one of these lives, SIGINT, SIGTERM and SIGHUP are caught and held:
// the program says so on stderr and goes on. When the last one ends (or is
// released), the signals get back whatever handling they had, and the first
// signal that was held is raised again, so the program then leaves as it was
// asked to. Holds may overlap (several updates at once); the signals are held
// until the last one ends. Made and ended on any thread.
class TerminationHold {
public:
    TerminationHold();
    ~TerminationHold() { Release(); }
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;

    // Ends this hold early; the destructor then does nothing.
    void Release();

private:
    bool m_held = false;
};

}  // namespace qv
