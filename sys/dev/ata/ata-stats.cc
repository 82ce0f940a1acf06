// Per-disk ATA statistics of the first three disks: the counters the queue,
// the transactions and the disk driver raise, the response-time samples
// taken while profiling, and their text for kern.atastats and the log.

#include "dev/ata/ata-all.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Indexed by device unit. The records start zeroed, so a unit is left out of the dump until its
// present field is set.
struct ata_stat_rec ata_stats[ATA_STATS_UNITS];
int ata_prof = 0;
}

SYSCTL_INT(_kern, OID_AUTO, ataprof, CTLFLAG_RW, &ata_prof, 0, "Enable ATA profiling");

extern "C" void ata_printb(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

// Gives null for no device or for a unit outside the table. The fail and timeout counters accept
// that null; ata_stats_sample reads through its pointer and needs a real record.
extern "C" struct ata_stat_rec *ata_stats_of(device_t dev)
{
	if (dev == nullptr)
		return nullptr;
	int unit = device_get_unit(dev);
	return unit >= 0 && unit < ATA_STATS_UNITS ? &ata_stats[unit] : nullptr;
}

// The result indexes the read, write and other arrays in the routines below, so their order must
// match 0, 1, 2. A request flagged both ways counts as a read.
extern "C" int ata_stats_dir(const struct ata_request *request)
{
	if (request->flags & ATA_R_READ)
		return 0;
	return (request->flags & ATA_R_WRITE) ? 1 : 2;
}

extern "C" void ata_stats_fail(struct ata_stat_rec *st, int dir)
{
	if (st == nullptr)
		return;
	// The direction is not range-checked and must come from 0 to 2, as ata_stats_dir returns it.
	uint32_t *c[] = {&st->r_fail, &st->w_fail, &st->c_fail};
	(*c[dir])++;
}

extern "C" void ata_stats_timeout(struct ata_stat_rec *st, int dir)
{
	if (st == nullptr)
		return;
	uint32_t *c[] = {&st->r_intr_timeout, &st->w_intr_timeout, &st->c_intr_timeout};
	(*c[dir])++;
}

extern "C" void ata_stats_sample(struct ata_stat_rec *st, int dir, const struct timeval *tv)
{
	struct timeval *ring[] = {st->r_samples, st->w_samples, st->c_samples};
	struct timeval *max[] = {&st->r_max, &st->w_max, &st->c_max};
	uint8_t *idx[] = {&st->r_idx, &st->w_idx, &st->c_idx};
	// Five slots per direction are used in turn: index 4 fills the last slot and goes back to 0,
	// so the sixth sample replaces the first. The modulo on the read keeps even a stray index
	// inside the array.
	ring[dir][*idx[dir] % 5] = *tv;
	*idx[dir] = (uint8_t)((*idx[dir] + 1) % 5);
	// Seconds decide first and microseconds only break a tie, so 2.000100 beats 1.900000.
	if (tv->tv_sec > max[dir]->tv_sec ||
	    (tv->tv_sec == max[dir]->tv_sec && tv->tv_usec > max[dir]->tv_usec))
		*max[dir] = *tv;
}

namespace {

// One formatted line to the request or the log; the request's answer.
struct line_out {
	struct sysctl_req *req;
	int to_req;
	int error;
	char buf[1024];

	void put(const char *fmt, ...) __printflike(2, 3)
	{
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		if (n < 0)
			return;
		// vsnprintf returns the length the full text would have had, so a cut line is brought back
		// to the 1023 characters really in the buffer.
		if ((size_t)n >= sizeof(buf))
			n = sizeof(buf) - 1;
		// The request receives the characters without the closing zero, and error holds the answer
		// for the latest line.
		if (to_req)
			error = SYSCTL_OUT(req, buf, (size_t)n);
		else
			kern_log(LOG_ERR, "%s", buf);
	}
};

// The part below a second, cut rather than rounded: 1.234567 s gives 234, and the three-digit
// format prints 5 ms as .005.
long ms(const struct timeval &tv)
{
	return (long)tv.tv_usec / 1000;
}

void dump_one(line_out &o, int unit, const struct ata_stat_rec &s)
{
	o.put("\nDevice %d stats\n", unit);
	o.put("r_success = %ju w_success = %ju c_success = %ju\n", (uintmax_t)s.r_success,
	      (uintmax_t)s.w_success, (uintmax_t)s.c_success);
	o.put("r_intr_timeout = %u w_intr_timeout = %u c_intr_timeout = %u\n", s.r_intr_timeout,
	      s.w_intr_timeout, s.c_intr_timeout);
	o.put("r_fail = %u w_fail = %u c_fail = %u\n", s.r_fail, s.w_fail, s.c_fail);
	o.put("r_dma_reqs = %ju w_dma_reqs = %ju r_pio_reqs = %ju w_pio_reqs = %ju\n",
	      (uintmax_t)s.r_dma_reqs, (uintmax_t)s.w_dma_reqs, (uintmax_t)s.r_pio_reqs,
	      (uintmax_t)s.w_pio_reqs);
	o.put("direct_reqs = %ju requed_reqs = %u retry_fail_reqs = %u reinit_fail %u\n",
	      (uintmax_t)s.direct_reqs, s.requed_reqs, s.retry_fail_reqs, s.reinit_fail);
	o.put("invalid_device = %u inv_bio_err = %u soft_err = %u abort_err = %u\n",
	      s.invalid_device, s.inv_bio_err, s.soft_err, s.abort_err);
	o.put("ucrc_err = %u dma_err = %u illen_err = %u nomedia_err = %u\n", s.ucrc_err,
	      s.dma_err, s.illen_err, s.nomedia_err);
	o.put("mcr_err = %u id_err = %u mc_err = %u uncorr_err = %u transxn_err = %u\n", s.mcr_err,
	      s.id_err, s.mc_err, s.uncorr_err, s.transxn_err);
	o.put("busy_timeout = %u cmd_issue_err = %u dma_load_err = %u dma_start_err = %u\n",
	      s.busy_timeout, s.cmd_issue_err, s.dma_load_err, s.dma_start_err);
	// Samples appear in slot order, not by age, since the position of the next write is not
	// printed.
	for (int i = 0; i < 5; i++)
		o.put("Sample %d: r=%ld.%03lds w=%ld.%03lds c=%ld.%03lds\n", i,
		      (long)s.r_samples[i].tv_sec, ms(s.r_samples[i]), (long)s.w_samples[i].tv_sec,
		      ms(s.w_samples[i]), (long)s.c_samples[i].tv_sec, ms(s.c_samples[i]));
	o.put("Max response time: r=%ld.%03lds w=%ld.%03lds c=%ld.%03lds\n", (long)s.r_max.tv_sec,
	      ms(s.r_max), (long)s.w_max.tv_sec, ms(s.w_max), (long)s.c_max.tv_sec, ms(s.c_max));
}

} // namespace

extern "C" int ata_dump_stats(struct sysctl_req *req, int to_req)
{
	line_out o;
	o.req = req;
	// Asking for request output without a request falls back to the log.
	o.to_req = to_req && req != nullptr;
	o.error = 0;
	// With no disk present nothing is written and the result is 0.
	for (int unit = 0; unit < ATA_STATS_UNITS; unit++)
		if (ata_stats[unit].present)
			dump_one(o, unit, ata_stats[unit]);
	return o.error;
}

extern "C" int sysctl_kern_atastats(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	return ata_dump_stats(req, 1);
}

SYSCTL_PROC(_kern, OID_AUTO, atastats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_atastats, "A", "ATA statistics");
