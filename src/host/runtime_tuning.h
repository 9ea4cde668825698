// Process-wide settings of what runs under the service (Abseil, on which
// gRPC locks its mutexes, and the C library's allocator) that cost time on
// every call and buy the service nothing.
//
// - Debian builds Abseil in debug mode: every mutex lock then also goes
//   through Abseil's deadlock detector, which keeps one graph of all
//   mutexes behind one global lock. Profiles of a loaded service put up to
//   a third of its CPU time there.
// - glibc gives a thread arena's free top back to the kernel as soon as it
//   exceeds 128 KiB, and faults the pages in again on the next burst of
//   calls; keeping up to a few MiB per arena avoids the churn.
#pragma once

namespace host {

// Call once, first thing in main().
void TuneRuntime();

}  // namespace host
