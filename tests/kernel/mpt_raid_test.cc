// Integrated RAID on a Fusion-MPT controller that QEMU cannot give: a
// register-level IOC model behind bus space's model hook (the doorbell
// handshake, request and reply queues, configuration pages, RAID actions,
// member disks answering INQUIRY through pass-through) under a controller
// record with real DMA areas, attached through mpt_attach: core, CAM (both
// buses) and RAID personalities with its thread "mpt_raid7".
// A RAID-1 volume of two member disks and a hot spare: the refresh the
// thread runs at attach, the physical-disk bus released after it and
// rescanned (member disks reached as pass-through with the IOC's ids and
// taken by "pass" alone, nothing for the other targets), events that wake
// the thread, the dev.mptraidm.0 settings with their ranges and the
// actions they send.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_queue.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"
#include "dev/mpt/mpt_raid.h"
#include "i386/include/bus_sim.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "cam/cam_periph.h"
#include "dev/qvthost/qvt_product.h"
#include "i386/include/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

namespace {

constexpr u_long MODEL_BASE = 0xd7000000;
constexpr int MAX_PAGES = 8;
constexpr int MAX_SEEN = 64;

struct model_page {
	int key; // type << 8 | number | address << 16
	uint8_t data[128];
	int len;
};

struct model {
	struct mpt_softc *mpt;
	// The doorbell handshake: words in, the reply's 16-bit halves out.
	uint32_t state;
	uint32_t intr;
	int hs_expect, hs_n;
	uint32_t hs_in[32];
	uint16_t hs_out[64];
	int hs_out_n, hs_pos;
	bool hs_active;
	uint32_t event_ctx;
	model_page pages[MAX_PAGES];
	uint32_t replies[64];
	int rhead, rtail;
	uint32_t frames[32];
	int fhead, ftail;
	// RAID actions and SCSI requests seen.
	struct {
		uint8_t action, vol;
		uint32_t data;
	} actions[MAX_SEEN];
	int nactions;
	struct {
		uint8_t function, target, cdb0;
	} scsi[MAX_SEEN];
	int nscsi;
};

model m;

uint8_t *req_va(uint32_t pa)
{
	return m.mpt->request + (pa - m.mpt->request_phys);
}

model_page *find_page(int key)
{
	for (auto &p : m.pages)
		if (p.len != 0 && p.key == key)
			return &p;
	return nullptr;
}

void put_page(int key, const uint8_t *data, int len)
{
	model_page *p = find_page(key);
	for (int i = 0; p == nullptr && i < MAX_PAGES; i++)
		if (m.pages[i].len == 0)
			p = &m.pages[i];
	if (p == nullptr)
		return;
	p->key = key;
	memset(p->data, 0, sizeof(p->data));
	memcpy(p->data, data, (size_t)len);
	p->len = len;
}

void push_reply(uint32_t desc)
{
	m.replies[m.rtail++ % 64] = desc;
}

// An address reply of len bytes in the next free frame.
void address_reply(const uint8_t *frame, int len)
{
	if (m.fhead == m.ftail)
		return;
	uint32_t pa = m.frames[m.fhead++ % 32];
	uint8_t *va = m.mpt->reply + (pa - m.mpt->reply_phys);
	memset(va, 0, MPT_REPLY_SIZE);
	memcpy(va, frame, (size_t)len);
	push_reply(0x80000000u | (pa >> 1));
}

void config_request(const uint8_t *f, uint32_t ctx)
{
	int key = (f[0x17] & 0x0F) << 8 | f[0x16] | (int)(mpt_rd4(f, 0x18) << 16);
	uint8_t r[0x18] = {};
	r[2] = 6;
	r[3] = MPI_FUNCTION_CONFIG;
	mpt_wr4(r, 8, ctx);
	model_page *p = find_page(key);
	if (p == nullptr) {
		mpt_wr2(r, 14, MPI_IOCSTATUS_CONFIG_INVALID_PAGE);
	} else {
		memcpy(r + 0x14, p->data, 4);
		if (f[0] == 1) {
			uint32_t len = mpt_rd4(f, 0x1C) & 0xFFFFFF;
			memcpy(req_va(mpt_rd4(f, 0x20)), p->data,
			       len < (uint32_t)p->len ? len : (uint32_t)p->len);
		}
	}
	address_reply(r, sizeof(r));
}

void raid_action(const uint8_t *f, uint32_t ctx)
{
	if (m.nactions < MAX_SEEN)
		m.actions[m.nactions++] = {f[0], f[4], mpt_rd4(f, 16)};
	uint8_t r[40] = {};
	r[0] = f[0];
	r[2] = 10;
	r[3] = 0x15;
	mpt_wr4(r, 8, ctx);
	address_reply(r, sizeof(r));
}

vm_offset_t scratch;

// Writes host memory at a bus address, a page at a time.
void dma_out(uint32_t pa, const uint8_t *buf, uint32_t len)
{
	while (len > 0) {
		uint32_t off = pa & PAGE_MASK;
		uint32_t n = PAGE_SIZE - off < len ? PAGE_SIZE - off : len;
		pmap_kenter(scratch, pa & ~(uint32_t)PAGE_MASK);
		pmap_invalidate_page(kernel_pmap, scratch);
		memcpy((void *)(scratch + off), buf, n);
		pa += n;
		buf += n;
		len -= n;
	}
}

// A member disk behind pass-through answers its standard INQUIRY (a
// direct-access disk) and every other command without data; a SCSI I/O
// on the port's own bus finds no device.
void scsi_request(const uint8_t *f, uint32_t ctx)
{
	if (m.nscsi < MAX_SEEN)
		m.scsi[m.nscsi++] = {f[3], f[0], f[24]};
	if (f[3] == MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH) {
		if (f[24] == 0x12 && !(f[25] & 1)) {
			static const uint8_t inq[36] = {0x00, 0, 5, 2, 31, 0, 0, 0x02,
							'L', 'S', 'I', ' ', ' ', ' ', ' ', ' ',
							'R', 'A', 'I', 'D', ' ', 'm', 'e', 'm',
							'b', 'e', 'r', ' ', ' ', ' ', ' ', ' ',
							'1', '.', '0', ' '};
			uint32_t len = mpt_rd4(f, 48) & 0xFFFFFF;
			dma_out(mpt_rd4(f, 52), inq, len < sizeof(inq) ? len : sizeof(inq));
		}
		push_reply(ctx);
		return;
	}
	uint8_t r[0x1C] = {};
	r[0] = f[0];
	r[2] = 7;
	r[3] = f[3];
	mpt_wr4(r, 8, ctx);
	mpt_wr2(r, 14, 0x0043);
	address_reply(r, sizeof(r));
}

// Facts of a SAS port with an initiator, 32-word frames and 64 credits.
void handshake_done()
{
	uint8_t fn = (uint8_t)(m.hs_in[0] >> 24);
	uint8_t r[80] = {};
	int len = 24;
	switch (fn) {
	case MPI_FUNCTION_IOC_FACTS:
		len = 80;
		mpt_wr2(r, 0, 0x0105);
		r[0x14] = 128;
		r[0x16] = 13;
		mpt_wr2(r, 0x1A, 32);
		mpt_wr2(r, 0x24, 64);
		r[0x26] = 1;
		break;
	case MPI_FUNCTION_PORT_FACTS:
		len = 40;
		r[0x15] = MPI_PORTTYPE_SAS;
		mpt_wr2(r, 0x16, 16);
		mpt_wr2(r, 0x18, 7);
		mpt_wr2(r, 0x1A, MPI_PORTFACTS_PROTOCOL_INITIATOR);
		break;
	case MPI_FUNCTION_IOC_INIT:
		len = 20;
		m.state = MPT_DB_STATE_RUNNING;
		break;
	default:
		break;
	}
	r[2] = (uint8_t)(len / 4);
	r[3] = fn;
	mpt_wr4(r, 8, m.hs_n >= 3 ? m.hs_in[2] : 0);
	for (int i = 0; i < len / 2; i++)
		m.hs_out[i] = (uint16_t)(r[2 * i] | r[2 * i + 1] << 8);
	m.hs_out_n = len / 2;
	m.hs_pos = 0;
	m.hs_active = true;
	m.intr |= MPT_INTR_DB_READY;
}

void doorbell_write(uint32_t v)
{
	if (m.hs_expect > 0) {
		if (m.hs_n < 32)
			m.hs_in[m.hs_n++] = v;
		if (--m.hs_expect == 0)
			handshake_done();
	} else if (v >> 24 == MPI_FUNCTION_HANDSHAKE) {
		m.hs_expect = (int)((v >> 16) & 0xff);
		m.hs_n = 0;
		m.intr |= MPT_INTR_DB_READY;
	} else if (v >> 24 == MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET) {
		m.rhead = m.rtail = m.fhead = m.ftail = 0;
		m.hs_active = false;
		m.state = MPT_DB_STATE_READY;
	}
}

void intr_write()
{
	m.intr &= ~MPT_INTR_DB_READY;
	if (!m.hs_active)
		return;
	if (++m.hs_pos <= m.hs_out_n)
		m.intr |= MPT_INTR_DB_READY;
	else
		m.hs_active = false;
}

uint32_t model_read(void *, uint32_t off, int)
{
	switch (off) {
	case MPT_OFFSET_DOORBELL:
		return m.state | (m.hs_active && m.hs_pos < m.hs_out_n ? m.hs_out[m.hs_pos] : 0);
	case MPT_OFFSET_INTR_STATUS:
		return m.intr;
	case MPT_OFFSET_REPLY_Q:
		return m.rhead == m.rtail ? MPT_REPLY_EMPTY : m.replies[m.rhead++ % 64];
	default:
		return 0;
	}
}

void model_write(void *, uint32_t off, int, uint32_t v)
{
	switch (off) {
	case MPT_OFFSET_REPLY_Q:
		m.frames[m.ftail++ % 32] = v;
		return;
	case MPT_OFFSET_DOORBELL:
		doorbell_write(v);
		return;
	case MPT_OFFSET_INTR_STATUS:
		intr_write();
		return;
	case MPT_OFFSET_REQUEST_Q:
		break;
	default:
		return;
	}
	const uint8_t *f = req_va(v);
	uint32_t ctx = mpt_rd4(f, 8);
	switch (f[3]) {
	case MPI_FUNCTION_CONFIG:
		config_request(f, ctx);
		break;
	case MPI_FUNCTION_RAID_ACTION:
		raid_action(f, ctx);
		break;
	case MPI_FUNCTION_PORT_ENABLE:
		push_reply(ctx);
		break;
	case MPI_FUNCTION_EVENT_NOTIFICATION:
		m.event_ctx = ctx;
		break;
	case MPI_FUNCTION_SCSI_IO_REQUEST:
	case MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH:
		scsi_request(f, ctx);
		break;
	default:
		break;
	}
}

const struct bus_sim_ops model_ops = {model_read, model_write};

// Pages: IOC page 2 (two volumes at most, six hidden disks), IOC page 3
// (disks 0..2 with ids 2, 3, 4), the volume's page 0 (RAID-1 of disks 0
// and 1, write cache on) and the three disk pages.
void install_pages(uint8_t state)
{
	uint8_t p2[28] = {0, 7, 2, 1};
	mpt_wr4(p2, 4, 0x7);
	p2[8] = 1;
	p2[9] = 2;
	p2[10] = 3;
	p2[11] = 6;
	put_page(1 << 8 | 2, p2, sizeof(p2));
	uint8_t p3[32] = {0, 8, 3, 1, 3};
	const uint8_t ids[] = {2, 3, 4};
	for (int i = 0; i < 3; i++) {
		p3[8 + 4 * i] = ids[i];
		p3[11 + 4 * i] = (uint8_t)i;
	}
	put_page(1 << 8 | 3, p3, sizeof(p3));
	uint8_t v[48] = {0, 12, 0, 8};
	v[7] = 2;
	v[8] = 0x01;
	v[9] = state;
	mpt_wr2(v, 12, 0x0001);
	v[0x24] = 2;
	v[0x2A] = 1;
	v[0x2B] = 0;
	v[0x2E] = 2;
	v[0x2F] = 1;
	put_page(8 << 8, v, sizeof(v));
	for (int i = 0; i < 3; i++) {
		uint8_t d[120] = {0, 30, 0, 0x0A};
		d[4] = ids[i];
		d[7] = (uint8_t)i;
		d[10] = i == 2 ? 0x01 : 0;
		put_page(0x0A << 8 | i << 16, d, sizeof(d));
	}
}

// Interrupts: a (Giant) callout polls the model every tick.
struct callout intr_co;
bool intr_on;

void intr_tick(void *arg)
{
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(arg);
	int saved = mpt->mpt_locked;
	mpt->mpt_locked = 1;
	mpt_intr(mpt);
	mpt->mpt_locked = saved;
	if (intr_on)
		callout_reset(&intr_co, 1, intr_tick, arg);
}

int wait_chan;

// Sleeps a tick at a time (Giant dropped) until cond holds or about ten
// seconds of ticks passed.
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 10 * hz && !cond(); i++)
		tsleep(&wait_chan, 0, "mptrw", 1);
	return cond();
}

int passthrough_to(uint8_t target)
{
	int n = 0;
	for (int i = 0; i < m.nscsi; i++)
		n += m.scsi[i].function == MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH &&
		     m.scsi[i].target == target;
	return n;
}

int sysctl_int(const char *leaf, int *out, const int *in)
{
	char name[64];
	snprintf(name, sizeof(name), "dev.mptraidm.%d.%s", 0, leaf);
	size_t len = sizeof(int);
	return kernel_sysctlbyname(curthread, name, out, out != nullptr ? &len : nullptr, in,
				   in != nullptr ? sizeof(int) : 0, nullptr, 0);
}

int sysctl_str(const char *leaf, const char *in)
{
	char name[64];
	snprintf(name, sizeof(name), "dev.mptraidm.%d.%s", 0, leaf);
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, in, strlen(in), nullptr, 0);
}

u_int log_mark()
{
	return msgbufp->msg_wseq;
}

bool logged_since(u_int mark, const char *text)
{
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, mark);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, mark + i)];
	buf[n] = '\0';
	bool found = strstr(buf, text) != nullptr;
	free(buf, M_TEMP);
	return found;
}

// Member disks 0..2 of the physical-disk bus with a pass-through
// peripheral.
int members_passed(struct mpt_softc *mpt)
{
	int n = 0;
	for (target_id_t t = 0; t < 3; t++) {
		struct xpt_path *p = nullptr;
		if (xpt_create_path(&p, nullptr, cam_sim_path(mpt->phydisk_sim), t, 0) != CAM_REQ_CMP)
			continue;
		n += cam_periph_find(p, "pass") != nullptr;
		xpt_free_path(p);
	}
	return n;
}

// The controller record as the PCI front end leaves it for mpt_attach:
// windows, DMA areas and the pool, the settings' defaults.
struct mpt_softc *make_controller(device_t dev)
{
	auto *mpt = static_cast<struct mpt_softc *>(malloc(sizeof(struct mpt_softc), M_DEVBUF,
							    M_WAITOK | M_ZERO));
	mpt->dev = dev;
	mpt->unit = 7;
	mpt->verbose = MPT_PRT_WARN;
	mpt->pci_st = I386_BUS_SPACE_SIM_MEM;
	mpt->pci_sh = MODEL_BASE;
	mpt->is_sas = 1;
	mpt->raid_mwce_setting = MPT_RAID_MWCE_NC;
	mpt->raid_queue_depth = 128;
	if (mpt_dma_mem_alloc(mpt) != 0) {
		free(mpt, M_DEVBUF);
		return nullptr;
	}
	return mpt;
}

} // namespace

KTEST(mptraid_model_volume_disks_and_physdisk_bus)
{
	mtx_lock(&Giant);
	memset(&m, 0, sizeof(m));
	if (scratch == 0)
		scratch = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
	KT_REQUIRE(scratch != 0);
	KT_REQUIRE(bus_sim_register(SYS_RES_MEMORY, MODEL_BASE, 0x100, &model_ops, nullptr,
				    nullptr) == 0);
	device_t dev = device_add_child(root_bus, "mptraidm", 0);
	KT_REQUIRE(dev != nullptr);
	device_sysctl_init(dev);
	struct mpt_softc *mpt = make_controller(dev);
	KT_REQUIRE(mpt != nullptr);
	m.mpt = mpt;
	m.state = MPT_DB_STATE_READY;
	install_pages(0);
	callout_init(&intr_co, 0);
	intr_on = true;
	callout_reset(&intr_co, 1, intr_tick, mpt);
	u_int mark = log_mark();
	// Core, CAM and RAID personalities in their slots, all attached: the
	// IOC brought up, IOC pages 2 and 3 sizing the tables, both buses,
	// the thread.
	int hdo = hard_disk_only_config;
	mpt->mpt_locked = 1;
	KT_REQUIRE(mpt_attach(mpt) == 0);
	hard_disk_only_config = hdo;
	KT_CHECK(mpt_personalities[2] == &mpt_raid_personality);
	KT_CHECK_EQ(mpt->mpt_pers_mask, 0x7);
	KT_CHECK_EQ(mpt->raid_max_volumes, 2);
	KT_CHECK_EQ(mpt->raid_max_disks, 6);
	KT_CHECK(mpt->phydisk_sim != nullptr);
	KT_CHECK(mpt->raid_thread != nullptr);
	mpt->mpt_locked = 0;

	// The thread's first refresh announces the volume and its disks, lets
	// the physical-disk bus go and rescans it: the three member disks get
	// pass-through requests with the IOC's ids, nothing else is sent.
	KT_CHECK(wait_for([&] {
		return passthrough_to(2) > 0 && passthrough_to(3) > 0 && passthrough_to(4) > 0;
	}));
	KT_CHECK(wait_for([&] { return mpt->raid_rescan == 0; }));
	KT_CHECK(mpt->raid_volumes[0].flags & RVOL_ANNOUNCED);
	for (int i = 0; i < 3; i++)
		KT_CHECK(mpt->raid_disks[i].flags & RDISK_ANNOUNCED);
	KT_CHECK_EQ(mpt->phydisk_sim->devq->send_queue.qfrozen_cnt, 0);
	for (int i = 0; i < m.nscsi; i++) {
		KT_CHECK_EQ(m.scsi[i].function, MPI_FUNCTION_RAID_SCSI_IO_PASSTHROUGH);
		KT_CHECK(m.scsi[i].target >= 2 && m.scsi[i].target <= 4);
	}
	// Let the probes of the scan end: each member gets its peripheral.
	KT_CHECK(wait_for([&] { return members_passed(mpt) == 3; }));
	KT_CHECK(logged_since(mark, "mptraidm0:vol0(mptraidm0:0:0): RAID-1 - Optimal"));
	KT_CHECK(logged_since(mark, "(mptraidm0:vol0:1): Physical (mptraidm0:0:3), Pass-thru "
				    "(mptraidm0:1:1)"));
	KT_CHECK(logged_since(mark, "(mptraidm0:0:4): Member of Hot Spare Pool: 0"));
	KT_CHECK_EQ(mpt_is_raid_volume(mpt, 0), 1);

	// The members found by the scan say "no peripheral type": the
	// pass-through driver takes each of them, the disk driver none.
	for (target_id_t t = 0; t < 6; t++) {
		struct xpt_path *p = nullptr;
		KT_REQUIRE(xpt_create_path(&p, nullptr, cam_sim_path(mpt->phydisk_sim), t, 0) ==
			   CAM_REQ_CMP);
		bool member = t < 3;
		KT_CHECK_EQ(cam_periph_find(p, "pass") != nullptr, member);
		KT_CHECK(cam_periph_find(p, "da") == nullptr);
		if (member) {
			union ccb *g = xpt_alloc_ccb();
			xpt_setup_ccb(&g->ccb_h, p, 5);
			g->ccb_h.func_code = XPT_GET_DEVICE;
			xpt_action(g);
			KT_CHECK_EQ(g->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
			KT_CHECK_EQ(g->cgd.inq_data[0], 0x1F);
			KT_CHECK_EQ(memcmp(g->cgd.inq_data + 16, "RAID member", 11), 0);
			xpt_free_ccb(g);
		}
		xpt_free_path(p);
	}

	// The physical-disk bus: targets below MaxPhysDisks, its initiator id
	// MaxPhysDisks, one LUN.
	struct xpt_path *path = nullptr;
	KT_REQUIRE(xpt_create_path(&path, nullptr, cam_sim_path(mpt->phydisk_sim), 0, 0) ==
		   CAM_REQ_CMP);
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, path, 5);
	ccb->ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(ccb);
	KT_CHECK_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(ccb->cpi.max_target, 5);
	KT_CHECK_EQ(ccb->cpi.initiator_id, 6);
	KT_CHECK_EQ(ccb->cpi.max_lun, 0);
	xpt_free_ccb(ccb);
	xpt_free_path(path);

	// A status event wakes the thread, which finds the volume degraded.
	install_pages(1);
	uint8_t ev[64] = {};
	ev[3] = MPI_FUNCTION_EVENT_NOTIFICATION;
	mpt_wr4(ev, 0x14, 0x0B);
	ev[0x1E] = 3;
	ev[0x1F] = 0xFF;
	mark = log_mark();
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_raid_event(mpt, nullptr, ev), 1);
	mpt->mpt_locked = 0;
	KT_CHECK(wait_for([&] { return mpt->raid_nonopt_volumes == 1; }));
	int v = -1;
	KT_CHECK_EQ(sysctl_int("nonoptimal_volumes", &v, nullptr), 0);
	KT_CHECK_EQ(v, 1);
	KT_CHECK(logged_since(mark, "mptraidm0:vol0(mptraidm0:0:0): Volume Status Changed"));
	KT_CHECK(logged_since(mark, "mptraidm0:vol0(mptraidm0:0:0): RAID-1 - Degraded"));
	// A member's settings changed: the bus is scanned again.
	int before = passthrough_to(3);
	ev[0x1E] = 7;
	ev[0x1F] = 1;
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_raid_event(mpt, nullptr, ev), 1);
	mpt->mpt_locked = 0;
	KT_CHECK(wait_for([&] { return passthrough_to(3) > before; }));

	// Settings: out-of-range values refused, accepted ones sent.
	const struct {
		const char *leaf;
		int value, error;
	} rows[] = {{"vol_queue_depth", 0, EINVAL},   {"vol_queue_depth", 256, EINVAL},
		    {"vol_queue_depth", 64, 0},       {"vol_resync_rate", 256, EINVAL},
		    {"vol_resync_rate", -1, EINVAL},  {"vol_resync_rate", 200, 0}};
	for (const auto &r : rows) {
		int now = -1, after = -1;
		KT_CHECK_EQ(sysctl_int(r.leaf, &now, nullptr), 0);
		KT_CHECK_EQ(sysctl_int(r.leaf, nullptr, &r.value), r.error);
		KT_CHECK_EQ(sysctl_int(r.leaf, &after, nullptr), 0);
		KT_CHECK_EQ(after, r.error == 0 ? r.value : now);
	}
	// Rate 200 on a volume without a rate of its own: high priority.
	KT_CHECK(m.nactions >= 1);
	KT_CHECK_EQ(m.actions[m.nactions - 1].action, 0x08);
	KT_CHECK_EQ(m.actions[m.nactions - 1].data & 0x0008, 0x0008);
	KT_CHECK_EQ(sysctl_str("vol_member_wce", "Sometimes"), EINVAL);
	int acts = m.nactions;
	KT_CHECK_EQ(sysctl_str("vol_member_wce", "Off"), 0);
	KT_CHECK_EQ(m.nactions, acts + 1);
	KT_CHECK_EQ(m.actions[m.nactions - 1].data & 0x0001, 0);
	KT_CHECK_EQ(mpt_rd2(mpt->raid_volumes[0].config_page, 12) & 0x0001, 0);

	// Detach stops the thread, frees both buses and the RAID data.
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_detach(mpt), 0);
	KT_CHECK_EQ(mpt->mpt_pers_mask, 0);
	KT_CHECK(mpt->raid_thread == nullptr);
	KT_CHECK(mpt->phydisk_sim == nullptr);
	KT_CHECK(mpt->raid_volumes == nullptr && mpt->ioc_page2 == nullptr);
	intr_on = false;
	callout_stop(&intr_co);
	mpt->mpt_locked = 0;
	mpt_dma_mem_free(mpt);
	free(mpt->request_pool, M_DEVBUF);
	free(mpt, M_DEVBUF);
	device_delete_child(root_bus, dev);
	bus_sim_unregister(SYS_RES_MEMORY, MODEL_BASE);
	mtx_unlock(&Giant);
}
