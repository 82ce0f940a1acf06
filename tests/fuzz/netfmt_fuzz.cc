// The network tools' readers of outside input (user/lib/netfmt.c) under
// libFuzzer: ping's reader of what a raw ICMP socket gives (the network's
// datagrams) and arp's reader of the kernel's neighbour dump lines. Any
// input is refused or read within its bounds, and what is read holds
// together.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../user/include/netfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy: the sanitizer sees any read past the end.
	auto *p = static_cast<uint8_t *>(malloc(size ? size : 1));
	memcpy(p, data, size);
	nf_ping_reply r;
	int k = nf_ping_parse(p, size, 0x1234, &r);
	if (k != r.kind || k < 0 || k > 2)
		abort();
	if (k != 0 && (r.len < 8 || (size_t)r.len > size || (k == 2 && r.what == nullptr)))
		abort();
	if (k == 1 && r.has_time && r.len < 16)
		abort();
	free(p);
	std::string line(reinterpret_cast<const char *>(data), size);
	line = line.c_str();
	nf_arp e;
	if (nf_arp_parse(line.c_str(), &e) == 0) {
		char out[160];
		nf_arp_line(out, sizeof out, &e, "fxp0.0");
		if (strnlen(out, sizeof out) == sizeof out)
			abort();
	}
	return 0;
}
