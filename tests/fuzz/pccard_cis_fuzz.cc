// The PC Card CIS walk and parser under libFuzzer, over the host tests'
// kernel library and the card model of tests/host/pccard_model.h. The
// input is the card's attribute memory (its first 8 KB, every byte as it
// stands, so odd bytes too) and then its common memory. Every walk ends,
// every access lies in the window, the window is given back, the parsed
// records keep their counts within their arrays, the quirks and the
// report run on whatever was parsed, and the raw collector stays inside
// its buffer.

#include <cstdint>
#include <cstring>

#include "pccard_model.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {
constexpr size_t kAttr = 0x2000;

void check_records(const struct pccard_card *card)
{
	const struct pccard_function *pf;
	STAILQ_FOREACH(pf, &card->pf_head, pf_list) {
		const struct pccard_config_entry *cfe;
		STAILQ_FOREACH(cfe, &pf->cfe_head, cfe_list)
			if (cfe->num_iospace < 0 || cfe->num_iospace > 4 ||
			    cfe->num_memspace < 0 || cfe->num_memspace > 2)
				__builtin_trap();
		if (pf->pf_funce.pfv_lan.pfl_nidlen > 8)
			__builtin_trap();
	}
	for (const char *s : card->cis1_info)
		if (s != nullptr && (s < card->cis1_info_buf ||
				     s >= card->cis1_info_buf + 252))
			__builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		ready = true;
		busfix::enter();
	}
	pccmodel::Card card;
	size_t na = size < kAttr ? size : kAttr;
	std::memcpy(card.attr.data(), data, na);
	if (size > kAttr) {
		size_t nc = size - kAttr;
		if (nc > card.common.size())
			nc = card.common.size();
		std::memcpy(card.common.data(), data + kAttr, nc);
	}
	pccmodel::Tree tree;
	tree.build(&card);
	pccard_cis_debug = size > 0 && (data[0] & 1);
	pccard_read_cis(&tree.sc);
	check_records(&tree.sc.card);
	pccard_check_cis_quirks(tree.bus);
	check_records(&tree.sc.card);
	pccard_print_cis(tree.bus);
	auto *cis = (struct cis_buffer *)malloc(sizeof(struct cis_buffer), M_TEMP,
						 M_WAITOK | M_ZERO);
	int r = pccard_scan_cis(tree.br, tree.bus, pccard_build_cis, cis);
	if ((r != 0 && r != 1) || cis->len > PCCARD_CIS_BUF)
		__builtin_trap();
	free(cis, M_TEMP);
	if (card.outside != 0 || card.allocs != card.releases ||
	    !card.wins.empty())
		__builtin_trap();
	tree.teardown();
	pccard_cis_debug = 0;
	fake::console.clear();
	return 0;
}
