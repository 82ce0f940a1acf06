#pragma once
// The host's own local-domain socket pairs, run through the same small
// scripts as the socket layer's tests: what POSIX makes of them is the
// expected column.

#include <string>
#include <vector>

namespace hostref {

enum SockKind { STREAM, DGRAM, SEQPACKET };

// One step: 's' sends data, 'r' receives up to n bytes, 'p' peeks up to n
// bytes, 'w' shuts the sender's writing side down. Receiving never
// blocks.
struct SockStep {
	char op;
	int n;
	std::string data;
};

// What a script did, step by step: a send gives "ok" or an error word, a
// receive gives the bytes in brackets, "T" when the record was cut, or an
// error word. Error words: "pipe", "again", "other".
std::string run_socketpair(SockKind kind, const std::vector<SockStep> &steps);

} // namespace hostref
