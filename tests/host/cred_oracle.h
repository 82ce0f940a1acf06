#pragma once
// The host kernel as an oracle for setresuid and setresgid, whose rule it
// shares: a thread of its own, started as root, takes the given ids and
// then makes the request. Kept apart from the kernel headers, which rename the
// C library's identity calls.

#include <cstdint>

namespace oracle {

struct Result {
	int error;           // 0 or the host's errno, mapped to EPERM = 1
	uint32_t ids[3];     // real, effective, saved after the request
};

// False when the host cannot run the oracle (not root, no set-id rights).
bool available();

// Starting from uids (r, e, s) (gids stay 0), setresuid(req).
bool set_uids(const uint32_t start[3], const uint32_t req[3], Result *out);

// Starting from gids start and uids uid (all three), setresgid(req).
bool set_gids(const uint32_t start[3], uint32_t uid, const uint32_t req[3],
	       Result *out);

} // namespace oracle
