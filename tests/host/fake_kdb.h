#pragma once
// The debugger framework as the remote-debugger stub sees it: a stopped
// machine of a few threads, each with a saved context, and the trap frame
// of the first, which is the thread that stopped.

#include <string>

#include "sys/types.h"
#include "sys/proc.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"

namespace fake_kdb {

constexpr int nthreads = 3;
constexpr int first_tid = 100000;

extern struct thread threads[nthreads];
extern struct pcb ctx[nthreads];
extern struct trapframe frame;
// Back-ends named to kdb_dbbe_select, in order.
extern std::string selected;

// A stop of threads[0] (made curthread) with recognisable registers.
void stop();
// Gives curthread back.
void resume();

} // namespace fake_kdb
