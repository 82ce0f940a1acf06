// The kernel's filter machine under names of its own, so the benchmark can
// include libpcap's header (which defines the same instruction types).

#include <cstdint>

#include "net/filter/bpf.h"

uint32_t kern_bpf_filter(const void *prog, const uint8_t *pkt, uint32_t wire, uint32_t buflen)
{
	return bpf_filter(static_cast<const struct bpf_insn *>(prog), pkt, wire, buflen);
}

int kern_bpf_validate(const void *prog, int len)
{
	return bpf_validate(static_cast<const struct bpf_insn *>(prog), len);
}
