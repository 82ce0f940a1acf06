// The switch driver's "bcm56xx" ioctl records and the chip's replies under
// libFuzzer: on a chip model initialised once (and restored for every
// input), the input is a sequence of steps, each either one ioctl (command
// from the node's table or any value, record bytes, write flag) or chip
// behaviour: faults on the next S-channel or MIIM operation, a wrong reply
// opcode, arbitrary register and table contents that replies then carry,
// interrupt status with address-table messages and S-channel error words,
// a counter pass, or a filter-list operation (a 20-byte filter record as
// debug.esw_filter_add takes it, deletes, meters, bucket size, counter
// clear, dumps). The driver must stay inside its records, answer errnos
// only, keep its link-scan pause count balanced, keep the filter list
// sorted, bounded and ended, and never panic.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dev/qvthost/qvthost.h"
#include "dev/esw/esw.h"
#include "sys/errno.h"
#include "sys/file.h"

#include "../system/modules/esw_model.h"
#include "esw_fuzz_chip.h"

extern "C" {
int libc_vsnprintf(char *, size_t, const char *, va_list) __asm__("vsnprintf");
int k_snprintf(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = libc_vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}
void DELAY(int) {}
uint32_t qvt_product_type = 8;
uint32_t tnp_chassis_id;
int sctl_sd_mode;
void kern_log(int, const char *, ...) {}
int printf(const char *, ...) { return 0; }
void panic(const char *, ...) { abort(); }
void esw_delay_us(int) {}
uint32_t esw_pci_cfg_read(int offset) { return offset == 0 ? 0x561514e4u : 0; }
void esw_pci_cfg_write(int, uint32_t) {}
}

namespace {

eswm::chip *chip, *saved_chip;
esw_softc sc, saved_sc;
// The filter list as setup left it, for every input (it outlives the
// initialised flag the harness clears).
esw_filter_rec saved_filters[ESW_FILTER_MAX];
uint32_t saved_sorted[ESW_FILTER_MAX];
uint64_t fe[24][ESW_NCOUNTERS], ge[2][ESW_NCOUNTERS];

// The model's methods run from esw_fuzz_chip.cc only (fields are read
// and set here).
const struct esw_regio io = {esw_fuzz_chip::rd, esw_fuzz_chip::wr};

const unsigned long cmds[] = {
	0xc1786d01, 0xc0086d02, 0xc00c6d03, 0xc00c6d04, 0xc0346d05, 0xc0286d06, 0x40586d07,
	0xc0106d08, 0xc0106d09, 0xc0106d0a, 0xc0106d0b, 0xc0106d0c, 0xc0106d0d, 0xc0106d0e,
	0xc0106d0f, 0xc0586d10, 0xc0586d11, 0x20006d12, 0x20006d13, 0x20006d14, 0xc03c6d15,
	0xc0046d16, 0xc0146d17, 0xc0586d18, 0xc0586d19, 0xc0086d1a, 0xc00c6d1b,
};

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
	uint32_t word()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)byte() << (8 * i);
		return v;
	}
};

void setup_once()
{
	if (chip != nullptr)
		return;
	chip = esw_fuzz_chip::make();
	saved_chip = esw_fuzz_chip::make();
	esw_fuzz_chip::current = chip;
	esw_regio = &io;
	sc.fe_stats = fe;
	sc.ge_stats = ge;
	bcm56xx_scp = &sc;
	if (bcm56xx_bcm_init() != 0)
		abort();
	sc.enabled_pbm = 0x3000fff;
	esw_fuzz_chip::save(saved_chip, chip);
	saved_sc = sc;
	memcpy(saved_filters, esw_filter_table, sizeof(saved_filters));
	memcpy(saved_sorted, esw_sorted_filter_index_table, sizeof(saved_sorted));
}

void ioctl_step(Input &in)
{
	uint8_t sel = in.byte();
	unsigned long cmd = sel < 2 * (sizeof(cmds) / sizeof(cmds[0]))
				    ? cmds[sel % (sizeof(cmds) / sizeof(cmds[0]))]
				    : 0xc0006d00ul | in.byte() | (unsigned long)(in.byte() & 0x1f) << 16;
	int fflag = (in.byte() & 1) ? FREAD | FWRITE : FREAD;
	// The record the system call layer would copy in, sized by the command.
	size_t len = (cmd >> 16) & 0x1fff;
	uint8_t *rec = new uint8_t[len > 0 ? len : 4];
	size_t fill = len > 0 ? len : 4;
	for (size_t i = 0; i < fill; i++)
		rec[i] = in.byte();
	int e = bcm56xx_ioctl_body(&sc, cmd, rec, fflag);
	if (e != 0 && e != EINVAL && e != EPERM && e != EIO && e != ENXIO)
		abort();
	delete[] rec;
}

// The list stays ended, bounded, distinct, in MAC order, and only holds
// records the add accepted.
void check_filters()
{
	int n = esw_size_of_sorted_filter_index_table();
	if (!esw_imask_irule_table_initialised)
		return;
	if (n > 127 || esw_sorted_filter_index_table[n] != 255)
		abort();
	bool seen[ESW_FILTER_MAX] = {};
	for (int i = 0; i < n; i++) {
		uint32_t id = esw_sorted_filter_index_table[i];
		if (id >= ESW_FILTER_MAX || seen[id])
			abort();
		seen[id] = true;
		const esw_filter_rec &f = esw_filter_table[id];
		if (f.percentage_bw > 100 || f.meter_index > ESW_METER_MAX || f.psd_id != id)
			abort();
		if (i > 0 &&
		    memcmp(esw_filter_table[esw_sorted_filter_index_table[i - 1]].mac, f.mac, 6) > 0)
			abort();
	}
}

// Each add or delete reprograms every rule (some 1,400 chip writes): two
// per input keep the smoke run short.
int filter_budget;

void filter_step(Input &in)
{
	if (filter_budget-- <= 0)
		return;
	int rv = 0;
	switch (in.byte() % 6) {
	case 0: {
		esw_filter_rec f;
		uint8_t *b = reinterpret_cast<uint8_t *>(&f);
		for (size_t i = 0; i < sizeof(f); i++)
			b[i] = in.byte();
		// Mostly ids and values the list takes, so it fills.
		if (in.byte() & 1) {
			f.psd_id %= 140;
			f.percentage_bw %= 110;
			f.meter_index %= 70;
		}
		rv = esw_mac_filter_add(&f);
		break;
	}
	case 1: rv = esw_mac_irule_delete(in.byte()); break;
	case 2: rv = esw_mac_meter_delete(in.byte()); break;
	case 3: rv = esw_mac_set_bucket_size(in.byte()); break;
	case 4: rv = esw_mac_meter_stats_clear(); break;
	default:
		rv = esw_mac_filter_dump();
		esw_dump_filter_index_table();
		break;
	}
	if (rv > 0 && rv != EINVAL && rv != ENOENT && rv != ENOSPC)
		abort();
	check_filters();
}

void chip_step(Input &in)
{
	switch (in.byte() % 8) {
	case 7:
		filter_step(in);
		break;
	case 0:
		chip->schan_silent = in.byte() % 3;
		chip->fault_addr = 0;
		break;
	case 1:
		chip->wrong_op = in.byte() % 32;
		break;
	case 2:
		chip->miim_silent = in.byte() % 3;
		break;
	case 3: {
		uint32_t a = in.word();
		esw_fuzz_chip::set_reg(a, in.word());
		break;
	}
	case 4: {
		uint32_t m[4] = {in.word(), in.word(), in.word(), in.word()};
		esw_fuzz_chip::post_arl(in.byte() % 4, m);
		chip->cmic[CMIC_SCHAN_ERR / 4] = in.word();
		chip->irq_stat |= in.word();
		bcm56xx_intr(nullptr);
		break;
	}
	case 5: {
		uint32_t w[3] = {in.word(), in.word(), in.word()};
		esw_fuzz_chip::arl_insert(w);
		chip->lookup_zero = in.byte() & 1;
		break;
	}
	default:
		mac_stats_collect();
		break;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup_once();
	esw_fuzz_chip::save(chip, saved_chip);
	sc = saved_sc;
	memset(fe, 0, sizeof(fe));
	memset(ge, 0, sizeof(ge));
	bcm56xx_initialized = 1;
	esw_mfg_diag_mode = 0;
	esw_imask_irule_table_initialised = 0;
	memcpy(esw_filter_table, saved_filters, sizeof(saved_filters));
	memcpy(esw_sorted_filter_index_table, saved_sorted, sizeof(saved_sorted));
	filter_budget = 2;
	Input in{data, size};
	sctl_sd_mode = size & 1;
	static const uint32_t products[] = {7, 8, 10, 12, 13, 49};
	qvt_product_type = products[in.byte() % 6];
	for (int step = 0; step < 32 && in.n > 0; step++) {
		if (in.byte() & 1)
			ioctl_step(in);
		else
			chip_step(in);
		if (sc.soc_link_pause != 0 && !(sc.flags & ESW_F_LINKSCAN))
			abort();
	}
	return 0;
}
