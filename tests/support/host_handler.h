// A host's own SIGSEGV handler, as hosts install one, for the tests of how
// the module's handler stands in front of it: it counts the faults that
// reach it and, while armed, abandons the code that faulted by jumping back
// to where it was armed; unarmed, it puts the default action back, so that
// an unexpected fault kills the test.
#pragma once

#include <signal.h>

#include <functional>

namespace test {

extern volatile sig_atomic_t hostRuns;  // faults that reached the host's handler
extern volatile sig_atomic_t hostDeep;  // while set, the handler first uses 96 KiB of stack

void HostHandler(int signal, siginfo_t* info, void* context);

// Installs HostHandler for SIGSEGV; true. A test calls it before main (in
// a global's initialiser), so before its first call puts the module's
// handler in front of the host's.
bool InstallHostHandler();

// Runs call with the handler armed; true when a fault reached the handler
// and it jumped back here, abandoning the call.
bool RunArmed(const std::function<void()>& call);

}  // namespace test
