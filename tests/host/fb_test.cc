// The video adapter registry and the shared framebuffer ioctls.

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "fake_bios.h"
#include "fake_ports.h"
#include "fakes.h"
#include "sys/errno.h"
#include "dev/fb/vgareg.h"

// The VGA probe reads the CMOS equipment byte; no clock chip here.
extern "C" int rtcin(int) { return 0; }

namespace {

int set_modes;
int t_set_mode(video_adapter_t *, int mode)
{
	++set_modes;
	return mode == 99 ? EINVAL : 0;
}
int t_blank(video_adapter_t *, int mode) { return mode == 7 ? EIO : 0; }

struct Fb : ::testing::Test {
	video_adapter_t adp[9];
	void SetUp() override
	{
		vid_registry_reset();
		for (int i = 0; i < 9; ++i) {
			memset(&adp[i], 0, sizeof(adp[i]));
			vid_init_struct(&adp[i], "vga", KD_VGA, i);
		}
	}
	void TearDown() override { vid_registry_reset(); }
};

TEST_F(Fb, SecondAdapterBeforeKernelMemoryFails)
{
	EXPECT_EQ(vid_register(&adp[0]), 0);
	EXPECT_EQ(vid_register(&adp[1]), -1);
	EXPECT_EQ(adapters, 1);
}

TEST_F(Fb, RegistryGrowsInFours)
{
	vid_malloc_init(nullptr);
	EXPECT_EQ(vid_register(&adp[0]), 0);
	EXPECT_EQ(vid_register(&adp[1]), 1);
	EXPECT_EQ(adapters, 4);
	// The first adapter keeps its switch across the growth.
	EXPECT_EQ(vidsw[0], &vgavidsw);
	EXPECT_EQ(vidsw[1], &vgavidsw);
	EXPECT_EQ(vid_register(&adp[2]), 2);
	EXPECT_EQ(vid_register(&adp[3]), 3);
	EXPECT_EQ(vid_register(&adp[4]), 4);
	EXPECT_EQ(adapters, 8);
	EXPECT_EQ(vid_get_adapter(4), &adp[4]);
	EXPECT_EQ(vid_get_adapter(8), nullptr);
	EXPECT_EQ(vid_find_adapter("*", -1), 0);
	EXPECT_EQ(vid_find_adapter("vga", 3), 3);
	EXPECT_EQ(vid_find_adapter("cga", -1), -1);
	EXPECT_EQ(vid_unregister(&adp[1]), 0);
	EXPECT_EQ(vid_unregister(&adp[1]), ENOENT);
	EXPECT_EQ(vid_register(&adp[5]), 1);
	video_adapter_t other = adp[6];
	other.va_index = 2;
	EXPECT_EQ(vid_unregister(&other), ENOENT);
	for (int bad : {-1, 4, 99}) {
		other.va_index = bad;
		EXPECT_EQ(vid_unregister(&other), ENOENT) << bad;
	}
	EXPECT_EQ(vid_get_adapter(0), &adp[0]);
	EXPECT_EQ(vid_get_adapter(-1), nullptr);
	EXPECT_EQ(vid_get_adapter(3), &adp[3]);
	video_adapter_t nodrv;
	vid_init_struct(&nodrv, "none", KD_VGA, 0);
	EXPECT_EQ(vid_register(&nodrv), -1);
	// The third growth: 8 to 12.
	EXPECT_EQ(vid_register(&adp[6]), 5);
	EXPECT_EQ(vid_register(&adp[7]), 6);
	EXPECT_EQ(vid_register(&adp[8]), 7);
	EXPECT_EQ(adapters, 8);
	video_adapter_t ninth;
	vid_init_struct(&ninth, "vga", KD_VGA, 9);
	EXPECT_EQ(vid_register(&ninth), 8);
	EXPECT_EQ(adapters, 12);
	EXPECT_EQ(vid_find_adapter("vga", 9), 8);
	EXPECT_EQ(vidsw[7], &vgavidsw);
	// Index 0 unregisters like any other.
	EXPECT_EQ(vid_unregister(&adp[0]), 0);
	EXPECT_EQ(vid_get_adapter(0), nullptr);
	EXPECT_EQ(vid_find_adapter("*", -1), 1);
}

// The diagnostic dumps, in the formats of the registry's description:
// nothing at level 0, four lines for an adapter, one for a mode in its
// text or graphics form.
TEST_F(Fb, AdapterAndModeDumps)
{
	ASSERT_EQ(vid_register(&adp[0]), 0);
	video_adapter_t &a = adp[0];
	a.va_unit = 0;
	a.va_flags = 0x43;
	a.va_io_base = 0x3c0;
	a.va_io_size = 32;
	a.va_crtc_addr = 0x3d4;
	a.va_mem_base = 0xa0000;
	a.va_mem_size = 0x20000;
	a.va_initial_mode = 3;
	a.va_initial_bios_mode = 3;
	a.va_mode = 24;
	a.va_window = 0xc00a0000;
	a.va_window_size = 32768;
	a.va_window_gran = 32768;
	fake::console.clear();
	fb_dump_adp_info("vga", &a, 0);
	video_info_t info{};
	info.vi_mode = 24;
	info.vi_flags = V_INFO_COLOR;
	info.vi_width = 80;
	info.vi_height = 25;
	info.vi_cwidth = 8;
	info.vi_cheight = 16;
	info.vi_window = 0xb8000;
	fb_dump_mode_info("vga", &a, &info, 0);
	EXPECT_EQ(fake::console, "");
	fb_dump_adp_info("vga", &a, 1);
	EXPECT_EQ(fake::console, "fb0: vga0, vga, type:VGA (5), flags:0x43\n"
				 "fb0: port:0x3c0-0x3df, crtc:0x3d4, mem:0xa0000 0x20000\n"
				 "fb0: init mode:3, bios mode:3, current mode:24\n"
				 "fb0: window:0xc00a0000 size:32k gran:32k, buf:0 size:0k\n");
	a.va_window = 0;
	fake::console.clear();
	fb_dump_mode_info("vga", &a, &info, 1);
	EXPECT_EQ(fake::console, "vga0: vga, mode:24, flags:0x1 T 80x25, font:8x16, win:0xb8000\n");
	fake::console.clear();
	info.vi_flags = V_INFO_COLOR | V_INFO_GRAPHICS;
	info.vi_width = 640;
	info.vi_height = 480;
	info.vi_depth = 4;
	info.vi_planes = 4;
	info.vi_window = 0xa0000;
	fb_dump_mode_info("vga", &a, &info, 1);
	EXPECT_EQ(fake::console, "vga0: vga, mode:24, flags:0x3 G 640x480x4, 4 plane(s), "
				 "font:8x16, win:0xa0000\n");
}

TEST_F(Fb, InitStructClearsTheFlags)
{
	video_adapter_t a;
	memset(&a, 0xff, sizeof(a));
	vid_init_struct(&a, "ega", KD_EGA, 2);
	EXPECT_EQ(a.va_flags, 0);
	EXPECT_STREQ(a.va_name, "ega");
	EXPECT_EQ(a.va_type, KD_EGA);
	EXPECT_EQ(a.va_unit, 2);
}

TEST_F(Fb, ClaimAndRelease)
{
	int a, b;
	ASSERT_EQ(vid_register(&adp[0]), 0);
	EXPECT_EQ(vid_allocate("vga", 1, &a), -1);
	EXPECT_EQ(vid_allocate("*", -1, &a), 0);
	EXPECT_EQ(vid_allocate("*", -1, &b), -1);
	EXPECT_EQ(vid_release(&adp[0], &b), EPERM);
	EXPECT_EQ(vid_release(&adp[0], &a), 0);
	EXPECT_EQ(vid_release(&adp[0], &a), EINVAL);
}

TEST_F(Fb, NamesAndTypes)
{
	struct {
		int type;
		const char *name;
		int fbtype;
	} rows[] = {{1, "MDA", 20}, {2, "Hercules", 21}, {3, "CGA", 22},
		    {4, "EGA", 23}, {5, "VGA", 24},      {6, "PC-98x1", 25},
		    {7, "TGA", 26}, {0, "Unknown", -1},  {8, "Unknown", -1}};
	for (auto &r : rows) {
		EXPECT_STREQ(adapter_name(r.type), r.name);
		EXPECT_EQ(fb_type(r.type), r.fbtype);
	}
	// One switch under the four names.
	for (const char *n : {"mda", "cga", "ega", "vga"})
		EXPECT_EQ(vid_get_switch(n), &vgavidsw) << n;
	EXPECT_EQ(vid_get_switch("tga"), nullptr);
}

TEST_F(Fb, CommonIoctls)
{
	ASSERT_EQ(vid_register(&adp[0]), 0);
	video_switch_t sw{};
	sw.set_mode = t_set_mode;
	sw.blank_display = t_blank;
	vidsw[0] = &sw;
	adp[0].va_mode = 24;
	adp[0].va_line_width = 80;
	adp[0].va_disp_start.x = 3;
	adp[0].va_disp_start.y = 4;
	adp[0].va_io_base = 0x3c0;
	int v = -1;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADAPTER, (caddr_t)&v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADPTYPE, (caddr_t)&v), 0);
	EXPECT_EQ(v, KD_VGA);
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_GETMODE, (caddr_t)&v), 0);
	EXPECT_EQ(v, 24);
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_GETLINEWIDTH, (caddr_t)&v), 0);
	EXPECT_EQ(v, 80);
	int xy[2];
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_GETDISPSTART, (caddr_t)xy), 0);
	EXPECT_EQ(xy[0], 3);
	EXPECT_EQ(xy[1], 4);
	v = 99;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_SETMODE, (caddr_t)&v), ENODEV);
	v = 3;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_SETMODE, (caddr_t)&v), 0);
	v = 7;
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_BLANK, (caddr_t)&v), EIO);
	EXPECT_EQ(fb_commonioctl(&adp[0], 0x20004699, nullptr), ENODEV);
	video_adapter_info_t ai;
	memset(&ai, 0x55, sizeof(ai));
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADPINFO, (caddr_t)&ai), 0);
	EXPECT_STREQ(ai.va_name, "vga");
	EXPECT_EQ(ai.va_io_base, 0x3c0);
	EXPECT_EQ(ai.va_disp_start_y, 4);
	for (u_char c : ai.va_reserved)
		EXPECT_EQ(c, 0);
	// A 16-character name fills the field without a terminator.
	adp[0].va_name = "abcdefghijklmnopq";
	EXPECT_EQ(fb_commonioctl(&adp[0], FBIO_ADPINFO, (caddr_t)&ai), 0);
	EXPECT_EQ(memcmp(ai.va_name, "abcdefghijklmnop", 16), 0);
	EXPECT_EQ(ai.va_unit, 0);
}

int t_get_info(video_adapter_t *, int mode, video_info_t *info)
{
	if (mode != 3)
		return 1;
	info->vi_width = 80;
	return 0;
}
int t_query_mode(video_adapter_t *, video_info_t *info) { return info->vi_width == 80 ? 0 : EINVAL; }

// The commands by the numbers of the group-'F' table, and the adapter
// record word by word as it leaves: each field its own value, at the
// position the table lists it.
TEST_F(Fb, CommandsByNumberAndTheAdapterRecordByWord)
{
	ASSERT_EQ(vid_register(&adp[0]), 0);
	ASSERT_EQ(vid_register(&adp[1]), -1);
	video_switch_t sw{};
	sw.set_mode = t_set_mode;
	sw.blank_display = t_blank;
	sw.get_info = t_get_info;
	sw.query_mode = t_query_mode;
	vidsw[0] = &sw;
	video_adapter_t &a = adp[0];
	a.va_flags = 0x43;
	a.va_io_base = 0x3b0;
	a.va_io_size = 0x30;
	a.va_crtc_addr = 0x3d4;
	a.va_mem_base = 0xa0000;
	a.va_mem_size = 0x20000;
	a.va_window_size = 0x8000;
	a.va_window_gran = 0x4000;
	a.va_buffer_size = 0x1234;
	a.va_initial_mode = 5;
	a.va_initial_bios_mode = 6;
	a.va_mode = 7;
	a.va_line_width = 160;
	a.va_disp_start.x = 11;
	a.va_disp_start.y = 12;
	a.va_window_orig = 0x2000;
	const struct {
		u_long cmd;
		int want;
	} gets[] = {
	    {0x40044664, 0},	  // index
	    {0x40044665, KD_VGA}, // type
	    {0x40044669, 7},	  // current mode
	    {0x4004466B, 0x2000}, // window origin
	    {0x4004466F, 160},	  // line width
	};
	for (const auto &g : gets) {
		int v = -1;
		EXPECT_EQ(fb_commonioctl(&a, g.cmd, (caddr_t)&v), 0) << std::hex << g.cmd;
		EXPECT_EQ(v, g.want) << std::hex << g.cmd;
	}
	int xy[2] = {-1, -1};
	EXPECT_EQ(fb_commonioctl(&a, 0x4008466D, (caddr_t)xy), 0);
	EXPECT_EQ(xy[0], 11);
	EXPECT_EQ(xy[1], 12);
	int v = 99;
	set_modes = 0;
	EXPECT_EQ(fb_commonioctl(&a, 0x8004466A, (caddr_t)&v), ENODEV);
	EXPECT_EQ(set_modes, 1);
	v = 7;
	EXPECT_EQ(fb_commonioctl(&a, 0x80044673, (caddr_t)&v), EIO);
	video_info_t info{};
	info.vi_mode = 3;
	EXPECT_EQ(fb_commonioctl(&a, 0xC0A44667, (caddr_t)&info), 0);
	EXPECT_EQ(info.vi_width, 80);
	EXPECT_EQ(fb_commonioctl(&a, 0xC0A44668, (caddr_t)&info), 0);
	info.vi_mode = 4;
	EXPECT_EQ(fb_commonioctl(&a, 0xC0A44667, (caddr_t)&info), ENODEV);
	info.vi_width = 40;
	EXPECT_EQ(fb_commonioctl(&a, 0xC0A44668, (caddr_t)&info), EINVAL);

	uint32_t w[41];
	memset(w, 0x55, sizeof(w));
	EXPECT_EQ(fb_commonioctl(&a, 0x40A44666, (caddr_t)w), 0);
	const uint32_t want[] = {
	    0,	     KD_VGA,  0,      0,      0,      0, // index, type, name (below)
	    0,	     0x43,    0x3b0,  0x30,   0x3d4,	 // unit, flags, ports, crtc
	    0xa0000, 0x20000, 0,      0x8000, 0x4000,	 // memory, window
	    0,	     0x1234,  5,      6,      7,	 // buffer, modes
	    160,     11,      12,     0x2000,		 // line width, start, origin
	};
	for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) {
		if (i >= 2 && i < 6)
			continue;
		EXPECT_EQ(w[i], want[i]) << "word " << i;
	}
	EXPECT_EQ(memcmp(&w[2], "vga\0", 4), 0);
	for (size_t i = sizeof(want) / sizeof(want[0]); i < 41; ++i)
		EXPECT_EQ(w[i], 0u) << "word " << i;
}

// The record layouts, typed again from the ioctl encodings' sizes.
TEST(FbLayout, RecordSizes)
{
	EXPECT_EQ((FBIO_ADPINFO >> 16) & 0x1fff, (int)sizeof(video_adapter_info_t));
	EXPECT_EQ((FBIO_MODEINFO >> 16) & 0x1fff, (int)sizeof(video_info_t));
	EXPECT_EQ((FBIOGTYPE >> 16) & 0x1fff, (int)sizeof(struct fbtype));
	EXPECT_EQ((FBIO_GETPALETTE >> 16) & 0x1fff,
		  (int)sizeof(struct video_color_palette));
	EXPECT_EQ(offsetof(video_adapter_info_t, va_unit), 24u);
	EXPECT_EQ(offsetof(video_adapter_info_t, va_window_orig), 96u);
	EXPECT_EQ(offsetof(video_info_t, vi_mem_model), 52u);
}

} // namespace

// The VGA probe over a modelled register file and BIOS data area: a VGA
// whose boot registers differ from the BIOS table only in bits the
// comparison ignores keeps the table, and its boot mode uses the boot
// registers.
namespace {

struct VgaRegs {
	u_char seq[5] = {3, 0x01, 0x03, 0x00, 0x02};
	u_char crtc[25];
	u_char atc[21];
	u_char gdc[9] = {0, 0, 0, 0, 0, 0x10, 0x0e, 0, 0xff};
	u_char misc = 0x67;
	int seq_i = 0, crtc_i = 0, gdc_i = 0, atc_i = 0;
	bool atc_data = false;
	std::vector<std::pair<int, int>> seq_writes;
	VgaRegs()
	{
		for (int i = 0; i < 25; ++i)
			crtc[i] = 0x40 + i;
		for (int i = 0; i < 21; ++i)
			atc[i] = i;
	}
	uint32_t read(unsigned port)
	{
		switch (port) {
		case 0x3c5: return seq[seq_i % 5];
		case 0x3d4: return crtc_i;
		case 0x3d5: return crtc[crtc_i % 25];
		case 0x3cf: return gdc[gdc_i % 9];
		case 0x3c1: return atc[atc_i % 21];
		case 0x3cc: return misc;
		case 0x3da: atc_data = false; return 0;
		}
		return 0xff;
	}
	void write(unsigned port, uint32_t v)
	{
		switch (port) {
		case 0x3c4: seq_i = v; break;
		case 0x3c5: seq[seq_i % 5] = v; seq_writes.push_back({seq_i, (int)v}); break;
		case 0x3d4: crtc_i = v; break;
		case 0x3d5: crtc[crtc_i % 25] = v; break;
		case 0x3ce: gdc_i = v; break;
		case 0x3cf: gdc[gdc_i % 9] = v; break;
		case 0x3c0:
			if (atc_data)
				atc[atc_i % 21] = v;
			else
				atc_i = v & 0x1f;
			atc_data = !atc_data;
			break;
		}
	}
	// The block the BIOS table would hold for the registers as they are.
	void block(u_char *b, int cols, int rows, int ch)
	{
		memset(b, 0, 64);
		b[0] = cols;
		b[1] = rows - 1;
		b[2] = ch;
		for (int i = 0; i < 4; ++i)
			b[5 + i] = seq[i + 1];
		b[9] = misc;
		memcpy(b + 10, crtc, 25);
		memcpy(b + 35, atc, 20);
		memcpy(b + 55, gdc, 9);
	}
};

TEST(Vga, ProbeKeepsACompatibleBiosTable)
{
	static VgaRegs regs;
	fake::lowmem_reset();
	fake::ports.clear();
	fake::ports.model_read = [](unsigned port, unsigned) { return regs.read(port); };
	fake::ports.model_write = [](unsigned port, unsigned, uint32_t v) {
		regs.write(port, v);
	};
	// BIOS data: EGA/VGA colour primary, mode 3, the save-pointer table
	// at c400:0000 naming the parameter table at c000:0000.
	u_char dcc = 0x09, mode = 3;
	fake::lowmem_put(0x488, &dcc, 1);
	fake::lowmem_put(0x449, &mode, 1);
	uint32_t save = 0xc4000000, table = 0xc0000000;
	fake::lowmem_put(0x4a8, &save, 4);
	fake::lowmem_put(0xc4000, &table, 4);
	u_char b[64];
	for (int m = 0; m < 29; ++m) {
		regs.block(b, 80, 25, 16);
		fake::lowmem_put(0xc0000 + 64 * m, b, 64);
	}
	// Mode 24's entry differs from the boot registers in sequencer 1's
	// low bit only (masked out of the comparison).
	regs.block(b, 80, 25, 16);
	b[5] ^= 0x01;
	fake::lowmem_put(0xc0000 + 64 * 24, b, 64);

	// Host memory answers at 0xb0000 too, but no CRTC at 0x3b4 keeps
	// what is written: there is no monochrome secondary.
	vid_registry_reset();
	ASSERT_EQ(vga_configure(0), 1);
	video_adapter_t *adp = nullptr;
	ASSERT_EQ(vgavidsw.probe(0, &adp, nullptr, 0), 0);
	EXPECT_EQ(adp->va_type, KD_VGA);
	EXPECT_EQ(adp->va_initial_mode, M_VGA_C80x25);
	EXPECT_EQ(adp->va_flags & (V_ADP_MODECHANGE | V_ADP_FONT),
		  V_ADP_MODECHANGE | V_ADP_FONT);
	EXPECT_EQ(adp->va_io_base, 0x3c0);
	EXPECT_EQ(vgavidsw.save_state(adp, nullptr, 0), 68);
	// The mono modes are gone from a colour adapter's map.
	video_info_t info;
	EXPECT_EQ(vgavidsw.get_info(adp, M_VGA_M80x25, &info), EINVAL);
	EXPECT_EQ(vgavidsw.get_info(adp, 3, &info), 0);
	EXPECT_EQ(info.vi_buffer_size, 0x8000u);
	// Boot mode through the generic number: the boot registers' sequencer
	// 1 (0x01), not the table's (0x00).
	regs.seq_writes.clear();
	EXPECT_EQ(vgavidsw.set_mode(adp, M_TEXT_80x25), 0);
	EXPECT_EQ(adp->va_mode, M_VGA_C80x25);
	// The register dump: each block 64 bytes as "%02x ", 16 to a line.
	fake::console.clear();
	EXPECT_EQ(vgavidsw.diag(adp, 1), 0);
	const std::string head = "VGA parameters upon power-up\n";
	size_t at = fake::console.find(head);
	ASSERT_NE(at, std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.substr(at + head.size(), 4 * 49),
		  "50 18 10 00 00 01 03 00 02 67 40 41 42 43 44 45 \n"
		  "46 47 48 49 4a 4b 00 00 4e 4f 50 51 52 53 54 55 \n"
		  "56 57 58 00 01 02 03 04 05 06 07 08 09 0a 0b 0c \n"
		  "0d 0e 0f 10 11 12 13 00 00 00 00 00 10 0e 00 ff \n");
	// The BIOS block of the boot mode: the table's, sequencer 1 at 0x00.
	const std::string bios_head = "VGA parameters in BIOS for mode 24\n";
	at = fake::console.find(bios_head);
	ASSERT_NE(at, std::string::npos);
	EXPECT_EQ(fake::console.substr(at + bios_head.size(), 49),
		  "50 18 10 00 00 00 03 00 02 67 40 41 42 43 44 45 \n");
	EXPECT_NE(fake::console.find("EGA/VGA parameters to be used for mode 24\n"),
		  std::string::npos);
	EXPECT_NE(std::find(regs.seq_writes.begin(), regs.seq_writes.end(),
			    std::make_pair(1, 0x01)),
		  regs.seq_writes.end());
	// Cursor shape with height 0 turns the cursor off (0x20).
	EXPECT_EQ(vgavidsw.set_hw_cursor_shape(adp, 0, 0, 16, 1), 0);
	EXPECT_EQ(regs.crtc[0x0a], 0x20);
	EXPECT_EQ(vgavidsw.set_hw_cursor(adp, 10, 2), 0);
	int col, row;
	EXPECT_EQ(vgavidsw.read_hw_cursor(adp, &col, &row), 0);
	EXPECT_EQ(col, 10);
	EXPECT_EQ(row, 2);
	// In a graphics mode the cursor cannot be read.
	EXPECT_EQ(vgavidsw.set_mode(adp, 18), 0);
	EXPECT_EQ(vgavidsw.read_hw_cursor(adp, &col, &row), ENODEV);
	EXPECT_EQ(vgavidsw.set_mode(adp, 99), EINVAL);
	fake::ports.clear();
	vid_registry_reset();
}

} // namespace
