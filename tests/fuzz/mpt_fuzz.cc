// The Fusion-MPT driver's handling of what the IOC hands it, under
// libFuzzer: an IOC double that keeps the doorbell protocol but takes the
// handshake replies (IOC Facts, Port Facts, IOC Init), the reply
// descriptors, reply frames and configuration pages from the input; then
// the printers over input frames; SCSI I/O CCBs whose data maps into
// segments of the input, answered by the input's reply frames. The request
// pool must stay whole (every request on at most one list, no loops),
// nothing may reach past the reply or request areas (AddressSanitizer), a
// chained list never covers a request's sense buffer, and every CCB
// completes at most once. Target mode: commands of the input in the posted
// buffers, accept-target-I/O, immediate-notify, acknowledge, abort and
// continue-target-I/O CCBs of the input against them; no command buffer
// may keep a request that went back to the pool, and no queued target CCB
// may be completed.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

static void *(*const libc_calloc)(size_t, size_t) = calloc;
static void (*const libc_free)(void *) = free;
static void *(*const libc_aligned_alloc)(size_t, size_t) = aligned_alloc;
static int (*const libc_vsnprintf)(char *, size_t, const char *, va_list) = vsnprintf;
static int (*const libc_vfprintf)(FILE *, const char *, va_list) = vfprintf;

#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/callout.h"
#include "sys/kthread.h"
#include "sys/pcpu.h"
#include "sys/sysctl.h"
#include "sys/errno.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t MEM_BASE = 0x40000000, PIO_BASE = 0xc000;
constexpr uint32_t REQ_PHYS = 0x00400000, REPLY_PHYS = 0x00800000;

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte()
	{
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	uint16_t u16() { return (uint16_t)(byte() | byte() << 8); }
	uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
	void fill(uint8_t *out, size_t len)
	{
		for (size_t i = 0; i < len; i++)
			out[i] = byte();
	}
};

struct mpt_softc *fuzz_mpt;

struct Double {
	Input in{nullptr, 0};
	uint32_t state = MPT_DB_STATE_READY, intr = 0;
	int hs_expect = 0;
	std::vector<uint32_t> hs_in;
	std::vector<uint16_t> hs_out;
	size_t hs_pos = 0;
	bool hs_active = false, drwe = false;
	int key_pos = 0;
	uint32_t diag = 0;
	uint8_t *req = nullptr, *rep = nullptr;
	std::deque<uint32_t> replies, free_frames;
	int reply_reads = 0;

	void start_reply(std::vector<uint8_t> r)
	{
		// The reply's own length field decides how many halves follow.
		size_t halves = (size_t)r[2] * 2;
		if (halves < 2)
			halves = 2;
		r.resize(halves * 2, 0);
		hs_out.clear();
		for (size_t i = 0; i < halves; i++)
			hs_out.push_back((uint16_t)(r[2 * i] | r[2 * i + 1] << 8));
		hs_pos = 0;
		hs_active = true;
		intr |= MPT_INTR_DB_READY;
	}

	void handshake_done()
	{
		uint8_t fn = (uint8_t)(hs_in.empty() ? 0 : hs_in[0] >> 24);
		uint8_t mode = in.byte();
		std::vector<uint8_t> r(4 + (mode & 0x3F) * 4, 0);
		if (mode & 0x80) {
			in.fill(r.data(), r.size());
			r[2] = (uint8_t)(r.size() / 4 + (mode & 0x40 ? in.byte() % 8 : 0));
		} else {
			// A sane reply of the function's length with fuzzed fields.
			size_t len = fn == MPI_FUNCTION_IOC_FACTS ? 80 : fn == MPI_FUNCTION_PORT_FACTS ? 40 : 20;
			r.assign(len, 0);
			in.fill(r.data() + 16, len - 16);
			r[2] = (uint8_t)(len / 4);
			r[3] = fn;
			if (fn == MPI_FUNCTION_IOC_FACTS) {
				mpt_wr2(r.data(), 0x1A, (uint16_t)(in.byte() % 130));
				mpt_wr2(r.data(), 0x24, in.u16());
				r[0x17] &= ~1; // no firmware image: that path is the kernel's DMA
			}
			if (fn == MPI_FUNCTION_PORT_FACTS) {
				static const uint8_t types[] = {0x01, 0x10, 0x30, 0x20};
				r[0x15] = types[in.byte() % 4];
			}
			if (mode & 0x40)
				mpt_wr2(r.data(), 14, in.u16());
		}
		if (fn == MPI_FUNCTION_IOC_INIT)
			state = MPT_DB_STATE_RUNNING;
		start_reply(r);
	}

	// A reply frame from the input in the next free frame.
	void post_frame(uint8_t function, uint32_t ctx)
	{
		if (free_frames.empty())
			return;
		uint32_t pa = free_frames.front();
		free_frames.pop_front();
		uint8_t *f = rep + (pa - REPLY_PHYS);
		in.fill(f, 64);
		if (!(in.byte() & 0x80)) {
			f[3] = function;
			mpt_wr4(f, 8, ctx);
		}
		replies.push_back(0x80000000u | (pa >> 1));
	}

	// A SCSI IO request's chained lists: inside the request area, each
	// within one request's 512 bytes, none over the I/O's sense buffer.
	void check_chains(uint32_t pa, const uint8_t *f)
	{
		uint32_t home = (pa - REQ_PHYS) / MPT_REQUEST_AREA;
		uint32_t cur = pa, off = (uint32_t)f[2] * 4;
		for (int depth = 0; off != 0 && depth < 600; depth++) {
			const uint8_t *ce = req + (cur - REQ_PHYS) + off;
			if ((ce[3] & 0x30) != 0x30)
				return;
			uint32_t len = mpt_rd2(ce, 0), nco = ce[2] * 4u, addr = mpt_rd4(ce, 4);
			if (addr < REQ_PHYS || len == 0 || addr + len > REQ_PHYS + MPT_REQ_MEM_SIZE)
				abort();
			uint32_t first = (addr - REQ_PHYS) / MPT_REQUEST_AREA;
			uint32_t end = addr + len - REQ_PHYS; // one past the list
			if ((end - 1) / MPT_REQUEST_AREA != first)
				abort();
			if (first == home && end - first * MPT_REQUEST_AREA > MPT_SENSE_OFFSET)
				abort();
			cur = addr;
			off = nco;
		}
	}

	// The RAID round's configuration requests: mostly well-formed
	// answers (the header asked for, a small page length) with page data
	// and now and then a status of the input, so refreshes get far.
	bool sane_config = false;
	void config_answer(uint8_t *f, uint32_t ctx)
	{
		uint8_t how = in.byte();
		if (how == 0xFF)
			return; // never answered
		if (f[0] == 1) {
			uint32_t len = mpt_rd4(f, 0x1C) & 0xFFFFFF;
			uint32_t addr = mpt_rd4(f, 0x20);
			if (addr < REQ_PHYS || addr + len > REQ_PHYS + MPT_REQ_MEM_SIZE ||
			    (addr - REQ_PHYS) / MPT_REQUEST_AREA != (addr + len - 1 - REQ_PHYS) / MPT_REQUEST_AREA)
				abort();
			in.fill(req + (addr - REQ_PHYS), len);
		}
		if (free_frames.empty())
			return;
		uint32_t rpa = free_frames.front();
		free_frames.pop_front();
		uint8_t *r = rep + (rpa - REPLY_PHYS);
		memset(r, 0, 64);
		r[2] = 6;
		r[3] = MPI_FUNCTION_CONFIG;
		mpt_wr4(r, 8, ctx);
		if (how & 0x80)
			mpt_wr2(r, 14, in.u16());
		memcpy(r + 0x14, f + 0x14, 4);
		if (f[0] == 0)
			r[0x15] = in.byte() % 48;
		replies.push_back(0x80000000u | (rpa >> 1));
	}

	void request(uint32_t pa)
	{
		if (pa < REQ_PHYS || pa >= REQ_PHYS + MPT_REQ_MEM_SIZE)
			abort();
		uint8_t *f = req + (pa - REQ_PHYS);
		if (f[3] == MPI_FUNCTION_SCSI_IO_REQUEST)
			check_chains(pa, f);
		uint32_t ctx = mpt_rd4(f, 8);
		if (sane_config && f[3] == MPI_FUNCTION_CONFIG) {
			config_answer(f, ctx);
			return;
		}
		uint8_t how = in.byte();
		if (how & 0x01)
			return; // never answered
		if (f[3] == MPI_FUNCTION_CONFIG && f[0] == 1 && (how & 0x02)) {
			uint32_t len = mpt_rd4(f, 0x1C) & 0xFFFFFF;
			uint32_t addr = mpt_rd4(f, 0x20);
			// The driver names its own area: a write past it is the fault.
			if (addr < REQ_PHYS || addr + len > REQ_PHYS + MPT_REQ_MEM_SIZE ||
			    (addr - REQ_PHYS) / MPT_REQUEST_AREA != (addr + len - 1 - REQ_PHYS) / MPT_REQUEST_AREA)
				abort();
			in.fill(req + (addr - REQ_PHYS), len);
		}
		if (f[3] == 0x0A && (how & 0x08)) {
			// Loaded, then a command of the input in it.
			uint32_t frame = fuzz_mpt->request_frame_size * 4u;
			if (frame + 36 <= MPT_REQUEST_AREA)
				in.fill(f + frame, 36);
			if (!free_frames.empty()) {
				uint32_t fpa = free_frames.front();
				free_frames.pop_front();
				uint8_t *r = rep + (fpa - REPLY_PHYS);
				memset(r, 0, 24);
				r[2] = 6;
				r[3] = 0x0A;
				mpt_wr4(r, 8, ctx);
				replies.push_back(0x80000000u | (fpa >> 1));
			}
			replies.push_back(0x20000000u | (in.byte() & 0x3Fu) << 14 | mpt_rd2(f, 12));
		} else if ((f[3] == 0x0B || f[3] == 0x0C) && (how & 0x08)) {
			// Done for its command buffer.
			replies.push_back(0x20000000u | (mpt_rd4(f, 12) & 0x03FFFFFFu));
		} else if (how & 0x04)
			replies.push_back(ctx & 0x7FFFFFFF);
		else
			post_frame(f[3], ctx);
	}

	uint32_t read(int reg)
	{
		switch (reg) {
		case MPT_OFFSET_DOORBELL:
			return state | (hs_active && hs_pos < hs_out.size() ? hs_out[hs_pos] : 0);
		case MPT_OFFSET_INTR_STATUS:
			return intr;
		case MPT_OFFSET_DIAGNOSTIC:
			return diag | (drwe ? MPI_DIAG_DRWE : 0);
		case MPT_OFFSET_REPLY_Q: {
			// Now and then a descriptor of the input's own.
			if (++reply_reads > 4000)
				return MPT_REPLY_EMPTY;
			uint8_t b = in.byte();
			if ((b & 0xF0) == 0xF0)
				return in.u32();
			if (replies.empty())
				return MPT_REPLY_EMPTY;
			uint32_t d = replies.front();
			replies.pop_front();
			return d;
		}
		default:
			return 0;
		}
	}

	void write(int reg, uint32_t v)
	{
		switch (reg) {
		case MPT_OFFSET_DOORBELL:
			if (hs_expect > 0) {
				hs_in.push_back(v);
				if (--hs_expect == 0)
					handshake_done();
			} else if (v >> 24 == MPI_FUNCTION_HANDSHAKE) {
				hs_expect = (int)((v >> 16) & 0xff);
				hs_in.clear();
				intr |= MPT_INTR_DB_READY;
			} else if (v >> 24 == MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET) {
				replies.clear();
				free_frames.clear();
				state = MPT_DB_STATE_READY;
			}
			break;
		case MPT_OFFSET_INTR_STATUS:
			intr &= ~MPT_INTR_DB_READY;
			if (hs_active) {
				hs_pos++;
				if (hs_pos <= hs_out.size())
					intr |= MPT_INTR_DB_READY;
				else
					hs_active = false;
			}
			break;
		case MPT_OFFSET_SEQUENCE: {
			static const uint32_t keys[] = {0xFF, 0x04, 0x0B, 0x02, 0x07, 0x0D};
			key_pos = v == keys[key_pos] ? key_pos + 1 : 0;
			if (key_pos == 6) {
				drwe = true;
				key_pos = 0;
			}
			if (v == 0xFFFFFFFFu)
				drwe = false;
			break;
		}
		case MPT_OFFSET_DIAGNOSTIC:
			diag = v & ~(MPI_DIAG_RESET_ADAPTER | MPI_DIAG_DRWE);
			if (v & MPI_DIAG_RESET_ADAPTER) {
				replies.clear();
				free_frames.clear();
				hs_active = false;
				state = MPT_DB_STATE_READY;
			}
			break;
		case MPT_OFFSET_REQUEST_Q:
			request(v);
			break;
		case MPT_OFFSET_REPLY_Q:
			if (v < REPLY_PHYS || v >= REPLY_PHYS + MPT_REPLY_AREA)
				abort(); // the driver hands back only frames of its area
			free_frames.push_back(v);
			break;
		default:
			break;
		}
	}
};

Double dbl;
struct device fake_dev;

// Every request on at most one list and no list loops.
void check_pool(struct mpt_softc *mpt)
{
	static uint8_t seen[MPT_MAX_REQUESTS];
	memset(seen, 0, sizeof(seen));
	struct req_queue *lists[] = {&mpt->request_free_list, &mpt->request_pending_list,
				     &mpt->request_timeout_list};
	for (struct req_queue *q : lists) {
		int steps = 0;
		struct mpt_request *r;
		TAILQ_FOREACH(r, q, links) {
			if (++steps > MPT_MAX_REQUESTS || r < mpt->request_pool ||
			    r >= mpt->request_pool + MPT_MAX_REQUESTS || seen[r->index]++)
				abort();
		}
	}
	int held = 0;
	struct mpt_evtf_record *e;
	LIST_FOREACH(e, &mpt->ack_frames, links)
		if (++held > MPT_REPLY_AREA / MPT_REPLY_SIZE)
			abort();
}

} // namespace

extern "C" {
struct mtx Giant;
int hz = 100, ticks, bootverbose;
const struct re_info_t *this_re;
int hard_disk_only_config = 1;
struct malloc_type M_DEVBUF[1];

int printf(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return n;
}
int vprintf(const char *fmt, va_list ap)
{
	char buf[512];
	return libc_vsnprintf(buf, sizeof(buf), fmt, ap);
}
int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = libc_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	libc_vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
void DELAY(int) {}
// A sleeper in the RAID round is woken by the IOC's next replies, a
// bounded number of times; elsewhere nothing sleeps.
struct mpt_softc *raid_sleeper;
int raid_sleeps;
int msleep(void *, struct mtx *, int, const char *, int)
{
	if (raid_sleeper == nullptr || ++raid_sleeps > 64)
		return EWOULDBLOCK;
	mpt_intr(raid_sleeper);
	return 0;
}
void wakeup(void *) {}
const char *device_get_nameunit(device_t) { return "mpt0"; }
void *malloc(unsigned long size, struct malloc_type *, int)
{
	return libc_calloc(1, size);
}
void free(void *p, struct malloc_type *) { libc_free(p); }
void busdma_lock_mutex(void *, bus_dma_lock_op_t) {}
int bus_dma_tag_create(bus_dma_tag_t, bus_size_t, bus_size_t, bus_addr_t, bus_addr_t,
		       bus_dma_filter_t *, void *, bus_size_t, int, bus_size_t, int,
		       bus_dma_lock_t *, void *, bus_dma_tag_t *)
{
	return ENOMEM;
}
int bus_dma_tag_destroy(bus_dma_tag_t) { return 0; }
int bus_dmamem_alloc(bus_dma_tag_t, void **, int, bus_dmamap_t *) { return ENOMEM; }
void bus_dmamem_free(bus_dma_tag_t, void *, bus_dmamap_t) {}
// A data buffer maps into segments of the input (or an error); other
// loads (the firmware image's) fail.
int bus_dmamap_load(bus_dma_tag_t, bus_dmamap_t, void *, bus_size_t, bus_dmamap_callback_t *cb,
		    void *arg, int)
{
	if (cb != mpt_execute_req)
		return ENOMEM;
	static bus_dma_segment_t segs[64];
	uint8_t how = dbl.in.byte();
	if (how >= 0xF0) {
		cb(arg, segs, 0, how & 1 ? EFBIG : ENOMEM);
		return 0;
	}
	int n = how % 64;
	for (int i = 0; i < n; i++) {
		segs[i].ds_addr = dbl.in.u32();
		segs[i].ds_len = dbl.in.u32() & 0x1FFFFFF;
	}
	cb(arg, segs, n, 0);
	return 0;
}
void _bus_dmamap_unload(bus_dma_tag_t, bus_dmamap_t) {}
void _bus_dmamap_sync(bus_dma_tag_t, bus_dmamap_t, bus_dmasync_op_t) {}
void mpt_sysctl_attach(struct mpt_softc *) {}

// CAM's side of the SCSI I/O path: completions counted per CCB.
void xpt_done(union ccb *ccb)
{
	// Resources the SIM queues come back as often as they are used;
	// anything else once per submission.
	xpt_opcode fc = ccb->ccb_h.func_code;
	if (ccb->ccb_h.periph_priv[0].field++ != 0 && fc != XPT_TARGET_ACCEPT &&
	    fc != XPT_TARGET_NOTIFY)
		abort(); // completed twice
	if (fuzz_mpt != nullptr && (fc == XPT_TARGET_ACCEPT || fc == XPT_TARGET_NOTIFY)) {
		struct ccb_hdr *e;
		for (int i = -1; i < MPT_MAX_LUNS; i++) {
			struct mpt_tgt_resource *res = i < 0 ? &fuzz_mpt->trt_wildcard : &fuzz_mpt->trt[i];
			TAILQ_FOREACH(e, &res->atios, sim_links.tqe)
				if (e == &ccb->ccb_h)
					abort(); // completed while still queued
			TAILQ_FOREACH(e, &res->inots, sim_links.tqe)
				if (e == &ccb->ccb_h)
					abort();
		}
	}
}
uint32_t xpt_freeze_devq(struct xpt_path *, u_int) { return 1; }
uint32_t xpt_freeze_simq(struct cam_sim *, u_int) { return 1; }
struct callout_handle timeout(timeout_t *, void *, int)
{
	struct callout_handle h = {nullptr};
	return h;
}
void untimeout(timeout_t *, void *, struct callout_handle) {}
void callout_handle_init(struct callout_handle *h) { h->callout = nullptr; }
void mpt_timeout(void *) {}

// What the RAID personality reaches beyond the controller: no CAM bus, no
// thread, no sysctl tree here.
struct pcpu __pcpu[MAXCPU];
struct cam_periph *xpt_periph;
void _mtx_lock_sleep(struct mtx *, uintptr_t, int, const char *, int) {}
void _mtx_unlock_sleep(struct mtx *, int, const char *, int) {}
void callout_init(struct callout *, int) {}
int callout_reset(struct callout *, int, void (*)(void *), void *) { return 0; }
int _callout_stop_safe(struct callout *, int) { return 0; }
struct sysctl_ctx_list *device_get_sysctl_ctx(device_t) { return nullptr; }
struct sysctl_oid *device_get_sysctl_tree(device_t) { return nullptr; }
struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *, struct sysctl_oid_list *, int,
				  const char *, int, void *, int, int (*)(SYSCTL_HANDLER_ARGS),
				  const char *, const char *)
{
	return nullptr;
}
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) { return EINVAL; }
int kthread_create(void (*)(void *), void *, struct proc **newpp, int, int, const char *, ...)
{
	*newpp = nullptr;
	return 0;
}
void kthread_exit(int) { abort(); }
void xpt_setup_ccb(struct ccb_hdr *h, struct xpt_path *path, uint32_t)
{
	h->path = path;
}
void xpt_action(union ccb *ccb) { ccb->ccb_h.status = CAM_REQ_CMP; }
uint32_t xpt_create_path(struct xpt_path **p, struct cam_periph *, path_id_t, target_id_t,
			 lun_id_t)
{
	*p = nullptr;
	return CAM_REQ_CMP_ERR;
}
void xpt_free_path(struct xpt_path *) {}
union ccb *xpt_alloc_ccb(void) { return static_cast<union ccb *>(libc_calloc(1, sizeof(union ccb))); }
void xpt_free_ccb(union ccb *ccb) { libc_free(ccb); }
target_id_t xpt_path_target_id(struct xpt_path *) { return 0; }
void xpt_release_simq(struct cam_sim *, int) {}
void mpt_pci_io_decoding(struct mpt_softc *, bool) {}

uint32_t host_bus_space_read(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, int)
{
	uint32_t a = h + o;
	if (t == I386_BUS_SPACE_MEM)
		return dbl.read((int)(a - MEM_BASE));
	return a - PIO_BASE == MPT_OFFSET_DIAG_DATA ? 0x1000 : dbl.read((int)(a - PIO_BASE));
}
void host_bus_space_write(bus_space_tag_t t, bus_space_handle_t h, bus_size_t o, int, uint32_t v)
{
	uint32_t a = h + o;
	if (t == I386_BUS_SPACE_MEM)
		dbl.write((int)(a - MEM_BASE), v);
	else if (a - PIO_BASE != MPT_OFFSET_DIAG_DATA && a - PIO_BASE != MPT_OFFSET_DIAG_ADDR)
		dbl.write((int)(a - PIO_BASE), v);
}

} // extern "C"

namespace {

union ccb io_ccbs[4];
bus_dma_segment_t io_sgl[64];
uint8_t io_data[65536];
struct cam_sim io_sim;

// CCBs of the input's kinds through mpt_start, answered by the input.
void scsi_io_round(struct mpt_softc *mpt)
{
	static const uint32_t kinds[] = {CAM_DIR_IN, CAM_DIR_OUT, CAM_DIR_NONE,
					 CAM_DIR_IN | CAM_DATA_PHYS,
					 CAM_DIR_OUT | CAM_SCATTER_VALID | CAM_SG_LIST_PHYS,
					 CAM_DIR_IN | CAM_SCATTER_VALID,
					 CAM_DIR_IN | CAM_TAG_ACTION_VALID | CAM_CDB_POINTER,
					 CAM_DIR_OUT | CAM_SENSE_PTR};
	io_sim.softc = mpt;
	mpt->sim = &io_sim;
	mpt->mpt_locked = 1;
	int n = 1 + dbl.in.byte() % 4;
	for (int i = 0; i < n; i++) {
		union ccb *ccb = &io_ccbs[i];
		if (ccb->ccb_h.periph_priv[0].field == 0 && ccb->ccb_h.func_code == XPT_SCSI_CMD &&
		    (ccb->ccb_h.status & CAM_SIM_QUEUED))
			continue; // still with the IOC
		memset(ccb, 0, sizeof(*ccb));
		ccb->ccb_h.func_code = XPT_SCSI_CMD;
		ccb->ccb_h.sim_priv[0].ptr = mpt;
		ccb->ccb_h.flags = kinds[dbl.in.byte() % 8];
		ccb->ccb_h.target_id = dbl.in.byte();
		ccb->ccb_h.target_lun = dbl.in.u16();
		ccb->ccb_h.timeout = dbl.in.byte() & 1 ? CAM_TIME_INFINITY : 5000;
		struct ccb_scsiio *csio = &ccb->csio;
		csio->dxfer_len = dbl.in.u16();
		csio->sense_len = dbl.in.byte() % 48;
		csio->cdb_len = 1 + dbl.in.byte() % 16;
		csio->tag_action = dbl.in.byte();
		if (ccb->ccb_h.flags & CAM_CDB_POINTER)
			csio->cdb_io.cdb_ptr = io_data + 60000;
		else
			dbl.in.fill(csio->cdb_io.cdb_bytes, IOCDBLEN);
		if (ccb->ccb_h.flags & CAM_SCATTER_VALID) {
			csio->sglist_cnt = dbl.in.byte() % 64;
			for (int k = 0; k < csio->sglist_cnt; k++) {
				io_sgl[k].ds_addr = dbl.in.u32();
				io_sgl[k].ds_len = dbl.in.u16();
			}
			csio->data_ptr = reinterpret_cast<uint8_t *>(io_sgl);
		} else {
			csio->data_ptr = io_data;
		}
		mpt_start(&io_sim, ccb);
		check_pool(mpt);
	}
	mpt_intr(mpt);
	mpt->mpt_locked = 0;
}

// IOC pages 2 and 3 kept as if read, of small tables, whose entries
// numbers mostly fall inside them.
void raid_pages(struct mpt_softc *mpt)
{
	mpt_raid_free_mem(mpt);
	uint16_t len2 = (uint16_t)(12 + 8 * (dbl.in.byte() % 6));
	uint16_t len3 = (uint16_t)(8 + 4 * (dbl.in.byte() % 8));
	uint8_t *p2 = static_cast<uint8_t *>(malloc(len2, M_DEVBUF, M_NOWAIT | M_ZERO));
	uint8_t *p3 = static_cast<uint8_t *>(malloc(len3, M_DEVBUF, M_NOWAIT | M_ZERO));
	dbl.in.fill(p2, len2);
	dbl.in.fill(p3, len3);
	p2[1] = (uint8_t)(len2 / 4);
	p2[2] = 2;
	p2[3] = 1;
	p2[9] = (uint8_t)(1 + p2[9] % 4);
	p2[11] = (uint8_t)(1 + p2[11] % 8);
	for (uint16_t off = 12; off + 8 <= len2; off += 8)
		p2[off + 3] %= 6;
	p3[1] = (uint8_t)(len3 / 4);
	p3[2] = 3;
	p3[3] = 1;
	for (uint16_t off = 8; off + 4 <= len3; off += 4)
		p3[off + 3] %= 10;
	mpt->ioc_page2 = p2;
	mpt->ioc_page2_len = len2;
	mpt->ioc_page3 = p3;
	mpt->ioc_page3_len = len3;
	if (mpt_raid_alloc_mem(mpt) != 0)
		mpt_raid_free_mem(mpt);
}

// Integrated RAID: IOC pages 2 and 3, the volume and disk pages and the
// RAID actions' replies come from the input, then RAID events of the
// input, and the settings applied to whatever volumes came up.
void raid_round(struct mpt_softc *mpt)
{
	if (TAILQ_EMPTY(&mpt->request_free_list))
		return;
	mpt_register_handler(mpt, 0, mpt_raid_reply_handler, &raid_handler_id);
	raid_sleeper = mpt;
	raid_sleeps = 0;
	dbl.sane_config = dbl.in.byte() & 1;
	mpt->mpt_locked = 1;
	uint8_t how = dbl.in.byte();
	if (how & 2)
		raid_pages(mpt);
	else if (mpt->ioc_page2 == nullptr || how & 1)
		(void)mpt_read_config_info_ioc(mpt);
	mpt->raid_mwce_setting = dbl.in.byte() % 4;
	mpt->raid_resync_rate = dbl.in.byte();
	(void)mpt_refresh_raid_data(mpt);
	check_pool(mpt);
	for (int i = dbl.in.byte() % 4; i > 0; i--) {
		uint8_t ev[MPT_REPLY_SIZE] = {};
		ev[2] = 9;
		ev[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
		mpt_wr4(ev, 0x14, dbl.in.byte() & 1 ? 0x0B : dbl.in.byte());
		dbl.in.fill(ev + 0x1C, 8);
		(void)mpt_raid_event(mpt, nullptr, ev);
		target_id_t tgt;
		union ccb ccb = {};
		ccb.ccb_h.target_id = dbl.in.byte();
		(void)mpt_map_physdisk(mpt, &ccb, &tgt);
		(void)mpt_is_raid_volume(mpt, dbl.in.byte());
	}
	raid_sleeps = 0;
	(void)mpt_refresh_raid_data(mpt);
	(void)mpt_raid_set_vol_mwce(mpt, dbl.in.byte() % 4);
	(void)mpt_raid_set_vol_resync_rate(mpt, dbl.in.byte());
	mpt_raid_shutdown(mpt);
	check_pool(mpt);
	raid_sleeper = nullptr;
	dbl.sane_config = false;
	mpt->mpt_locked = 0;
}

// A command buffer holds only requests in use.
void check_target(struct mpt_softc *mpt)
{
	for (int i = 0; mpt->tgt_cmd_ptrs != nullptr && i < mpt->tgt_cmds_allocated; i++) {
		struct mpt_request *buf = mpt->tgt_cmd_ptrs[i];
		// The made-up table's entries are no command buffers.
		if (buf == nullptr || !(buf->state & MPT_REQ_LOCKED))
			continue;
		struct mpt_request *req = mpt_tgt_state(mpt, buf)->req;
		if (req != nullptr && (req->state & REQ_FREE))
			abort(); // a request the pool has again
	}
}

union ccb tgt_ccbs[8], ctio_ccbs[4];
bus_dma_segment_t tgt_sgl[8];

bool on_any_list(struct mpt_softc *mpt, struct ccb_hdr *h)
{
	for (int i = -1; i < MPT_MAX_LUNS; i++) {
		struct mpt_tgt_resource *res = i < 0 ? &mpt->trt_wildcard : &mpt->trt[i];
		struct ccb_hdr *e;
		int steps = 0;
		TAILQ_FOREACH(e, &res->atios, sim_links.tqe)
			if (e == h || ++steps > 8)
				return true;
		TAILQ_FOREACH(e, &res->inots, sim_links.tqe)
			if (e == h || ++steps > 16)
				return true;
	}
	return false;
}

// A notify some buffer still holds for its acknowledgement.
bool held_by_buffer(struct mpt_softc *mpt, union ccb *c)
{
	for (int i = 0; mpt->tgt_cmd_ptrs != nullptr && i < mpt->tgt_cmds_allocated; i++)
		if (mpt->tgt_cmd_ptrs[i] != nullptr &&
		    mpt_tgt_state(mpt, mpt->tgt_cmd_ptrs[i])->ccb == c)
			return true;
	return false;
}

// Target CCBs of the input's kinds against the posted buffers.
void target_round(struct mpt_softc *mpt)
{
	io_sim.softc = mpt;
	mpt->sim = &io_sim;
	mpt->mpt_locked = 1;
	static const lun_id_t luns[] = {0, 1, 2, 255, 256, CAM_LUN_WILDCARD};
	static const target_id_t tids[] = {0, 1, CAM_TARGET_WILDCARD};
	static const uint32_t kinds[] = {CAM_DIR_IN | CAM_DATA_PHYS,
					 CAM_DIR_OUT | CAM_DATA_PHYS | CAM_SEND_STATUS,
					 CAM_DIR_NONE | CAM_SEND_STATUS | CAM_SEND_SENSE,
					 CAM_DIR_NONE,
					 CAM_DIR_IN | CAM_SCATTER_VALID | CAM_SG_LIST_PHYS | CAM_SEND_STATUS,
					 CAM_DIR_IN | CAM_SCATTER_VALID,
					 CAM_DIR_IN | CAM_SEND_STATUS,
					 CAM_DIR_OUT};
	int n = 1 + dbl.in.byte() % 8;
	for (int i = 0; i < n && dbl.in.n > 0; i++) {
		uint8_t op = dbl.in.byte();
		lun_id_t lun = luns[dbl.in.byte() % 6];
		target_id_t tid = tids[dbl.in.byte() % 3];
		switch (op % 6) {
		case 0:
			if (op & 0x80)
				(void)mpt_disable_lun(mpt, tid, lun);
			else
				(void)mpt_enable_lun(mpt, tid, lun);
			break;
		case 1:
		case 2: {
			// One queued (or held for an acknowledgement) stays as it is.
			union ccb *c = &tgt_ccbs[dbl.in.byte() % 8];
			if (on_any_list(mpt, &c->ccb_h) || held_by_buffer(mpt, c))
				break;
			memset(c, 0, sizeof(*c));
			c->ccb_h.func_code = op % 6 == 1 ? XPT_TARGET_ACCEPT : XPT_TARGET_NOTIFY;
			c->ccb_h.target_id = tid;
			c->ccb_h.target_lun = lun;
			(void)mpt_tgt_queue_ccb(mpt, c);
			break;
		}
		case 3: { // withdraw a queued one
			union ccb *victim = &tgt_ccbs[dbl.in.byte() % 8];
			if (victim->ccb_h.func_code == 0)
				break;
			union ccb ab;
			memset(&ab, 0, sizeof(ab));
			ab.ccb_h.func_code = XPT_ABORT_CCB;
			ab.ccb_h.target_lun = lun;
			ab.cab.abort_ccb = victim;
			(void)mpt_abort_target_ccb(mpt, &ab);
			break;
		}
		case 4:
		case 5: { // acknowledge or continue a command of a buffer
			if (mpt->tgt_cmd_ptrs == nullptr || mpt->tgt_cmds_allocated == 0)
				break;
			struct mpt_request *buf =
			    mpt->tgt_cmd_ptrs[dbl.in.byte() % mpt->tgt_cmds_allocated];
			uint32_t tag = buf != nullptr ? mpt_tgt_state(mpt, buf)->tag_id : 0;
			if (dbl.in.byte() & 1)
				tag = dbl.in.u32();
			if (op % 6 == 4) {
				union ccb ack;
				memset(&ack, 0, sizeof(ack));
				ack.ccb_h.func_code = XPT_TARGET_NOTIFY_ACK;
				ack.ccb_h.target_lun = lun;
				ack.cna.tag_id = tag;
				(void)mpt_tgt_queue_ccb(mpt, &ack);
				break;
			}
			// One handed in and not completed stays with the SIM.
			union ccb *c = &ctio_ccbs[dbl.in.byte() % 4];
			if (c->ccb_h.func_code != 0 && c->ccb_h.periph_priv[0].field == 0)
				break;
			memset(c, 0, sizeof(*c));
			c->ccb_h.target_lun = lun;
			c->ccb_h.func_code = XPT_TARGET_CONTINUE;
			c->ccb_h.flags = kinds[dbl.in.byte() % 8];
			c->ccb_h.timeout = dbl.in.byte() & 1 ? CAM_TIME_INFINITY : 5000;
			c->csio.tag_id = tag;
			c->csio.dxfer_len = dbl.in.u16();
			c->csio.scsi_status = dbl.in.byte();
			c->csio.sense_len = dbl.in.byte();
			dbl.in.fill(c->csio.sense_data.bytes, 8);
			if (c->ccb_h.flags & CAM_SCATTER_VALID) {
				c->csio.sglist_cnt = dbl.in.byte() % 8;
				for (int k = 0; k < c->csio.sglist_cnt; k++) {
					tgt_sgl[k].ds_addr = dbl.in.u32();
					tgt_sgl[k].ds_len = dbl.in.u16();
				}
				c->csio.data_ptr = reinterpret_cast<uint8_t *>(tgt_sgl);
			} else {
				c->csio.data_ptr = io_data;
			}
			mpt_target_start_io(mpt, c);
			break;
		}
		}
		check_pool(mpt);
		check_target(mpt);
	}
	mpt_intr(mpt);
	mpt->mpt_locked = 0;
}

} // namespace

extern "C" {

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static uint8_t *req_area = static_cast<uint8_t *>(libc_aligned_alloc(4096, MPT_REQ_MEM_SIZE));
	static uint8_t *reply_area = static_cast<uint8_t *>(libc_aligned_alloc(4096, MPT_REPLY_AREA));
	static struct mpt_request *pool =
	    static_cast<struct mpt_request *>(libc_calloc(MPT_MAX_REQUESTS, sizeof(struct mpt_request)));
	static struct mpt_softc mpt;
	memset(&mpt, 0, sizeof(mpt));
	memset(req_area, 0, MPT_REQ_MEM_SIZE);
	memset(reply_area, 0, MPT_REPLY_AREA);
	memset(pool, 0, MPT_MAX_REQUESTS * sizeof(*pool));
	dbl = Double();
	dbl.in = Input{data, size};
	memset(io_ccbs, 0, sizeof(io_ccbs));
	dbl.req = req_area;
	dbl.rep = reply_area;
	mpt.dev = &fake_dev;
	mpt.verbose = dbl.in.byte() % 11;
	mpt.pci_st = I386_BUS_SPACE_MEM;
	mpt.pci_sh = MEM_BASE;
	mpt.pci_pio_st = I386_BUS_SPACE_IO;
	mpt.pci_pio_sh = PIO_BASE;
	mpt.request = req_area;
	mpt.request_phys = REQ_PHYS;
	mpt.reply = reply_area;
	mpt.reply_phys = REPLY_PHYS;
	mpt.request_pool = pool;
	for (int i = 0; i < MPT_MAX_REQUESTS; i++) {
		pool[i].index = (uint16_t)i;
		pool[i].req_vbuf = req_area + i * MPT_REQUEST_AREA;
		pool[i].req_pbuf = REQ_PHYS + i * MPT_REQUEST_AREA;
		pool[i].sense_vbuf = req_area + i * MPT_REQUEST_AREA + MPT_SENSE_OFFSET;
		pool[i].sense_pbuf = pool[i].req_pbuf + MPT_SENSE_OFFSET;
	}
	mpt_core_load(&mpt_core_personality);
	mpt_register_handler(&mpt, 0, mpt_scsi_reply_handler, &scsi_io_handler_id);
	mpt_register_handler(&mpt, 0, mpt_fc_els_reply_handler, &fc_els_handler_id);
	uint32_t tgt_handler_id = MPT_HANDLER_ID_NONE;
	mpt_register_handler(&mpt, 0, mpt_scsi_tgt_reply_handler, &tgt_handler_id);
	mpt_personalities[0] = &mpt_core_personality;
	mpt.mpt_pers_mask = 1;
	mpt_pool_init(&mpt);
	mpt_tgt_resources_init(&mpt);
	memset(tgt_ccbs, 0, sizeof(tgt_ccbs));
	memset(ctio_ccbs, 0, sizeof(ctio_ccbs));
	fuzz_mpt = &mpt;
	mpt.scsi_tgt_handler_id = MPT_HANDLER_ID_NONE;
	uint8_t ntgt = dbl.in.byte() % 8;
	struct mpt_request *tgt[8] = {};
	if (ntgt != 0) {
		for (int i = 0; i < ntgt; i++)
			tgt[i] = (dbl.in.byte() & 1) ? &pool[511 - i] : nullptr;
		mpt.tgt_cmd_ptrs = tgt;
		mpt.tgt_cmds_allocated = ntgt;
		mpt.scsi_tgt_handler_id = MPT_CBI_TO_HID(5);
	}
	if (mpt_configure_ioc(&mpt) == 0) {
		mpt_send_event_request(&mpt, 1);
		mpt_intr(&mpt);
		(void)mpt_send_port_enable(&mpt, 0);
		uint8_t page[512];
		uint8_t hdr[4];
		for (int round = 0; round < 6 && dbl.in.n > 0; round++) {
			switch (dbl.in.byte() % 9) {
			case 0:
				mpt_intr(&mpt);
				break;
			case 1:
				if (mpt_read_cfg_header(&mpt, 1, dbl.in.byte() % 8, 0, hdr, MPT_NOSLEEP, 50) == 0) {
					memcpy(page, hdr, 4);
					(void)mpt_read_cfg_page(&mpt, 1, 0, page, (size_t)hdr[1] * 4 < sizeof(page) ? (size_t)hdr[1] * 4 : sizeof(page), MPT_NOSLEEP, 50);
				}
				break;
			case 2:
				(void)mpt_read_config_info_ioc(&mpt);
				break;
			case 3: {
				// Take the pool down to a few requests so acknowledgements wait.
				int keep = dbl.in.byte() % 4;
				std::vector<struct mpt_request *> taken;
				while (struct mpt_request *r = mpt_get_request(&mpt, MPT_NOSLEEP))
					taken.push_back(r);
				for (int i = 0; i < keep && !taken.empty(); i++) {
					mpt_free_request(&mpt, taken.back());
					taken.pop_back();
				}
				mpt_intr(&mpt);
				for (struct mpt_request *r : taken)
					mpt_free_request(&mpt, r);
				break;
			}
			case 4:
				(void)mpt_reset(&mpt, dbl.in.byte() & 1);
				break;
			case 5:
				scsi_io_round(&mpt);
				break;
			case 6:
				// Fibre Channel link services: the IOC answers every
				// buffer post and response with a frame of the input.
				mpt.is_fc = 1;
				mpt.role = dbl.in.byte() & 3;
				mpt.max_tgtcmds = dbl.in.byte();
				(void)mpt_add_els_buffers(&mpt);
				(void)mpt_fc_reset_link(&mpt, dbl.in.byte() & 1);
				mpt_intr(&mpt);
				mpt_intr(&mpt);
				break;
			case 7:
				// Target mode: command buffers of its own (the
				// made-up table gives way), commands and replies
				// of the input, ABTS frames among the link services.
				mpt.is_fc = 1;
				mpt.role = MPT_ROLE_TARGET | (dbl.in.byte() & 1);
				mpt.max_tgtcmds = (uint16_t)(dbl.in.byte() | dbl.in.byte() << 8);
				if (mpt.tgt_cmd_ptrs == tgt)
					mpt.tgt_cmd_ptrs = nullptr;
				mpt.scsi_tgt_handler_id = tgt_handler_id;
				mpt_cam_ready(&mpt);
				(void)mpt_add_els_buffers(&mpt);
				mpt_intr(&mpt);
				mpt_intr(&mpt);
				break;
			case 8:
				// Target CCBs once target mode has its buffers,
				// else integrated RAID.
				if (mpt.scsi_tgt_handler_id == tgt_handler_id)
					target_round(&mpt);
				else
					raid_round(&mpt);
				break;
			}
			check_pool(&mpt);
			check_target(&mpt);
		}
	}
	check_pool(&mpt);
	fuzz_mpt = nullptr;
	mpt_raid_free_mem(&mpt);
	libc_free(mpt.els_cmd_ptrs);
	if (mpt.tgt_cmd_ptrs != tgt)
		libc_free(mpt.tgt_cmd_ptrs);
	mpt_deregister_handler(&mpt, 0, mpt_scsi_tgt_reply_handler, tgt_handler_id);
	// The printers over a frame of the input.
	uint8_t frame[512];
	dbl.in.fill(frame, sizeof(frame));
	mpt_print_reply(frame);
	mpt_print_request(frame);
	mpt_dump_sgl(frame + (frame[0] % 128) * 4, (frame[0] % 128) * 4);
	(void)mpt_scsi_state(frame[1]);
	(void)mpt_ioc_diag(frame[2]);
	(void)mpt_req_state(frame[3]);
	mpt_personalities[0] = nullptr;
	return 0;
}
}
