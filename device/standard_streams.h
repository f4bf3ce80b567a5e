// Every program makes sure that standard input, output and error are open
// before it opens anything else. A program started with one of them closed
// (`>&-`, as a launcher, a service or a cron line may start it) would
// otherwise get the unit's node as that descriptor, and everything it
// prints would go to the unit as reports.
#pragma once

namespace qv {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed
// (on Windows: gives the C streams of a process without them the null
// device). Ends the process with status 127 when that cannot be done, as
// nothing it printed could then be kept off a unit.
//
// On Linux it also ignores SIGPIPE, for good: output into a pipe whose
// reader has gone (`2>&1 | tee log` after a Ctrl+C, `| head -1`) just fails
// to be written, on every thread, instead of ending the program in the
// middle of a page. Windows has no such signal: a write there fails.
//
// Call first thing in main(), while the process has one thread; nothing the
// programs build before main() starts a thread.
void EnsureStandardStreams();

}  // namespace qv
