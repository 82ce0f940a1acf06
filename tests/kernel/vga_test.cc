// The VGA driver on QEMU's standard VGA (the "vga" boot, ktest.vga): the
// probe, mode changes, fonts in plane 2, the palette, cursor, blanking and
// the display start, with screendumps taken by run.py for the modes.

#include "sys/ktest.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/kernel.h"
#include "i386/include/cpufunc.h"
#include "dev/fb/vgareg.h"
#include "dev/syscons/syscons.h"

static int crtc_reg(video_adapter_t *adp, int idx)
{
	outb(adp->va_crtc_addr, idx);
	return inb(adp->va_crtc_addr + 1);
}

// Asks run.py for a screendump and gives it time to take it.
static void screendump(const char *name)
{
	static int chan;
	printf("ktest: screendump %s\n", name);
	tsleep(&chan, 0, "ktdump", 3 * hz);
}

static video_adapter_t *the_vga(video_switch_t **sw)
{
	// The console stops drawing while the cases drive the adapter.
	main_console.status |= SCR_UNKNOWN_MODE;
	vga_configure(0);
	int index = vid_find_adapter("vga", 0);
	*sw = index >= 0 ? vidsw[index] : nullptr;
	return vid_get_adapter(index);
}

KTEST(vga_registers_compare)
{
	u_char a[V_MODE_PARAM_SIZE], b[V_MODE_PARAM_SIZE];
	for (int i = 0; i < V_MODE_PARAM_SIZE; ++i)
		a[i] = b[i] = i * 7;
	KT_CHECK_EQ(comp_adpregs(a, b), 0);
	b[1] ^= 0xff;  // rows: not compared
	KT_CHECK_EQ(comp_adpregs(a, b), 0);
	b[5] ^= 0x01;  // a masked-out bit
	KT_CHECK_EQ(comp_adpregs(a, b), 1);
	b[10] ^= 0x10;
	KT_CHECK_EQ(comp_adpregs(a, b), 2);
}

KTEST(vga_adapter_and_modes)
{
	if (ktest_getenv("ktest.vga") == nullptr)
		KT_SKIP("only in the boot with a VGA");
	KT_CHECK(vga_configure(0) >= 1);
	video_switch_t *sw;
	video_adapter_t *adp = the_vga(&sw);
	KT_CHECK(adp != nullptr);
	if (adp == nullptr)
		return;
	KT_CHECK_EQ(vid_find_adapter("*", -1), adp->va_index);
	KT_CHECK_EQ(adp->va_type, KD_VGA);
	int want = V_ADP_COLOR | V_ADP_MODECHANGE | V_ADP_STATESAVE |
		   V_ADP_STATELOAD | V_ADP_FONT | V_ADP_PALETTE | V_ADP_BORDER |
		   V_ADP_PROBED | V_ADP_INITIALIZED | V_ADP_REGISTERED;
	KT_CHECK_EQ(adp->va_flags & want, want);
	KT_CHECK_EQ(adp->va_initial_mode, M_VGA_C80x25);
	KT_CHECK_EQ(adp->va_crtc_addr, 0x3d4);
	KT_CHECK_EQ(sw->save_state(adp, nullptr, 0), 68);
	sw->diag(adp, 1);
	// The generic 80x25 mode is the colour VGA's 24.
	KT_CHECK_EQ(sw->set_mode(adp, M_TEXT_80x25), 0);
	KT_CHECK_EQ(adp->va_mode, M_VGA_C80x25);
	video_info_t info = {};
	info.vi_width = 320;
	info.vi_height = 200;
	info.vi_depth = 8;
	KT_CHECK_EQ(sw->query_mode(adp, &info), 0);
	KT_CHECK_EQ(info.vi_mode, 28);
	KT_CHECK_EQ(sw->get_info(adp, 99, &info), EINVAL);
	adp_state_t st;
	KT_CHECK_EQ(sw->save_state(adp, &st, sizeof(st)), 0);
	KT_CHECK(bcmp(st.sig, "bios", 4) == 0);
	KT_CHECK_EQ(st.regs[0], 80);
	KT_CHECK_EQ(st.regs[1], 24);
	KT_CHECK_EQ(sw->load_state(adp, &st), 0);
	// The adapter information record.
	video_adapter_info_t ai;
	KT_CHECK_EQ(sw->ioctl(adp, FBIO_ADPINFO, (caddr_t)&ai), 0);
	KT_CHECK_STREQ(ai.va_name, "vga");
	KT_CHECK_EQ(ai.va_window, 0xb8000);
	KT_CHECK_EQ(ai.va_mode, M_VGA_C80x25);
	int mode = -1;
	KT_CHECK_EQ(sw->ioctl(adp, FBIO_GETMODE, (caddr_t)&mode), 0);
	KT_CHECK_EQ(mode, M_VGA_C80x25);
	KT_CHECK_EQ(sw->ioctl(adp, 0x20004699, nullptr), ENODEV);
}

KTEST(vga_fonts_palette_cursor)
{
	if (ktest_getenv("ktest.vga") == nullptr)
		KT_SKIP("only in the boot with a VGA");
	video_switch_t *sw;
	video_adapter_t *adp = the_vga(&sw);
	KT_CHECK(adp != nullptr);
	if (adp == nullptr)
		return;
	KT_CHECK_EQ(sw->set_mode(adp, M_VGA_C80x25), 0);
	// Fonts: 16-byte characters round trip; 14-byte ones fill 14 bytes
	// of each 32-byte slot.
	static u_char font[256 * 32], back[256 * 32];
	for (int i = 0; i < 256 * 16; ++i)
		font[i] = i * 13 + 1;
	KT_CHECK_EQ(sw->load_font(adp, 1, 16, 8, font, 0, 256), 0);
	bzero(back, sizeof(back));
	KT_CHECK_EQ(sw->save_font(adp, 1, 16, 8, back, 0, 256), 0);
	KT_CHECK(bcmp(font, back, 256 * 16) == 0);
	memset(back, 0xee, sizeof(back));
	KT_CHECK_EQ(sw->load_font(adp, 2, 32, 8, back, 0, 4), 0);
	KT_CHECK_EQ(sw->load_font(adp, 2, 14, 8, font, 0, 4), 0);
	KT_CHECK_EQ(sw->save_font(adp, 2, 32, 8, back, 0, 4), 0);
	for (int c = 0; c < 4; ++c) {
		KT_CHECK(bcmp(back + c * 32, font + c * 14, 14) == 0);
		KT_CHECK_EQ(back[c * 32 + 14], 0xee);
	}
	KT_CHECK_EQ(sw->load_font(adp, 8, 16, 8, font, 0, 1), EINVAL);
	KT_CHECK_EQ(sw->load_font(adp, 0, 16, 9, font, 0, 1), EINVAL);
	KT_CHECK_EQ(sw->show_font(adp, 8), EINVAL);
	KT_CHECK_EQ(sw->show_font(adp, 0), 0);
	// The palette keeps six bits of each value.
	static u_char pal[768], pal2[768];
	for (int i = 0; i < 768; ++i)
		pal[i] = i * 7;
	KT_CHECK_EQ(sw->load_palette(adp, pal), 0);
	KT_CHECK_EQ(sw->save_palette(adp, pal2), 0);
	for (int i = 0; i < 768; ++i)
		if (pal2[i] != (pal[i] & 0xfc)) {
			KT_CHECK_EQ(pal2[i], pal[i] & 0xfc);
			break;
		}
	struct fbcmap cm = {250, 11, nullptr, nullptr, nullptr};
	KT_CHECK_EQ(sw->ioctl(adp, FBIOPUTCMAP, (caddr_t)&cm), EINVAL);
	cm.index = -1;
	cm.count = 1;
	KT_CHECK_EQ(sw->ioctl(adp, FBIOGETCMAP, (caddr_t)&cm), EINVAL);
	// Cursor position and shape.
	KT_CHECK_EQ(sw->set_hw_cursor(adp, 5, 3), 0);
	int col = -1, row = -1;
	KT_CHECK_EQ(sw->read_hw_cursor(adp, &col, &row), 0);
	KT_CHECK_EQ(col, 5);
	KT_CHECK_EQ(row, 3);
	KT_CHECK_EQ(crtc_reg(adp, 0x0f), 3 * 80 + 5);
	KT_CHECK_EQ(sw->set_hw_cursor_shape(adp, 0, 0, 16, 1), 0);
	KT_CHECK_EQ(crtc_reg(adp, 0x0a), 0x20);
	KT_CHECK_EQ(sw->set_hw_cursor_shape(adp, 1, 2, 16, 1), 0);
	KT_CHECK_EQ(crtc_reg(adp, 0x0a), 13);
	KT_CHECK_EQ(crtc_reg(adp, 0x0b), 14);
	// Display start in text mode: character rows and the row scan.
	int start[2] = {0, 16 + 5};
	KT_CHECK_EQ(sw->ioctl(adp, FBIO_SETDISPSTART, (caddr_t)start), 0);
	KT_CHECK_EQ(crtc_reg(adp, 0x0c) << 8 | crtc_reg(adp, 0x0d), 80);
	KT_CHECK_EQ(crtc_reg(adp, 0x08), 5);
	start[1] = 0;
	KT_CHECK_EQ(sw->ioctl(adp, FBIO_SETDISPSTART, (caddr_t)start), 0);
	int lw = 0;
	KT_CHECK_EQ(sw->ioctl(adp, FBIO_GETLINEWIDTH, (caddr_t)&lw), 0);
	KT_CHECK_EQ(lw, 80);
	vm_offset_t pa;
	KT_CHECK_EQ(sw->mmap(adp, 0x1000, &pa, 0), 0);
	KT_CHECK_EQ(pa, 0xb9000);
	KT_CHECK_EQ(sw->mmap(adp, 0x8000, &pa, 0), -1);
	KT_CHECK_EQ(sw->show_font(adp, 0), 0);
}

KTEST(vga_screens)
{
	if (ktest_getenv("ktest.vga") == nullptr)
		KT_SKIP("only in the boot with a VGA");
	video_switch_t *sw;
	video_adapter_t *adp = the_vga(&sw);
	KT_CHECK(adp != nullptr);
	if (adp == nullptr)
		return;
	// 320x200 with 256 colours: left half entry 1 (red), right half
	// entry 2 (green).
	KT_CHECK_EQ(sw->set_mode(adp, 28), 0);
	KT_CHECK_EQ(adp->va_info.vi_mem_model, V_INFO_MM_PACKED);
	static u_char pal[768];
	bzero(pal, sizeof(pal));
	pal[3] = 0xff;
	pal[7] = 0xff;
	KT_CHECK_EQ(sw->load_palette(adp, pal), 0);
	KT_CHECK_EQ(sw->clear(adp), 0);
	auto *fb = (volatile u_char *)adp->va_window;
	for (int y = 0; y < 200; ++y)
		for (int x = 0; x < 320; ++x)
			fb[y * 320 + x] = x < 160 ? 1 : 2;
	screendump("vga-graphics");
	// The text cursor has no place in a graphics mode; hiding it does.
	int col = -1, row = -1;
	int shape = crtc_reg(adp, 0x0a);
	KT_CHECK_EQ(sw->read_hw_cursor(adp, &col, &row), ENODEV);
	KT_CHECK_EQ(sw->set_hw_cursor(adp, 1, 1), ENODEV);
	KT_CHECK_EQ(sw->set_hw_cursor(adp, -1, -1), 0);
	KT_CHECK_EQ(sw->set_hw_cursor_shape(adp, 1, 2, 16, 1), ENODEV);
	KT_CHECK_EQ(crtc_reg(adp, 0x0a), shape);
	// Text: the font's character 1 is a solid block, the rest empty; the
	// screen is filled with it on the first rows only.
	KT_CHECK_EQ(sw->set_mode(adp, M_VGA_C80x25), 0);
	for (int i = 0; i < 16; ++i)
		pal[i * 3] = pal[i * 3 + 1] = pal[i * 3 + 2] = i == 7 ? 0xff : 0;
	KT_CHECK_EQ(sw->load_palette(adp, pal), 0);
	static u_char font[256 * 16];
	bzero(font, sizeof(font));
	memset(font + 16, 0xff, 16);
	KT_CHECK_EQ(sw->load_font(adp, 0, 16, 8, font, 0, 256), 0);
	KT_CHECK_EQ(sw->show_font(adp, 0), 0);
	auto *text = (volatile uint16_t *)adp->va_window;
	for (int i = 0; i < 80 * 25; ++i)
		text[i] = i < 80 * 5 ? 0x0701 : 0x0700;
	screendump("vga-text");
	// Blanking (QEMU 7.2's standard VGA keeps drawing with the screen
	// off, so the registers are read back instead of the screen).
	KT_CHECK_EQ(sw->blank_display(adp, 1), 0);
	outb(0x3c4, 1);
	KT_CHECK(inb(0x3c5) & 0x20);
	KT_CHECK(crtc_reg(adp, 0x17) & 0x80);
	KT_CHECK_EQ(sw->blank_display(adp, 2), 0);
	KT_CHECK_EQ(crtc_reg(adp, 0x17) & 0x80, 0);
	KT_CHECK_EQ(sw->blank_display(adp, 0), 0);
	outb(0x3c4, 1);
	KT_CHECK_EQ(inb(0x3c5) & 0x20, 0);
	KT_CHECK(crtc_reg(adp, 0x17) & 0x80);
}
