// The CAM transport over the software SIM: heap order under random load,
// the string helpers and path comparison as tables, the status and quirk
// tables against a second transcription, bus scanning and probing,
// negotiation, queue freezing and release, aborts, polled requests, the
// device-match walks and the dead SIM after deregistration.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../kernel/cam_softsim.h"
#include "cam_ref.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "sys/hints.h"
#include "sys/kernel.h"

extern "C" int bootverbose;
extern "C" struct intr_config_hook *xpt_config_hook;

namespace {

// --- camq -----------------------------------------------------------------

struct Entry {
	struct queue_pinfo pinfo;
	int id;
};

bool heap_ok(const struct camq &q)
{
	for (int i = 2; i <= q.entries; i++) {
		const queue_pinfo *c = q.queue_array[i], *p = q.queue_array[i / 2];
		if (p->priority > c->priority ||
		    (p->priority == c->priority && (int32_t)(p->generation - c->generation) > 0))
			return false;
		if (c->index != i)
			return false;
	}
	return q.entries == 0 || q.queue_array[1]->index == 1;
}

TEST(CamQueue, KeepsPriorityOrderUnderRandomLoad)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 20; round++) {
		struct camq q;
		ASSERT_EQ(camq_init(&q, 64), 0);
		std::vector<Entry> pool(64);
		// Reference: (priority, generation, id) of what is queued.
		std::set<std::tuple<uint32_t, uint32_t, int>> ref;
		uint32_t gen = 0;
		for (int i = 0; i < 64; i++) {
			pool[i].id = i;
			pool[i].pinfo.index = CAM_UNQUEUED_INDEX;
		}
		for (int step = 0; step < 3000; step++) {
			int op = (int)(rng() % 4);
			int i = (int)(rng() % 64);
			Entry &e = pool[i];
			if (op == 0 && e.pinfo.index == CAM_UNQUEUED_INDEX) {
				e.pinfo.priority = rng() % 8;
				e.pinfo.generation = ++gen;
				camq_insert(&q, &e.pinfo);
				ref.insert({e.pinfo.priority, e.pinfo.generation, e.id});
			} else if (op == 1 && e.pinfo.index > 0) {
				// Removal from anywhere in the heap.
				ref.erase({e.pinfo.priority, e.pinfo.generation, e.id});
				EXPECT_EQ(camq_remove(&q, e.pinfo.index), &e.pinfo);
				EXPECT_EQ(e.pinfo.index, CAM_UNQUEUED_INDEX);
			} else if (op == 2 && e.pinfo.index > 0) {
				ref.erase({e.pinfo.priority, e.pinfo.generation, e.id});
				camq_change_priority(&q, e.pinfo.index, rng() % 8);
				ref.insert({e.pinfo.priority, e.pinfo.generation, e.id});
			} else if (op == 3 && q.entries > 0) {
				auto *top = (Entry *)camq_remove(&q, 1);
				ASSERT_FALSE(ref.empty());
				EXPECT_EQ(std::get<2>(*ref.begin()), top->id);
				ref.erase(ref.begin());
			}
			ASSERT_TRUE(heap_ok(q)) << "step " << step;
			ASSERT_EQ((size_t)q.entries, ref.size());
		}
		camq_fini(&q);
	}
}

TEST(CamQueue, EdgeIndexesAndTies)
{
	struct camq q;
	ASSERT_EQ(camq_init(&q, 4), 0);
	Entry a = {{1, 1, -1}, 0}, b = {{1, 2, -1}, 1};
	camq_insert(&q, &b.pinfo);
	camq_insert(&q, &a.pinfo);
	EXPECT_EQ(camq_remove(&q, 0), nullptr);
	EXPECT_EQ(camq_remove(&q, 3), nullptr);
	// Equal priority: the earlier generation leaves first.
	EXPECT_EQ(camq_remove(&q, 1), &a.pinfo);
	EXPECT_EQ(camq_remove(&q, q.entries), &b.pinfo);
	EXPECT_EQ(q.entries, 0);
	EXPECT_EQ(camq_resize(&q, 8), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(q.array_size, 8);
	camq_fini(&q);
}

// --- strings and tables ---------------------------------------------------

TEST(CamStrings, StrmatchTable)
{
	struct Case {
		const char *field;
		const char *pattern;
		int match;
	} cases[] = {
	    {"QUANTUM ", "QUANTUM", 1},   {"QUANTUM ", "QUANT*", 1},
	    {"QUANTUMX", "QUANTUM", 0},   {"SEAGATE ", "SEAG?TE", 1},
	    {"SEA ATE ", "SEA?ATE", 0},   {"        ", "*", 1},
	    {"HP      ", "HP", 1},        {"HPX     ", "HP", 0},
	    {"ABCDEFGH", "ABCDEFGH", 1},  {"ABCDEFGH", "ABCDEFGHIJ", 1},
	    {"abc     ", "ABC", 0},       {"A?C     ", "A?C", 1},
	};
	for (const Case &c : cases) {
		int r = cam_strmatch((const uint8_t *)c.field, (const uint8_t *)c.pattern, 8);
		EXPECT_EQ(r == 0, c.match == 1) << c.field << " / " << c.pattern;
	}
}

TEST(CamStrings, StrvisTable)
{
	struct Case {
		std::string src;
		int dstlen;
		const char *want;
	} cases[] = {
	    {"  VENDOR  ", 16, "VENDOR"},
	    {std::string("AB\0\0", 4), 16, "AB"},
	    {"A\001B", 16, "A\\001B"},
	    {"A\001B", 5, "A?B"},
	    {"ABCDEFGH", 4, "ABC"},
	    {"\377", 16, "\\377"},
	    {"", 4, ""},
	    // a field of blanks or NULs only is empty
	    {"   ", 8, ""},
	    {std::string("\0\0\0", 3), 8, ""},
	    // blanks inside and the ends of the visible range stay as they are
	    {"A B", 16, "A B"},
	    {"A\177B", 16, "A\177B"},
	    // the bytes just outside it are written in octal, digit by digit
	    {"A\037B", 16, "A\\037B"},
	    {"\200", 16, "\\200"},
	    {"\234", 16, "\\234"},
	    // an escape needs five bytes of room (four and the NUL) and uses four
	    {"A\001B", 6, "A\\001"},
	    {"\001CD", 6, "\\001C"},
	};
	for (const Case &c : cases) {
		uint8_t dst[32];
		memset(dst, 'x', sizeof(dst));
		cam_strvis(dst, (const uint8_t *)c.src.data(), (int)c.src.size(), c.dstlen);
		EXPECT_STREQ((const char *)dst, c.want) << c.src;
	}
}

TEST(CamTables, StatusTableMatchesTranscription)
{
	ASSERT_EQ(num_cam_status_entries, cam_ref_status_count);
	for (int i = 0; i < cam_ref_status_count; i++) {
		EXPECT_EQ((unsigned)cam_status_table[i].status_code, cam_ref_status_rows[i].code);
		EXPECT_STREQ(cam_status_table[i].status_text, cam_ref_status_rows[i].text);
		const cam_status_entry *e =
		    cam_fetch_status_entry((cam_status)(cam_ref_status_rows[i].code | 0xc0));
		ASSERT_NE(e, nullptr);
		EXPECT_STREQ(e->status_text, cam_ref_status_rows[i].text);
	}
	EXPECT_EQ(cam_fetch_status_entry((cam_status)0x20), nullptr);
	EXPECT_EQ(cam_fetch_status_entry((cam_status)0x32), nullptr);
}

TEST(CamTables, QuirkTableMatchesTranscription)
{
	ASSERT_EQ(xpt_quirk_table_size, cam_ref_quirk_count);
	for (int i = 0; i < cam_ref_quirk_count; i++) {
		const xpt_quirk_row &k = xpt_quirk_table[i];
		const cam_ref_quirk &r = cam_ref_quirk_rows[i];
		EXPECT_EQ(k.inq_pat.type, r.type) << i;
		EXPECT_EQ(k.inq_pat.media_type, r.media) << i;
		EXPECT_STREQ(k.inq_pat.vendor, r.vendor) << i;
		EXPECT_STREQ(k.inq_pat.product, r.product) << i;
		EXPECT_STREQ(k.inq_pat.revision, r.revision) << i;
		EXPECT_EQ(k.quirks, r.quirks) << i;
		EXPECT_EQ((int)k.mintags, r.mintags) << i;
		EXPECT_EQ((int)k.maxtags, r.maxtags) << i;
	}
}

TEST(CamTables, GeometryRows)
{
	struct Case {
		uint32_t bs;
		uint64_t blocks;
		int ext;
		int heads, secs;
	} cases[] = {{512, 4194304, 1, 255, 63}, {512, 4194304, 0, 64, 32},
		     {512, 1048576, 1, 64, 32}, {2048, 1048576, 1, 255, 63}};
	for (const Case &c : cases) {
		ccb_calc_geometry g = {};
		g.block_size = c.bs;
		g.volume_size = c.blocks;
		cam_calc_geometry(&g, c.ext);
		EXPECT_EQ(g.heads, c.heads);
		EXPECT_EQ(g.secs_per_track, c.secs);
		EXPECT_EQ(g.cylinders, (uint32_t)(c.blocks / (c.heads * c.secs)));
		EXPECT_EQ(g.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	}
}

// --- the transport over the software SIM -------------------------------------

void pump()
{
	for (int i = 0; i < 10000 && xpt_done_pending(); i++)
		camisr(nullptr);
}

struct Events {
	int found = 0, lost = 0;
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> found_at, lost_at;
};

void on_event(void *arg, uint32_t code, struct xpt_path *path, void *)
{
	auto *ev = (Events *)arg;
	auto at = std::make_tuple(xpt_path_path_id(path), xpt_path_target_id(path),
				  xpt_path_lun_id(path));
	if (code == ev_found_device) {
		ev->found++;
		ev->found_at.push_back(at);
	} else if (code == ev_lost_device) {
		ev->lost++;
		ev->lost_at.push_back(at);
	}
}

bool done_flag;
void mark_done(struct cam_periph *, union ccb *)
{
	done_flag = true;
}

class CamBus : public ::testing::Test {
protected:
	softsim::sim_state s{};
	path_id_t pid = CAM_XPT_PATH_ID;
	Events ev;
	struct xpt_path *xpath = nullptr;

	void SetUp() override
	{
		fake::locks_reset();
		static bool loaded;
		if (!loaded) {
			xpt_module_init();
			loaded = true;
		}
		s.max_target = 7;
		s.max_lun = 7;
		s.initiator_id = 7;
		s.hba_inquiry = PI_TAG_ABLE | PI_SDTR_ABLE | PI_WIDE_16;
		s.hba_misc = PIM_NOBUSRESET;
		s.base_speed = 3300;
		for (auto &t : s.targets)
			t.selectable = false;
		ASSERT_EQ(xpt_create_path(&xpath, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD),
			  (uint32_t)CAM_REQ_CMP);
		set_async(ev_found_device | ev_lost_device);
	}

	void set_async(uint32_t mask)
	{
		union ccb ccb = {};
		xpt_setup_ccb(&ccb.ccb_h, xpath, CAM_PRIORITY_NORMAL);
		ccb.ccb_h.func_code = XPT_SET_ASYNC;
		ccb.csa.event_enable = mask;
		ccb.csa.callback = on_event;
		ccb.csa.callback_arg = &ev;
		xpt_action(&ccb);
		ASSERT_EQ(ccb.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	}

	void TearDown() override
	{
		softsim::give_held(&s);
		pump();
		if (pid != CAM_XPT_PATH_ID) {
			EXPECT_EQ(xpt_bus_deregister(pid), (int32_t)CAM_REQ_CMP);
			cam_sim_free(s.sim, 1);
		}
		set_async(0);
		xpt_free_path(xpath);
		cam_srch_hi = 0;
		bootverbose = 0;
		hintmode = HINTMODE_STATIC;
		checkmethod = 1;
		num_highpower = 4;
	}

	void attach(int unit = 0, uint32_t bus = 0)
	{
		ASSERT_NE(softsim::make_sim(&s, "softsim", unit), nullptr);
		ASSERT_EQ(xpt_bus_register(s.sim, bus), 0);
		pid = cam_sim_path(s.sim);
		ASSERT_NE(pid, CAM_XPT_PATH_ID);
	}

	void put(int t, int lun, const softsim::lun_script &l)
	{
		s.targets[t].selectable = true;
		s.targets[t].luns[lun] = l;
	}

	uint32_t scan_bus()
	{
		struct xpt_path *p;
		EXPECT_EQ(xpt_create_path(&p, xpt_periph, pid, CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD),
			  (uint32_t)CAM_REQ_CMP);
		union ccb *ccb = xpt_alloc_ccb();
		xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
		ccb->ccb_h.func_code = XPT_WHOLE_BUS_SCAN;
		ccb->ccb_h.cbfcnp = mark_done;
		done_flag = false;
		xpt_action(ccb);
		pump();
		EXPECT_TRUE(done_flag);
		uint32_t st = ccb->ccb_h.status;
		xpt_free_ccb(ccb);
		xpt_free_path(p);
		return st;
	}

	uint32_t scan_lun(int t, int lun, uint32_t flags = 0)
	{
		struct xpt_path *p;
		EXPECT_EQ(xpt_create_path(&p, xpt_periph, pid, t, lun), (uint32_t)CAM_REQ_CMP);
		union ccb *ccb = xpt_alloc_ccb();
		xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
		ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
		ccb->ccb_h.cbfcnp = mark_done;
		ccb->crcn.flags = flags;
		done_flag = false;
		xpt_action(ccb);
		pump();
		EXPECT_TRUE(done_flag);
		uint32_t st = ccb->ccb_h.status;
		xpt_free_ccb(ccb);
		xpt_free_path(p);
		return st;
	}

	// Whether the lun answers XPT_GET_DEVICE; fills the device CCB.
	bool configured(int t, int lun, union ccb *out = nullptr)
	{
		struct xpt_path *p;
		if (xpt_create_path(&p, nullptr, pid, t, lun) != CAM_REQ_CMP)
			return false;
		union ccb ccb = {};
		xpt_setup_ccb(&ccb.ccb_h, p, CAM_PRIORITY_NORMAL);
		ccb.ccb_h.func_code = XPT_GET_DEVICE;
		xpt_action(&ccb);
		xpt_free_path(p);
		if (out != nullptr)
			*out = ccb;
		return ccb.ccb_h.status == CAM_REQ_CMP;
	}

	struct xpt_device *device(int t, int lun)
	{
		struct xpt_bus *bus = xpt_find_bus(pid);
		struct xpt_device *found = nullptr;
		struct xpt_target *tg;
		TAILQ_FOREACH(tg, &bus->et_entries, links) {
			if (tg->target_id != (target_id_t)t)
				continue;
			struct xpt_device *d;
			TAILQ_FOREACH(d, &tg->ed_entries, links)
				if (d->lun_id == (lun_id_t)lun)
					found = d;
		}
		xpt_release_bus(bus);
		return found;
	}
};

TEST_F(CamBus, ScanFindsDisksAndSkipsAbsentTargets)
{
	attach();
	put(0, 0, softsim::disk("ACME", "DISK ONE", "SN0001"));
	put(2, 0, softsim::disk("ACME", "DISK TWO", "SN0002"));
	put(2, 1, softsim::disk("ACME", "DISK TWO L1", "SN0003"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(0, 0));
	EXPECT_TRUE(configured(2, 0));
	EXPECT_TRUE(configured(2, 1));
	EXPECT_FALSE(configured(1, 0));
	EXPECT_FALSE(configured(2, 2));
	EXPECT_EQ(ev.found, 3);
	union ccb cgd;
	ASSERT_TRUE(configured(2, 1, &cgd));
	EXPECT_EQ(cgd.cgd.serial_num_len, 6);
	EXPECT_STREQ((const char *)cgd.cgd.serial_num, "SN0003");
	EXPECT_EQ(memcmp(cgd.cgd.inq_data + 16, "DISK TWO L1", 11), 0);
	// The initiator's own id is never selected.
	for (int i = 0; i < s.nlog; i++)
		EXPECT_NE(s.log[i].target, 7);
}

TEST_F(CamBus, LunsAboveSevenFollowVersionAndSearchSwitch)
{
	// Past lun 7: an answering lun 7 of a SCSI-3 device goes on; a silent
	// one only with the search switch on. A quirk row's 0x4 always goes
	// on (VERITAS), its 0x8 never (easyRAID), whatever the version.
	struct Row {
		const char *vendor;
		uint8_t version;
		bool lun7;
		int srch_hi;
		bool want_lun8;
	} rows[] = {
	    {"ACME", 2, true, 0, false},     {"ACME", 2, true, 1, false},
	    {"ACME", 3, true, 0, true},      {"ACME", 3, false, 0, false},
	    {"ACME", 3, false, 1, true},     {"ACME", 2, false, 1, false},
	    {"easyRAID", 3, true, 1, false}, {"easyRAID", 3, false, 1, false},
	    {"VERITAS", 2, true, 0, true},   {"VERITAS", 2, false, 0, true},
	};
	const int nrows = (int)(sizeof(rows) / sizeof(rows[0]));
	s.max_lun = 15;
	s.max_target = (uint32_t)nrows;
	attach();
	for (int t = 0; t < nrows; t++) {
		for (int l = 0; l <= 8; l++)
			if (l != 7 || rows[t].lun7)
				put(t, l, softsim::disk(rows[t].vendor, "HI", "S", rows[t].version));
	}
	for (int t = 0; t < nrows; t++) {
		cam_srch_hi = rows[t].srch_hi;
		// One target at a time: the switch is read as the scan goes.
		s.max_target = (uint32_t)t;
		s.initiator_id = 15;
		struct xpt_path *p;
		ASSERT_EQ(xpt_create_path(&p, nullptr, pid, t, 0), (uint32_t)CAM_REQ_CMP);
		xpt_free_path(p);
		EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
		EXPECT_EQ(configured(t, 8), rows[t].want_lun8) << "row " << t;
		EXPECT_TRUE(configured(t, 6)) << "row " << t;
	}
}

// A lun 0 that does not answer ends the target's scan unless the target
// has other luns on record: a rescan after lun 0 went away still reaches
// the luns found before.
TEST_F(CamBus, SilentLunZeroEndsTheTargetUnlessOtherLunsAreKnown)
{
	attach();
	put(0, 0, softsim::disk("ACME", "L0", "A0"));
	put(0, 1, softsim::disk("ACME", "L1", "A1"));
	put(1, 1, softsim::disk("ACME", "ONLY L1", "B1"));
	s.targets[1].luns[0].present = false;
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(0, 1));
	EXPECT_FALSE(configured(1, 1));
	s.targets[0].luns[0].present = false;
	s.nlog = 0;
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	auto asked = [&](int t, int lun) {
		for (int i = 0; i < s.nlog; i++)
			if (s.log[i].target == t && s.log[i].lun == lun &&
			    s.log[i].opcode == INQUIRY)
				return true;
		return false;
	};
	EXPECT_TRUE(asked(0, 0));
	EXPECT_TRUE(asked(0, 1));
	EXPECT_TRUE(asked(1, 0));
	EXPECT_FALSE(asked(1, 1));
	EXPECT_TRUE(configured(0, 1));
}

TEST_F(CamBus, QuirkRowsLimitLunsAndSerial)
{
	attach();
	put(0, 0, softsim::disk("VMware", "Virtual disk", "VM0"));
	put(0, 1, softsim::disk("VMware", "Virtual disk", "VM1"));
	put(1, 0, softsim::disk("Maxtor", "1394 storage", "MX0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(0, 0));
	EXPECT_FALSE(configured(0, 1)); // quirk 0x1: lun 0 only
	union ccb cgd;
	ASSERT_TRUE(configured(1, 0, &cgd));
	EXPECT_EQ(cgd.cgd.serial_num_len, 0); // quirk 0x2: no serial page read
	int evpd_t1 = 0;
	for (int i = 0; i < s.nlog; i++)
		if (s.log[i].target == 1 && s.log[i].opcode == INQUIRY && s.log[i].evpd)
			evpd_t1++;
	EXPECT_EQ(evpd_t1, 0);
	EXPECT_EQ(device(1, 0)->quirk, &xpt_quirk_table[31]);
}

TEST_F(CamBus, SequentialScanWithInitiatorZeroFinishes)
{
	s.hba_misc |= PIM_SEQSCAN;
	s.initiator_id = 0;
	s.max_target = 3;
	attach();
	put(1, 0, softsim::disk("ACME", "SEQ1", "Q1"));
	put(3, 0, softsim::disk("ACME", "SEQ3", "Q3"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(1, 0));
	EXPECT_TRUE(configured(3, 0));
	// One target after another: target 0 (the initiator) is never asked.
	int last = -1;
	for (int i = 0; i < s.nlog; i++) {
		EXPECT_NE(s.log[i].target, 0);
		EXPECT_GE(s.log[i].target, last);
		last = s.log[i].target;
	}
}

// In sequential mode the initiator's own id is stepped over and every
// other target is asked, up to the highest one; the highest lun is
// scanned too.
TEST_F(CamBus, SequentialScanStepsOverTheInitiatorOnly)
{
	s.hba_misc |= PIM_SEQSCAN;
	s.initiator_id = 2;
	s.max_target = 4;
	attach();
	for (int l = 0; l <= 7; l++)
		put(1, l, softsim::disk("ACME", "SEQ1", "Q1"));
	put(3, 0, softsim::disk("ACME", "SEQ3", "Q3"));
	put(4, 0, softsim::disk("ACME", "SEQ4", "Q4"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(1, 7));
	EXPECT_TRUE(configured(3, 0));
	EXPECT_TRUE(configured(4, 0));
	bool asked[5] = {};
	for (int i = 0; i < s.nlog; i++)
		if (s.log[i].target < 5)
			asked[s.log[i].target] = true;
	EXPECT_TRUE(asked[0]);
	EXPECT_FALSE(asked[2]);
}

TEST_F(CamBus, NoInitiatorBusIsNeverScanned)
{
	s.hba_misc |= PIM_NOINITIATOR;
	attach();
	put(0, 0, softsim::disk("ACME", "X", "X"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(s.nlog, 0);
}

TEST_F(CamBus, RescanAnnouncesOnlyChanges)
{
	attach();
	put(0, 0, softsim::disk("ACME", "DISK", "SERIAL-A"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	ASSERT_EQ(ev.found, 1);
	// Selection time-outs on the empty targets report those as lost.
	ev = Events();
	auto lost00 = [&] {
		return std::count(ev.lost_at.begin(), ev.lost_at.end(),
				  std::make_tuple(pid, 0u, 0u));
	};
	EXPECT_EQ(scan_lun(0, 0), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(ev.found, 0);
	EXPECT_EQ(lost00(), 0);
	strlcpy(s.targets[0].luns[0].serial, "SERIAL-B", 64);
	EXPECT_EQ(scan_lun(0, 0), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(lost00(), 1);
	EXPECT_EQ(ev.found, 1);
	// An expected change announces neither.
	strlcpy(s.targets[0].luns[0].serial, "SERIAL-C", 64);
	EXPECT_EQ(scan_lun(0, 0, CAM_EXPECT_INQ_CHANGE), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(lost00(), 1);
	EXPECT_EQ(ev.found, 1);
	union ccb cgd;
	ASSERT_TRUE(configured(0, 0, &cgd));
	EXPECT_STREQ((const char *)cgd.cgd.serial_num, "SERIAL-C");
}

TEST_F(CamBus, VanishedDiskIsLostOnRescan)
{
	attach();
	put(0, 0, softsim::disk("ACME", "DISK", "GONE"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	s.targets[0].selectable = false;
	EXPECT_EQ(scan_lun(0, 0), (uint32_t)CAM_REQ_CMP);
	EXPECT_GE(ev.lost, 1);
	EXPECT_FALSE(configured(0, 0));
}

TEST_F(CamBus, FaultsAreRetriedOrEndTheProbe)
{
	attach();
	// Busy twice, then a unit attention, then fine.
	softsim::lun_script busy = softsim::disk("ACME", "BUSY", "B0");
	busy.scsi_status = SCSI_STATUS_BUSY;
	busy.scsi_fail_count = 2;
	put(0, 0, busy);
	softsim::lun_script ua = softsim::disk("ACME", "UA", "U0");
	ua.scsi_status = SCSI_STATUS_CHECK_COND;
	ua.sense_key = SSD_KEY_UNIT_ATTENTION;
	ua.scsi_fail_count = 1;
	put(1, 0, ua);
	// A lun whose every command fails for good.
	softsim::lun_script dead = softsim::disk("ACME", "DEAD", "D0");
	dead.fail_status = CAM_REQ_CMP_ERR;
	dead.fail_count = 100;
	put(2, 0, dead);
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(0, 0));
	EXPECT_TRUE(configured(1, 0));
	EXPECT_FALSE(configured(2, 0));
	// Four retries of each probe command at most.
	EXPECT_LE(100 - s.targets[2].luns[0].fail_count, 10);
}

TEST_F(CamBus, FullInquiryLengthWrapsAtEightBits)
{
	attach();
	softsim::lun_script a = softsim::disk("ACME", "LONG", "L0");
	a.addl_len = 250;
	put(0, 0, a);
	softsim::lun_script b = softsim::disk("ACME", "WRAP", "W0");
	b.addl_len = 252;
	put(1, 0, b);
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	std::vector<uint8_t> lens0, lens1;
	for (int i = 0; i < s.nlog; i++) {
		if (s.log[i].opcode != INQUIRY || s.log[i].evpd || s.log[i].lun != 0)
			continue;
		if (s.log[i].target <= 1)
			(s.log[i].target == 0 ? lens0 : lens1).push_back(1);
	}
	EXPECT_EQ(lens0.size(), 2u); // short, then full
	EXPECT_EQ(lens1.size(), 1u); // 252 + 5 wraps below 37
	EXPECT_TRUE(configured(0, 0));
	EXPECT_TRUE(configured(1, 0));
}

TEST_F(CamBus, SerialNumberIsBoundedByWhatArrived)
{
	attach();
	softsim::lun_script l = softsim::disk("ACME", "SER", "SHORT");
	l.serial_page_len = 255; // claims far more than it sends
	put(0, 0, l);
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	union ccb cgd;
	ASSERT_TRUE(configured(0, 0, &cgd));
	EXPECT_EQ(cgd.cgd.serial_num_len, 5);
	EXPECT_STREQ((const char *)cgd.cgd.serial_num, "SHORT");
	softsim::lun_script big = softsim::disk("ACME", "SER", "");
	memset(big.serial, 'Z', 63);
	big.serial[63] = 0;
	big.serial_page_len = 255;
	put(1, 0, big);
	EXPECT_EQ(scan_lun(1, 0), (uint32_t)CAM_REQ_CMP);
	ASSERT_TRUE(configured(1, 0, &cgd));
	EXPECT_EQ(cgd.cgd.serial_num_len, 63);
}

// --- negotiation and tags ---------------------------------------------------

union ccb *scsi_ccb(struct xpt_path *p, uint32_t flags = 0)
{
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	scsi_test_unit_ready(&ccb->csio, 0, mark_done, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 1000);
	ccb->ccb_h.flags |= flags;
	return ccb;
}

TEST_F(CamBus, TagsStartAfterFiveCompletions)
{
	attach();
	put(0, 0, softsim::disk("ACME", "TAGS", "T0", 3, 0x02 | 0x10));
	put(1, 0, softsim::disk("QUANTUM", "XP39100S", "Q0", 3, 0x02)); // min tags 24
	put(2, 0, softsim::disk("HP", "C3725S", "H0", 3, 0x02));        // min tags 0
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	for (int t = 0; t < 3; t++) {
		struct xpt_path *p;
		ASSERT_EQ(xpt_create_path(&p, nullptr, pid, t, 0), (uint32_t)CAM_REQ_CMP);
		union ccb cts = {};
		xpt_setup_ccb(&cts.ccb_h, p, CAM_PRIORITY_NORMAL);
		cts.ccb_h.func_code = XPT_SET_TRANSFER;
		cts.cts.valid = CCB_TRANS_TQ_VALID | CCB_TRANS_DISC_VALID;
		cts.cts.flags = CCB_TRANS_TAG_ENB | CCB_TRANS_DISC_ENB | CCB_TRANS_CURRENT_SETTINGS;
		xpt_action(&cts);
		struct xpt_device *d = p->device;
		if (t == 2) {
			EXPECT_FALSE(d->flags & CAM_DEV_TAG_AFTER_COUNT);
			xpt_free_path(p);
			continue;
		}
		EXPECT_TRUE(d->flags & CAM_DEV_TAG_AFTER_COUNT);
		// A bus reset while counting starts the count again.
		for (int i = 0; i < 2; i++) {
			union ccb *c = scsi_ccb(p);
			xpt_action(c);
			pump();
			xpt_free_ccb(c);
		}
		EXPECT_EQ(d->tag_delay_count, 3u);
		xpt_async(ev_bus_reset, p, nullptr);
		EXPECT_EQ(d->tag_delay_count, 5u);
		EXPECT_EQ(d->qfrozen_cnt, 0u);
		for (int i = 0; i < 5; i++) {
			EXPECT_FALSE(d->inq_flags & SID_CmdQue) << i;
			union ccb *c = scsi_ccb(p);
			xpt_action(c);
			pump();
			xpt_free_ccb(c);
		}
		EXPECT_TRUE(d->inq_flags & SID_CmdQue);
		EXPECT_EQ(d->qfrozen_cnt, 0u);
		// The quirk's maximum, capped by the SIM's tagged openings.
		EXPECT_EQ(d->ccbq.dev_openings, t == 1 ? 32 : 32);
		xpt_free_path(p);
	}
}

TEST_F(CamBus, NegotiationDropsWhatTheDeviceLacks)
{
	s.user.valid = CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_SYNC_OFFSET_VALID |
		       CCB_TRANS_BUS_WIDTH_VALID;
	s.user.sync_period = 9;
	s.user.sync_offset = 15;
	s.user.bus_width = MSG_EXT_WDTR_BUS_32_BIT;
	attach();
	put(0, 0, softsim::disk("ACME", "SYNC16", "N0", 3, 0x10 | 0x20));
	put(1, 0, softsim::disk("ACME", "ASYNC", "N1", 3, 0x00));
	EXPECT_EQ(scan_lun(0, 0), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(s.current.sync_period, 10u); // no DT clocking: factor 10
	EXPECT_EQ(s.current.sync_offset, 15u);
	EXPECT_EQ(s.current.bus_width, (uint32_t)MSG_EXT_WDTR_BUS_16_BIT);
	EXPECT_EQ(scan_lun(1, 0), (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(s.current.sync_offset, 0u);
	EXPECT_EQ(s.current.bus_width, (uint32_t)MSG_EXT_WDTR_BUS_8_BIT);
}

// --- queues ---------------------------------------------------------------

// Completions of high-power requests that never took a unit (refused
// before the send queue, or of the user kind) give none back, and leave
// the device's held count as it was.
TEST_F(CamBus, HighPowerBudgetReturnsOnlyWhatWasTaken)
{
	attach();
	put(0, 0, softsim::disk("ACME", "HP", "P"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	const uint32_t codes[] = {XPT_FC_QUEUED | 0xff, XPT_ONE_LUN_SCAN};
	int held = p->device->ccbq.held;
	for (uint32_t fc : codes) {
		union ccb *c = xpt_alloc_ccb();
		xpt_setup_ccb(&c->ccb_h, p, CAM_PRIORITY_NORMAL);
		c->ccb_h.func_code = (xpt_opcode)fc;
		c->ccb_h.flags = CAM_HIGH_POWER;
		c->ccb_h.cbfcnp = [](struct cam_periph *, union ccb *) {};
		xpt_action(c);
		pump();
		EXPECT_EQ(num_highpower, 4) << std::hex << fc;
		// nor was it ever off the held count
		EXPECT_EQ(p->device->ccbq.held, held) << std::hex << fc;
		xpt_free_ccb(c);
	}
	union ccb *c = scsi_ccb(p, CAM_HIGH_POWER);
	xpt_action(c);
	pump();
	EXPECT_EQ(num_highpower, 4);
	xpt_free_ccb(c);
	xpt_free_path(p);
}

TEST_F(CamBus, HighPowerBudgetParksTheFifth)
{
	s.hold = true;
	attach();
	for (int t = 0; t < 5; t++)
		put(t, 0, softsim::disk("ACME", "HP", "P"));
	s.hold = false;
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	s.hold = true;
	struct xpt_path *p[5];
	union ccb *c[5];
	for (int t = 0; t < 5; t++) {
		ASSERT_EQ(xpt_create_path(&p[t], nullptr, pid, t, 0), (uint32_t)CAM_REQ_CMP);
		c[t] = scsi_ccb(p[t], CAM_HIGH_POWER);
		xpt_action(c[t]);
	}
	EXPECT_EQ(s.nheld, 4);
	EXPECT_EQ(num_highpower, 0);
	EXPECT_EQ(p[4]->device->qfrozen_cnt, 1u);
	// One completes: the parked one goes.
	softsim::give_one(&s, 0);
	pump();
	EXPECT_EQ(s.nheld, 4);
	EXPECT_EQ(p[4]->device->qfrozen_cnt, 0u);
	softsim::give_held(&s);
	pump();
	EXPECT_EQ(num_highpower, 4);
	for (int t = 0; t < 5; t++) {
		xpt_free_ccb(c[t]);
		xpt_free_path(p[t]);
	}
}

TEST_F(CamBus, ReleaseRequestRows)
{
	attach();
	put(0, 0, softsim::disk("ACME", "REL", "R"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	struct xpt_device *d = p->device;
	// Two time-out releases over two freezes: one time-out, one count kept.
	cam_freeze_devq(p);
	cam_freeze_devq(p);
	EXPECT_EQ(cam_release_devq(p, RELSIM_RELEASE_AFTER_TIMEOUT, 0, 100000, 0), 2u);
	EXPECT_EQ(cam_release_devq(p, RELSIM_RELEASE_AFTER_TIMEOUT, 0, 100000, 0), 1u);
	EXPECT_TRUE(d->flags & CAM_DEV_REL_TIMEOUT_PENDING);
	// The last count goes, and with it the time-out.
	xpt_release_devq(p, 1, 1);
	EXPECT_EQ(d->qfrozen_cnt, 0u);
	EXPECT_FALSE(d->flags & CAM_DEV_REL_TIMEOUT_PENDING);
	// Count only: nothing released.
	cam_freeze_devq(p);
	EXPECT_EQ(cam_release_devq(p, 0, 0, 0, 1), 1u);
	// Release on completion holds until one finishes.
	EXPECT_EQ(cam_release_devq(p, RELSIM_RELEASE_AFTER_CMDCMPLT, 0, 0, 0), 1u);
	EXPECT_TRUE(d->flags & CAM_DEV_REL_ON_COMPLETE);
	// When empty with nothing active: released at once.
	cam_freeze_devq(p);
	EXPECT_EQ(cam_release_devq(p, RELSIM_RELEASE_AFTER_QEMPTY, 0, 0, 0), 1u);
	xpt_release_devq(p, 1, 1);
	EXPECT_EQ(d->qfrozen_cnt, 0u);
	xpt_free_path(p);
}

TEST_F(CamBus, AbortAnswers)
{
	attach();
	put(0, 0, softsim::disk("ACME", "ABORT", "A"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	union ccb ab = {};
	// Queued behind a frozen device: taken off and aborted.
	int held = p->device->ccbq.held;
	cam_freeze_devq(p);
	union ccb *q = scsi_ccb(p);
	xpt_action(q);
	EXPECT_GT(q->ccb_h.pinfo.index, 0);
	xpt_setup_ccb(&ab.ccb_h, p, CAM_PRIORITY_NORMAL);
	ab.ccb_h.func_code = XPT_ABORT_CCB;
	ab.cab.abort_ccb = q;
	xpt_action(&ab);
	EXPECT_EQ(ab.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(q->ccb_h.status, (uint32_t)(CAM_REQ_ABORTED | CAM_DEV_QFRZN));
	EXPECT_EQ(q->ccb_h.pinfo.index, CAM_DONEQ_INDEX);
	// Already completed, waiting in the completion queue.
	xpt_action(&ab);
	EXPECT_EQ(ab.ccb_h.status, (uint32_t)CAM_UA_ABORT);
	pump();
	EXPECT_EQ(p->device->ccbq.dev_active, 0);
	EXPECT_EQ(p->device->ccbq.held, held); // off the queue: held as before
	xpt_release_devq(p, 2, 1);
	// Not yet handed to anyone.
	union ccb *fresh = scsi_ccb(p);
	ab.cab.abort_ccb = fresh;
	xpt_action(&ab);
	EXPECT_EQ(ab.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(fresh->ccb_h.status, (uint32_t)(CAM_REQ_ABORTED | CAM_DEV_QFRZN));
	xpt_release_devq(p, 1, 1);
	EXPECT_EQ(p->device->qfrozen_cnt, 0u);
	xpt_free_ccb(q);
	xpt_free_ccb(fresh);
	xpt_free_path(p);
}

TEST_F(CamBus, SimFreezingInActionGetsTheCcbBack)
{
	attach();
	put(0, 0, softsim::disk("ACME", "FRZ", "F"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	s.freeze_in_action = 1;
	union ccb *c = scsi_ccb(p);
	xpt_action(c);
	pump();
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQUEUE_REQ);
	EXPECT_EQ(s.sim->devq->send_queue.qfrozen_cnt, 0u);
	xpt_free_ccb(c);
	xpt_free_path(p);
}

TEST_F(CamBus, PolledActionTimeouts)
{
	attach();
	put(0, 0, softsim::disk("ACME", "POLL", "P"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	union ccb *c = scsi_ccb(p);
	c->ccb_h.timeout = 0;
	xpt_polled_action(c);
	EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_RESRC_UNAVAIL);
	c->ccb_h.timeout = 50;
	xpt_polled_action(c);
	EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	s.hold = true;
	c->ccb_h.timeout = 20;
	xpt_polled_action(c);
	EXPECT_EQ(c->ccb_h.status, (uint32_t)CAM_CMD_TIMEOUT);
	EXPECT_GE(s.polls, 18);
	softsim::give_held(&s);
	pump();
	xpt_free_ccb(c);
	xpt_free_path(p);
}

TEST_F(CamBus, DeregisterDrainsOntoTheDeadSim)
{
	attach();
	put(0, 0, softsim::disk("ACME", "DRAIN", "D"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	// One command queued behind a freeze (the device takes one untagged).
	cam_freeze_devq(p);
	union ccb *c[1];
	for (auto &x : c) {
		x = scsi_ccb(p);
		xpt_action(x);
		EXPECT_GT(x->ccb_h.pinfo.index, 0);
	}
	int lost_before = ev.lost;
	EXPECT_EQ(xpt_bus_deregister(pid), (int32_t)CAM_REQ_CMP);
	for (auto &x : c) {
		EXPECT_EQ(x->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_DEV_NOT_THERE);
		EXPECT_EQ(x->ccb_h.pinfo.index, CAM_UNQUEUED_INDEX);
	}
	EXPECT_GT(ev.lost, lost_before);
	EXPECT_EQ(p->bus->sim, &cam_dead_sim);
	// New commands on the dead bus fail at once.
	union ccb *late = scsi_ccb(p);
	xpt_action(late);
	pump();
	EXPECT_EQ(late->ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_DEV_NOT_THERE);
	// No new device is made on it.
	struct xpt_path *np;
	EXPECT_EQ(xpt_create_path(&np, nullptr, pid, 5, 0), (uint32_t)CAM_RESRC_UNAVAIL);
	for (auto &x : c)
		xpt_free_ccb(x);
	xpt_free_ccb(late);
	xpt_free_path(p);
	cam_sim_free(s.sim, 1);
	pid = CAM_XPT_PATH_ID;
}

// --- paths ------------------------------------------------------------------

TEST_F(CamBus, PathCompareAndPrint)
{
	attach();
	put(1, 0, softsim::disk("ACME", "PATH", "P"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct P {
		target_id_t t;
		lun_id_t l;
	} defs[] = {{1, 0}, {1, 1}, {2, 0}, {CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD},
		    {1, CAM_LUN_WILDCARD}};
	struct xpt_path *p[5];
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(xpt_create_path(&p[i], nullptr, pid, defs[i].t, defs[i].l),
			  (uint32_t)CAM_REQ_CMP);
	struct Row {
		int a, b, want;
	} rows[] = {{0, 0, 0}, {0, 1, -1}, {0, 2, -1}, {3, 0, 1}, {0, 3, 2},
		    {4, 0, 1}, {0, 4, 2},  {4, 2, -1}, {3, 4, 1}, {4, 3, 2}};
	for (const Row &r : rows)
		EXPECT_EQ(xpt_path_comp(p[r.a], p[r.b]), r.want) << r.a << " vs " << r.b;
	EXPECT_EQ(xpt_path_lun_id(p[3]), CAM_LUN_WILDCARD);
	EXPECT_EQ(xpt_path_target_id(p[3]), CAM_TARGET_WILDCARD);
	char buf[64];
	xpt_path_string(p[0], buf, sizeof(buf));
	EXPECT_STREQ(buf, "(noperiph:softsim0:0:1:0): ");
	xpt_path_string(nullptr, buf, sizeof(buf));
	EXPECT_STREQ(buf, "(nopath): ");
	for (auto *x : p)
		xpt_free_path(x);
}

// --- device-match walks -----------------------------------------------------

struct Match {
	union ccb ccb;
	std::vector<dev_match_pattern> pats;
	std::vector<uint8_t> buf;
	void setup(struct xpt_path *p, size_t buflen)
	{
		memset(&ccb, 0, sizeof(ccb));
		xpt_setup_ccb(&ccb.ccb_h, p, CAM_PRIORITY_NORMAL);
		ccb.ccb_h.func_code = XPT_MATCH_DEVICES;
		buf.assign(buflen, 0);
		ccb.cdm.match_buf_len = (uint32_t)buflen;
		ccb.cdm.matches = (dev_match_result *)buf.data();
		ccb.cdm.num_patterns = (uint32_t)pats.size();
		ccb.cdm.pattern_buf_len = (uint32_t)(pats.size() * sizeof(dev_match_pattern));
		ccb.cdm.patterns = pats.empty() ? nullptr : pats.data();
	}
	void run()
	{
		xpt_action(&ccb);
	}
};

TEST_F(CamBus, MatchWalksBuffersAndResumption)
{
	attach();
	for (int t = 0; t < 3; t++)
		put(t, 0, softsim::disk("ACME", "MATCH", "M"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	Match m;
	dev_match_pattern pat = {};
	pat.type = DEV_MATCH_DEVICE;
	pat.pattern.device_pattern.path_id = pid;
	pat.pattern.device_pattern.flags = DEV_MATCH_PATH;
	m.pats.push_back(pat);
	// 275 bytes: nothing fits.
	m.setup(xpath, 275);
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_MORE);
	EXPECT_EQ(m.ccb.cdm.num_matches, 0u);
	EXPECT_TRUE(m.ccb.cdm.pos.position_type & CAM_DEV_POS_EDT);
	// One at a time with 276 bytes, resuming each time.
	m.setup(xpath, 276);
	std::vector<uint32_t> targets;
	for (int i = 0; i < 10; i++) {
		m.run();
		ASSERT_EQ(m.ccb.ccb_h.status, (uint32_t)CAM_REQ_CMP);
		for (uint32_t k = 0; k < m.ccb.cdm.num_matches; k++) {
			auto *r = (dev_match_result *)m.buf.data() + k;
			EXPECT_EQ(r->type, (uint32_t)DEV_MATCH_DEVICE);
			if (r->result.device_result.target_id != CAM_TARGET_WILDCARD &&
			    !(r->result.device_result.flags & DEV_RESULT_UNCONFIGURED))
				targets.push_back(r->result.device_result.target_id);
		}
		if (m.ccb.cdm.status == CAM_DEV_MATCH_LAST)
			break;
		ASSERT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_MORE);
	}
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_LAST);
	EXPECT_EQ(targets, (std::vector<uint32_t>{0, 1, 2}));
	// A change between calls: the saved position is refused.
	m.setup(xpath, 276);
	m.run();
	ASSERT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_MORE);
	put(5, 0, softsim::disk("ACME", "NEW", "N"));
	EXPECT_EQ(scan_lun(5, 0), (uint32_t)CAM_REQ_CMP);
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_LIST_CHANGED);
	// A forged position whose record is nowhere in the tree.
	m.setup(xpath, 276);
	m.run();
	static char junk[64];
	m.ccb.cdm.pos.cookie.device = junk;
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_LIST_CHANGED);
	// More patterns than the pattern buffer holds.
	m.setup(xpath, 276 * 4);
	m.ccb.cdm.num_patterns = 2;
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_ERROR);
	EXPECT_EQ(m.ccb.ccb_h.status, (uint32_t)CAM_REQ_CMP_ERR);
	// A match buffer length without a buffer.
	m.setup(xpath, 276);
	m.ccb.cdm.matches = nullptr;
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_ERROR);
	// A position type of neither walk.
	m.setup(xpath, 276 * 4);
	m.ccb.cdm.pos.position_type = 0x400;
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_ERROR);
}

TEST_F(CamBus, MatchBusAndPeripheralPatterns)
{
	attach();
	put(0, 0, softsim::disk("ACME", "MATCH", "M"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	Match m;
	dev_match_pattern pat = {};
	pat.type = DEV_MATCH_BUS;
	strlcpy(pat.pattern.bus_pattern.dev_name, "softsim", DEV_IDLEN);
	pat.pattern.bus_pattern.path_id = pid;
	pat.pattern.bus_pattern.flags = BUS_MATCH_NAME | BUS_MATCH_PATH;
	m.pats.push_back(pat);
	m.setup(xpath, 276 * 8);
	m.run();
	ASSERT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_LAST);
	ASSERT_EQ(m.ccb.cdm.num_matches, 1u);
	auto *r = (dev_match_result *)m.buf.data();
	EXPECT_EQ(r->type, (uint32_t)DEV_MATCH_BUS);
	EXPECT_STREQ(r->result.bus_result.dev_name, "softsim");
	EXPECT_EQ(r->result.bus_result.path_id, pid);
	// Peripheral patterns alone walk the driver lists: the "xpt" peripheral.
	m.pats.clear();
	pat = {};
	pat.type = DEV_MATCH_PERIPH;
	strlcpy(pat.pattern.periph_pattern.periph_name, "xpt", DEV_IDLEN);
	pat.pattern.periph_pattern.flags = PERIPH_MATCH_NAME;
	m.pats.push_back(pat);
	m.setup(xpath, 276 * 8);
	m.run();
	ASSERT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_LAST);
	ASSERT_EQ(m.ccb.cdm.num_matches, 1u);
	EXPECT_STREQ(r->result.periph_result.periph_name, "xpt");
	EXPECT_EQ(r->result.periph_result.target_id, CAM_TARGET_WILDCARD);
	// And a 275-byte buffer saves a driver-list position.
	m.setup(xpath, 275);
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_MORE);
	EXPECT_EQ(m.ccb.cdm.pos.position_type, 0x218u);
	m.ccb.cdm.match_buf_len = 276;
	m.run();
	EXPECT_EQ(m.ccb.cdm.status, (uint32_t)CAM_DEV_MATCH_LAST);
	EXPECT_EQ(m.ccb.cdm.num_matches, 1u);
}

TEST_F(CamBus, UnknownFunctionAndDebugControl)
{
	attach();
	union ccb c = {};
	xpt_setup_ccb(&c.ccb_h, xpath, CAM_PRIORITY_NORMAL);
	c.ccb_h.func_code = (xpt_opcode)0x007;
	xpt_action(&c);
	EXPECT_EQ(c.ccb_h.status, (uint32_t)CAM_PROVIDE_FAIL);
	c.ccb_h.func_code = XPT_DEBUG_CTL;
	xpt_action(&c);
	EXPECT_EQ(c.ccb_h.status, (uint32_t)CAM_FUNC_NOTAVAIL);
	c.ccb_h.func_code = XPT_GEOMETRY;
	c.ccg.block_size = 0;
	xpt_action(&c);
	EXPECT_EQ(c.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(c.ccg.heads, 0);
}

TEST_F(CamBus, ConfigResetsScansAndSettles)
{
	s.hba_misc = 0;
	s.hba_inquiry = PI_SDTR_ABLE;
	attach();
	put(0, 0, softsim::disk("ACME", "CONFIG", "C0"));
	fake::console.clear();
	xpt_config(nullptr);
	pump();
	EXPECT_EQ(s.resets, 1);
	EXPECT_TRUE(configured(0, 0));
	EXPECT_EQ(busses_to_config, 0);
	EXPECT_NE(fake::console.find("Waiting 5 seconds for SCSI devices to settle\n"),
		  std::string::npos);
	// The wait is told from two seconds up.
	int saved_delay = scsi_delay;
	for (int d : {2000, 1999}) {
		scsi_delay = d;
		fake::console.clear();
		xpt_config(nullptr);
		pump();
		if (d == 2000)
			EXPECT_NE(fake::console.find("Waiting 2 seconds for SCSI devices to settle\n"),
				  std::string::npos);
		else
			EXPECT_EQ(fake::console.find("Waiting"), std::string::npos) << fake::console;
	}
	scsi_delay = saved_delay;
	// A bus that takes no reset is scanned without one, and no wait is told;
	// so is one whose adapter negotiates nothing.
	const struct {
		uint8_t inquiry, misc;
	} quiet[] = {{PI_SDTR_ABLE, PIM_NOBUSRESET}, {PI_TAG_ABLE, 0}};
	for (const auto &q : quiet) {
		s.hba_inquiry = q.inquiry;
		s.hba_misc = q.misc;
		int resets = s.resets;
		fake::console.clear();
		xpt_config(nullptr);
		pump();
		EXPECT_EQ(s.resets, resets) << (int)q.inquiry;
		EXPECT_EQ(fake::console.find("Waiting"), std::string::npos) << (int)q.inquiry;
		EXPECT_TRUE(configured(0, 0));
	}
}

// Configuration ends (the drivers' start, the boot hook's release) only
// when the last bus is scanned, not when the first one is.
TEST_F(CamBus, ConfigEndsAfterTheLastBus)
{
	attach();
	put(0, 0, softsim::disk("ACME", "FIRST", "F0"));
	softsim::sim_state s2{};
	s2.max_target = 7;
	s2.max_lun = 7;
	s2.initiator_id = 7;
	s2.hba_inquiry = s.hba_inquiry;
	s2.hba_misc = PIM_NOBUSRESET;
	s2.targets[0].selectable = true;
	s2.targets[0].luns[0] = softsim::disk("ACME", "SECOND", "S0");
	ASSERT_NE(softsim::make_sim(&s2, "softsim", 1), nullptr);
	ASSERT_EQ(xpt_bus_register(s2.sim, 0), 0);
	path_id_t pid2 = cam_sim_path(s2.sim);
	auto *hook = (struct intr_config_hook *)malloc(sizeof(struct intr_config_hook), M_TEMP,
						       M_WAITOK | M_ZERO);
	hook->ich_func = [](void *) {};
	int was_cold = cold;
	cold = 1; // the hook is only listed, as at boot
	ASSERT_EQ(config_intrhook_establish(hook), 0);
	cold = was_cold;
	xpt_config_hook = hook;
	s2.hold = true;
	xpt_config(nullptr);
	pump();
	EXPECT_TRUE(configured(0, 0));
	EXPECT_EQ(xpt_config_hook, hook); // the second bus is still being scanned
	s2.hold = false;
	for (int i = 0; i < 100 && s2.nheld > 0; i++) {
		softsim::give_held(&s2);
		pump();
	}
	EXPECT_EQ(xpt_config_hook, nullptr);
	EXPECT_EQ(busses_to_config, 0);
	if (xpt_config_hook == hook) {
		config_intrhook_disestablish(hook);
		free(hook, M_TEMP);
		xpt_config_hook = nullptr;
	}
	EXPECT_EQ(xpt_bus_deregister(pid2), (int32_t)CAM_REQ_CMP);
	cam_sim_free(s2.sim, 1);
}

class CamHints : public CamBus {};

TEST_F(CamHints, ScbusHintsWirePathIds)
{
	kfix::EnvBlock env;
	env.load({"hint.scbus.5.at=softsim3", "hint.scbus.2.at=other0",
		  "hint.scbus.6.at=softsim4", "hint.scbus.6.bus=1", "hint.scbus.8.at=softsim7"});
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	attach(3, 0);
	EXPECT_EQ(pid, 5u);
	EXPECT_EQ(xptpathid("softsim", 4, 1), 6u);
	// No hint: the lowest number neither used nor hinted.
	path_id_t free_id = xptpathid("softsim", 9, 0);
	EXPECT_NE(free_id, 2u);
	EXPECT_NE(free_id, 5u);
	EXPECT_NE(free_id, 6u);
	// A hint without a bus for a SIM bus other than 0 cannot be wired.
	fake::console.clear();
	path_id_t amb = xptpathid("softsim", 7, 1);
	EXPECT_NE(amb, 8u);
	EXPECT_NE(fake::console.find("Ambiguous scbus configuration for softsim7 bus 1"),
		  std::string::npos);
}

TEST_F(CamBus, ErrorStringLines)
{
	attach();
	put(0, 0, softsim::disk("ACME", "ERR", "E"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	union ccb *c = scsi_ccb(p);
	c->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
	c->csio.scsi_status = SCSI_STATUS_CHECK_COND;
	c->csio.sense_data.bytes[0] = SSD_CURRENT_ERROR;
	c->csio.sense_data.bytes[2] = SSD_KEY_UNIT_ATTENTION;
	c->csio.sense_data.bytes[7] = 10;
	c->csio.sense_data.bytes[12] = 0x29;
	char buf[512];
	ASSERT_NE(cam_error_string(c, buf, sizeof(buf), CAM_ESF_ALL, CAM_EPF_NORMAL), nullptr);
	std::string out = buf;
	std::string pre = "(noperiph:softsim0:0:0:0): ";
	EXPECT_NE(out.find(pre + "TEST UNIT READY. CDB: 0 0 0 0 0 0 \n"), std::string::npos)
	    << out;
	EXPECT_NE(out.find(pre + "CAM Status: SCSI Status Error\n"), std::string::npos) << out;
	EXPECT_NE(out.find(pre + "SCSI Status: Check Condition\n"), std::string::npos) << out;
	EXPECT_NE(out.find(pre + "UNIT ATTENTION asc:29,0\n" + pre +
			   "Power on, reset, or bus device reset occurred\n"),
		  std::string::npos)
	    << out;
	c->ccb_h.status = 0x20;
	ASSERT_NE(cam_error_string(c, buf, sizeof(buf), CAM_ESF_CAM_STATUS, 0), nullptr);
	EXPECT_EQ(std::string(buf), pre + "CAM Status: Unknown (0x20)\n");
	EXPECT_EQ(cam_error_string(nullptr, buf, sizeof(buf), CAM_ESF_ALL, 0), nullptr);
	EXPECT_EQ(cam_error_string(c, buf, 0, CAM_ESF_ALL, 0), nullptr);
	xpt_free_ccb(c);
	xpt_free_path(p);
}

TEST_F(CamBus, AnnouncementLines)
{
	// A quiet boot's lines (an earlier case may have left a verbose one).
	int saved_verbose = bootverbose;
	bootverbose = 0;
	s.current.valid = CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_SYNC_RATE_VALID |
			  CCB_TRANS_BUS_WIDTH_VALID;
	s.current.sync_period = 12;
	s.current.sync_offset = 15;
	s.current.bus_width = MSG_EXT_WDTR_BUS_16_BIT;
	attach();
	put(0, 0, softsim::disk("ACME", "ANNOUNCE", "A1"));
	EXPECT_EQ(scan_lun(0, 0), (uint32_t)CAM_REQ_CMP);
	// The probe asked for the user settings as current ones: put ours back.
	s.current.valid = CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_SYNC_RATE_VALID |
			  CCB_TRANS_BUS_WIDTH_VALID;
	s.current.sync_period = 12;
	s.current.sync_offset = 15;
	s.current.bus_width = MSG_EXT_WDTR_BUS_16_BIT;
	struct cam_periph periph = {};
	periph.periph_name = "da";
	periph.unit_number = 4;
	ASSERT_EQ(xpt_create_path(&periph.path, &periph, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	fake::console.clear();
	char extra[] = "boot disk";
	xpt_announce_periph(&periph, extra);
	EXPECT_EQ(fake::console,
		  "da4 at softsim0 bus 0 target 0 lun 0\n"
		  "da4: <ACME ANNOUNCE 1.0> Fixed Direct Access SCSI-3 device \n"
		  "da4: 40.000MB/s transfers (20.000MHz, offset 15, 16bit)\n"
		  "da4: boot disk\n");
	// Asynchronous and narrow: the adapter's base rate.
	s.current.valid = CCB_TRANS_BUS_WIDTH_VALID;
	s.current.bus_width = 0;
	fake::console.clear();
	xpt_announce_periph(&periph, nullptr);
	EXPECT_NE(fake::console.find("da4: 3.300MB/s transfers\n"), std::string::npos)
	    << fake::console;
	// Synchronous without a width closes its own bracket; tags in use (or
	// still counting down) are named; a slow adapter's rate is in KB/s; a
	// verbose boot gives the serial number.
	struct xpt_device *dev = periph.path->device;
	const struct {
		uint32_t valid;
		uint32_t base_speed;
		bool tags, counting, verbose;
		const char *line;
	} rows[] = {
	    {CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_SYNC_RATE_VALID, 3300, true, false, false,
	     "da4: 20.000MB/s transfers (20.000MHz, offset 15), Tagged Queueing Enabled\n"},
	    {CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_SYNC_RATE_VALID, 3300, false, true, false,
	     "da4: 20.000MB/s transfers (20.000MHz, offset 15), Tagged Queueing Enabled\n"},
	    {CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_SYNC_RATE_VALID, 3300, false, false, false,
	     "da4: 20.000MB/s transfers (20.000MHz, offset 15)\n"},
	    {CCB_TRANS_BUS_WIDTH_VALID, 500, false, false, false, "da4: 500KB/s transfers\n"},
	    {CCB_TRANS_BUS_WIDTH_VALID, 3300, false, false, true, "da4: Serial Number A1\n"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.line);
		s.current.valid = r.valid;
		s.current.sync_period = 12;
		s.current.sync_offset = 15;
		s.current.bus_width = 0;
		s.base_speed = r.base_speed;
		uint8_t inq_flags = dev->inq_flags;
		uint32_t flags = dev->flags;
		if (r.tags)
			dev->inq_flags |= SID_CmdQue;
		if (r.counting)
			dev->flags |= CAM_DEV_TAG_AFTER_COUNT;
		bootverbose = r.verbose;
		fake::console.clear();
		xpt_announce_periph(&periph, nullptr);
		EXPECT_NE(fake::console.find(r.line), std::string::npos) << fake::console;
		dev->inq_flags = inq_flags;
		dev->flags = flags;
	}
	bootverbose = 0;
	s.base_speed = 3300;
	// At the end of configuration a lun whose only peripheral is a pass
	// node is announced; one with another peripheral too is not.
	struct cam_periph pass = {};
	pass.periph_name = "pass";
	pass.unit_number = 2;
	ASSERT_EQ(xpt_create_path(&pass.path, &pass, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	ASSERT_EQ(xpt_add_periph(&pass), (int32_t)CAM_REQ_CMP);
	fake::console.clear();
	xptpassannouncefunc(pass.path->device, nullptr);
	EXPECT_EQ(fake::console.find("pass2 at softsim0 bus 0 target 0 lun 0\n"), 0u)
	    << fake::console;
	ASSERT_EQ(xpt_add_periph(&periph), (int32_t)CAM_REQ_CMP);
	fake::console.clear();
	xptpassannouncefunc(pass.path->device, nullptr);
	EXPECT_EQ(fake::console, "");
	xpt_remove_periph(&periph);
	xpt_remove_periph(&pass);
	xpt_free_path(pass.path);
	xpt_free_path(periph.path);
	bootverbose = saved_verbose;
}

TEST_F(CamBus, PeripheralListAndStatistics)
{
	attach();
	put(0, 0, softsim::disk("ACME", "STATS", "S"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	// The transport's own device carries the "xpt" peripheral.
	union ccb c = {};
	xpt_setup_ccb(&c.ccb_h, xpt_periph->path, CAM_PRIORITY_NORMAL);
	c.ccb_h.func_code = XPT_PERIPH_LIST;
	xpt_action(&c);
	EXPECT_EQ(c.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_STREQ(c.cgdl.periph_name, "xpt");
	EXPECT_EQ(c.cgdl.status, (uint32_t)CAM_GDEVLIST_LAST_DEVICE);
	EXPECT_EQ(c.cgdl.index, 1u);
	xpt_action(&c);
	EXPECT_EQ(c.cgdl.status, (uint32_t)CAM_GDEVLIST_ERROR);
	c.cgdl.generation += 7;
	xpt_action(&c);
	EXPECT_EQ(c.cgdl.status, (uint32_t)CAM_GDEVLIST_LIST_CHANGED);
	EXPECT_EQ(c.ccb_h.status, (uint32_t)CAM_REQ_INPROG);
	// Device statistics: configured only.
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	// An inquiry change rescans on its own, quietly.
	int found = ev.found, nlog = s.nlog;
	strlcpy(s.targets[0].luns[0].serial, "S2", 64);
	xpt_async(ev_inquiry_changed, p, nullptr);
	pump();
	EXPECT_GT(s.nlog, nlog);
	EXPECT_EQ(ev.found, found);
	union ccb cgd;
	ASSERT_TRUE(configured(0, 0, &cgd));
	EXPECT_STREQ((const char *)cgd.cgd.serial_num, "S2");
	// After a bus reset a new probe would wait for the devices to settle.
	xpt_async(ev_bus_reset, p, nullptr);
	union ccb st = {};
	xpt_setup_ccb(&st.ccb_h, p, CAM_PRIORITY_NORMAL);
	st.ccb_h.func_code = XPT_DEVICE_STATS;
	xpt_action(&st);
	EXPECT_EQ(st.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(st.cgds.dev_active, 0);
	EXPECT_EQ(st.cgds.mintags, 2);
	EXPECT_EQ(st.cgds.maxtags, 255);
	EXPECT_EQ(st.cgds.last_reset.tv_sec, p->bus->last_reset.tv_sec);
	EXPECT_EQ(st.cgds.last_reset.tv_usec, p->bus->last_reset.tv_usec);
	st.ccb_h.func_code = XPT_BUS_STATS;
	xpt_action(&st);
	EXPECT_EQ(st.cpis.last_reset.tv_usec, p->bus->last_reset.tv_usec);
	struct xpt_path *q;
	ASSERT_EQ(xpt_create_path(&q, nullptr, pid, 4, 0), (uint32_t)CAM_REQ_CMP);
	xpt_setup_ccb(&st.ccb_h, q, CAM_PRIORITY_NORMAL);
	st.ccb_h.func_code = XPT_DEVICE_STATS;
	xpt_action(&st);
	EXPECT_EQ(st.ccb_h.status, (uint32_t)CAM_DEV_NOT_THERE);
	xpt_free_path(q);
	xpt_free_path(p);
}

} // namespace

// --- recovery of failed commands ---------------------------------------------

namespace {

struct recovery_row {
	uint32_t status;
	uint8_t scsi_status;
	uint32_t retries, camflags;
	int want;
	uint32_t retries_after;
	const char *text; // printed under bootverbose, or null
};

} // namespace

TEST_F(CamBus, RecoveryRowsByStatus)
{
	attach();
	put(0, 0, softsim::disk("ACME", "RECOVERY", "R0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	bootverbose = 1;
	const recovery_row rows[] = {
	    {CAM_REQ_CMP, 0, 2, 0, 0, 2, nullptr},
	    {CAM_UA_ABORT, 0, 2, 0, EIO, 2, "Unretryable Error"},
	    {CAM_UA_TERMIO, 0, 2, 0, EIO, 2, nullptr},
	    {CAM_MSG_REJECT_REC, 0, 2, 0, EIO, 2, nullptr},
	    {CAM_REQ_CMP_ERR, 0, 2, 0, -1, 1, "Request completed with CAM_REQ_CMP_ERR"},
	    {CAM_REQ_CMP_ERR, 0, 0, 0, EIO, 0, "Retries Exausted"},
	    {CAM_UNEXP_BUSFREE, 0, 2, 0, -1, 1, "Unexpected Bus Free"},
	    {CAM_UNCOR_PARITY, 0, 2, 0, -1, 1, "Uncorrected Parity Error"},
	    {CAM_DATA_RUN_ERR, 0, 2, 0, -1, 1, "Data Overrun"},
	    {CAM_CMD_TIMEOUT, 0, 2, 0, -1, 1, "Command timed out"},
	    {CAM_AUTOSENSE_FAIL, 0, 2, 0, EIO, 2, "AutoSense Failed"},
	    {CAM_SEL_TIMEOUT, 0, 2, CAM_RETRY_SELTO, -1, 1, "Selection Timeout"},
	    {CAM_SCSI_BUS_RESET, 0, 2, 0, -1, 2, "Bus Reset issued"},
	    {CAM_BDR_SENT, 0, 2, 0, -1, 2, "Bus Device Reset sent"},
	    {CAM_REQUEUE_REQ, 0, 2, 0, -1, 2, "Request Requeued"},
	    {CAM_RESRC_UNAVAIL, 0, 2, 0, -1, 1, "CAM Status 0x34"},
	    {CAM_BUSY, 0, 2, 0, -1, 1, "CAM Status 0x5"},
	    {CAM_BUSY, 0, 0, 0, EIO, 0, "Retries Exhausted"},
	    {CAM_REQ_INVALID, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_PATH_INVALID, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_DEV_NOT_THERE, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_NO_HBA, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_PROVIDE_FAIL, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_REQ_TOO_BIG, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_LUN_INVALID, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_TID_INVALID, 0, 2, 0, EINVAL, 2, nullptr},
	    {CAM_UNREC_HBA_ERROR, 0, 2, 0, -1, 1, "CAM Status 0x19"},
	    {CAM_SCSI_STATUS_ERROR, SCSI_STATUS_OK, 2, 0, 0, 2, nullptr},
	    // Condition met, intermediate, intermediate-condition met: done.
	    {CAM_SCSI_STATUS_ERROR, 0x04, 2, 0, 0, 2, nullptr},
	    {CAM_SCSI_STATUS_ERROR, 0x10, 2, 0, 0, 2, nullptr},
	    {CAM_SCSI_STATUS_ERROR, 0x14, 2, 0, 0, 2, nullptr},
	    // Command terminated goes by its sense as a check condition does:
	    // none fetched and no save CCB is an I/O error.
	    {CAM_SCSI_STATUS_ERROR, 0x22, 2, 0, EIO, 2, "No recovery CCB supplied"},
	    {CAM_SCSI_STATUS_ERROR, 0x18, 2, 0, EIO, 2, "Reservation Conflict"},
	    {CAM_SCSI_STATUS_ERROR, SCSI_STATUS_BUSY, 2, 0, -1, 1, "Device Busy"},
	    {CAM_SCSI_STATUS_ERROR, SCSI_STATUS_BUSY, 0, 0, EIO, 0, "Device Busy"},
	    // Queue full with nothing active is busy.
	    {CAM_SCSI_STATUS_ERROR, SCSI_STATUS_QUEUE_FULL, 2, 0, -1, 1, "Device Busy"},
	    {CAM_SCSI_STATUS_ERROR, 0x42, 2, 0, EIO, 2, "SCSI Status 0x42"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "status " << r.status << " scsi "
						<< (int)r.scsi_status << " retries " << r.retries);
		union ccb *c = scsi_ccb(p);
		c->ccb_h.status = r.status;
		c->ccb_h.retry_count = r.retries;
		c->csio.scsi_status = r.scsi_status;
		fake::console.clear();
		done_flag = false;
		EXPECT_EQ(cam_periph_error(c, r.camflags, 0, nullptr), r.want);
		EXPECT_EQ(c->ccb_h.retry_count, r.retries_after);
		if (r.text != nullptr) {
			EXPECT_NE(fake::console.find(r.text), std::string::npos) << fake::console;
		}
		if (r.want > 0) {
			EXPECT_NE(fake::console.find("error " + std::to_string(r.want)),
				  std::string::npos)
			    << fake::console;
		}
		// A retry went to the SIM again and completed there.
		pump();
		EXPECT_EQ(done_flag, r.want == -1);
		xpt_free_ccb(c);
	}
	xpt_free_path(p);
}

// A selection time-out is retried only when the caller asks for it and
// retries are left; otherwise the target's luns are lost (one event on a
// wildcard-lun path) and the result is ENXIO, told under bootverbose only
// when the caller asked for retries.
TEST_F(CamBus, SelectionTimeoutLosesTheTargetUnlessRetried)
{
	attach();
	put(3, 0, softsim::disk("ACME", "SELTO", "S3"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 3, 0), (uint32_t)CAM_REQ_CMP);
	bootverbose = 1;
	const struct {
		uint32_t camflags, retries;
		int want;
		bool lost, told;
	} rows[] = {
	    {CAM_RETRY_SELTO, 2, -1, false, false},
	    {CAM_RETRY_SELTO, 0, ENXIO, true, true},
	    {0, 2, ENXIO, true, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "camflags " << r.camflags << " retries " << r.retries);
		union ccb *c = scsi_ccb(p);
		c->ccb_h.status = CAM_SEL_TIMEOUT;
		c->ccb_h.retry_count = r.retries;
		ev.lost = 0;
		ev.lost_at.clear();
		fake::console.clear();
		EXPECT_EQ(cam_periph_error(c, r.camflags, 0, nullptr), r.want);
		EXPECT_EQ(ev.lost, r.lost ? 1 : 0);
		if (r.lost && !ev.lost_at.empty()) {
			EXPECT_EQ(std::get<1>(ev.lost_at[0]), 3u);
			EXPECT_EQ(std::get<2>(ev.lost_at[0]), CAM_LUN_WILDCARD);
		}
		EXPECT_EQ(fake::console.find("error 6") != std::string::npos, r.told) << fake::console;
		pump();
		xpt_free_ccb(c);
	}
	xpt_free_path(p);
}

// A failure that froze the device queue keeps it frozen for the delay its
// row asks (the tunables, or the fixed second of a busy device), so the
// retry waits; one without a delay lets the queue go at once.
TEST_F(CamBus, RecoveryHoldsTheFrozenQueueForItsDelay)
{
	attach();
	put(0, 0, softsim::disk("ACME", "DELAYS", "D0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	struct xpt_device *d = p->device;
	int saved_hz = hz, selto = periph_selto_delay, noresrc = periph_noresrc_delay,
	    busy = periph_busy_delay;
	hz = 1000; // one tick a millisecond
	periph_selto_delay = 1300;
	periph_noresrc_delay = 700;
	periph_busy_delay = 300;
	const struct {
		uint32_t status;
		uint8_t scsi_status;
		uint32_t camflags;
		int delay_ms; // 0: released at once
		bool on_complete;
	} rows[] = {
	    {CAM_BUSY, 0, 0, 300, false},
	    {CAM_RESRC_UNAVAIL, 0, 0, 700, false},
	    {CAM_SEL_TIMEOUT, 0, CAM_RETRY_SELTO, 1300, false},
	    {CAM_SCSI_STATUS_ERROR, SCSI_STATUS_BUSY, 0, 1000, true},
	    {CAM_REQ_CMP_ERR, 0, 0, 0, false},
	    {CAM_CMD_TIMEOUT, 0, 0, 0, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << "status " << r.status << " scsi "
						<< (int)r.scsi_status);
		union ccb *c = scsi_ccb(p);
		cam_freeze_devq(p);
		ASSERT_EQ(d->qfrozen_cnt, 1u);
		c->ccb_h.status = r.status | CAM_DEV_QFRZN;
		c->ccb_h.retry_count = 2;
		c->csio.scsi_status = r.scsi_status;
		done_flag = false;
		EXPECT_EQ(cam_periph_error(c, r.camflags, 0, nullptr), -1);
		if (r.delay_ms != 0) {
			EXPECT_EQ(d->qfrozen_cnt, 1u);
			EXPECT_TRUE(d->flags & CAM_DEV_REL_TIMEOUT_PENDING);
			EXPECT_EQ(d->callout.c_time - ticks, r.delay_ms);
			EXPECT_EQ((d->flags & CAM_DEV_REL_ON_COMPLETE) != 0, r.on_complete);
			d->flags &= ~CAM_DEV_REL_ON_COMPLETE;
			pump();
			EXPECT_FALSE(done_flag); // the retry waits for the release
			xpt_release_devq(p, 1, 1);
		}
		EXPECT_EQ(d->qfrozen_cnt, 0u);
		EXPECT_FALSE(d->flags & CAM_DEV_REL_TIMEOUT_PENDING);
		pump();
		EXPECT_TRUE(done_flag);
		xpt_free_ccb(c);
	}
	hz = saved_hz;
	periph_selto_delay = selto;
	periph_noresrc_delay = noresrc;
	periph_busy_delay = busy;
	xpt_free_path(p);
}

// After a bus or device reset a peripheral's device queue stays frozen
// until the settle delay has passed since the later of the two resets;
// a reset long ago, or none, leaves it running.
TEST_F(CamBus, ResetEventsHoldTheQueueForTheSettleDelay)
{
	attach();
	put(0, 0, softsim::disk("ACME", "SETTLE", "S0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct cam_periph periph = {};
	periph.periph_name = "tset";
	ASSERT_EQ(xpt_create_path(&periph.path, &periph, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p = periph.path;
	struct xpt_device *d = p->device;
	int saved_hz = hz, saved_delay = scsi_delay;
	struct timeval bus_reset = p->bus->last_reset, target_reset = p->target->last_reset;
	hz = 1000;
	scsi_delay = 2500;
	struct timeval now;
	microtime(&now);
	// A reset stamped ahead of the clock has just happened: the whole delay.
	const struct timeval never = {0, 0}, long_ago = {now.tv_sec - 1000, now.tv_usec},
			     just_now = {now.tv_sec + 1000, now.tv_usec};
	const struct {
		uint32_t code;
		struct timeval bus, target;
		bool frozen;
	} rows[] = {
	    {ev_bus_reset, never, never, false},
	    {ev_bus_reset, long_ago, never, false},
	    {ev_bus_reset, just_now, never, true},
	    {ev_device_reset, never, just_now, true},
	    {ev_device_reset, long_ago, long_ago, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "event " << r.code << " bus " << r.bus.tv_sec
						<< " target " << r.target.tv_sec);
		p->bus->last_reset = r.bus;
		p->target->last_reset = r.target;
		cam_periph_async(&periph, r.code, p, nullptr);
		if (r.frozen) {
			EXPECT_EQ(d->qfrozen_cnt, 1u);
			EXPECT_TRUE(d->flags & CAM_DEV_REL_TIMEOUT_PENDING);
			EXPECT_EQ(d->callout.c_time - ticks, 2500);
			xpt_release_devq(p, 1, 1);
		}
		EXPECT_EQ(d->qfrozen_cnt, 0u);
		EXPECT_FALSE(d->flags & CAM_DEV_REL_TIMEOUT_PENDING);
	}
	p->bus->last_reset = bus_reset;
	p->target->last_reset = target_reset;
	hz = saved_hz;
	scsi_delay = saved_delay;
	xpt_free_path(p);
}

TEST_F(CamBus, RecoveryBySenseData)
{
	attach();
	put(0, 0, softsim::disk("ACME", "SENSE", "S0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	bootverbose = 1;
	struct {
		uint8_t key, asc, ascq;
		uint32_t sense_flags;
		int want;
		uint32_t retries_after;
		const char *text;
	} rows[] = {
	    {SSD_KEY_UNIT_ATTENTION, 0x29, 0, SF_RETRY_UA, -1, 1,
	     "Retrying Command (per Sense Data)"},
	    {SSD_KEY_UNIT_ATTENTION, 0x29, 0, 0, ENXIO, 2, "Unretryable error"},
	    {SSD_KEY_ILLEGAL_REQUEST, 0x24, 0, 0, EINVAL, 2, "Invalid field in CDB"},
	    {SSD_KEY_MEDIUM_ERROR, 0x11, 0, 0, -1, 1, "Unrecovered read error"},
	    {SSD_KEY_NO_SENSE, 0, 0, 0, 0, 2, nullptr},
	    {SSD_KEY_RECOVERED_ERROR, 0x17, 1, 0, 0, 2, "No Recovery Action Needed"},
	    // Recovery commands need a peripheral with its save CCB.
	    {SSD_KEY_NOT_READY, 0x04, 0x01, 0, EBUSY, 1, "No recovery CCB supplied"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << (int)r.key << " " << (int)r.asc << "/"
						<< (int)r.ascq);
		union ccb *c = scsi_ccb(p);
		c->ccb_h.status = CAM_SCSI_STATUS_ERROR;
		c->ccb_h.retry_count = 2;
		c->csio.scsi_status = SCSI_STATUS_CHECK_COND;
		softsim::set_sense(&c->csio, r.key, r.asc, r.ascq);
		fake::console.clear();
		done_flag = false;
		EXPECT_EQ(cam_periph_error(c, 0, r.sense_flags, nullptr), r.want);
		EXPECT_EQ(c->ccb_h.retry_count, r.retries_after);
		if (r.text != nullptr) {
			EXPECT_NE(fake::console.find(r.text), std::string::npos) << fake::console;
		}
		pump();
		xpt_free_ccb(c);
	}
	// Sense not fetched: without a save CCB that is an I/O error, not success.
	union ccb *c = scsi_ccb(p);
	c->ccb_h.status = CAM_SCSI_STATUS_ERROR;
	c->csio.scsi_status = SCSI_STATUS_CHECK_COND;
	EXPECT_EQ(cam_periph_error(c, 0, 0, nullptr), EIO);
	// With autosense off it is a counted retry.
	c->ccb_h.status = CAM_SCSI_STATUS_ERROR;
	c->ccb_h.flags |= CAM_DIS_AUTOSENSE;
	c->ccb_h.retry_count = 1;
	EXPECT_EQ(cam_periph_error(c, 0, 0, nullptr), -1);
	EXPECT_EQ(c->ccb_h.retry_count, 0u);
	pump();
	xpt_free_ccb(c);
	xpt_free_path(p);
}

// With a save CCB the failed command becomes the recovery command the
// sense asks for, as the device receives it: START STOP UNIT (start, the
// load/eject bit from the removable-medium bit) or TEST UNIT READY polled
// 120 times for NOT READY, REQUEST SENSE when no sense came back; each at
// priority 0, freezing the queue, with the saved command in hand.
TEST_F(CamBus, RecoveryCommandsTakeTheFailedCcbsPlace)
{
	attach();
	put(0, 0, softsim::disk("ACME", "FIXED", "F0"));
	softsim::lun_script rem = softsim::disk("ACME", "REMOVABLE", "R0");
	rem.removable = true;
	put(1, 0, rem);
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct Row {
		int target;
		bool sense;           // autosense came back
		uint8_t key, asc, ascq;
		uint8_t opcode;
		uint8_t cdb4;         // START STOP UNIT's byte 4
		uint32_t retries;
		uint8_t tag;
		uint32_t timeout;
		const char *text;
	} rows[] = {
	    {0, true, SSD_KEY_NOT_READY, 0x04, 0x02, START_STOP_UNIT, 0x01, 1, MSG_SIMPLE_Q_TAG,
	     50000, "Attempting to Start Unit"},
	    {1, true, SSD_KEY_NOT_READY, 0x04, 0x02, START_STOP_UNIT, 0x03, 1, MSG_SIMPLE_Q_TAG,
	     50000, "Attempting to Start Unit"},
	    {0, true, SSD_KEY_NOT_READY, 0x3a, 0x77, TEST_UNIT_READY, 0, 120, MSG_SIMPLE_Q_TAG,
	     5000, "Polling device for readiness"},
	    {0, false, 0, 0, 0, REQUEST_SENSE, 0, 1, 0, 5000, nullptr},
	};
	bootverbose = 1;
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "opcode " << std::hex << (int)r.opcode << " target "
						<< r.target);
		struct xpt_path *p;
		ASSERT_EQ(xpt_create_path(&p, xpt_periph, pid, r.target, 0), (uint32_t)CAM_REQ_CMP);
		union ccb *c = scsi_ccb(p);
		c->ccb_h.status = CAM_SCSI_STATUS_ERROR;
		c->ccb_h.retry_count = 2;
		c->csio.scsi_status = SCSI_STATUS_CHECK_COND;
		if (r.sense)
			softsim::set_sense(&c->csio, r.key, r.asc, r.ascq);
		union ccb *save = xpt_alloc_ccb();
		s.nlog = 0;
		fake::console.clear();
		EXPECT_EQ(cam_periph_error(c, 0, 0, save), -1);
		ASSERT_GE(s.nlog, 1);
		const softsim::log_entry &got = s.log[s.nlog - 1];
		EXPECT_EQ(got.opcode, r.opcode);
		EXPECT_EQ(got.retries, r.retries);
		EXPECT_EQ(got.tag, r.tag);
		if (r.opcode == START_STOP_UNIT)
			EXPECT_EQ(got.cdb[4], r.cdb4);
		if (r.opcode == REQUEST_SENSE) {
			EXPECT_EQ(got.cdb[4], SSD_FULL_SIZE);
			EXPECT_EQ(c->csio.data_ptr, save->csio.sense_data.bytes);
		}
		EXPECT_EQ(c->ccb_h.timeout, r.timeout);
		EXPECT_EQ(c->csio.sense_len, SSD_FULL_SIZE);
		EXPECT_EQ(c->ccb_h.pinfo.priority, 0u);
		EXPECT_NE(c->ccb_h.flags & CAM_DEV_QFREEZE, 0u);
		EXPECT_EQ(c->ccb_h.periph_priv[0].ptr, (void *)save);
		EXPECT_EQ(save->csio.cdb_io.cdb_bytes[0], TEST_UNIT_READY); // the failed one
		if (r.text != nullptr) {
			EXPECT_NE(fake::console.find(r.text), std::string::npos) << fake::console;
		}
		int before = s.nlog;
		done_flag = false;
		pump();
		// The recovery done, the failed command goes again and completes.
		bool again = false;
		for (int i = before; i < s.nlog; i++)
			again |= s.log[i].opcode == TEST_UNIT_READY && s.log[i].target == r.target;
		EXPECT_TRUE(again);
		EXPECT_TRUE(done_flag);
		EXPECT_EQ(xpt_periph->flags & CAM_PERIPH_RECOVERY_INPROG, 0u);
		xpt_periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
		xpt_free_ccb(save);
		xpt_free_ccb(c);
		xpt_free_path(p);
	}
}

// A START STOP UNIT that the unit refuses for its load/eject bit (invalid
// field in CDB, 24/00) is sent again without that bit; then the failed
// command goes again.
TEST_F(CamBus, RefusedLoadEjectIsRetriedWithoutIt)
{
	attach();
	softsim::lun_script rem = softsim::disk("ACME", "REMOVABLE", "R0");
	rem.removable = true;
	put(1, 0, rem);
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	softsim::lun_script &l = s.targets[1].luns[0];
	l.fail_opcode = START_STOP_UNIT;
	l.scsi_status = SCSI_STATUS_CHECK_COND;
	l.sense_key = SSD_KEY_ILLEGAL_REQUEST;
	l.asc = 0x24;
	l.ascq = 0;
	l.scsi_fail_count = 1;
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, xpt_periph, pid, 1, 0), (uint32_t)CAM_REQ_CMP);
	union ccb *c = scsi_ccb(p);
	c->ccb_h.status = CAM_SCSI_STATUS_ERROR;
	c->ccb_h.retry_count = 2;
	c->csio.scsi_status = SCSI_STATUS_CHECK_COND;
	softsim::set_sense(&c->csio, SSD_KEY_NOT_READY, 0x04, 0x02);
	union ccb *save = xpt_alloc_ccb();
	s.nlog = 0;
	done_flag = false;
	EXPECT_EQ(cam_periph_error(c, 0, 0, save), -1);
	pump();
	std::vector<int> starts;
	bool again = false;
	for (int i = 0; i < s.nlog; i++) {
		if (s.log[i].opcode == START_STOP_UNIT)
			starts.push_back(s.log[i].cdb[4]);
		again |= s.log[i].opcode == TEST_UNIT_READY && !starts.empty();
	}
	EXPECT_EQ(starts, (std::vector<int>{0x03, 0x01}));
	EXPECT_TRUE(again);
	EXPECT_TRUE(done_flag);
	EXPECT_EQ(xpt_periph->flags & CAM_PERIPH_RECOVERY_INPROG, 0u);
	xpt_periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
	xpt_free_ccb(save);
	xpt_free_ccb(c);
	xpt_free_path(p);
}

TEST_F(CamBus, MappingRefusesBuffersPastSixtyFourKilobytes)
{
	union ccb c = {};
	struct cam_periph_map_info map = {};
	c.ccb_h.func_code = XPT_SCSI_CMD;
	c.ccb_h.flags = CAM_DIR_IN;
	c.csio.data_ptr = (uint8_t *)(uintptr_t)0x20000200;
	c.csio.dxfer_len = 65536;
	fake::console.clear();
	EXPECT_EQ(cam_periph_mapmem(&c, &map), E2BIG);
	EXPECT_NE(fake::console.find("attempt to map 66048 bytes, which is greater than "
				     "DFLTPHYS(65536)"),
		  std::string::npos);
	EXPECT_EQ(map.num_bufs_used, 0);
	// No data: nothing to map.
	c.ccb_h.flags = CAM_DIR_NONE;
	EXPECT_EQ(cam_periph_mapmem(&c, &map), 0);
	c.ccb_h.func_code = XPT_MATCH_DEVICES;
	c.cdm.match_buf_len = 0;
	EXPECT_EQ(cam_periph_mapmem(&c, &map), EINVAL);
	EXPECT_NE(fake::console.find("cam_periph_mapmem: invalid match buffer length 0"),
		  std::string::npos);
	c.ccb_h.func_code = XPT_PATH_INFO;
	EXPECT_EQ(cam_periph_mapmem(&c, &map), EINVAL);
}

// --- peripheral life cycle -------------------------------------------------

namespace {

struct periph_log {
	int ctor, oninv, dtor, deferred;
	uint32_t deferred_code;
	bool deferred_had_ccb;
};
periph_log plog;

uint32_t t_ctor(struct cam_periph *, void *)
{
	plog.ctor++;
	return CAM_REQ_CMP;
}
void t_oninv(struct cam_periph *)
{
	plog.oninv++;
}
void t_dtor(struct cam_periph *)
{
	plog.dtor++;
}
void t_start(struct cam_periph *, union ccb *ccb)
{
	xpt_release_ccb(ccb);
}
void t_async(void *, uint32_t code, struct xpt_path *path, void *arg)
{
	plog.deferred++;
	plog.deferred_code = code;
	plog.deferred_had_ccb = arg != nullptr;
	// The deferred attachment: a new peripheral on the same path.
	cam_periph_alloc(t_ctor, t_oninv, t_dtor, t_start, "tper", CAM_PERIPH_BIO, path, t_async,
			 ev_found_device, nullptr);
}

struct periph_driver tper_driver = {nullptr, "tper", {}, 0};

} // namespace

TEST_F(CamBus, InvalidPeripheralDefersTheNewAttachment)
{
	static bool registered;
	if (!registered) {
		periphdriver_register(&tper_driver);
		registered = true;
	}
	plog = {};
	attach();
	put(0, 0, softsim::disk("ACME", "DEFER", "D0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	ASSERT_EQ(cam_periph_alloc(t_ctor, t_oninv, t_dtor, t_start, "tper", CAM_PERIPH_BIO, p,
				   t_async, ev_found_device, nullptr),
		  (uint32_t)CAM_REQ_CMP);
	struct cam_periph *old = cam_periph_find(p, "tper");
	ASSERT_NE(old, nullptr);
	// A second one on a valid peripheral's path is refused.
	fake::console.clear();
	EXPECT_EQ(cam_periph_alloc(t_ctor, t_oninv, t_dtor, t_start, "tper", CAM_PERIPH_BIO, p,
				   t_async, ev_found_device, nullptr),
		  (uint32_t)CAM_REQ_INVALID);
	EXPECT_NE(fake::console.find("attempt to re-allocate valid device tper0 rejected"),
		  std::string::npos);
	// Invalid but still referenced: the new one waits for the old to go.
	EXPECT_EQ(cam_periph_acquire(old), (uint32_t)CAM_REQ_CMP);
	cam_periph_invalidate(old);
	EXPECT_EQ(plog.oninv, 1);
	EXPECT_EQ(cam_periph_alloc(t_ctor, t_oninv, t_dtor, t_start, "tper", CAM_PERIPH_BIO, p,
				   t_async, ev_found_device, nullptr),
		  (uint32_t)CAM_REQ_INPROG);
	EXPECT_EQ(plog.ctor, 1);
	EXPECT_TRUE(old->flags & CAM_PERIPH_NEW_DEV_FOUND);
	cam_periph_release(old);
	EXPECT_EQ(plog.dtor, 1);
	EXPECT_EQ(plog.deferred, 1);
	EXPECT_EQ(plog.deferred_code, (uint32_t)ev_found_device);
	EXPECT_TRUE(plog.deferred_had_ccb);
	struct cam_periph *fresh = cam_periph_find(p, "tper");
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(plog.ctor, 2);
	EXPECT_FALSE(fresh->flags & CAM_PERIPH_INVALID);
	// The lock: taken, refused to an invalid peripheral's waiter later.
	EXPECT_EQ(cam_periph_lock(fresh, PRIBIO), 0);
	EXPECT_TRUE(fresh->flags & CAM_PERIPH_LOCKED);
	EXPECT_EQ(fresh->refcount, 1u);
	cam_periph_unlock(fresh);
	EXPECT_FALSE(fresh->flags & CAM_PERIPH_LOCKED);
	// The pass-through lookup finds no "pass" on this device.
	union ccb out;
	memset(&out, 0x55, sizeof(out));
	EXPECT_EQ(cam_periph_ioctl(fresh, CAMGETPASSTHRU, (caddr_t)&out, nullptr), 0);
	EXPECT_STREQ(out.cgdl.periph_name, "");
	EXPECT_EQ(out.cgdl.unit_number, 0u);
	EXPECT_EQ(cam_periph_ioctl(fresh, 0x12345678, (caddr_t)&out, nullptr), ENOTTY);
	cam_periph_invalidate(fresh);
	EXPECT_EQ(cam_periph_find(p, "tper"), nullptr);
	xpt_free_path(p);
}

// A START UNIT that also loads the medium, refused as an invalid field,
// goes again without the load; when that is over the failed command is
// sent again and recovery ends.
TEST_F(CamBus, StartUnitRefusingLoadIsRetriedWithoutIt)
{
	static struct periph_driver trec_driver = {nullptr, "trec", {}, 0};
	static bool registered;
	if (!registered) {
		periphdriver_register(&trec_driver);
		registered = true;
	}
	attach();
	put(0, 0, softsim::disk("ACME", "LOEJ", "L0"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	ASSERT_EQ(cam_periph_alloc(t_ctor, t_oninv, t_dtor, t_start, "trec", CAM_PERIPH_BIO, p,
				   nullptr, 0, nullptr),
		  (uint32_t)CAM_REQ_CMP);
	struct cam_periph *periph = cam_periph_find(p, "trec");
	ASSERT_NE(periph, nullptr);
	struct xpt_device *d = p->device;
	// The failed command, kept while recovery runs.
	static union ccb saved;
	union ccb *failed = scsi_ccb(periph->path);
	bcopy(failed, &saved, sizeof(saved));
	xpt_free_ccb(failed);
	// The recovery command as it came back.
	union ccb *rc = xpt_alloc_ccb();
	xpt_setup_ccb(&rc->ccb_h, periph->path, 0);
	scsi_start_stop(&rc->csio, 1, camperiphdone, MSG_SIMPLE_Q_TAG, 1, 1, 0, SSD_FULL_SIZE,
			50000);
	rc->ccb_h.flags |= CAM_DEV_QFREEZE;
	rc->ccb_h.periph_priv[0].ptr = &saved;
	rc->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
	rc->csio.scsi_status = SCSI_STATUS_CHECK_COND;
	softsim::set_sense(&rc->csio, SSD_KEY_ILLEGAL_REQUEST, 0x24, 0x00);
	periph->flags |= CAM_PERIPH_RECOVERY_INPROG;
	cam_freeze_devq(periph->path); // the freeze the failure left
	done_flag = false;
	s.nlog = 0;
	camperiphdone(periph, rc);
	EXPECT_EQ(rc->csio.cdb_io.cdb_bytes[0], START_STOP_UNIT);
	EXPECT_EQ(rc->csio.cdb_io.cdb_bytes[4] & SSS_LOEJ, 0);
	EXPECT_EQ(rc->csio.cdb_io.cdb_bytes[4] & SSS_START, SSS_START);
	EXPECT_TRUE(periph->flags & CAM_PERIPH_RECOVERY_INPROG);
	pump();
	// Sent once more; this unit refuses it too, so the failed command goes
	// again as it was.
	ASSERT_GE(s.nlog, 2);
	EXPECT_EQ(s.log[0].opcode, START_STOP_UNIT);
	EXPECT_EQ(s.log[1].opcode, TEST_UNIT_READY);
	EXPECT_TRUE(done_flag);
	EXPECT_FALSE(periph->flags & CAM_PERIPH_RECOVERY_INPROG);
	EXPECT_EQ(d->qfrozen_cnt, 0u);
	xpt_free_ccb(rc);
	cam_periph_invalidate(periph);
	xpt_free_path(p);
}

TEST_F(CamBus, QueueFullResizesTheOpenings)
{
	attach();
	put(0, 0, softsim::disk("ACME", "QFULL", "Q0", 3, 0x02));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	struct xpt_device *dev = device(0, 0);
	ASSERT_NE(dev, nullptr);
	union ccb cts = {};
	xpt_setup_ccb(&cts.ccb_h, p, CAM_PRIORITY_NORMAL);
	cts.ccb_h.func_code = XPT_SET_TRANSFER;
	cts.cts.valid = CCB_TRANS_TQ_VALID | CCB_TRANS_DISC_VALID;
	cts.cts.flags = CCB_TRANS_TAG_ENB | CCB_TRANS_DISC_ENB | CCB_TRANS_CURRENT_SETTINGS;
	xpt_action(&cts);
	// Tags, and their openings, come after a few completions.
	for (int i = 0; i < 8; i++) {
		union ccb *x = scsi_ccb(p);
		xpt_action(x);
		pump();
		xpt_free_ccb(x);
	}
	int total = dev->ccbq.dev_openings + dev->ccbq.dev_active;
	if (total <= 3)
		xpt_free_path(p);
	ASSERT_GT(total, 3);
	s.hold = true;
	union ccb *c[3];
	for (auto &x : c) {
		x = scsi_ccb(p);
		xpt_action(x);
	}
	EXPECT_EQ(dev->ccbq.dev_active, 3);
	// The fourth answered queue full while three are active: the device
	// keeps three openings.
	union ccb *full = scsi_ccb(p);
	xpt_freeze_devq(p, 1);
	full->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_DEV_QFRZN;
	full->csio.scsi_status = SCSI_STATUS_QUEUE_FULL;
	full->ccb_h.retry_count = 1;
	EXPECT_EQ(cam_periph_error(full, 0, 0, nullptr), -1);
	EXPECT_EQ(full->ccb_h.retry_count, 1u);
	EXPECT_EQ(dev->ccbq.dev_openings + dev->ccbq.dev_active, 3);
	s.hold = false;
	softsim::give_held(&s);
	pump();
	for (auto &x : c)
		xpt_free_ccb(x);
	xpt_free_ccb(full);
	xpt_free_path(p);
}

// Which luns of a target a whole-bus scan probes and configures: after an
// answering lun the next one follows up to lun 7; after a silent lun other
// than 0 the scan goes on too; a silent lun 0 with nothing else ends it.
TEST_F(CamBus, NextLunAfterAnsweringAndSilentLuns)
{
	const struct {
		std::vector<int> present; // luns of target 0 that answer
		std::vector<int> configured;
		int highest_probed; // the highest lun an INQUIRY went to
	} rows[] = {
	    {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 7},
	    {{0, 3}, {0, 3}, 7},	  // lun 1 silent: 2 to 7 still tried
	    {{0, 6, 7}, {0, 6, 7}, 7},
	    {{1, 2}, {}, 0},		  // lun 0 silent, no other record: done
	};
	s.max_lun = 15;
	s.max_target = 0;
	attach();
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.present));
		for (auto &t : s.targets)
			for (auto &l : t.luns)
				l = {};
		for (int l : r.present)
			put(0, l, softsim::disk("ACME", "LUNS", "L", 2));
		s.targets[0].selectable = true;
		s.nlog = 0;
		EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
		std::vector<int> got;
		for (int l = 0; l <= 8; l++)
			if (configured(0, l))
				got.push_back(l);
		EXPECT_EQ(got, r.configured);
		int highest = -1;
		for (int i = 0; i < s.nlog; i++)
			if (s.log[i].target == 0 && s.log[i].opcode == INQUIRY)
				highest = std::max(highest, (int)s.log[i].lun);
		EXPECT_EQ(highest, r.highest_probed);
		// forget what was found before the next row
		struct xpt_path *p;
		ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, CAM_LUN_WILDCARD), (uint32_t)CAM_REQ_CMP);
		xpt_async(ev_lost_device, p, nullptr);
		xpt_free_path(p);
		pump();
	}
}

// A bus reset stamps the bus, a device reset the target of its path; the
// registrations on the transport's own wildcard device are called once
// for an event on the transport's bus.
TEST_F(CamBus, ResetEventsStampTheirRecordsAndWildcardsAreCalledOnce)
{
	attach();
	put(0, 0, softsim::disk("ACME", "STAMP", "T0"));
	put(1, 0, softsim::disk("ACME", "STAMP", "T1"));
	EXPECT_EQ(scan_bus(), (uint32_t)CAM_REQ_CMP);
	struct xpt_device *d0 = device(0, 0), *d1 = device(1, 0);
	ASSERT_NE(d0, nullptr);
	ASSERT_NE(d1, nullptr);
	struct xpt_target *t0 = d0->target, *t1 = d1->target;
	struct xpt_bus *bus = t0->bus;
	// a time no clock reads: a stamp replaces it
	const struct timeval never = {-7, 999999};
	auto stamped = [&](const struct timeval &tv) {
		return tv.tv_sec != never.tv_sec || tv.tv_usec != never.tv_usec;
	};
	bus->last_reset = never;
	t0->last_reset = never;
	t1->last_reset = never;
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 1, 0), (uint32_t)CAM_REQ_CMP);
	xpt_async(ev_device_reset, p, nullptr);
	EXPECT_TRUE(stamped(t1->last_reset));
	EXPECT_FALSE(stamped(t0->last_reset));
	EXPECT_FALSE(stamped(bus->last_reset));
	xpt_async(ev_bus_reset, p, nullptr);
	EXPECT_TRUE(stamped(bus->last_reset));
	xpt_free_path(p);
	pump();
	// an event on the transport's bus reaches the wildcard registration once
	int lost = ev.lost;
	xpt_async(ev_lost_device, xpath, nullptr);
	EXPECT_EQ(ev.lost, lost + 1);
	// on another bus it reaches it once too, through the wildcard device
	ASSERT_EQ(xpt_create_path(&p, nullptr, pid, 0, 0), (uint32_t)CAM_REQ_CMP);
	lost = ev.lost;
	xpt_async(ev_lost_device, p, nullptr);
	EXPECT_EQ(ev.lost, lost + 1);
	xpt_free_path(p);
	pump();
}

// The transport's SIM answers only the path inquiry.
TEST_F(CamBus, TransportSimRefusesAllButPathInquiry)
{
	union ccb ccb = {};
	xpt_setup_ccb(&ccb.ccb_h, xpath, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(&ccb);
	EXPECT_EQ(ccb.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_STREQ(ccb.cpi.sim_vid, "Kestova");
	EXPECT_STREQ(ccb.cpi.dev_name, "xpt");
	EXPECT_EQ(ccb.cpi.version_num, 1);
	for (xpt_opcode code : {XPT_RESET_BUS, XPT_GET_TRANSFER, XPT_ENGINE_INFO}) {
		union ccb c = {};
		xpt_setup_ccb(&c.ccb_h, xpath, CAM_PRIORITY_NORMAL);
		c.ccb_h.func_code = code;
		c.ccb_h.cbfcnp = mark_done;
		xpt_action(&c);
		pump();
		EXPECT_EQ(c.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_INVALID) << code;
	}
}

// A second scan of a lun whose probe is running waits in the probe's list
// and is served when that probe is done.
TEST_F(CamBus, SecondLunScanJoinsTheRunningProbe)
{
	attach();
	put(3, 0, softsim::disk("ACME", "TWICE", "W0"));
	struct xpt_path *p;
	ASSERT_EQ(xpt_create_path(&p, xpt_periph, pid, 3, 0), (uint32_t)CAM_REQ_CMP);
	static int completions;
	completions = 0;
	union ccb *c[2];
	for (auto &x : c) {
		x = xpt_alloc_ccb();
		xpt_setup_ccb(&x->ccb_h, p, CAM_PRIORITY_NORMAL);
		x->ccb_h.func_code = XPT_ONE_LUN_SCAN;
		x->ccb_h.cbfcnp = [](struct cam_periph *, union ccb *) { completions++; };
	}
	s.nlog = 0;
	xpt_action(c[0]);
	xpt_action(c[1]); // before the cambio pass: the first probe still runs
	pump();
	EXPECT_EQ(completions, 2);
	EXPECT_EQ(c[0]->ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_EQ(c[1]->ccb_h.status, (uint32_t)CAM_REQ_CMP);
	EXPECT_TRUE(configured(3, 0));
	// each request runs the probe once, one after the other
	EXPECT_EQ(softsim::count_log(&s, INQUIRY, 0), 2);
	for (auto &x : c)
		xpt_free_ccb(x);
	xpt_free_path(p);
}

// Buses stay in ascending path-id order whatever order they register in;
// the transport's own bus sorts last.
TEST_F(CamHints, BusesSortByPathId)
{
	kfix::EnvBlock env;
	env.load({"hint.scbus.9.at=softsim3"});
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	attach(3, 0);
	ASSERT_EQ(pid, 9u);
	softsim::sim_state s2{};
	s2.max_target = 0;
	s2.max_lun = 0;
	s2.initiator_id = 1;
	s2.hba_misc = PIM_NOBUSRESET;
	ASSERT_NE(softsim::make_sim(&s2, "softsim", 4), nullptr);
	ASSERT_EQ(xpt_bus_register(s2.sim, 0), 0);
	path_id_t second = cam_sim_path(s2.sim);
	EXPECT_LT(second, 9u);
	std::vector<path_id_t> order;
	struct xpt_bus *b;
	TAILQ_FOREACH(b, &xpt_busses, links)
		order.push_back(b->path_id);
	ASSERT_GE(order.size(), 3u);
	EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
	EXPECT_EQ(order.back(), (path_id_t)CAM_XPT_PATH_ID);
	EXPECT_EQ(xpt_bus_deregister(second), (int32_t)CAM_REQ_CMP);
	cam_sim_free(s2.sim, 1);
}
