#pragma once
// The host's POSIX locks as a reference (lockf_hostref.cc): two processes,
// 0 and 1, each with the same scratch file open. Types use the kernel's
// numbers (1 shared, 2 unlock, 3 exclusive).

namespace hostlock {

struct Req {
	int getlk;       // 0 F_SETLK (no waiting), 1 F_GETLK
	int type;
	long long start, len;
};

struct Ans {
	int err;         // 0, 'A' would block, 'I' invalid, 'O' anything else
	int type;        // F_GETLK: the blocking lock's type, or 2
	long long start, len;
	int pid;         // F_GETLK: 0 or 1, the owner of the blocking lock
};

bool start();
Ans ask(int who, const Req &r);
void stop();

} // namespace hostlock
