// The Intel 8255x driver on a register model of controller, EEPROM and PHY
// (fxp_model.cc): EEPROM rules, configure bytes, the transmit ring and
// receive areas, link polling, the watchdog, the multicast list,
// configuration changes, the node's ioctls and the diagnostic path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/link/netisr.h"
#include "dev/fxp/if_fxp.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "fake_physmem.h"
#include "fakes.h"
#include "fake_threads.h"
#include "bpf_tap_stub.h"
#include "fxp_model.h"
#include "if_fixture.h"
#include "kern_fixture.h"
#include "net/link/if_i802.h"
#include "sys/file.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

MALLOC_DECLARE(M_IFMADDR);
extern "C" int mb_fail_countdown;
extern "C" void busdma_host_init(void);

// The node the late attach makes, with what held Giant then.
struct made_node {
	struct fxp_softc *sc;
	int unit;
	bool giant;
};
std::vector<made_node> made_nodes;
extern "C" void fxp_make_node(struct fxp_softc *sc, int unit)
{
	made_nodes.push_back({sc, unit, mtx_owned(&Giant) != 0});
}

namespace {

const uint8_t MAC[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<std::vector<uint8_t>> delivered;
std::vector<bool> delivered_tagged;   // carried the empty type-45 tag
int record_input(ifd_t *, struct mbuf *m)
{
	std::vector<uint8_t> f(m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)f.data());
	delivered.push_back(f);
	delivered_tagged.push_back(m_tag_locate(m, 0, 45, nullptr) != nullptr);
	m_freem(m);
	return 0;
}

std::vector<uint8_t> frame(const uint8_t *dst, size_t len, uint8_t seed = 0)
{
	std::vector<uint8_t> f(len < 14 ? 14 : len);
	memcpy(f.data(), dst, 6);
	memcpy(f.data() + 6, "\x02\x00\x00\x00\x00\x09", 6);
	f[12] = 0x08;
	f[13] = 0x00;
	for (size_t i = 14; i < len; i++)
		f[i] = (uint8_t)(i * 7 + seed);
	f.resize(len);
	return f;
}

struct mbuf *pkt(const std::vector<uint8_t> &f)
{
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	memcpy(m->m_data, f.data(), f.size());
	m->m_len = m->m_pkthdr.len = (int)f.size();
	return m;
}

// A chain of n mbufs holding the frame.
struct mbuf *chain(const std::vector<uint8_t> &f, int n)
{
	struct mbuf *head = nullptr, **pp = &head;
	size_t per = f.size() / n, off = 0;
	for (int i = 0; i < n; i++) {
		struct mbuf *m = i == 0 ? m_gethdr(M_WAITOK, MT_DATA) : m_get(M_WAITOK, MT_DATA);
		size_t len = i == n - 1 ? f.size() - off : per;
		memcpy(m->m_data, f.data() + off, len);
		m->m_len = (int)len;
		off += len;
		*pp = m;
		pp = &m->m_next;
	}
	head->m_pkthdr.len = (int)f.size();
	return head;
}

struct Fxp : iffix::Objects {
	fxp_model *model = nullptr;
	struct fxp_softc *sc = nullptr;
	bool attached = false;

	void SetUp() override
	{
		iffix::Objects::SetUp();
		fake::locks_reset();
		fake::physmem.clear();
		fake::physmem.active = true;     // the DMA areas get laid-out pages
		static bool bounce_ready;
		if (!bounce_ready) {
			busdma_host_init();
			bounce_ready = true;
		}
		delivered.clear();
		delivered_tagged.clear();
		made_nodes.clear();
		saved_log_level = configured_log_level;
		mb_fail_countdown = -1;
	}
	void TearDown() override
	{
		mb_fail_countdown = -1;
		configured_log_level = saved_log_level;
		if (sc != nullptr)
			release(sc, attached);
		for (auto *o : others)
			release(o, o->watchdog_listed);
		others.clear();
		this_re = saved_re;
		qvt_re_to_pfe_ifd_name[0] = qvt_re_to_ore_ifd_name[0] = '\0';
		fxp_late_list = nullptr;
		fxp_model_detach();
		fake::physmem.clear();
		delete model;
		iffix::Objects::TearDown();
	}
	// More controllers on the same model, for the unit choice.
	std::vector<struct fxp_softc *> others;
	int saved_log_level = 0;
	const struct re_info_t *saved_re = this_re;

	static void release(struct fxp_softc *c, bool listed)
	{
		if (listed) {
			callout_stop(&c->stat_ch);
			iftimer_remove(&c->watchdog);
			ifqflush(&c->ifx.snd);
			ifd_detach(&c->ifd);
			auto *f = (struct i802_filter *)c->ifd.ifd_i802_filter;
			if (f != nullptr) {
				i802_filter_free(f);
				free(f, M_IFMADDR);
			}
		}
		fxp_release(c);
		free(c, M_TEMP);
	}
	// Another controller claimed at PCI bus 0, the given slot.
	struct fxp_softc *claim(int slot, int unit = -1)
	{
		auto *c = (struct fxp_softc *)malloc(sizeof(struct fxp_softc), M_TEMP, M_WAITOK | M_ZERO);
		c->sc_st = 1;
		c->sc_sh = 1;
		c->rtp = SYS_RES_MEMORY;
		c->pci_slot = (uint8_t)slot;
		struct fxp_pci_ids ids = {0x8086, 0x1229, 0x8086, 1, 8, 0x0017, 8};
		EXPECT_EQ(fxp_attach_core(c, &ids), 0);
		fxp_attach_finish(c, unit >= 0 ? unit : 3 + (int)others.size());
		others.push_back(c);
		return c;
	}
	void make(int width, std::vector<uint16_t> words)
	{
		model = new fxp_model(width, words);
		fxp_model_attach(model);
		sc = (struct fxp_softc *)malloc(sizeof *sc, M_TEMP, M_WAITOK | M_ZERO);
		sc->sc_st = 1;
		sc->sc_sh = 1;
		sc->rtp = SYS_RES_MEMORY;
	}
	void attach(int revision = 8, int width = 6, uint16_t devid = 0x1229, uint16_t id = 0,
		    const uint8_t *mac = MAC)
	{
		make(width, fxp_model::image(width, mac, 0x0701, id));
		struct fxp_pci_ids ids = {0x8086, devid, 0x8086, 1, revision, 0x0017, 8};
		ASSERT_EQ(fxp_attach_core(sc, &ids), 0);
		fxp_attach_finish(sc, 0);
	}
	// Late attach and the first configuration change, which enables it.
	// link_up false: no cable at start-up (a PHY with link is up at once).
	void bring_up(int revision = 8, bool link_up = true)
	{
		attach(revision);
		fxp_late_attaches(nullptr);
		attached = true;
		sc->ifd.ifd_procs.input = record_input;
		model->link = link_up;
		ASSERT_EQ(change_flags(0), 0);
		intr();
		ASSERT_EQ(sc->tx_queued, 0);
		if (link_up)
			fxp_tick(sc);            // the first poll, due at once
	}
	int change_flags(uint32_t flags, const fxp_media_opts *mo = nullptr,
			 const uint8_t *sdl = nullptr, uint32_t snmp = 0)
	{
		struct fxp_ifd_req r = {};
		r.media = mo;
		r.sdl = sdl;
		r.flags = flags;
		r.snmp = snmp;
		return fxp_ifdconfig(&sc->ifd, 2, &r);
	}
	void intr() { fxp_intr(sc); }
	int rfas_posted()
	{
		int n = 0;
		for (struct fxp_rx *r = sc->rx_head; r != nullptr && n <= 200; r = r->rx_next)
			n++;
		return n;
	}
};

int sysctl_int(const char *name)
{
	kfix::sysctl_tree();
	int v = -1;
	size_t len = sizeof v;
	EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
	return v;
}

// --- EEPROM and MII ---

TEST_F(Fxp, EepromWidthAndWords)
{
	for (int width : {6, 8}) {
		SCOPED_TRACE(width);
		make(width, fxp_model::image(width, MAC, 0x0701));
		fxp_autosize_eeprom(sc);
		EXPECT_EQ(sc->eeprom_size, width);
		uint16_t w[7];
		fxp_read_eeprom(sc, w, 0, 7);
		for (int i = 0; i < 7; i++)
			EXPECT_EQ(w[i], model->ee[i]);
		EXPECT_EQ(model->ee_writes, 0);
		free(sc, M_TEMP);
		sc = nullptr;
		delete model;
		model = nullptr;
	}
}

TEST_F(Fxp, BlankEepromRepairedOnlyWhenAllIdentityWordsBlank)
{
	for (int width : {6, 8}) {
		SCOPED_TRACE(width);
		make(width, std::vector<uint16_t>(1u << width, 0xffff));
		fxp_autosize_eeprom(sc);
		uint16_t w5;
		fxp_read_eeprom(sc, &w5, 5, 1);
		EXPECT_EQ(w5, 0xffff);              // the rule is for words 0 and 6
		EXPECT_EQ(model->ee_writes, 0);
		uint16_t w[3];
		fxp_read_eeprom(sc, w, 0, 3);
		EXPECT_EQ(w[0] | w[1] | w[2], 0);
		for (int i = 0; i < 63; i++)
			EXPECT_EQ(model->ee[i], 0) << i;
		EXPECT_EQ(model->ee[63], 0xbaba);
		for (size_t i = 64; i < model->ee.size(); i++)
			EXPECT_EQ(model->ee[i], 0xffff) << i;
		EXPECT_FALSE(model->ee_write_enabled);
		free(sc, M_TEMP);
		sc = nullptr;
		delete model;
		model = nullptr;
	}
}

TEST_F(Fxp, OneBlankWordDoesNotEraseTheEeprom)
{
	auto img = fxp_model::image(6, MAC, 0x0701);
	img[0] = 0xffff;
	make(6, img);
	fxp_autosize_eeprom(sc);
	uint16_t w[3];
	fxp_read_eeprom(sc, w, 0, 3);
	EXPECT_EQ(w[0], 0xffff);
	EXPECT_EQ(w[1], img[1]);
	EXPECT_EQ(model->ee_writes, 0);
	EXPECT_EQ(model->ee, img);
	uint16_t phy;
	img[6] = 0xffff;
	model->ee[6] = 0xffff;
	fxp_read_eeprom(sc, &phy, 6, 1);
	EXPECT_EQ(phy, 0xffff);
	EXPECT_EQ(model->ee_writes, 0);
}

// The part counts as blank only when all of the address words and the PHY
// record read all ones: any one of them programmed keeps every word.
TEST_F(Fxp, AnyProgrammedIdentityWordKeepsTheEeprom)
{
	for (int programmed : {0, 1, 2, 6}) {
		SCOPED_TRACE(programmed);
		std::vector<uint16_t> img(64, 0xffff);
		img[(size_t)programmed] = 0x1234;
		make(6, img);
		fxp_autosize_eeprom(sc);
		uint16_t w[3], phy;
		fxp_read_eeprom(sc, w, 0, 3);
		fxp_read_eeprom(sc, &phy, 6, 1);
		EXPECT_EQ(model->ee_writes, 0);
		EXPECT_EQ(model->ee, img);
		free(sc, M_TEMP);
		sc = nullptr;
		delete model;
		model = nullptr;
	}
}

TEST_F(Fxp, ZeroEepromGivesZeroAddressAndDefaultPhy)
{
	make(6, std::vector<uint16_t>(64, 0));
	fxp_autosize_eeprom(sc);
	uint16_t w[3] = {1, 1, 1}, phy;
	fxp_read_eeprom(sc, w, 0, 3);
	EXPECT_EQ(w[0] | w[1] | w[2], 0);
	fxp_read_eeprom(sc, &phy, 6, 1);
	EXPECT_EQ(phy, 0x4701);
	EXPECT_EQ(model->ee_writes, 0);
}

TEST_F(Fxp, DynamicStandbyRewriteKeepsChecksum)
{
	for (int width : {6, 8}) {
		SCOPED_TRACE(width);
		attach(8, width, 0x1229, 0x0002 | 0x0100);
		EXPECT_EQ(model->ee[10], 0x0100);
		EXPECT_EQ(model->ee_sum(), 0xbaba);
		EXPECT_FALSE(model->ee_write_enabled);   // each word write ends disabled
		EXPECT_NE(model->ee[(1u << width) - 1], fxp_model::image(width, MAC, 0x0701, 0x0102).back());
		fxp_release(sc);
		free(sc, M_TEMP);
		sc = nullptr;
		fxp_late_list = nullptr;
		delete model;
		model = nullptr;
	}
	attach(6, 6, 0x1229, 0x0002);         // an 82559 below revision 8 keeps it
	EXPECT_EQ(model->ee[10], 0x0002);
	EXPECT_EQ(model->ee_writes, 0);
}

TEST_F(Fxp, MiiAccessAndTimeout)
{
	make(6, fxp_model::image(6, MAC, 0x0701));
	// The control word as the register lays it out: data, register in
	// bits 16-20, PHY in 21-25, operation 01 write / 10 read (the model
	// keeps the last word written, with the ready bit 28 it sets).
	fake::console.clear();
	fxp_mii_write(sc, 3, 4, 0x01e1);
	EXPECT_EQ(model->mdi, 0x10000000u | 0x04000000u | (3u << 21) | (4u << 16) | 0x01e1u);
	EXPECT_EQ(fxp_mii_read(sc, 3, 4), 0x01e1);
	EXPECT_EQ(model->mdi & 0xffff0000u, 0x10000000u | 0x08000000u | (3u << 21) | (4u << 16));
	EXPECT_EQ(fake::console.find("timed out"), std::string::npos) << fake::console;
	model->link = false;
	EXPECT_EQ(fxp_mii_read(sc, 1, 1) & 4, 0);
	// Never ready: bounded, a line each way, and a read answers the data
	// bits the register last held.
	model->mdi_stuck = true;
	fake::console.clear();
	EXPECT_EQ(fxp_mii_read(sc, 1, 4), 0x01e1);
	EXPECT_NE(fake::console.find("fxp_miibus_readreg: timed out\n"), std::string::npos)
	    << fake::console;
	fake::console.clear();
	fxp_mii_write(sc, 1, 4, 0x0101);
	EXPECT_NE(fake::console.find("fxp_miibus_writereg: timed out\n"), std::string::npos)
	    << fake::console;
}

// --- attach, configure ---

struct ConfigCase {
	int revision;
	uint32_t cfgflags;
	uint8_t bytes[23];
	size_t sent;
};

// Transcribed by hand from the byte table, per controller kind.
const ConfigCase config_cases[] = {
	{1, 0, {22, 0x08, 0, 0x00, 0, 0, 0xb2, 0x03, 0x01, 0, 0x2e, 0, 0x60, 0, 0xf2, 0x48, 0, 0x40,
		0xb3, 0x80, 0x3f, 0x05, 0}, 22},
	{8, 0, {22, 0x08, 0, 0x01, 0, 0, 0x22, 0x03, 0x01, 0, 0x2e, 0, 0x60, 0, 0xf2, 0x48, 0, 0x40,
		0xbb, 0x80, 0x3f, 0x05, 0}, 22},
	{8, 0x100, {22, 0x08, 0, 0x01, 0, 0, 0xa2, 0x02, 0x01, 0, 0x2e, 0, 0x60, 0, 0xf2, 0x49, 0,
		    0x40, 0xba, 0x80, 0x3f, 0x05, 0}, 22},
	{13, 0, {32, 0x08, 0, 0x01, 0, 0, 0x22, 0x23, 0x01, 0, 0x2e, 0, 0x60, 0, 0xf2, 0x48, 0, 0x40,
		 0xbb, 0x80, 0x3f, 0x05, 1}, 32},
};

TEST_F(Fxp, ConfigureBytesByFeature)
{
	for (const ConfigCase &c : config_cases) {
		SCOPED_TRACE(c.revision);
		SCOPED_TRACE(c.cfgflags);
		bring_up(c.revision);
		if (c.cfgflags != 0) {
			ASSERT_EQ(change_flags(c.cfgflags), 0);
		}
		ASSERT_EQ(model->config.size(), c.sent);
		for (int i = 0; i < 23 && i < (int)c.sent; i++)
			EXPECT_EQ(model->config[i], c.bytes[i]) << "byte " << i;
		EXPECT_EQ(memcmp(model->ias, MAC, 6), 0);
		EXPECT_EQ(sc->rfa_size, c.revision >= 12 ? 32 : 16);
		EXPECT_EQ(sc->tx_cmd, c.revision >= 12 ? 9 : 4);
		TearDown();
		sc = nullptr;
		model = nullptr;
		attached = false;
		SetUp();
	}
}

TEST_F(Fxp, LateAttachNamesAndIndexes)
{
	attach();
	EXPECT_EQ(sc->ifd.ifd_flags, (uint32_t)FXP_CFG_DISABLED);
	EXPECT_EQ(sc->ifd.ifd_index, 1);
	EXPECT_EQ(sc->ifd.ifd_gen, 2u);
	EXPECT_EQ(sc->ifx.snd.ifq_maxlen, 1250000u);
	// The PHY was reset at attach, before anything enabled the port.
	ASSERT_FALSE(model->phy_writes.empty());
	EXPECT_EQ(model->phy_writes[0], (std::pair<int, uint16_t>(0, 0x8000)));
	ASSERT_TRUE(mtx_owned(&Giant));     // the fixture's thread holds it once
	mtx_unlock(&Giant);
	fxp_late_attaches(nullptr);
	bool giant_after = mtx_owned(&Giant);
	mtx_lock(&Giant);
	attached = true;
	EXPECT_STREQ(sc->ifd.ifd_name, "fxp0");
	EXPECT_EQ(ifd_find("fxp0", 4), &sc->ifd);
	EXPECT_EQ(memcmp(((struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0])->la_addr, MAC, 6), 0);
	EXPECT_FALSE(sc->initialized);       // disabled until the first change
	EXPECT_EQ(model->config.size(), 0u);
	// Its node, made under Giant (the network code's lock), Giant free again.
	ASSERT_EQ(made_nodes.size(), 1u);
	EXPECT_EQ(made_nodes[0].sc, sc);
	EXPECT_EQ(made_nodes[0].unit, 0);
	EXPECT_TRUE(made_nodes[0].giant);
	EXPECT_FALSE(giant_after);
}

// What the late attach leaves besides the name: the EEPROM's address byte
// for byte, the routing engine's own slot, the watchdog timer listed and
// idle, the statistics poll armed, the diagnostic destination.
TEST_F(Fxp, LateAttachLeavesTimersAndDefaults)
{
	static const uint8_t odd[6] = {0x02, 0x15, 0x27, 0x39, 0x4b, 0x5d};
	attach(8, 6, 0x1229, 0, odd);
	EXPECT_EQ(sc->ifd.ifd_media.ifm_slot, 0xff);
	fxp_late_attaches(nullptr);
	attached = true;
	EXPECT_EQ(memcmp(((struct ether_lladdr_rec *)sc->ifd.ifd_lladdr_recs[0])->la_addr, odd, 6), 0);
	EXPECT_TRUE(sc->watchdog_listed);
	EXPECT_EQ(sc->watchdog.it_fn, fxp_watchdog);
	EXPECT_EQ(sc->watchdog.it_index, sc->ifd.ifd_index);
	EXPECT_EQ(sc->watchdog.it_count, 0);
	EXPECT_TRUE(callout_pending(&sc->stat_ch));
	static const uint8_t dest[6] = {0x02, 0x00, 0x00, 0x00, 0xff, 0x01};
	EXPECT_EQ(memcmp(sc->diag.dest, dest, 6), 0);
	EXPECT_EQ(sc->diag.lock, &sc->sc_mtx);
}

// The send queue's packet limit: a quarter of the mbufs, at most 4,166;
// with no mbuf limit set (four mbufs a cluster) a quarter of that.
TEST_F(Fxp, SendQueuePacketLimit)
{
	attach();
	int saved_mbufs = nmbufs, saved_clusters = nmbclusters;
	const struct {
		int mbufs, clusters;
		uint32_t want;
	} rows[] = {{8000, 1024, 2000}, {16664, 1024, 4166}, {16660, 1024, 4165},
		    {20000, 1024, 4166}, {100000, 1024, 4166}, {0, 1000, 1000}, {0, 30000, 4166}};
	int slot = 10;
	for (const auto &r : rows) {
		nmbufs = r.mbufs;
		nmbclusters = r.clusters;
		struct fxp_softc *c = claim(slot++);
		EXPECT_EQ(c->ifx.snd.ifq_maxcount, r.want) << r.mbufs << " " << r.clusters;
		EXPECT_EQ(c->ifx.snd.ifq_maxlen, 1250000u);
	}
	nmbufs = saved_mbufs;
	nmbclusters = saved_clusters;
}

// Bus units 0 to 2 reserve interface indexes 1 to 3 (generations 2 to 4)
// when claimed; unit 3 leaves both to the interface layer.
TEST_F(Fxp, ClaimedUnitsReserveTheFirstIndexes)
{
	attach();
	EXPECT_EQ(sc->ifd.ifd_index, 1);
	const struct {
		int unit;
		uint16_t index;
		uint32_t gen;
	} rows[] = {{1, 2, 3}, {2, 3, 4}, {3, 0, 0}, {4, 0, 0}};
	int slot = 10;
	for (const auto &r : rows) {
		struct fxp_softc *c = claim(slot++, r.unit);
		EXPECT_EQ(c->ifd.ifd_index, r.index) << r.unit;
		EXPECT_EQ(c->ifd.ifd_gen, r.gen) << r.unit;
	}
}

// A model's location map names the unit of each controller by its PCI
// place; one that only a row marked absent names stays without interface.
TEST_F(Fxp, LocationMapChoosesUnits)
{
	attach();                      // slot 0, claimed first
	struct fxp_softc *b = claim(4), *c = claim(5);
	static const struct re_pci_loc map[] = {
	    {1, 1, 0, 4, 0, 0, {}}, {2, 0, 0, 5, 0, 2, {}}, {3, 1, 0, 0, 0, 1, {}},
	    {RE_PCI_LOC_END, 0, 0, 0, 0, 0, {}}};
	static struct re_info_t model = {};
	model.fxp_pci_map = map;
	this_re = &model;
	fxp_late_attaches(nullptr);
	attached = true;
	EXPECT_STREQ(b->ifd.ifd_name, "fxp0");
	EXPECT_STREQ(sc->ifd.ifd_name, "fxp1");
	// Indexes follow the unit the map gave, not the order of claiming.
	EXPECT_EQ(b->ifd.ifd_index, 1);
	EXPECT_EQ(sc->ifd.ifd_index, 2);
	EXPECT_EQ(ifd_find("fxp0", 4), &b->ifd);
	EXPECT_EQ(ifd_find("fxp1", 4), &sc->ifd);
	EXPECT_FALSE(c->watchdog_listed);
	EXPECT_EQ(c->ifd.ifd_name[0], '\0');
	EXPECT_EQ(ifd_find("fxp2", 4), nullptr);
	EXPECT_EQ(fxp_late_list, nullptr);
	ASSERT_EQ(made_nodes.size(), 2u);           // fxp0 and fxp1 only
	EXPECT_EQ(made_nodes[0].sc, b);
	EXPECT_EQ(made_nodes[0].unit, 0);
	EXPECT_EQ(made_nodes[1].sc, sc);
	EXPECT_EQ(made_nodes[1].unit, 1);
}

// Without a map the units follow the order of attach.
TEST_F(Fxp, WithoutMapUnitsFollowAttachOrder)
{
	attach();
	struct fxp_softc *b = claim(4), *c = claim(5);
	static struct re_info_t model = {};
	this_re = &model;
	fxp_late_attaches(nullptr);
	attached = true;
	EXPECT_STREQ(sc->ifd.ifd_name, "fxp0");
	EXPECT_STREQ(b->ifd.ifd_name, "fxp1");
	EXPECT_STREQ(c->ifd.ifd_name, "fxp2");
	EXPECT_EQ(b->ifd.ifd_index, 2);
	EXPECT_EQ(c->ifd.ifd_index, 3);
}

// On a model whose internal ports take formed addresses, fxp0 still reads
// its EEPROM; fxp1 (here the port toward the forwarding engine) takes the
// formed one; fxp2, neither internal port, comes up with the zero address.
TEST_F(Fxp, InternalPortsTakeFormedAddresses)
{
	attach();
	struct fxp_softc *b = claim(4), *c = claim(5);
	static struct re_info_t model = {};
	model.re_flags = RE_F_INTERNAL_MAC;
	this_re = &model;
	strcpy(qvt_re_to_pfe_ifd_name, "fxp0");
	strcpy(qvt_re_to_ore_ifd_name, "fxp1");
	fxp_late_attaches(nullptr);
	attached = true;
	auto mac_of = [](struct fxp_softc *x) {
		return ((struct ether_lladdr_rec *)x->ifd.ifd_lladdr_recs[0])->la_addr;
	};
	EXPECT_EQ(memcmp(mac_of(sc), MAC, 6), 0);
	uint8_t formed[6];
	ASSERT_EQ(qvt_form_re_mac_addr("fxp1", formed), 1);
	EXPECT_EQ(memcmp(mac_of(b), formed, 6), 0);
	EXPECT_EQ(formed[0], 0x02);
	static const uint8_t zero[6] = {};
	EXPECT_EQ(memcmp(mac_of(c), zero, 6), 0);
}

// The node's command values, encoded by hand from the command table
// (group 'z', direction and record length) apart from the header's macros.
TEST(FxpIoctl, CommandValues)
{
	static const struct {
		unsigned long cmd, want;
	} rows[] = {
	    {NICDIAG_CFG_READ, 0xc0087a01u},
	    {NICDIAG_CFG_WRITE, 0x80087a02u},
	    {NICDIAG_REG_READ, 0xc0087a03u},
	    {NICDIAG_REG_WRITE, 0x80087a04u},
	    {NICDIAG_MEM_READ, 0xc0087a05u},
	    {NICDIAG_MEM_WRITE, 0x80087a06u},
	    {NICDIAG_LOOPBACK_MODE, 0x80047a07u},
	    {NICDIAG_LOOPBACK_SEND, 0x800c7a08u},
	    {NICDIAG_RESET, 0x20007a09u},
	    {NICDIAG_EXTERNAL_MODE, 0x80047a0au},
	    {NICDIAG_EXTERNAL_SEND, 0x800c7a0bu},
	    {NICDIAG_SET_DEST, 0x80067a0cu},
	};
	for (auto &r : rows)
		EXPECT_EQ(r.cmd, r.want) << std::hex << r.want;
}

TEST_F(Fxp, IdentTableOrder)
{
	int n = 0;
	while (fxp_ident_table[n].devid != 0)
		n++;
	EXPECT_EQ(n, 43);
	struct {
		uint16_t dev;
		int rev;
		const char *name;
	} cases[] = {
	    {0x1229, 1, "Intel 82557 Pro/100 Ethernet"},
	    {0x1229, 5, "Intel 82558 Pro/100 Ethernet"},
	    {0x1229, 9, "Intel 82559ER Pro/100 Ethernet"},
	    {0x1229, 13, "Intel 82550 Pro/100 Ethernet"},
	    {0x1229, 16, "Intel 82551 Pro/100 Ethernet"},
	    {0x1229, 11, "Intel 82557/8/9 Pro/100 Ethernet"},
	    {0x1209, 0, "Intel 82559ER Embedded 10/100 Ethernet"},
	    {0x27dc, 3, "Intel 82801GB (ICH7) 10/100 Ethernet"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(fxp_ident_lookup(0x8086, c.dev, c.rev)->name, c.name);
	EXPECT_EQ(fxp_ident_lookup(0x8086, 0x1000, 0), nullptr);
	EXPECT_EQ(fxp_ident_lookup(0x10ec, 0x1229, 8), nullptr);
}

// --- transmit ---

TEST_F(Fxp, FramesLeaveByteForByte)
{
	bring_up();
	std::vector<std::vector<uint8_t>> sent;
	for (size_t len : {60, 61, 1000, 1514}) {
		sent.push_back(frame(MAC, len, (uint8_t)len));
		ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(sent.back())), 0);
	}
	intr();
	ASSERT_EQ(model->tx.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++)
		EXPECT_EQ(model->tx[i], sent[i]);
	EXPECT_EQ(sc->tx_queued, 0);
	EXPECT_EQ(sc->ifx.obytes, 60u + 61 + 1000 + 1514);
}

// A capture listener sees each frame sent (out) and received (in); none
// while nobody listens.
TEST_F(Fxp, CaptureListenerSeesBothDirections)
{
	bring_up();
	int mark = 0;
	host_bpf_tap = {};
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	intr();
	EXPECT_EQ(host_bpf_tap.calls, 0);
	sc->ifd.ifd_bpf = &mark;
	const struct { bool out; uint32_t len; } rows[] = {{true, 61}, {false, 70}};
	for (const auto &r : rows) {
		host_bpf_tap = {};
		if (r.out)
			ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, r.len))), 0);
		else
			model->receive(frame(MAC, r.len));
		intr();
		EXPECT_EQ(host_bpf_tap.calls, 1) << r.out;
		EXPECT_EQ(host_bpf_tap.owner, &sc->ifd);
		EXPECT_EQ(host_bpf_tap.dir, r.out ? 0 : 1);
		EXPECT_EQ(host_bpf_tap.len, r.len);
	}
	sc->ifd.ifd_bpf = nullptr;
}

TEST_F(Fxp, LongChainsAreCompacted)
{
	for (int rev : {8, 13}) {
		SCOPED_TRACE(rev);
		bring_up(rev);
		int max = rev >= 12 ? 31 : 32;
		auto f = frame(MAC, 1400);
		ASSERT_EQ(fxp_devoutput(&sc->ifd, chain(f, max)), 0);
		struct fxp_cb_tx *cb = sc->tx_last->tx_cb;
		EXPECT_EQ(cb->tbd_number, max);
		ASSERT_EQ(fxp_devoutput(&sc->ifd, chain(f, max + 1)), 0);
		cb = sc->tx_last->tx_cb;
		EXPECT_LT(cb->tbd_number, max);
		intr();
		ASSERT_EQ(model->tx.size(), 2u);
		EXPECT_EQ(model->tx[0], f);
		EXPECT_EQ(model->tx[1], f);
		TearDown();
		sc = nullptr;
		model = nullptr;
		attached = false;
		SetUp();
	}
}

// A long chain that cannot be compacted is dropped and ends the start:
// what follows it waits in the send queue for the next one.
TEST_F(Fxp, UncompactableChainIsDroppedAndEndsTheStart)
{
	bring_up();
	auto f = frame(MAC, 1400), g = frame(MAC, 100, 3);
	sc->need_mcsetup = 1;                // keeps the start from draining
	ASSERT_EQ(fxp_devoutput(&sc->ifd, chain(f, 33)), 0);
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(g)), 0);
	sc->need_mcsetup = 0;
	u_int mbufs = mbstat.m_mbufs;
	mb_fail_countdown = 0;               // the compaction's first allocation
	fxp_start(&sc->ifd);
	mb_fail_countdown = -1;
	EXPECT_EQ(sc->tx_queued, 0);
	EXPECT_EQ(sc->ifx.snd.ifq_count, 1u);
	EXPECT_EQ(mbstat.m_mbufs, mbufs - 33);
	fxp_start(&sc->ifd);
	intr();
	ASSERT_EQ(model->tx.size(), 1u);
	EXPECT_EQ(model->tx[0], g);
}

TEST_F(Fxp, RingHoldsAtMost255AndInterruptAt119)
{
	bring_up();
	model->cu_hold = true;
	auto f = frame(MAC, 60);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
	EXPECT_EQ(sc->tx_queued, 255);
	EXPECT_EQ(sc->ifx.snd.ifq_count, 45u);
	int with_irq = 0;
	for (int i = 0; i < FXP_NTXCB; i++)
		if (sc->cbl_list[i].hdr.cb_command & FXP_CB_COMMAND_I)
			with_irq++;
	EXPECT_EQ(with_irq, 1);
	EXPECT_EQ(sc->watchdog.it_count, 5);
	model->cu_hold = false;
	model->write(FXP_CSR_SCB_COMMAND, 1, FXP_SCB_COMMAND_CU_RESUME);
	intr();
	intr();
	EXPECT_EQ(model->tx.size(), 300u);
	EXPECT_EQ(sc->ifx.snd.ifq_count, 0u);
}

TEST_F(Fxp, FullQueueQueuesOneMoreThenDrops)
{
	bring_up();
	model->cu_hold = true;
	sc->need_mcsetup = 1;                // keeps the start from draining
	auto f = frame(MAC, 60);
	// Full at the packet limit, then at the byte limit: both "at or above",
	// two frames of 60 bytes reaching either.
	const struct {
		uint32_t maxcount, maxlen;
	} limits[] = {{2, 1250000}, {1000, 2 * 60}};
	for (auto l : limits) {
		sc->ifx.snd.ifq_maxcount = l.maxcount;
		sc->ifx.snd.ifq_maxlen = l.maxlen;
		EXPECT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
		EXPECT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
		EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_OACTIVE);
		EXPECT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);   // sets the full flag
		EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_OACTIVE);
		int drops = sc->ifx.snd.ifq_drops;
		EXPECT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), ENOBUFS);
		EXPECT_FALSE(mtx_owned(&sc->sc_mtx));
		EXPECT_EQ(sc->ifx.snd.ifq_drops, drops + 1) << l.maxcount << " " << l.maxlen;
		ifqflush(&sc->ifx.snd);
		sc->ifd.ifd_devflags &= (uint16_t)~FXP_IFD_OACTIVE;
	}
	sc->need_mcsetup = 0;
}

// --- receive ---

TEST_F(Fxp, ReceiveDropsRuntsAndCrcErrors)
{
	bring_up();
	auto good = frame(MAC, 60), header_only = frame(MAC, 14);
	u_int mbufs = mbstat.m_mbufs;
	model->receive(frame(MAC, 13));
	model->receive(frame(MAC, 64), true);
	model->receive(header_only);
	model->receive(good);
	intr();
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_EQ(delivered[0], header_only);
	EXPECT_EQ(delivered[1], good);
	EXPECT_EQ(rfas_posted(), 128);
	EXPECT_EQ(sc->ifx.ibytes, 74u);     // only what went up
	EXPECT_EQ(mbstat.m_mbufs, mbufs);   // the dropped ones freed
}

// A unicast prefix in the address filter makes the controller
// promiscuous and marks the filter for software filtering: frames whose
// destination no entry covers are dropped before the interface layer.
TEST_F(Fxp, SoftwareFilterDropsUncoveredFrames)
{
	bring_up();
	auto *f = (struct i802_filter *)sc->ifd.ifd_i802_filter;
	ASSERT_NE(f, nullptr);
	static const uint8_t prefix[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x00};
	int program = 0;
	ASSERT_EQ(i802_filter_add(f, 40, prefix, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
	fxp_mfilter(&sc->ifd, nullptr, nullptr);
	EXPECT_TRUE(sc->need_promisc);
	EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_PROMISC);
	EXPECT_TRUE(f->if_mode & 0x8000);
	EXPECT_EQ(model->config[15] & 0x01, 0x01);      // the chip takes everything
	static const uint8_t in_prefix[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x42};
	static const uint8_t stranger[6] = {0x02, 0x00, 0x00, 0x00, 0x08, 0x42};
	auto own = frame(MAC, 60, 1), covered = frame(in_prefix, 60, 2),
	     other = frame(stranger, 60, 3);
	u_int mbufs = mbstat.m_mbufs;
	model->receive(own);
	model->receive(other);
	model->receive(covered);
	intr();
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_EQ(delivered[0], own);
	EXPECT_EQ(delivered[1], covered);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);   // the stranger freed
	// Without the prefix the mark goes and the controller filters again.
	int hw = 0;
	void *sub = nullptr;
	ASSERT_EQ(i802_filter_remove(f, 40, prefix, 0, &program, &hw, &sub), 0);
	fxp_mfilter(&sc->ifd, nullptr, nullptr);
	EXPECT_FALSE(f->if_mode & 0x8000);
	EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_PROMISC);
	EXPECT_EQ(model->config[15] & 0x01, 0x00);
}

// Frames on the port toward the forwarding engine (index 1) carry the
// empty type-45 tag while this engine is no transit host; other ports'
// frames do not.
// Frames from the forwarding engine's port are tagged only while this
// engine is no transit host: net.transit_re 0.
TEST_F(Fxp, FirstPortTagsItsFrames)
{
	bring_up();
	ASSERT_EQ(sc->ifd.ifd_index, 1);
	EXPECT_EQ(sysctl_int("net.transit_re"), 1);
	const struct { uint16_t index; int transit; bool tagged; } rows[] = {
		{1, 0, true}, {2, 0, false}, {1, 1, false}, {3, 1, false},
	};
	for (const auto &r : rows) {
		int v = r.transit;
		ASSERT_EQ(kernel_sysctlbyname(curthread, "net.transit_re", nullptr, nullptr, &v,
					      sizeof v, nullptr, 0),
			  0);
		sc->ifd.ifd_index = r.index;
		delivered_tagged.clear();
		model->receive(frame(MAC, 60));
		intr();
		ASSERT_EQ(delivered_tagged.size(), 1u);
		EXPECT_EQ(delivered_tagged[0], r.tagged) << r.index << "/" << r.transit;
	}
	sc->ifd.ifd_index = 1;
	rt_pfe_transit_host = 1;
}

// Output while the poll waits for link after a PHY reset is queued, not
// started; the interface layer's flags change, the SNMP index and the
// address are announced with their own change flags.
TEST_F(Fxp, QueuedUntilLinkAndChangeFlags)
{
	bring_up(8, false);
	ASSERT_EQ(sc->stats_state, 1);
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	EXPECT_EQ(model->tx.size(), 0u);
	EXPECT_EQ(sc->ifx.snd.ifq_count, 1u);
	iffix::trace().clear();
	int configs = (int)model->port_resets;
	ASSERT_EQ(change_flags(0, nullptr, nullptr, 77), 0);
	EXPECT_EQ(sc->ifd.ifd_snmp_index, 77u);
	EXPECT_EQ((int)model->port_resets, configs);      // no re-initialisation
	ASSERT_EQ(iffix::trace().size(), 1u);
	EXPECT_EQ(iffix::trace()[0], "ifd 2 fxp0 0x2000 +ifs");
	// A new station address: the filter and the chip's own address follow.
	static const uint8_t next[6] = {0x02, 0x00, 0x00, 0x00, 0x33, 0x01};
	uint8_t sdl[20] = {18, 18, 0, 0, 0, 0, 0, 0, 6 /* type */, 0, 6, 0};
	memcpy(sdl + 12, next, 6);
	iffix::trace().clear();
	ASSERT_EQ(change_flags(0, nullptr, sdl), 0);
	EXPECT_EQ(memcmp(model->ias, next, 6), 0);
	auto *f = (struct i802_filter *)sc->ifd.ifd_i802_filter;
	EXPECT_NE(i802_filter_match(f, next), nullptr);
	EXPECT_EQ(i802_filter_match(f, MAC), nullptr);
	// The new address is a whole 48-bit station entry, not a prefix, and
	// nothing of the old one is left.
	struct seen {
		int next48, old, prefixes;
	} seen = {};
	i802_filter_walk(
	    f,
	    [](struct i802_entry *e, void *arg) {
		    auto *v = (struct seen *)arg;
		    if (memcmp(e->ie_addr, next, 6) == 0 && e->ie_plen == 48)
			    v->next48++;
		    if (memcmp(e->ie_addr, MAC, 5) == 0)
			    v->old++;
		    if (e->ie_plen != 48)
			    v->prefixes++;
		    return 0;
	    },
	    &seen);
	EXPECT_EQ(seen.next48, 1);
	EXPECT_EQ(seen.old, 0);
	EXPECT_EQ(seen.prefixes, 0);
	EXPECT_EQ(f->if_uprefix_count, 0u);
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_EQ(iffix::trace()[0], "ifd 2 fxp0 0x8 +ifs");
}

// Mode 2 asks the chip for promiscuous reception; the reset command leaves
// both modes and the promiscuous request; switching a mode on flushes
// the send queue.
TEST_F(Fxp, DiagnosticModeFlagsAndReset)
{
	bring_up(8, false);                   // output stays queued
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	ASSERT_EQ(sc->ifx.snd.ifq_count, 1u);
	sc->ifd.ifd_devflags |= FXP_IFD_OACTIVE;
	uint32_t on[1] = {1};
	ASSERT_EQ(fxp_ioctl_body(sc, NICDIAG_EXTERNAL_MODE, on, FWRITE), 0);
	EXPECT_EQ(sc->ifx.snd.ifq_count, 0u);
	EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_OACTIVE);
	EXPECT_TRUE(sc->ifd.ifd_flags & FXP_CFG_PROMISC);
	EXPECT_EQ(model->config[15] & 0x01, 0x01);
	ASSERT_EQ(fxp_ioctl_body(sc, NICDIAG_RESET, nullptr, FWRITE), 0);
	EXPECT_FALSE(is_fxp_mode(sc, 3));
	EXPECT_FALSE(sc->ifd.ifd_flags & FXP_CFG_PROMISC);
	EXPECT_EQ(model->config[15] & 0x01, 0x00);
	EXPECT_EQ(sc->diag.lock, &sc->sc_mtx);
}

// The countdowns the watchdog runs on: 2 s after a multicast setup that
// ran at once, 5 s while one waits behind queued blocks, 0 once a
// transmit interrupt came.
TEST_F(Fxp, WatchdogCountdowns)
{
	bring_up();
	fxp_mc_setup(&sc->ifd);
	EXPECT_EQ(sc->watchdog.it_count, 2);
	intr();
	EXPECT_EQ(sc->watchdog.it_count, 0);
	model->cu_hold = true;
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	fxp_mc_setup(&sc->ifd);
	EXPECT_TRUE(sc->need_mcsetup);
	EXPECT_EQ(sc->watchdog.it_count, 5);
	model->cu_hold = false;
	model->write(FXP_CSR_SCB_COMMAND, 1, FXP_SCB_COMMAND_CU_RESUME);
	intr();
	EXPECT_FALSE(sc->need_mcsetup);          // ran, and its interrupt cleared the count
	EXPECT_EQ(sc->watchdog.it_count, 0);
}

// Losing the link flushes the send queue and marks the port down; a
// receiver idle for more than 60 collections reprograms the filter.
TEST_F(Fxp, LinkLossAndIdleReceiver)
{
	bring_up();
	int mcs = model->mcs_count;
	sc->rx_idle_secs = 61;
	sc->stats_state = 2;
	fxp_tick(sc);
	EXPECT_EQ(model->mcs_count, mcs + 1);
	EXPECT_EQ(sc->rx_idle_secs, 0);
	sc->rx_idle_secs = 60;
	sc->stats_state = 2;
	fxp_tick(sc);
	EXPECT_EQ(model->mcs_count, mcs + 1);
	ifq_append(&sc->ifx.snd, pkt(frame(MAC, 60)));
	model->link = false;
	sc->stats_state = 2;
	iffix::trace().clear();
	fxp_tick(sc);
	EXPECT_EQ(sc->ifx.snd.ifq_count, 0u);
	EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_LINKDOWN);
	EXPECT_TRUE(sc->ifd.ifd_flags & FXP_CFG_LINKDOWN);
	EXPECT_EQ(sc->stats_state, 2);
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_NE(iffix::trace()[0].find("0x4002"), std::string::npos) << iffix::trace()[0];
}

// The receive-idle count of the collection passes: reset by frames in the
// dump, by an input count grown since the last pass, or by an input count
// past 32 bits; otherwise one more.
TEST_F(Fxp, ReceiveIdleCountByCollectionPass)
{
	bring_up();
	auto collect = [&](uint32_t rx_good) {
		for (int w = 0; w < 16; w++)
			sc->fxp_stats->w[w] = 0;
		sc->fxp_stats->w[FXP_ST_RX_GOOD] = rx_good;
		sc->stats_state = 4;
		fxp_tick(sc);
		return sc->rx_idle_secs;
	};
	sc->rx_idle_secs = 7;
	EXPECT_EQ(collect(5), 0);  // frames in this dump
	EXPECT_EQ(collect(0), 0);  // the count grew since the last pass
	EXPECT_EQ(collect(0), 1);
	EXPECT_EQ(collect(0), 2);
	sc->ifx.ipackets = (1ull << 32) | 3;
	EXPECT_EQ(collect(0), 0);  // past 32 bits
	EXPECT_EQ(collect(0), 0);
	// After a collection the link is checked again on every tenth second
	// since boot, else the next dump is started.
	int saved = ticks;
	const struct {
		int secs, frac, next;
	} marks[] = {{10, 0, 2}, {11, 0, 3}, {20, 5, 2}, {19, 0, 3}, {30, 0, 2}, {9, 0, 3}};
	for (const auto &mk : marks) {
		ticks = mk.secs * hz + mk.frac;
		collect(0);
		EXPECT_EQ(sc->stats_state, mk.next) << mk.secs;
	}
	ticks = saved;
}

// A second station address asks the chip for several individual
// addresses; in all-multicast mode the list walk stops at the first group
// or broadcast entry, so it keeps the unicast entries before them only.
TEST_F(Fxp, SecondStationAddressAndAllMulticastList)
{
	bring_up();
	auto *f = (struct i802_filter *)sc->ifd.ifd_i802_filter;
	static const uint8_t second[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
	static const uint8_t gprefix[6] = {0x01, 0x00, 0x5e, 0, 0, 0};
	static const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
	int program = 0;
	ASSERT_EQ(i802_filter_add(f, 48, second, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
	fxp_mfilter(&sc->ifd, nullptr, nullptr);
	EXPECT_TRUE(sc->need_multiaddr);
	EXPECT_EQ(model->config[20] & 0x40, 0x40);
	ASSERT_EQ(change_flags(FXP_CFG_ALLMULTI), 0);
	intr();
	EXPECT_TRUE(sc->need_allmulti);
	ASSERT_EQ(model->mcast.size(), 1u);      // the broadcast entry ends it
	EXPECT_EQ(memcmp(model->mcast[0].data(), second, 6), 0);
	ASSERT_EQ(i802_filter_add(f, 48, group, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
	ASSERT_EQ(i802_filter_add(f, 24, gprefix, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
	fxp_mfilter(&sc->ifd, nullptr, nullptr);
	intr();                                  // a setup deferred behind the ring runs
	EXPECT_FALSE(sc->need_mcsetup);
	EXPECT_EQ(model->mcast.size(), 0u);      // a group entry comes first
}

// The National PHYs get their configuration register set before the
// media are programmed.
TEST_F(Fxp, NationalPhyConfigurationRegister)
{
	make(6, fxp_model::image(6, MAC, 0x0401));
	struct fxp_pci_ids ids = {0x8086, 0x1229, 0x8086, 1, 8, 0x0017, 8};
	ASSERT_EQ(fxp_attach_core(sc, &ids), 0);
	fxp_attach_finish(sc, 0);
	fxp_late_attaches(nullptr);
	attached = true;
	model->phy[23] = 0x0100;
	ASSERT_EQ(change_flags(0), 0);
	bool set = false;
	for (auto &w : model->phy_writes)
		set = set || (w.first == 23 && w.second == 0x0522);
	EXPECT_TRUE(set);
}

// A PHY type the driver does not program is named in a warning unless both
// type and address are 0; nothing is written to its media registers.
struct UnsupportedPhy {
	uint16_t word; // EEPROM word 6: type in bits 8-13, address in 0-4
	const char *line;
};
struct FxpUnsupportedPhy : Fxp, ::testing::WithParamInterface<UnsupportedPhy> {};

TEST_P(FxpUnsupportedPhy, Warning)
{
	const UnsupportedPhy &r = GetParam();
	make(6, fxp_model::image(6, MAC, r.word));
	struct fxp_pci_ids ids = {0x8086, 0x1229, 0x8086, 1, 8, 0x0017, 8};
	ASSERT_EQ(fxp_attach_core(sc, &ids), 0);
	fxp_attach_finish(sc, 0);
	fxp_late_attaches(nullptr);
	attached = true;
	fake::console.clear();
	model->phy_writes.clear();
	ASSERT_EQ(change_flags(0), 0);
	EXPECT_NE(fake::console.find(r.line), std::string::npos) << fake::console;
	for (auto &w : model->phy_writes)
		EXPECT_TRUE(w.first == 0 && w.second == 0x8000) << w.first << " " << w.second;
}
INSTANTIATE_TEST_SUITE_P(
    Phy, FxpUnsupportedPhy,
    ::testing::Values(UnsupportedPhy{0x0100, "fxp0: warning: unsupported PHY, type = 1, addr = 0\n"},
		      UnsupportedPhy{0x0001, "fxp0: warning: unsupported PHY, type = 0, addr = 1\n"},
		      UnsupportedPhy{0x0503, "fxp0: warning: unsupported PHY, type = 5, addr = 3\n"}));

// Frames that arrive while the interface layer works on a ring that ran
// full find areas: the receive unit is restarted before the first frame
// goes up, not after the last.
fxp_model *arriving_model;
int arriving_left;
int input_while_arriving(ifd_t *ifd, struct mbuf *m)
{
	for (; arriving_left > 0; arriving_left--)
		arriving_model->receive(frame(MAC, 60, (uint8_t)(200 + arriving_left)));
	return record_input(ifd, m);
}

TEST_F(Fxp, FramesArrivingDuringInputFindAreas)
{
	bring_up();
	for (int i = 0; i < FXP_NRFABUFS; i++)
		ASSERT_TRUE(model->receive(frame(MAC, 60, (uint8_t)i)));
	EXPECT_FALSE(model->receive(frame(MAC, 60)));      // full: this one is lost
	int lost = model->rx_dropped;
	arriving_model = model;
	arriving_left = 10;
	sc->ifd.ifd_procs.input = input_while_arriving;
	intr();
	EXPECT_EQ(model->rx_dropped, lost);
	EXPECT_EQ(delivered.size(), (size_t)FXP_NRFABUFS + 10);
	EXPECT_EQ(rfas_posted(), FXP_NRFABUFS);
	EXPECT_EQ(sc->ifx.rx_rnr, 1u);
	for (size_t i = 0; i < delivered.size(); i++)   // in the order they came
		EXPECT_EQ(delivered[i], frame(MAC, 60, (uint8_t)(i < 128 ? i : 200 + 10 - (i - 128))))
			<< i;
}

TEST_F(Fxp, ReceiverRestartsWhenOutOfBuffers)
{
	bring_up();
	for (int i = 0; i < 128; i++)
		ASSERT_TRUE(model->receive(frame(MAC, 60, (uint8_t)i)));
	EXPECT_FALSE(model->ru_ready);
	EXPECT_FALSE(model->receive(frame(MAC, 60)));
	intr();
	EXPECT_EQ(delivered.size(), 128u);
	EXPECT_TRUE(model->ru_ready);
	EXPECT_EQ(rfas_posted(), 128);
	ASSERT_TRUE(model->receive(frame(MAC, 70)));
	intr();
	EXPECT_EQ(delivered.size(), 129u);
}

TEST_F(Fxp, BufferShortageDropsFramesButKeepsAllAreas)
{
	bring_up();
	model->receive(frame(MAC, 60, 1));
	model->receive(frame(MAC, 60, 2));
	mb_fail_countdown = 0;               // the first replacement cluster is missing
	intr();
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], frame(MAC, 60, 2));
	EXPECT_EQ(sc->ifx.rx_nobuf, 1u);     // dev.fxp.0.rx_nobuf
	EXPECT_EQ(rfas_posted(), 128);
	for (int i = 0; i < 200; i++) {
		ASSERT_TRUE(model->receive(frame(MAC, 60))) << i;
		intr();
	}
	EXPECT_EQ(rfas_posted(), 128);
}

// While the stack drops what it took in (full queues or sockets), the
// controller drops instead: reception pauses with interrupts masked, the
// frames wait on the ring, and a pause ends only once the waste stops.
// Input the stack had to drop (net_rx_wasted) moves reception from the
// interrupt to a poll every tick with a frame budget: halved by a tick
// with waste, grown without; the rest waits on the ring, and a receive
// unit that ran out of areas restarts only once the ring's frames are
// taken. Calm at the full budget: interrupts again.
TEST_F(Fxp, InputOverloadPollsWithABudgetUntilTheWasteStops)
{
	bring_up();
	auto run_ticks = [](int n) {
		for (int i = 0; i < n; i++) {
			ticks++;
			softclock(nullptr);
		}
	};
	ASSERT_TRUE(model->receive(frame(MAC, 60, 1)));
	intr(); // nothing wasted: by interrupt
	EXPECT_EQ(delivered.size(), 1u);
	EXPECT_EQ(model->intr_mask, 0);
	net_rx_wasted += 1; // a full socket dropped one
	ASSERT_TRUE(model->receive(frame(MAC, 60, 2)));
	intr();
	EXPECT_EQ(delivered.size(), 2u);
	EXPECT_EQ(model->intr_mask, FXP_SCB_INTR_DISABLE);
	EXPECT_EQ(sc->ifx.rx_throttled, 1u); // dev.fxp.0.rx_throttled
	for (int i = 0; i < 6; i++) {        // waste every tick: down to the least
		net_rx_wasted += 1;
		run_ticks(1);
	}
	EXPECT_EQ(sc->rx_budget, 2);
	for (int i = 0; i < FXP_NRFABUFS; i++)
		ASSERT_TRUE(model->receive(frame(MAC, 60, (uint8_t)(10 + i))));
	EXPECT_FALSE(model->receive(frame(MAC, 60))); // the ring is full: the controller drops
	intr();                                        // masked: a shared line takes nothing
	EXPECT_EQ(delivered.size(), 2u);
	net_rx_wasted += 1;
	run_ticks(1);
	EXPECT_EQ(delivered.size(), 4u); // the budget's two
	// Restarted behind the frames still waiting, not over them.
	ASSERT_TRUE(model->receive(frame(MAC, 60, 3)));
	int ticks_to_drain = 0;
	while (delivered.size() < 3u + FXP_NRFABUFS && ticks_to_drain < 1000) {
		run_ticks(1);
		ticks_to_drain++;
	}
	EXPECT_EQ(delivered.size(), 3u + FXP_NRFABUFS);
	EXPECT_GT(ticks_to_drain, 5); // grown tick by tick, not all at once
	for (int i = 0; i < FXP_NRFABUFS; i++)
		EXPECT_EQ(delivered[2 + i], frame(MAC, 60, (uint8_t)(10 + i))) << i;
	EXPECT_EQ(delivered[2 + FXP_NRFABUFS], frame(MAC, 60, 3));
	EXPECT_EQ(sc->ifx.rx_rnr, 1u);
	EXPECT_EQ(model->intr_mask, FXP_SCB_INTR_DISABLE);
	run_ticks(200); // calm at the full budget: interrupts again
	EXPECT_EQ(model->intr_mask, 0);
	EXPECT_EQ(sc->rx_budget, 0);
	EXPECT_EQ(delivered.size(), 3u + FXP_NRFABUFS);
	ASSERT_TRUE(model->receive(frame(MAC, 60, 4)));
	intr();
	EXPECT_EQ(delivered.size(), 4u + FXP_NRFABUFS);
	EXPECT_EQ(sc->ifx.rx_throttled, 1u);
}

// --- link, watchdog ---

TEST_F(Fxp, LinkComesUpWithMediaChange)
{
	bring_up(8, false);
	EXPECT_EQ(sc->stats_state, 1);
	EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_LINKDOWN);
	iffix::trace().clear();
	model->link = true;
	fxp_tick(sc);
	EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_LINKDOWN);
	EXPECT_EQ(sc->ifx.speed, 100000000u);
	EXPECT_EQ(sc->ifx.duplex, 2);
	EXPECT_EQ(sc->stats_state, 4);
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_NE(iffix::trace()[0].find("0x4006"), std::string::npos) << iffix::trace()[0];
}

// Speed and duplex come from the PHY's status register 16 (bit 1 100 Mb/s,
// bit 0 full duplex); a link coming up announces link and media, stamps
// the change time and tells the Ethernet layer, which marks the device up
// (bit 0x02 of its kernel flags); a pass with nothing new announces
// nothing; losing the link announces it again and the mark goes.
TEST_F(Fxp, LinkSpeedDuplexAndTheAnnouncements)
{
	const struct {
		bool s100, fdx;
		uint64_t speed;
		uint8_t duplex;
	} rows[] = {
	    {true, true, 100000000, 2},
	    {true, false, 100000000, 1},
	    {false, true, 10000000, 2},
	    {false, false, 10000000, 1},
	};
	// The change mask of the one announcement made, 0 when none.
	auto announced = [] {
		EXPECT_LE(iffix::trace().size(), 1u);
		if (iffix::trace().empty())
			return 0ul;
		const std::string &t = iffix::trace()[0];
		size_t x = t.find(" 0x");
		return x == std::string::npos ? ~0ul : std::stoul(t.substr(x + 1), nullptr, 16);
	};
	bring_up(8, false);
	for (const auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.speed) + " " + std::to_string(r.duplex));
		model->s100 = r.s100;
		model->fdx = r.fdx;
		// A mark no clock reading gives (the uptime an earlier suite
		// left may still be in second 0), and the stamp taken between
		// two readings of the uptime clock the interface layer stamps
		// with.
		sc->ifd.ifd_change_time = {-1, -1};
		iffix::trace().clear();
		model->link = true;
		sc->stats_state = 2;
		struct timeval before, after;
		getmicrouptime(&before);
		fxp_tick(sc);
		getmicrouptime(&after);
		EXPECT_EQ(sc->ifx.speed, r.speed);
		EXPECT_EQ(sc->ifx.duplex, r.duplex);
		EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_LINKDOWN);
		EXPECT_TRUE(sc->ifd.ifd_kflags & 0x02);
		const struct timeval &at = sc->ifd.ifd_change_time;
		EXPECT_FALSE(timercmp(&at, &before, <)) << at.tv_sec << "." << at.tv_usec;
		EXPECT_FALSE(timercmp(&at, &after, >)) << at.tv_sec << "." << at.tv_usec;
		EXPECT_EQ(sc->ifx.mopt & 0x4, 0x4); // negotiating (control 0x1000)
		// Every row after the first changes speed or duplex too.
		EXPECT_EQ(announced(), 0x4006ul);
		// Nothing new: nothing said.
		iffix::trace().clear();
		sc->stats_state = 2;
		fxp_tick(sc);
		EXPECT_EQ(announced(), 0ul);
		// Gone again.
		model->link = false;
		sc->stats_state = 2;
		fxp_tick(sc);
		EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_LINKDOWN);
		EXPECT_FALSE(sc->ifd.ifd_kflags & 0x02);
		EXPECT_EQ(announced(), 0x4002ul);
		iffix::trace().clear();
		fxp_tick(sc);
		EXPECT_EQ(announced(), 0ul); // still down: nothing new
		iffix::trace().clear();
	}
	// Negotiation switched off in the PHY's control register, the link
	// up with the speed and duplex it had: a media change alone.
	model->link = true;
	sc->stats_state = 2;
	fxp_tick(sc);
	iffix::trace().clear();
	uint16_t mopt = sc->ifx.mopt;
	model->phy[0] = 0x2100;
	sc->stats_state = 2;
	fxp_tick(sc);
	EXPECT_EQ(announced(), 0x0004ul);
	EXPECT_EQ(sc->ifx.mopt, mopt & ~0x4);
}

// The link-change line: what changed, the state, speed and duplex from
// the PHY's own status register.
TEST_F(Fxp, LinkChangeLogLine)
{
	bring_up();
	struct Row {
		uint32_t change;
		bool down, s100, fdx;
		const char *line;
	} rows[] = {
		{0x4006, false, true, true, "fxp0: link media UP 100Mb / full-duplex\n"},
		{0x4002, true, false, false, "fxp0: link DOWN 10Mb / half-duplex\n"},
		{0x0004, false, false, true, "fxp0: media UP 10Mb / full-duplex\n"},
	};
	configured_log_level = LOG_DEBUG;       // a notice reaches the console
	for (const Row &r : rows) {
		model->s100 = r.s100;
		model->fdx = r.fdx;
		if (r.down)
			sc->ifd.ifd_devflags |= FXP_IFD_LINKDOWN;
		else
			sc->ifd.ifd_devflags &= (uint16_t)~FXP_IFD_LINKDOWN;
		fake::console.clear();
		fxp_phylog(&sc->ifd, r.change);
		EXPECT_EQ(fake::console, r.line);
	}
}

// A PHY that shows link when it is started is polled at once, not a second
// later (the interface drops what comes while it is marked down); without
// link the first poll stays a second away.
struct FxpFirstPoll : Fxp, ::testing::WithParamInterface<bool> {};

TEST_P(FxpFirstPoll, DueAtOnceOnlyWithLink)
{
	attach(8);
	fxp_late_attaches(nullptr);
	attached = true;
	sc->ifd.ifd_procs.input = record_input;
	model->link = GetParam();
	ASSERT_EQ(change_flags(0), 0);
	EXPECT_EQ(sc->stats_state, 1);
	EXPECT_EQ(sc->stat_ch.c_time - ticks, GetParam() ? 1 : hz);
}
INSTANTIATE_TEST_SUITE_P(Link, FxpFirstPoll, ::testing::Bool());

TEST_F(Fxp, NoCableRestartsNegotiationOnFifthPass)
{
	bring_up(8, false);
	model->link = false;
	model->phy_writes.clear();
	for (int i = 0; i < 4; i++)
		fxp_tick(sc);
	EXPECT_EQ(sc->stats_state, 1);
	EXPECT_TRUE(model->phy_writes.empty());
	fxp_tick(sc);
	ASSERT_EQ(model->phy_writes.size(), 1u);
	EXPECT_EQ(model->phy_writes[0], (std::pair<int, uint16_t>(0, 0x1200)));
	EXPECT_EQ(sc->stats_state, 2);
	EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_LINKDOWN);
}

TEST_F(Fxp, ForcedMediaSkipsTheWait)
{
	attach();
	fxp_late_attaches(nullptr);
	attached = true;
	fxp_media_opts mo = {100000000, 0, 0, 2, 0, 0, 0};
	model->phy_writes.clear();
	ASSERT_EQ(change_flags(0, &mo), 0);
	std::vector<std::pair<int, uint16_t>> want = {{4, 0x0100}, {0, 0x2100}};
	std::vector<std::pair<int, uint16_t>> got;
	for (auto &w : model->phy_writes)
		if (w.first == 4 || (w.first == 0 && w.second != 0x8000))
			got.push_back(w);
	EXPECT_EQ(got, want);
	EXPECT_EQ(sc->stats_state, 2);
}

// The PHY's media programming for every setting, worked out by hand from
// the rules (auto-negotiation: advertisement 0x01e1, control 0x1200; 10
// Mb/s 0x0061/0x0000 and 100 Mb/s 0x0180/0x2000, half duplex clearing
// 0x0140/0x0100, full duplex clearing 0x00a1 and setting 0x0100; anything
// else as auto), the advertisement written before the control, and the
// wait for link skipped only for a forced setting.
TEST_F(Fxp, MediaProgrammingForEverySetting)
{
	const struct {
		const char *what;
		uint64_t speed;
		uint8_t duplex;
		uint16_t mopt;
		uint16_t anar, bmcr;
		int state;
	} rows[] = {
	    {"auto", 100000000, 2, 0x4, 0x01e1, 0x1200, 1},
	    {"auto over a forced speed", 10000000, 1, 0x4, 0x01e1, 0x1200, 1},
	    {"10 half", 10000000, 1, 0, 0x0021, 0x0000, 2},
	    {"10 full", 10000000, 2, 0, 0x0040, 0x0100, 2},
	    {"100 half", 100000000, 1, 0, 0x0080, 0x2000, 2},
	    {"100 full", 100000000, 2, 0, 0x0100, 0x2100, 2},
	    {"nothing set", 0, 0, 0, 0x01e1, 0x1200, 1},
	};
	attach();
	fxp_late_attaches(nullptr);
	attached = true;
	for (const auto &r : rows) {
		fxp_media_opts mo = {};
		mo.speed = r.speed;
		mo.duplex = r.duplex;
		mo.mopt = r.mopt;
		model->phy_writes.clear();
		ASSERT_EQ(change_flags(0, &mo), 0) << r.what;
		std::vector<std::pair<int, uint16_t>> got;
		for (auto &w : model->phy_writes)
			if (w.first == 4 || (w.first == 0 && w.second != 0x8000))
				got.push_back(w);
		std::vector<std::pair<int, uint16_t>> want = {{4, r.anar}, {0, r.bmcr}};
		EXPECT_EQ(got, want) << r.what;
		EXPECT_EQ(sc->stats_state, r.state) << r.what;
		// A media change resets the PHY first.
		ASSERT_FALSE(model->phy_writes.empty());
		EXPECT_EQ(model->phy_writes.front(), (std::pair<int, uint16_t>(0, 0x8000))) << r.what;
	}
	// A re-initialisation with the poll running keeps the PHY as it is and
	// goes straight to the link check.
	model->link = true;
	sc->stats_state = 4;
	model->phy_writes.clear();
	fxp_init(&sc->ifd);
	EXPECT_TRUE(model->phy_writes.empty());
	EXPECT_EQ(sc->stats_state, 2);
}

TEST_F(Fxp, WatchdogOutcomes)
{
	bring_up();
	configured_log_level = LOG_DEBUG;       // the info lines reach the console
	auto f = frame(MAC, 60);
	// (B): nothing queued, frames waiting: the start runs.
	model->cu_hold = true;
	sc->need_mcsetup = 1;
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
	sc->need_mcsetup = 0;
	fake::console.clear();
	fxp_watchdog(&sc->ifd);
	EXPECT_EQ(fake::console, "fxp0: device timeout, recovered (B)\n");
	EXPECT_EQ(sc->ifx.snd.ifq_count, 0u);
	EXPECT_EQ(sc->tx_queued, 1);
	// Full: a queued block never completes.
	int resets = model->port_resets;
	fake::console.clear();
	fxp_watchdog(&sc->ifd);
	EXPECT_NE(fake::console.find("fxp0: device timeout\n"), std::string::npos) << fake::console;
	EXPECT_EQ(sc->ifx.oerrors, 1u);
	EXPECT_GT(model->port_resets, resets);
	EXPECT_EQ(sc->tx_queued, 1);         // the re-initialised ring's no-op
	// (A): the first block is complete but no interrupt was taken.
	model->cu_hold = false;
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
	ASSERT_TRUE(sc->tx_first->tx_cb->hdr.cb_status & FXP_CB_STATUS_C);
	fake::console.clear();
	fxp_watchdog(&sc->ifd);
	EXPECT_EQ(fake::console, "fxp0: device timeout, recovered (A)\n");
	EXPECT_EQ(sc->tx_queued, 0);
	EXPECT_EQ(sc->ifx.oerrors, 1u);
	// (A) with the status byte clear as well: the completion is reclaimed.
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
	model->statack = 0;
	ASSERT_EQ(sc->tx_queued, 1);
	fxp_watchdog(&sc->ifd);
	EXPECT_EQ(sc->tx_queued, 0);
	EXPECT_EQ(sc->ifx.oerrors, 1u);
}

// The watchdog stays out of a diagnostic mode and of a link that is down
// or disabled by configuration: no line, no re-initialisation. Otherwise
// it clears the queue-full flag once the send queue is under both limits.
TEST_F(Fxp, WatchdogSkipsDiagnosticsAndDownLinksAndClearsQueueFull)
{
	bring_up();
	configured_log_level = LOG_DEBUG;
	model->cu_hold = true;
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	ASSERT_EQ(sc->tx_queued, 1); // a block that never completes
	const struct {
		const char *what;
		int loopback, external;
		uint32_t cfg;
	} quiet[] = {
	    {"loopback diagnostics", 1, 0, 0},
	    {"external diagnostics", 0, 1, 0},
	    {"link down", 0, 0, FXP_CFG_LINKDOWN},
	    {"disabled", 0, 0, FXP_CFG_DISABLED},
	};
	for (const auto &q : quiet) {
		int resets = model->port_resets;
		sc->diag_loopback = q.loopback;
		sc->diag_external = q.external;
		uint32_t flags = sc->ifd.ifd_flags;
		sc->ifd.ifd_flags |= q.cfg;
		sc->ifd.ifd_devflags |= FXP_IFD_OACTIVE;
		fake::console.clear();
		fxp_watchdog(&sc->ifd);
		EXPECT_EQ(fake::console, "") << q.what;
		EXPECT_EQ(model->port_resets, resets) << q.what;
		EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_OACTIVE) << q.what;
		sc->diag_loopback = sc->diag_external = 0;
		sc->ifd.ifd_flags = flags;
	}
	// Both limits: the flag stays while the queue is at either one (the
	// queue's counts set for the check and put back after).
	struct ifqueue *sq = &sc->ifx.snd;
	using len_t = decltype(sq->ifq_len);
	using count_t = decltype(sq->ifq_count);
	const struct {
		len_t len;
		count_t count;
		bool cleared;
	} limits[] = {{0, 0, true},
		      {sq->ifq_maxlen, 0, false},
		      {0, (count_t)sq->ifq_maxcount, false},
		      {(len_t)(sq->ifq_maxlen - 1), (count_t)(sq->ifq_maxcount - 1), true}};
	for (const auto &l : limits) {
		len_t len = sq->ifq_len;
		count_t count = sq->ifq_count;
		sq->ifq_len = l.len;
		sq->ifq_count = l.count;
		sc->ifd.ifd_devflags |= FXP_IFD_OACTIVE;
		sc->tx_queued = 0; // (B): the start runs and finds nothing to send
		fxp_watchdog(&sc->ifd);
		sq->ifq_len = len;
		sq->ifq_count = count;
		EXPECT_EQ(!(sc->ifd.ifd_devflags & FXP_IFD_OACTIVE), l.cleared)
		    << l.len << " " << l.count;
	}
}

TEST_F(Fxp, StatisticsDumpFeedsCounters)
{
	bring_up();                          // link up, dump started
	ASSERT_EQ(sc->stats_state, 4);
	sc->fxp_stats->w[FXP_ST_TX_GOOD] = 7;
	sc->fxp_stats->w[FXP_ST_RX_GOOD] = 5;
	sc->fxp_stats->w[FXP_ST_RX_CRC] = 2;
	sc->fxp_stats->w[FXP_ST_TX_COLL] = 3;
	fxp_tick(sc);
	EXPECT_EQ(sc->ifx.opackets, 7u);
	EXPECT_EQ(sc->ifx.ipackets, 5u);
	EXPECT_EQ(sc->ifx.ierrors, 2u);
	EXPECT_EQ(sc->ifx.collisions, 3u);
}

// A counter dump waits while the command unit has a command pending: the
// pass zeroes the eight words the collection adds, so that stale values
// are not added twice, and comes back 5 seconds later; the dump then
// taken feeds every counter from its word (underruns to output errors,
// CRC, alignment, resource and overrun errors to input errors).
TEST_F(Fxp, CounterDumpWaitsForTheCommandUnit)
{
	bring_up();
	ASSERT_EQ(sc->stats_state, 4);
	fxp_tick(sc); // collect the first dump
	uint64_t ip = sc->ifx.ipackets, op = sc->ifx.opackets, ie = sc->ifx.ierrors,
		 oe = sc->ifx.oerrors, co = sc->ifx.collisions;
	for (int w = 0; w < 16; w++)
		sc->fxp_stats->w[w] = 0x55;
	sc->stats_state = 3;
	model->cmd_stuck = true;
	fxp_tick(sc);
	EXPECT_EQ(sc->stats_state, 3);
	EXPECT_EQ(sc->stat_ch.c_time - ticks, 5 * hz);
	for (int w = 0; w < 16; w++) {
		bool read = w == 0 || w == 3 || (w >= 8 && w <= 13);
		EXPECT_EQ(sc->fxp_stats->w[w], read ? 0u : 0x55u) << "word " << w;
	}
	model->cmd_stuck = false;
	const uint32_t words[16] = {4, 0, 0, 1, 0, 0, 0, 0, 6, 9, 1, 2, 3, 5, 0, 0};
	memcpy(model->stat_words, words, sizeof(words));
	fxp_tick(sc);
	EXPECT_EQ(sc->stats_state, 4);
	fxp_tick(sc);
	EXPECT_EQ(sc->ifx.opackets - op, 4u);
	EXPECT_EQ(sc->ifx.oerrors - oe, 1u);
	EXPECT_EQ(sc->ifx.collisions - co, 6u);
	EXPECT_EQ(sc->ifx.ipackets - ip, 9u);
	EXPECT_EQ(sc->ifx.ierrors - ie, 1u + 2u + 3u + 5u);
}

// --- the multicast list ---

TEST_F(Fxp, SeventyNineGroupsProgrammedEightiethGoesAllMulticast)
{
	bring_up();
	auto *f = (struct i802_filter *)sc->ifd.ifd_i802_filter;
	int program;
	for (int i = 0; i < 80; i++) {
		uint8_t g[6] = {0x01, 0x00, 0x5e, 0x00, 0x01, (uint8_t)i};
		ASSERT_EQ(i802_filter_add(f, 48, g, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
		fxp_mfilter(&sc->ifd, nullptr, nullptr);
		intr();
		if (i == 78) {
			EXPECT_EQ(model->mcast.size(), 79u);
			EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_ALLMULTI);
		}
	}
	EXPECT_TRUE(sc->ifd.ifd_devflags & FXP_IFD_ALLMULTI);
	EXPECT_EQ(model->mcast.size(), 0u);
	EXPECT_EQ(model->config[21], 0x0d);  // the hardware takes every group
}

TEST_F(Fxp, MulticastChangeWithQueuedFramesIsDeferred)
{
	bring_up();
	model->cu_hold = true;
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	int before = model->mcs_count;
	fxp_mc_setup(&sc->ifd);
	EXPECT_TRUE(sc->need_mcsetup);
	EXPECT_EQ(sc->watchdog.it_count, 5);
	EXPECT_EQ(model->mcs_count, before);
	model->cu_hold = false;
	model->write(FXP_CSR_SCB_COMMAND, 1, FXP_SCB_COMMAND_CU_RESUME);
	intr();
	EXPECT_FALSE(sc->need_mcsetup);
	EXPECT_EQ(model->mcs_count, before + 1);
	// The frame went out but is not reclaimed yet: the unit rests on it
	// and nothing else resumes it, so the driver must, for the no-op and
	// its interrupt.
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), 0);
	ASSERT_EQ(sc->tx_queued, 1);
	fxp_mc_setup(&sc->ifd);
	ASSERT_TRUE(sc->need_mcsetup);
	intr();
	EXPECT_FALSE(sc->need_mcsetup);
	EXPECT_EQ(model->mcs_count, before + 2);
}

// A command unit that never leaves the active state gets no setup: the
// driver gives up with its message rather than write the list under it.
TEST_F(Fxp, MulticastSetupGivesUpOnABusyCommandUnit)
{
	bring_up();
	int before = model->mcs_count;
	model->cu_state = 2;
	fake::console.clear();
	fxp_mc_setup(&sc->ifd);
	EXPECT_NE(fake::console.find("command queue timeout\n"), std::string::npos)
		<< fake::console;
	model->cu_state = 0;
	EXPECT_EQ(model->mcs_count, before);
	EXPECT_NE(model->gp, sc->mcs_addr);
}

// --- configuration changes ---

// A device that runs only 16 blocks per command (QEMU's): the frames held
// back by a deferred multicast setup leave in one start, and the next
// deferred setup still gets its interrupt (it waited for ever before).
TEST_F(Fxp, BurstLongerThanTheDevicesCommandBudgetLeaves)
{
	bring_up();
	model->cu_budget = 16;
	model->cu_hold = true;
	auto f = frame(MAC, 60);
	ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
	fxp_mc_setup(&sc->ifd);
	ASSERT_TRUE(sc->need_mcsetup);
	for (int i = 0; i < 70; i++)
		ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
	size_t sent = model->tx.size();
	model->cu_hold = false;
	model->write(FXP_CSR_SCB_COMMAND, 1, FXP_SCB_COMMAND_CU_RESUME);
	intr();
	EXPECT_FALSE(sc->need_mcsetup);
	EXPECT_EQ(model->tx.size(), sent + 71);
	int mcs = model->mcs_count;
	fxp_mc_setup(&sc->ifd);
	intr();
	EXPECT_FALSE(sc->need_mcsetup);
	EXPECT_EQ(model->mcs_count, mcs + 1);
	intr();
	EXPECT_EQ(sc->tx_queued, 0);
}

TEST_F(Fxp, ConfigurationRefusals)
{
	bring_up();
	fxp_media_opts bad_dup = {10000000, 0, 0, 0, 0, 0, 0};
	fxp_media_opts bad_mtu = {0, 1500, 0, 0, 0, 0, 0};
	fxp_media_opts bad_opt = {0, 0, 4, 0, 0, 0, 0};
	fxp_media_opts bad_opt2 = {0, 0, 0, 0, 1, 0, 0};
	for (auto *mo : {&bad_dup, &bad_mtu, &bad_opt, &bad_opt2}) {
		EXPECT_EQ(change_flags(0, mo), EINVAL);
		EXPECT_FALSE(mtx_owned(&sc->sc_mtx));
	}
	struct fxp_ifd_req r = {};
	int x;
	r.reserved = &x;
	EXPECT_EQ(fxp_ifdconfig(&sc->ifd, 2, &r), ENOTTY);
	r.reserved = nullptr;
	EXPECT_EQ(fxp_ifdconfig(&sc->ifd, 1, &r), EOPNOTSUPP);
	// Address records: name "ab", address after it.
	uint8_t sdl[40] = {20, 18, 0, 0, 0, 0, 0, 0, 6, 2, 6, 0, 'a', 'b', 2, 0, 0, 0, 0, 9};
	EXPECT_EQ(change_flags(0, nullptr, sdl), 0);
	EXPECT_EQ(model->ias[5], 9);
	uint8_t shortrec[40];
	memcpy(shortrec, sdl, sizeof sdl);
	shortrec[9] = 8;                     // the name would run past the record
	EXPECT_EQ(change_flags(0, nullptr, shortrec), EINVAL);
	uint8_t fam[40];
	memcpy(fam, sdl, sizeof sdl);
	fam[1] = 2;
	EXPECT_EQ(change_flags(0, nullptr, fam), EINVAL);
	uint32_t on = 1;
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, 1, &on), 0);
	EXPECT_EQ(change_flags(0), EINVAL);
	EXPECT_EQ(fxp_devoutput(&sc->ifd, pkt(frame(MAC, 60))), EBUSY);
	EXPECT_FALSE(mtx_owned(&sc->sc_mtx));
}

// The ranges of the media options, each bound and the value past it.
TEST_F(Fxp, MediaOptionRanges)
{
	bring_up();
	const struct {
		fxp_media_opts mo;
		int want;
	} rows[] = {
	    {{0, 1514, 0, 0, 0, 0, 0}, 0},
	    {{0, 1513, 0, 0, 0, 0, 0}, EINVAL},
	    {{0, 1515, 0, 0, 0, 0, 0}, EINVAL},
	    {{0, 0, 3, 0, 0, 0, 0}, 0},
	    {{0, 0, 4, 0, 0, 0, 0}, EINVAL},
	    {{10000000, 0, 0, 2, 0, 0, 0}, 0},
	    {{10000000, 0, 0, 3, 0, 0, 0}, EINVAL},
	    {{100000000, 0, 0, 1, 0, 0, 0}, 0},
	    {{1000000000, 0, 0, 2, 0, 0, 0}, EINVAL},
	    {{0, 0, 0, 0, 3, 0, 0}, 0},
	    {{0, 0, 0, 0, 2, 0, 0}, EINVAL},
	    {{0, 0, 0, 0, 4, 0, 0}, EINVAL},
	    {{0, 0, 0, 0, 0, 1, 0}, 0},
	    {{0, 0, 0, 0, 0, 2, 0}, EINVAL},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(change_flags(0, &r.mo), r.want)
		    << r.mo.speed << " mtu " << r.mo.mtu << " opts " << int(r.mo.opt1) << ","
		    << int(r.mo.duplex) << "," << int(r.mo.opt2) << "," << int(r.mo.opt3);
		EXPECT_FALSE(mtx_owned(&sc->sc_mtx));
	}
}

// Link-level address records: length, family, name and address lengths.
// The record must hold the whole address after the name (a shorter one
// would be read past its end), and may not be longer than that.
TEST_F(Fxp, AddressRecordChecks)
{
	bring_up();
	const struct {
		uint8_t len, family, nlen, alen;
		int want;
	} rows[] = {
	    {20, 18, 2, 6, 0},      {18, 18, 0, 6, 0},      {21, 18, 2, 6, EINVAL},
	    {19, 18, 2, 6, EINVAL}, {17, 18, 0, 6, EINVAL}, {20, 18, 2, 8, EINVAL},
	    {20, 18, 2, 5, EINVAL}, {20, 2, 2, 6, EINVAL},
	};
	uint8_t last = 0x10;
	for (const auto &r : rows) {
		uint8_t sdl[40] = {r.len, r.family, 0, 0, 0, 0, 0, 0, 6, r.nlen, r.alen, 0};
		memset(sdl + 12, 'a', r.nlen);
		const uint8_t mac[6] = {2, 0, 0, 0, 0, ++last};
		memcpy(sdl + 12 + r.nlen, mac, 6);
		EXPECT_EQ(change_flags(0, nullptr, sdl), r.want)
		    << int(r.len) << " " << int(r.family) << " " << int(r.nlen) << " " << int(r.alen);
		if (r.want == 0)
			EXPECT_EQ(model->ias[5], last);
		else
			EXPECT_NE(model->ias[5], last);
	}
}

// The settable and kept configuration bits: the wide pair on a device that
// is neither private nor on a platform without capability word 9.
TEST_F(Fxp, ConfigurationMasks)
{
	bring_up();
	int32_t caps[16] = {};
	int32_t *saved = qvt_cap_p;
	const struct {
		bool priv;
		int32_t *caps;
		int32_t word9;
		uint32_t settable, kept;
	} rows[] = {
	    {false, caps, 1, 0xe683af0f, 0x197c50f0},
	    {true, caps, 1, 0xe680af06, 0x197f50f9},
	    {false, caps, 0, 0xe680af06, 0x197f50f9},
	    {false, nullptr, 0, 0xe680af06, 0x197f50f9},
	};
	// Every bit asked for and then taken away, but "disabled" and the
	// link-down bit, which the link supervision keeps.
	const uint32_t all = ~(uint32_t)(FXP_CFG_DISABLED | FXP_CFG_LINKDOWN);
	for (const auto &r : rows) {
		caps[9] = r.word9;
		qvt_cap_p = r.caps;
		if (r.priv)
			sc->ifd.ifd_kflags |= IFD_KF_PRIVATE;
		else
			sc->ifd.ifd_kflags &= (uint8_t)~IFD_KF_PRIVATE;
		sc->ifd.ifd_flags = 0;
		EXPECT_EQ(change_flags(all), 0);
		EXPECT_EQ(sc->ifd.ifd_flags, all & r.settable) << r.priv << " " << r.word9;
		sc->ifd.ifd_flags = all;
		EXPECT_EQ(change_flags(0), 0);
		EXPECT_EQ(sc->ifd.ifd_flags, all & r.kept) << r.priv << " " << r.word9;
	}
	qvt_cap_p = saved;
	sc->ifd.ifd_kflags &= (uint8_t)~IFD_KF_PRIVATE;
}

TEST_F(Fxp, WhichChangesReinitialise)
{
	bring_up();
	int resets = model->port_resets;
	EXPECT_EQ(change_flags(0, nullptr, nullptr, 77), 0);
	EXPECT_EQ(sc->ifd.ifd_snmp_index, 77u);
	EXPECT_EQ(model->port_resets, resets);
	// Another settable bit while enabled: announced as a flags change,
	// no re-initialisation.
	// The Ethernet layer hears of it too: it marks a device whose low
	// flags are clear and whose link is fine (kernel flag 0x02).
	iffix::trace().clear();
	sc->ifd.ifd_kflags &= (uint8_t)~0x02;
	EXPECT_EQ(change_flags(0x8000), 0);
	EXPECT_EQ(model->port_resets, resets);
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_EQ(iffix::trace()[0], "ifd 2 fxp0 0x2 +ifs");
	EXPECT_TRUE(sc->ifd.ifd_kflags & 0x02);
	EXPECT_EQ(change_flags(FXP_CFG_PROMISC), 0);
	EXPECT_GT(model->port_resets, resets);
	EXPECT_EQ(model->config[15] & 1, 1);
	// Disabling a running port stops it without initialising it first.
	size_t phy_writes = model->phy_writes.size();
	EXPECT_EQ(change_flags(FXP_CFG_DISABLED), 0);
	EXPECT_FALSE(sc->ifd.ifd_devflags & FXP_IFD_RUNNING);
	EXPECT_EQ(model->phy_writes.size(), phy_writes);
}

// --- the node's ioctls ---

TEST_F(Fxp, IoctlRightsAndRanges)
{
	attach();
	fxp_late_attaches(nullptr);
	attached = true;
	struct nicdiag_rw rw = {8, 0};
	EXPECT_EQ(fxp_ioctl_body(sc, NICDIAG_REG_READ, &rw, FREAD), ENXIO);  // never initialised
	ASSERT_EQ(change_flags(0), 0);
	struct {
		unsigned long cmd;
		uint32_t reg;
		int fflag;
		int want;
	} cases[] = {
	    {NICDIAG_REG_READ, 36, FREAD, 0},
	    {NICDIAG_REG_READ, 0, FREAD, EINVAL},
	    {NICDIAG_REG_READ, 40, FREAD, EINVAL},
	    {NICDIAG_REG_READ, 6, FREAD, EINVAL},
	    {NICDIAG_REG_WRITE, 4, FREAD, EPERM},
	    {NICDIAG_REG_WRITE, 4, FREAD | FWRITE, 0},
	    {NICDIAG_CFG_WRITE, 4, FREAD, EPERM},
	    {NICDIAG_CFG_READ, 256, FREAD, EINVAL},
	    {NICDIAG_CFG_READ, 4, FREAD, ENXIO},     // no bus device here
	    {NICDIAG_RESET, 0, FREAD, EPERM},
	    {NICDIAG_RESET, 0, FWRITE, 0},
	    {NICDIAG_SET_DEST, 0, FREAD, EPERM},
	    {NICDIAG_LOOPBACK_MODE, 0, FREAD, EPERM},
	    {NICDIAG_LOOPBACK_SEND, 0, FREAD, EPERM},
	    {NICDIAG_EXTERNAL_MODE, 0, FREAD, EPERM},
	    {NICDIAG_EXTERNAL_SEND, 0, FREAD, EPERM},
	    {_IO('z', 5), 0, FWRITE, EOPNOTSUPP},
	    {_IO('z', 5), 0, FREAD, EOPNOTSUPP},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		uint32_t data[3] = {c.reg, 0x1234, 0};
		EXPECT_EQ(fxp_ioctl_body(sc, c.cmd, data, c.fflag), c.want);
		EXPECT_FALSE(mtx_owned(&sc->sc_mtx));
	}
	uint32_t w[2] = {4, 0x1234};
	EXPECT_EQ(fxp_ioctl_body(sc, NICDIAG_REG_WRITE, w, FWRITE), 0);
	EXPECT_EQ(model->gp, 0x1234u);
	sc->rtp = SYS_RES_IOPORT;
	EXPECT_EQ(fxp_ioctl_body(sc, NICDIAG_REG_READ, &rw, FREAD), ENXIO);
}

// --- the diagnostic path ---

// The start, then the interrupt a real controller would raise.
void start_and_collect(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	fxp_start_body(ifd);
	for (uint8_t st; (st = CSR_READ_1(sc, FXP_CSR_SCB_STATACK)) != 0;) {
		CSR_WRITE_1(sc, FXP_CSR_SCB_STATACK, st);
		fxp_intr_body(sc, ifd, st);
	}
}
const struct fxp_diag_ops collect_ops = {is_fxp_mode, set_fxp_mode, start_and_collect};

TEST_F(Fxp, LoopbackSendCopiesBack)
{
	bring_up();
	uint32_t on = 1;
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &collect_ops, 1, &on), 0);
	EXPECT_EQ(model->config[10], 0x6e);
	uint32_t other = 1;
	EXPECT_EQ(fxp_diag_set_mode(sc, &sc->diag, &collect_ops, 2, &other), EBUSY);
	std::vector<uint8_t> out(1501), back(1501, 0xee);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = (uint8_t)(i * 13);
	uint32_t req[3] = {(uint32_t)(uintptr_t)out.data(), (uint32_t)(uintptr_t)back.data(), 1501};
	FXP_LOCK(sc);
	int e = fxp_diag_send(sc, &sc->diag, &collect_ops, 1, req);
	FXP_UNLOCK(sc);
	ASSERT_EQ(e, 0);
	EXPECT_EQ(back, out);
	ASSERT_EQ(model->tx.size(), 2u);
	EXPECT_EQ(model->tx[0].size(), 1514u);
	EXPECT_EQ(model->tx[1].size(), 15u);
	EXPECT_EQ(model->tx[0][12], 0xad);
	EXPECT_TRUE(delivered.empty());      // nothing reached the interface layer
	req[2] = 45;
	EXPECT_EQ(fxp_diag_send(sc, &sc->diag, &collect_ops, 1, req), EINVAL);
}

// A frame that comes back shorter than the chunk it answers.
void start_short(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	fxp_start_body(ifd);
	fxp_model *m = nullptr;
	(void)m;
	struct mbuf *q = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	const uint8_t *own = ((struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
	uint8_t *p = mtod(q, uint8_t *);
	memcpy(p, own, 6);
	memcpy(p + 6, own, 6);
	p[12] = 0xad;
	p[13] = 0xde;
	memset(p + 14, 0x5a, 100);
	q->m_len = q->m_pkthdr.len = 114;
	EXPECT_TRUE(fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, q));
}
const struct fxp_diag_ops short_ops = {is_fxp_mode, set_fxp_mode, start_short};

TEST_F(Fxp, ShortFrameCopiesOnlyItsOwnBytes)
{
	bring_up();
	model->cu_hold = true;               // the real frame stays in the ring
	uint32_t on = 1;
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &short_ops, 1, &on), 0);
	std::vector<uint8_t> out(1000, 0x11), back(1000, 0xee);
	uint32_t req[3] = {(uint32_t)(uintptr_t)out.data(), (uint32_t)(uintptr_t)back.data(), 1000};
	FXP_LOCK(sc);
	int e = fxp_diag_send(sc, &sc->diag, &short_ops, 1, req);
	FXP_UNLOCK(sc);
	EXPECT_EQ(e, EIO);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(back[i], 0x5a) << i;
	for (int i = 100; i < 1000; i++)
		ASSERT_EQ(back[i], 0xee) << i;
	EXPECT_EQ(sc->ifx.snd.ifq_count, 0u);
}

TEST_F(Fxp, DiagnosticHookDropsStrangers)
{
	bring_up();
	uint32_t on = 1;
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, 1, &on), 0);
	model->receive(frame(MAC, 60));      // an ordinary frame from elsewhere
	intr();
	EXPECT_TRUE(delivered.empty());
	uint32_t off = 0;
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, 1, &off), 0);
	model->receive(frame(MAC, 60));
	intr();
	EXPECT_EQ(delivered.size(), 1u);
}

// Which frames the receive hook keeps for a waiting send: addressed to the
// controller or to the partner address byte by byte, from the controller,
// of type 0xADDE; any other frame is dropped while a mode is on.
TEST_F(Fxp, DiagnosticHookKeepsOnlyTestFramesOfThisController)
{
	bring_up();
	const uint8_t partner[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
	EXPECT_EQ(fxp_diag_set_dest_addr(&sc->diag, nullptr), EINVAL);
	EXPECT_EQ(fxp_diag_set_dest_addr(nullptr, partner), EINVAL);
	ASSERT_EQ(fxp_diag_set_dest_addr(&sc->diag, partner), 0);
	uint32_t on = 1, off = 0;
	for (int bad : {0, 3, -1}) {
		EXPECT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, bad, &on), EINVAL);
		EXPECT_FALSE(is_fxp_mode(sc, 3));
	}
	auto test_frame = [&](const uint8_t *dst) {
		std::vector<uint8_t> f(60, 0x33);
		memcpy(f.data(), dst, 6);
		memcpy(f.data() + 6, MAC, 6);
		f[12] = 0xad;
		f[13] = 0xde;
		return f;
	};
	struct {
		const char *what;
		int at;          // byte to change, -1: none
		uint8_t value;
		const uint8_t *dst;
		bool kept;
	} cases[] = {
	    {"to the controller", -1, 0, MAC, true},
	    {"to the partner", -1, 0, partner, true},
	    {"first byte the partner's, rest the controller's", 0, 0x02, MAC, true},
	    {"destination's first byte neither", 0, 0x7e, MAC, false},
	    {"destination's last byte neither", 5, 0x7e, partner, false},
	    {"source's first byte", 6, 0x7e, MAC, false},
	    {"source's last byte", 11, 0x7e, MAC, false},
	    {"type's first byte", 12, 0x08, MAC, false},
	    {"type's second byte", 13, 0x00, MAC, false},
	};
	for (int mode : {1, 2}) {
		ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, mode, &on), 0);
		for (auto &c : cases) {
			SCOPED_TRACE(testing::Message() << "mode " << mode << ": " << c.what);
			auto f = test_frame(c.dst);
			if (c.at >= 0)
				f[c.at] = c.value;
			sc->diag.expected = 2;
			u_int mbufs = mbstat.m_mbufs;
			EXPECT_TRUE(fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, pkt(f)));
			EXPECT_EQ(sc->diag.expected, c.kept ? 1u : 2u);
			EXPECT_EQ(sc->diag.slots[1] != nullptr, c.kept);
			if (sc->diag.slots[1] != nullptr)
				m_freem(sc->diag.slots[1]);
			sc->diag.slots[1] = nullptr;
			EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a dropped frame was kept";
		}
		// With nothing awaited a test frame is taken and dropped.
		sc->diag.expected = 0;
		u_int mbufs = mbstat.m_mbufs;
		EXPECT_TRUE(fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, pkt(test_frame(MAC))));
		EXPECT_EQ(sc->diag.slots[0], nullptr);
		EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a late frame was kept";
		// The mode stays while a send waits.
		sc->diag.busy = 1;
		EXPECT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, mode, &off), EBUSY);
		EXPECT_TRUE(is_fxp_mode(sc, mode));
		sc->diag.busy = 0;
		ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &fxp_diag_callbacks, mode, &off), 0);
		EXPECT_FALSE(is_fxp_mode(sc, 3));
	}
	// No mode on: the frame is the interface layer's.
	struct mbuf *m = pkt(test_frame(MAC));
	EXPECT_FALSE(fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, m));
	m_freem(m);
}

// The start, with every queued frame handed back as the partner returns it.
std::vector<std::vector<uint8_t>> reflected;
void start_and_reflect(ifd_t *ifd)
{
	struct fxp_softc *sc = FXP_SC(ifd);
	for (struct mbuf *q = sc->ifx.snd.ifq_head; q != nullptr; q = q->m_nextpkt) {
		std::vector<uint8_t> f((size_t)q->m_pkthdr.len);
		m_copydata(q, 0, (int)f.size(), (caddr_t)f.data());
		reflected.push_back(f);
		fxp_diag_recv(sc, &sc->diag, &fxp_diag_callbacks, pkt(f));
	}
	fxp_start_body(ifd);
}
const struct fxp_diag_ops reflect_ops = {is_fxp_mode, set_fxp_mode, start_and_reflect};

// External mode: the train goes to the partner address set last, from the
// controller, and its payload comes back whole; nothing is left held.
TEST_F(Fxp, ExternalSendAddressesThePartner)
{
	bring_up();
	const uint8_t partner[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
	ASSERT_EQ(fxp_diag_set_dest_addr(&sc->diag, partner), 0);
	uint32_t on = 1, off = 0;
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &reflect_ops, 2, &on), 0);
	std::vector<uint8_t> out(3001), back(3001, 0xee);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = (uint8_t)(i * 5 + 1);
	uint32_t req[3] = {(uint32_t)(uintptr_t)out.data(), (uint32_t)(uintptr_t)back.data(),
			   (uint32_t)out.size()};
	reflected.clear();
	u_int mbufs = mbstat.m_mbufs;
	FXP_LOCK(sc);
	int e = fxp_diag_send(sc, &sc->diag, &reflect_ops, 2, req);
	FXP_UNLOCK(sc);
	ASSERT_EQ(e, 0);
	EXPECT_EQ(back, out);
	ASSERT_EQ(reflected.size(), 3u);
	const size_t lens[] = {1514, 1514, 15};
	for (size_t i = 0; i < reflected.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(reflected[i].size(), lens[i]);
		EXPECT_EQ(memcmp(reflected[i].data(), partner, 6), 0);
		EXPECT_EQ(memcmp(reflected[i].data() + 6, MAC, 6), 0);
		EXPECT_EQ(reflected[i][12], 0xad);
		EXPECT_EQ(reflected[i][13], 0xde);
	}
	intr();
	EXPECT_EQ(sc->diag.busy, 0u);
	EXPECT_EQ(sc->diag.expected, 0u);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &reflect_ops, 2, &off), 0);
}

// What a send takes: its mode on, no send waiting, 46 to 524,288 bytes,
// cut into frames of 1,500 payload bytes.
TEST_F(Fxp, DiagnosticSendLimits)
{
	bring_up();
	uint32_t on = 1, off = 0;
	static std::vector<uint8_t> out(524289, 0x42), back(524289);
	struct {
		int mode;          // the send's; mode 2 is the one on
		uint32_t count;
		uint32_t busy;
		int want;
		size_t frames;
		size_t last;       // length of the last frame
	} cases[] = {
	    {2, 45, 0, EINVAL, 0, 0},
	    {2, 46, 0, 0, 1, 60},
	    {2, 524288, 0, 0, 350, 802},
	    {2, 524289, 0, EINVAL, 0, 0},
	    {2, 100, 1, EBUSY, 0, 0},
	    {1, 100, 0, EINVAL, 0, 0},
	    {3, 100, 0, EINVAL, 0, 0},
	    {0, 100, 0, EINVAL, 0, 0},
	};
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &reflect_ops, 2, &on), 0);
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.count << " bytes");
		reflected.clear();
		sc->diag.busy = c.busy;
		uint32_t req[3] = {(uint32_t)(uintptr_t)out.data(), (uint32_t)(uintptr_t)back.data(),
				   c.count};
		FXP_LOCK(sc);
		int e = fxp_diag_send(sc, &sc->diag, &reflect_ops, c.mode, req);
		FXP_UNLOCK(sc);
		sc->diag.busy = 0;
		EXPECT_EQ(e, c.want);
		EXPECT_EQ(reflected.size(), c.frames);
		if (!reflected.empty()) {
			EXPECT_EQ(reflected.back().size(), c.last);
		}
		intr();
	}
	ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &reflect_ops, 2, &off), 0);
}

// The 82559 and the 82550 on the model: frames leave through command 4
// or 9, arrive behind the 16- or 32-byte receive header, and the internal
// loopback diagnostic brings a train back byte for byte.
TEST_F(Fxp, BothAreaFormatsCarryFramesAndTheLoopbackTrain)
{
	for (int rev : {8, 12, 16}) {
		SCOPED_TRACE(rev);
		bring_up(rev);
		ASSERT_EQ(sc->rfa_size, rev >= 12 ? 32 : 16);
		std::vector<std::vector<uint8_t>> sent = {frame(MAC, 60, 1), frame(MAC, 1514, 2)};
		for (auto &f : sent)
			ASSERT_EQ(fxp_devoutput(&sc->ifd, pkt(f)), 0);
		intr();
		EXPECT_EQ(model->tx, sent);
		delivered.clear();
		auto in = frame(MAC, 1514, 3);
		ASSERT_TRUE(model->receive(in));
		intr();
		ASSERT_EQ(delivered.size(), 1u);
		EXPECT_EQ(delivered[0], in);
		uint32_t on = 1;
		ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &collect_ops, 1, &on), 0);
		std::vector<uint8_t> out(4000), back(4000, 0xee);
		for (size_t i = 0; i < out.size(); i++)
			out[i] = (uint8_t)(i * 11 + rev);
		uint32_t req[3] = {(uint32_t)(uintptr_t)out.data(), (uint32_t)(uintptr_t)back.data(),
				   (uint32_t)out.size()};
		FXP_LOCK(sc);
		int e = fxp_diag_send(sc, &sc->diag, &collect_ops, 1, req);
		FXP_UNLOCK(sc);
		ASSERT_EQ(e, 0);
		EXPECT_EQ(back, out);
		EXPECT_EQ(delivered.size(), 1u);   // the train stayed out of the interface layer
		uint32_t off = 0;
		ASSERT_EQ(fxp_diag_set_mode(sc, &sc->diag, &collect_ops, 1, &off), 0);
		TearDown();
		sc = nullptr;
		model = nullptr;
		attached = false;
		SetUp();
	}
}

} // namespace
