// TCP option parsing under libFuzzer: the first byte says whether the
// segment is a SYN, the rest is the option area (at most 40 bytes as a
// header carries, though longer lists are walked too). Whatever the bytes,
// the parser stays inside them, a window shift is at most 14, SACK blocks
// lie inside the area and an authentication digest it keeps is at most 28
// bytes and is cleared in the area.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kern_fixture.h"
#include "netinet/tcp_var.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	kfix::enter();
	std::vector<uint8_t> area(data + 1, data + size);
	struct tcpopt to{};
	tcp_dooptions(&to, area.data(), (int)area.size(), data[0] & 1);
	if ((to.to_flags & TOF_SCALE) && to.to_wscale > TCP_MAX_WINSHIFT)
		abort();
	if (!(data[0] & 1) && (to.to_flags & (TOF_MSS | TOF_SCALE | TOF_SACKPERM)))
		abort();
	if (to.to_nsacks != 0 &&
	    (to.to_sacks < area.data() || to.to_sacks + 8 * to.to_nsacks > area.data() + area.size()))
		abort();
	if (to.to_flags & TOF_AUTH) {
		if (to.to_digest_len > sizeof to.to_digest)
			abort();
		const uint8_t *p = area.data();
		bool cleared = false;
		for (size_t i = 0; i + 3 + to.to_digest_len <= area.size() && !cleared; i++)
			if (p[i] == 101 && p[i + 1] == to.to_digest_len + 3 && p[i + 2] == to.to_keyid) {
				cleared = true;
				for (int k = 0; k < to.to_digest_len; k++)
					cleared = cleared && p[i + 3 + k] == 0;
			}
		if (!cleared)
			abort();
	}
	return 0;
}
