#pragma once
// The chain fields the filter machine reads, for its native 64-bit
// benchmark build beside libpcap (the kernel's header describes the 32-bit
// layout only). The machine's source is unchanged.

struct mbuf {
	struct mbuf *m_next;
	int m_len;
	char *m_data;
};
#define mtod(m, t) ((t)((m)->m_data))
