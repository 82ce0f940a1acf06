// The CAM transport on outside input, over the software SIM and a fixed
// device tree: XPT_MATCH_DEVICES requests as a user would hand them to the
// transport node (patterns, counts, buffer lengths and saved positions,
// the record pointers among them), and the probe of a lun whose inquiry
// data, serial-number page, control mode page and READ CAPACITY answers
// (last block, block length) come from the input, with the "da" driver
// attaching to it. First byte: 0 match request, 1 probe answers.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_threads.h"

#include "../kernel/cam_softsim.h"

#include "cam/scsi/scsi_da.h"
#include "geom/geom.h"
#include "sys/disk.h"
#include "sys/pcpu.h"
#include "sys/taskqueue.h"

extern "C" int bootverbose;
extern "C" void eventhandler_init(void *);

// What the test program's other units give the library elsewhere.
struct pcpu __pcpu[MAXCPU];
extern "C" void cpu_pcpu_init(struct pcpu *pcpu, int, size_t)
{
	pcpu->pc_acpi_id = ~0u;
}
extern "C" void userret(struct thread *, struct trapframe *, uint64_t) {}

// No GEOM here: a "da" disk is only its record, which the fuzzer checks.
extern "C" void disk_create(struct disk *, int) {}
extern "C" void disk_gone(struct disk *) {}
extern "C" void disk_destroy(struct disk *dp)
{
	free(dp, M_GEOM);
}
// nor a task-queue thread: the unit's sysctl tree is not made.
extern "C" int taskqueue_enqueue(struct taskqueue *, struct task *)
{
	return 0;
}

namespace {

softsim::sim_state sim;
path_id_t pid;
struct xpt_path *wild;

void pump()
{
	for (int i = 0; i < 100000 && xpt_done_pending(); i++)
		camisr(nullptr);
}

void done_cb(struct cam_periph *, union ccb *) {}

void scan_lun(target_id_t t, lun_id_t l)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, xpt_periph, pid, t, l) != CAM_REQ_CMP)
		return;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
	ccb->ccb_h.cbfcnp = done_cb;
	xpt_action(ccb);
	pump();
	xpt_free_ccb(ccb);
	xpt_free_path(p);
}

void setup_once()
{
	static bool up;
	if (up)
		return;
	up = true;
	fake::locks_reset();
	xpt_module_init();
	eventhandler_init(nullptr);
	da_modevent(nullptr, MOD_LOAD, nullptr);
	dainit();
	sim.max_target = 7;
	sim.max_lun = 7;
	sim.initiator_id = 7;
	sim.hba_inquiry = PI_TAG_ABLE | PI_SDTR_ABLE | PI_WIDE_16;
	sim.hba_misc = PIM_NOBUSRESET;
	softsim::make_sim(&sim, "softsim", 0);
	xpt_bus_register(sim.sim, 0);
	pid = cam_sim_path(sim.sim);
	for (int t = 0; t < 3; t++) {
		sim.targets[t].selectable = true;
		sim.targets[t].luns[0] = softsim::disk("ACME", "FUZZ", "F0");
		sim.targets[t].luns[1] = softsim::disk("ACME", "FUZZ L1", "F1");
		scan_lun(t, 0);
		scan_lun(t, 1);
	}
	xpt_create_path(&wild, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
}

// Some live record pointers, so that positions can also be valid ones.
void *live_record(uint8_t k)
{
	struct xpt_bus *bus = TAILQ_FIRST(&xpt_busses);
	switch (k % 4) {
	case 0:
		return bus;
	case 1:
		return bus != nullptr ? TAILQ_FIRST(&bus->et_entries) : nullptr;
	case 2:
		return xpt_periph;
	default:
		return periph_drivers;
	}
}

struct reader {
	const uint8_t *p;
	size_t n;
	uint32_t u32()
	{
		uint32_t v = 0;
		size_t k = n < 4 ? n : 4;
		memcpy(&v, p, k);
		p += k;
		n -= k;
		return v;
	}
	uint8_t u8()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
};

void fuzz_match(reader r)
{
	union ccb ccb;
	memset(&ccb, 0, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, wild, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_MATCH_DEVICES;
	uint32_t npat = r.u8() % 6;
	uint32_t declared = r.u8() % 8; // may disagree with what is there
	std::vector<dev_match_pattern> pats(npat);
	for (auto &pt : pats) {
		for (size_t i = 0; i < sizeof(pt); i++)
			((uint8_t *)&pt)[i] = r.u8();
		pt.type %= 4;
	}
	ccb.cdm.num_patterns = declared;
	ccb.cdm.pattern_buf_len = npat * sizeof(dev_match_pattern);
	ccb.cdm.patterns = npat > 0 ? pats.data() : nullptr;
	uint32_t buflen = r.u32() % 4096;
	std::vector<uint8_t> out(buflen);
	ccb.cdm.match_buf_len = buflen;
	ccb.cdm.matches = (dev_match_result *)out.data();
	if (r.u8() & 1) {
		ccb.cdm.pos.position_type = r.u32();
		for (auto &g : ccb.cdm.pos.generations)
			g = r.u32();
		void **cookies = (void **)&ccb.cdm.pos.cookie;
		for (int i = 0; i < 5; i++) {
			uint8_t how = r.u8();
			cookies[i] = (how & 0x80) ? live_record(how) : (void *)(uintptr_t)r.u32();
		}
	}
	// Resume until done, as a caller would.
	for (int i = 0; i < 64; i++) {
		xpt_action(&ccb);
		if (ccb.cdm.status != CAM_DEV_MATCH_MORE)
			break;
		if (ccb.cdm.num_matches * sizeof(dev_match_result) > buflen)
			__builtin_trap();
	}
}

void fuzz_probe(reader r)
{
	static uint8_t raw[3][256];
	softsim::lun_script l = softsim::disk("ACME", "RAW", "R");
	for (int k = 0; k < 3; k++) {
		uint32_t len = r.u8();
		for (uint32_t i = 0; i < len; i++)
			raw[k][i] = r.u8();
		l.raw[k] = raw[k];
		l.raw_len[k] = len;
	}
	// The capacity answers: READ CAPACITY(10) gives the last block (all
	// ones above 32 bits), READ CAPACITY(16) the whole of it.
	static uint8_t media[4096];
	l.media = media;
	l.media_len = sizeof(media);
	l.blocks = (uint64_t)r.u32() | (uint64_t)r.u32() << 32;
	l.block_size = r.u32();
	sim.targets[4].selectable = true;
	sim.targets[4].luns[0] = l;
	scan_lun(4, 0);
	scan_lun(4, 0);
	// A disk's size is a power-of-two sector size and a media size that
	// fits an offset, or none at all.
	struct xpt_path *dp;
	if (xpt_create_path(&dp, nullptr, pid, 4, 0) == CAM_REQ_CMP) {
		struct cam_periph *periph = cam_periph_find(dp, "da");
		if (periph != nullptr) {
			const struct da_params *g = &((struct da_unit *)periph->softc)->params;
			if (g->secsize & (g->secsize - 1))
				__builtin_trap();
			if (g->secsize != 0 && g->sectors > (uint64_t)INT64_MAX / g->secsize)
				__builtin_trap();
		}
		xpt_free_path(dp);
	}
	// Whatever was stored must fit the device query.
	union ccb cgd;
	memset(&cgd, 0, sizeof(cgd));
	struct xpt_path *p;
	if (xpt_create_path(&p, nullptr, pid, 4, 0) == CAM_REQ_CMP) {
		xpt_setup_ccb(&cgd.ccb_h, p, CAM_PRIORITY_NORMAL);
		cgd.ccb_h.func_code = XPT_GET_DEVICE;
		xpt_action(&cgd);
		if (cgd.ccb_h.status == CAM_REQ_CMP && cgd.cgd.serial_num_len > CAM_SERIAL_NUM_MAX)
			__builtin_trap();
		xpt_free_path(p);
	}
	sim.targets[4].selectable = false;
	scan_lun(4, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup_once();
	if (size == 0)
		return 0;
	reader r = {data + 1, size - 1};
	if (data[0] & 1)
		fuzz_probe(r);
	else
		fuzz_match(r);
	return 0;
}
