// Cards whose CIS is wrong or missing: their parsed functions are
// replaced by fixed ones.

#include "sys/bus.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/pccard/pccardvar.h"

extern int bootverbose;

namespace {

constexpr uint32_t kIo8Io16Level =
    PCCARD_CFE_IO8 | PCCARD_CFE_IO16 | PCCARD_CFE_IRQLEVEL;

// A function template: number, type, last index, CCR base and mask.
constexpr struct pccard_function func(int num, int type, int last,
				      uint32_t base, uint32_t mask)
{
	struct pccard_function pf{};
	pf.number = num;
	pf.function = type;
	pf.last_config_index = last;
	pf.ccr_base = base;
	pf.ccr_mask = mask;
	return pf;
}

// An I/O entry with one space.
constexpr struct pccard_config_entry cfe(int num, uint32_t flags,
					 u_long iomask, u_long len,
					 u_long start, uint16_t irqmask)
{
	struct pccard_config_entry c{};
	c.number = num;
	c.flags = flags;
	c.iftype = PCCARD_IFTYPE_IO;
	c.num_iospace = 1;
	c.iomask = iomask;
	c.iospace[0].length = len;
	c.iospace[0].start = start;
	c.irqmask = irqmask;
	return c;
}

const struct pccard_function pccard_3cxem556_func0 =
    func(0, PCCARD_FUNCTION_NETWORK, 0x07, 0x800, 0x63);
const struct pccard_config_entry pccard_3cxem556_func0_cfe0 =
    cfe(0x07, kIo8Io16Level, 4, 0x10, 0, 0xffff);
const struct pccard_function pccard_3cxem556_func1 =
    func(1, PCCARD_FUNCTION_SERIAL, 0x27, 0x900, 0x63);
const struct pccard_config_entry pccard_3cxem556_func1_cfe0 =
    cfe(0x27, PCCARD_CFE_IO8 | PCCARD_CFE_IRQLEVEL, 3, 8, 0, 0xffff);
const struct pccard_function pccard_3ccfem556bi_func0 =
    func(0, PCCARD_FUNCTION_NETWORK, 0x07, 0x1000, 0x267);
const struct pccard_config_entry pccard_3ccfem556bi_func0_cfe0 =
    cfe(0x07, kIo8Io16Level, 5, 0x20, 0, 0xffff);
const struct pccard_function pccard_3ccfem556bi_func1 =
    func(1, PCCARD_FUNCTION_SERIAL, 0x27, 0x1100, 0x277);
const struct pccard_config_entry pccard_3ccfem556bi_func1_cfe0 =
    cfe(0x27, PCCARD_CFE_IO8 | PCCARD_CFE_IRQLEVEL, 3, 8, 0, 0xffff);
const struct pccard_function pccard_sveclancard_func0 =
    func(0, PCCARD_FUNCTION_NETWORK, 0x1, 0x100, 0x1);
const struct pccard_config_entry pccard_sveclancard_func0_cfe0 =
    cfe(0x1,
	PCCARD_CFE_MWAIT_REQUIRED | PCCARD_CFE_RDYBSY_ACTIVE |
	    PCCARD_CFE_WP_ACTIVE | PCCARD_CFE_BVD_ACTIVE | PCCARD_CFE_IO16,
	5, 0x20, 0x300, 0xdeb8);
const struct pccard_function pccard_ndc_nd5100_func0 =
    func(0, PCCARD_FUNCTION_NETWORK, 0x23, 0x3f8, 0x3);
const struct pccard_config_entry pccard_ndc_nd5100_func0_cfe0 =
    cfe(0x20, PCCARD_CFE_MWAIT_REQUIRED | PCCARD_CFE_IO16 | PCCARD_CFE_IRQLEVEL,
	5, 0x20, 0x300, 0xdeb8);

bool streq(const char *a, const char *b)
{
	return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

bool pccard_cis_quirk_match(const struct pccard_card *card,
			    const struct pccard_cis_quirk *q)
{
	if (card->manufacturer != q->manufacturer ||
	    card->product != q->product)
		return false;
	if (card->manufacturer != PCCARD_CARD_VENDOR_INVALID &&
	    card->product != PCCARD_PRODUCT_INVALID)
		return true;
	return card->manufacturer == PCCARD_CARD_VENDOR_INVALID &&
	       card->product == PCCARD_PRODUCT_INVALID &&
	       streq(card->cis1_info[0], q->cis1_info[0]) &&
	       streq(card->cis1_info[1], q->cis1_info[1]);
}

} // namespace

extern "C" {
const struct pccard_cis_quirk pccard_cis_quirks[] = {
    {0x101, 0x35, {}, &pccard_3cxem556_func0, &pccard_3cxem556_func0_cfe0},
    {0x101, 0x35, {}, &pccard_3cxem556_func1, &pccard_3cxem556_func1_cfe0},
    {0x101, 0x3d, {}, &pccard_3cxem556_func0, &pccard_3cxem556_func0_cfe0},
    {0x101, 0x3d, {}, &pccard_3cxem556_func1, &pccard_3cxem556_func1_cfe0},
    {0x101, 0x556, {}, &pccard_3ccfem556bi_func0,
     &pccard_3ccfem556bi_func0_cfe0},
    {0x101, 0x556, {}, &pccard_3ccfem556bi_func1,
     &pccard_3ccfem556bi_func1_cfe0},
    {-1, -1, {"SVEC", "FD605 PCMCIA EtherNet Card", "V1-1", nullptr},
     &pccard_sveclancard_func0, &pccard_sveclancard_func0_cfe0},
    {-1, -1, {"NDC", "Ethernet", "A", nullptr}, &pccard_ndc_nd5100_func0,
     &pccard_ndc_nd5100_func0_cfe0},
};
const int n_pccard_cis_quirks =
    sizeof(pccard_cis_quirks) / sizeof(pccard_cis_quirks[0]);
}
static_assert(sizeof(pccard_cis_quirks) / sizeof(pccard_cis_quirks[0]) == 8);

extern "C" void pccard_check_cis_quirks(device_t dev)
{
	struct pccard_card *card = &PCCARD_SOFTC(dev)->card;
	bool matched = false;
	const struct pccard_function *last_template = nullptr;
	struct pccard_function *last_added = nullptr;
	for (int i = 0; i < n_pccard_cis_quirks; i++) {
		const struct pccard_cis_quirk *q = &pccard_cis_quirks[i];
		if (!pccard_cis_quirk_match(card, q))
			continue;
		if (!matched) {
			matched = true;
			if (bootverbose || pccard_debug) {
				device_printf(dev, "using CIS quirks for ");
				for (int j = 0, n = 0; j < 4; j++)
					if (card->cis1_info[j] != nullptr)
						printf("%s%s", n++ ? ", " : "",
						       card->cis1_info[j]);
				printf("\n");
			}
			pccard_free_functions(card);
		}
		auto *c = (struct pccard_config_entry *)malloc(sizeof(struct pccard_config_entry),
							       M_DEVBUF,
							       M_NOWAIT);
		if (q->pf == last_template && last_added != nullptr) {
			if (c == nullptr) {
				printf("no memory for quirk (1)\n");
				continue;
			}
			*c = *q->cfe;
			STAILQ_INSERT_TAIL(&last_added->cfe_head, c, cfe_list);
			continue;
		}
		auto *pf = (struct pccard_function *)malloc(sizeof(struct pccard_function),
							    M_DEVBUF,
							    M_NOWAIT);
		if (pf == nullptr) {
			printf("no memory for pccard function\n");
			if (c != nullptr)
				free(c, M_DEVBUF);
			continue;
		}
		*pf = *q->pf;
		STAILQ_INIT(&pf->cfe_head);
		if (c == nullptr) {
			printf("no memory for quirk (2)\n");
			free(pf, M_DEVBUF);
			continue;
		}
		*c = *q->cfe;
		STAILQ_INSERT_TAIL(&pf->cfe_head, c, cfe_list);
		STAILQ_INSERT_TAIL(&card->pf_head, pf, pf_list);
		last_template = q->pf;
		last_added = pf;
	}
}
