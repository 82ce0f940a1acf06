// The validator and the filter machine on arbitrary programs and packets:
// a program is refused, or it runs to a return without reading outside the
// packet (a heap copy of exactly its bytes, so ASan sees any stray read),
// and an mbuf chain of the same bytes gives the same verdict.
// Input: 1 byte instruction count n (1..64), 1 byte chain cut, n x 8
// program bytes, the rest the packet.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void *(*const libc_malloc)(size_t) = malloc;
static void (*const libc_free)(void *) = free;

#include "net/filter/bpf.h"
#include "sys/mbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	size_t n = data[0] % 64 + 1, cut = data[1];
	data += 2;
	size -= 2;
	if (size < n * 8)
		return 0;
	std::vector<bpf_insn> prog(n);
	std::memcpy(prog.data(), data, n * 8);
	if (!bpf_validate(prog.data(), (int)n))
		return 0;
	size_t len = size - n * 8;
	uint8_t *pkt = static_cast<uint8_t *>(libc_malloc(len ? len : 1));
	std::memcpy(pkt, data + n * 8, len);
	uint32_t wire = (uint32_t)len + (cut & 3) * 100;
	if (len != 0) {
		uint32_t r = bpf_filter(prog.data(), pkt, wire, (uint32_t)len);
		if (cut > len)
			cut = len;
		struct mbuf m[2];
		std::memset(m, 0, sizeof(m));
		m[0].m_data = reinterpret_cast<caddr_t>(pkt);
		m[0].m_len = (int)cut;
		m[0].m_next = &m[1];
		m[1].m_data = reinterpret_cast<caddr_t>(pkt + cut);
		m[1].m_len = (int)(len - cut);
		uint32_t rc = bpf_filter(prog.data(), reinterpret_cast<const uint8_t *>(m), wire, 0);
		if (rc != r)
			std::abort();
	}
	libc_free(pkt);
	return 0;
}
