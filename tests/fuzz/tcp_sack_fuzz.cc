// The SACK scoreboard under libFuzzer: the bytes are a run of
// acknowledgements with SACK blocks (tests/host/tcp_sack_model.h), and
// after every one the scoreboard's holes and highest SACKed byte must
// equal the range-set model's.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kern_fixture.h"
#include "sys/pcpu.h"
#include "tcp_sack_model.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	kfix::enter();
	std::string why;
	if (!sackmodel::run_bytes(data, size, &why)) {
		fprintf(stderr, "scoreboard differs from the model: %s\n", why.c_str());
		abort();
	}
	return 0;
}
