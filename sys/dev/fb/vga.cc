// The VGA driver: finds the adapters the BIOS left set up, knows the
// standard modes, switches modes by loading whole register sets (no video
// BIOS calls), and drives fonts, palette, border, cursor, blanking and the
// display start.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/bios.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "dev/fb/vgareg.h"

// Indexed register files sit on port pairs, index first and data at the next port up; rd_idx and
// wr_idx depend on that.
#define TSIDX 0x3c4
#define TSREG 0x3c5
#define GDCIDX 0x3ce
#define GDCREG 0x3cf
// The attribute controller takes index and data through this one port, alternating between them.
// atc_reset puts it back to expecting an index.
#define ATC 0x3c0
#define ATCREAD 0x3c1
#define MISC 0x3c2
#define MISCREAD 0x3cc
#define PALRADDR 0x3c7
#define PALWADDR 0x3c8
#define PALDATA 0x3c9
#define PIXMASK 0x3c6

// Parameter block positions.
#define P_COLS 0
#define P_ROWS 1
#define P_CHEIGHT 2
#define P_SEQ 5   // sequencer 1-4
#define P_MISC 9
#define P_CRTC 10 // CRTC 0-24
#define P_ATC 35  // attribute 0-19
#define P_GDC 55  // graphics 0-8

// probe_adapters moves the secondary over a primary that fails its test, so units below
// biosadapters are the usable ones.
static video_adapter_t biosadapter[2];
static int biosadapters;
// Set at the start of probing, not the end, because probing itself calls vga_get_info, which
// refuses to work while this is zero.
static int vga_init_done;
// The BIOS's table of mode parameter blocks. It is null when no table was found or when the table
// failed the checks against the boot mode.
static u_char *video_mode_ptr;
static u_char *video_mode_ptr2;
// Parameter block for a mode number, or null if the mode cannot be set. Entries point into the
// BIOS table or at adpstate.regs, so a block must be copied before it is adjusted.
static u_char *mode_map[V_MODE_MAP_SIZE];
// Registers as read at boot. mode_map may point here for the boot mode, so overwriting this would
// change what a later switch to that mode loads.
static adp_state_t adpstate;
// Copy of the BIOS's block for the boot mode, kept for vga_diag to print.
static adp_state_t adpstate2;
static int rows_offset = 1;

#define W32K 0x8000
#define W64K 0x10000
// Text row: w and h are in characters, cells are 8 dots wide, and the window size also serves as
// its granularity.
#define T(m, c, w, h, ch, d, win, ws)                                          \
	{m, c, w, h, 8, ch, d, 1, win, ws, ws, 0, 0, V_INFO_MM_TEXT, 0, {}}
// Graphics row: w and h are in pixels. The buffer size stays 0 here and is worked out in
// vga_get_info.
#define G(m, c, w, h, ch, d, p, win, ws, mm, ps)                               \
	{m, V_INFO_GRAPHICS | (c), w, h, 8, ch, d, p, win, ws, ws, 0, 0, mm, ps, {}}
#define C V_INFO_COLOR

// Searched from the top until the row with mode -1. Order matters to vga_query_mode, which returns
// the first row that fits and that the adapter supports.
static const video_info_t bios_vmode[] = {
    T(0, C, 40, 25, 8, 2, 0xb8000, W32K),    T(1, C, 40, 25, 8, 4, 0xb8000, W32K),
    T(2, C, 80, 25, 8, 2, 0xb8000, W32K),    T(3, C, 80, 25, 8, 4, 0xb8000, W32K),
    T(19, C, 40, 25, 14, 2, 0xb8000, W32K),  T(20, C, 40, 25, 14, 4, 0xb8000, W32K),
    T(21, C, 80, 25, 14, 2, 0xb8000, W32K),  T(22, C, 80, 25, 14, 4, 0xb8000, W32K),
    T(23, C, 40, 25, 16, 4, 0xb8000, W32K),  T(25, 0, 80, 25, 16, 2, 0xb0000, W32K),
    T(24, C, 80, 25, 16, 4, 0xb8000, W32K),  T(7, 0, 80, 25, 14, 2, 0xb0000, W32K),
    T(112, 0, 80, 43, 8, 2, 0xb8000, W32K),  T(113, C, 80, 43, 8, 4, 0xb8000, W32K),
    T(33, 0, 80, 30, 16, 2, 0xb0000, W32K),  T(32, C, 80, 30, 16, 4, 0xb8000, W32K),
    T(31, 0, 80, 50, 8, 2, 0xb0000, W32K),   T(30, C, 80, 50, 8, 4, 0xb8000, W32K),
    T(35, 0, 80, 60, 8, 2, 0xb0000, W32K),   T(34, C, 80, 60, 8, 4, 0xb8000, W32K),
    G(4, C, 320, 200, 8, 2, 1, 0xb8000, W32K, V_INFO_MM_CGA, 0),
    G(5, C, 320, 200, 8, 2, 1, 0xb8000, W32K, V_INFO_MM_CGA, 0),
    G(6, C, 640, 200, 8, 1, 1, 0xb8000, W32K, V_INFO_MM_CGA, 0),
    G(13, C, 320, 200, 8, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(14, C, 640, 200, 8, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(15, 0, 640, 350, 14, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(17, 0, 640, 350, 14, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(16, C, 640, 350, 14, 2, 2, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(18, C, 640, 350, 14, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(26, C, 640, 480, 16, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(27, C, 640, 480, 16, 4, 4, 0xa0000, W64K, V_INFO_MM_PLANAR, 0),
    G(28, C, 320, 200, 8, 8, 1, 0xa0000, W64K, V_INFO_MM_PACKED, 1),
    G(37, C, 320, 240, 8, 8, 4, 0xa0000, W64K, V_INFO_MM_VGAX, 1),
    {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
};
#undef T
#undef G
#undef C
static_assert(sizeof(bios_vmode) / sizeof(bios_vmode[0]) == 34);

// Starting values for an adapter before it is tested. The I/O range, type, flags and mode may all
// be changed once verify_adapter and probe_adapters have run.
struct adp_template {
	int type;
	const char *name;
	int flags, io_base, io_size, crtc, mem_base, mem_size, window, wsize,
	    bios_mode;
};
static const struct adp_template adapter_init_value[4] = {
    {KD_MONO, "mda", 0, 0x3b0, 12, 0x3b4, 0xb0000, W32K, 0xb0000, W32K, 7},
    {KD_CGA, "cga", V_ADP_COLOR, 0x3d0, 12, 0x3d4, 0xb8000, W32K, 0xb8000, W32K, 3},
    {KD_EGA, "ega", 0, 0x3b0, 48, 0x3b4, 0xa0000, 0x20000, 0xb0000, W32K, 7},
    {KD_EGA, "ega", V_ADP_COLOR, 0x3b0, 48, 0x3d4, 0xa0000, 0x20000, 0xb8000, W32K, 3},
};
// Indices into adapter_init_value, so both lists must keep the same order.
enum { MDA, CGA, EGA_MONO, EGA_COLOR };

// Each block byte's bits that must agree for boot registers to be taken
// as the BIOS's for the same mode.
static const u_char params[V_MODE_PARAM_SIZE] = {
    0xff, 0x00, 0xff, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xf3, 0xff, 0xff,
    0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0x7f, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xef, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff,
};

static u_char *lowmem(vm_offset_t pa)
{
	return reinterpret_cast<u_char *>(BIOS_PADDRTOVADDR(pa));
}
static uint32_t rd32(vm_offset_t pa) { return *(volatile uint32_t *)lowmem(pa); }
// Turns a real-mode far pointer into a physical address: 0xc0001234 is segment 0xc000 and offset
// 0x1234, giving 0xc0000 + 0x1234 = 0xc1234.
static vm_offset_t seg_off(uint32_t p) { return ((p >> 16) << 4) + (p & 0xffff); }

static int rd_idx(int port, int idx)
{
	outb(port, idx);
	return inb(port + 1);
}
static void wr_idx(int port, int idx, int v)
{
	outb(port, idx);
	outb(port + 1, v);
}
// Reading the input status register at 0x3da (colour) or 0x3ba (mono) makes the attribute
// controller treat the next write as an index. Without it, an index could land as data in
// whichever register was last selected.
static void atc_reset(video_adapter_t *adp) { (void)inb(adp->va_crtc_addr + 6); }

// Modes with no BIOS block of their own borrow a close relative's: 30 (80x50) uses the block of 24
// (80x25). adjust_params must then patch the copy, or the borrowed mode would appear instead.
static int map_mode_num(int mode)
{
	static const struct {
		int from, to;
	} map[] = {{112, 21}, {113, 22}, {33, 25}, {32, 24}, {31, 25}, {30, 24},
		   {35, 25},  {34, 24},  {37, 28}};
	for (auto &m : map)
		if (m.from == mode)
			return m.to;
	return mode;
}

// Turns the generic text modes into this driver's numbers, choosing the colour or mono variant.
// Other numbers pass through unchanged, and an unknown adapter type gives -1 for 80x25, which
// vga_get_info then rejects.
static int map_gen_mode_num(int type, int color, int mode)
{
	static const struct {
		int from, color, mono;
	} map[] = {{M_TEXT_80x30, 32, 33},
		   {M_TEXT_80x43, 113, 112},
		   {M_TEXT_80x50, 30, 31},
		   {M_TEXT_80x60, 34, 35}};
	if (mode == M_TEXT_80x25) {
		switch (type) {
		case KD_CGA:
			return 3;
		case KD_EGA:
			return color ? 22 : 7;
		case KD_MONO:
		case KD_HERCULES:
			return 7;
		case KD_VGA:
			return color ? M_VGA_C80x25 : M_VGA_M80x25;
		}
		return -1;
	}
	for (auto &m : map)
		if (m.from == mode)
			return color ? m.color : m.mono;
	return mode;
}

// Maps the BIOS's mode number to this driver's by table position. BIOS mode 3 becomes 24 on a VGA
// but 22 on an EGA, and VGA mode 0x13 is entry 19, mode 28. Numbers past the table fall back to
// 80x25 text.
static int map_bios_mode_num(int type, int color, int bios_mode)
{
	static const u_char ega[] = {19, 20, 21, 22, 4,  5,  6,  7,  8,
				     9,  10, 11, 12, 13, 14, 17, 18};
	static const u_char vga[] = {23, 23, 24, 24, 4,  5,  6,  25, 8,  9,
				     10, 11, 12, 13, 14, 17, 18, 26, 27, 28};
	switch (type) {
	case KD_CGA:
		return bios_mode >= 0 && bios_mode <= 6 ? bios_mode : 3;
	case KD_EGA:
		if (bios_mode >= 0 && bios_mode < (int)sizeof(ega))
			return ega[bios_mode];
		return color ? 22 : 7;
	case KD_MONO:
	case KD_HERCULES:
		return 7;
	case KD_VGA:
		if (bios_mode >= 0 && bios_mode < (int)sizeof(vga))
			return vga[bios_mode];
		return color ? M_VGA_C80x25 : M_VGA_M80x25;
	}
	return 3;
}

// Returns null both for a number outside the map and for a mode without a block, so one null test
// tells callers whether the mode can be set.
static u_char *get_mode_param(int mode)
{
	mode = map_mode_num(mode);
	if (mode < 0 || mode >= V_MODE_MAP_SIZE)
		return nullptr;
	return mode_map[mode];
}

static const video_info_t *mode_row(int mode)
{
	for (const video_info_t *v = bios_vmode; v->vi_mode != -1; ++v)
		if (v->vi_mode == mode)
			return v;
	return nullptr;
}

// Returns 0 when the compared bytes are equal, 1 when they differ just in ignored bits, and 2 for
// a real mismatch. At byte 9 the mask is 0xf3, so 0x67 against 0x63 gives 0x63 on both sides and a
// result of 1.
int comp_adpregs(const u_char *buf1, const u_char *buf2)
{
	int identical = true;
	for (int i = 0; i < V_MODE_PARAM_SIZE; ++i) {
		if (params[i] == 0)
			continue;
		if ((buf1[i] & params[i]) != (buf2[i] & params[i]))
			return 2;
		if (buf1[i] != buf2[i])
			identical = false;
	}
	return identical ? 0 : 1;
}

static void fill_adapter(video_adapter_t *adp, const struct adp_template *t)
{
	bzero(adp, sizeof(*adp));
	adp->va_type = t->type;
	adp->va_name = t->name;
	adp->va_flags = t->flags;
	adp->va_io_base = t->io_base;
	adp->va_io_size = t->io_size;
	adp->va_crtc_addr = t->crtc;
	adp->va_mem_base = t->mem_base;
	adp->va_mem_size = t->mem_size;
	// The template holds a physical address, while the adapter record needs one the kernel can
	// use.
	adp->va_window = (vm_offset_t)lowmem(t->window);
	adp->va_window_size = t->wsize;
	adp->va_window_gran = t->wsize;
	adp->va_initial_bios_mode = t->bios_mode;
	// -1 marks the mode as unknown until probe_adapters works it out.
	adp->va_mode = adp->va_initial_mode = -1;
}

// Accepts a physical address near the bottom of memory or in the adapter and ROM area. The
// callers' limits leave room for what is read there: 0xffc is 4 KB less a 4-byte pointer, and
// 0xfc0 is 4 KB less a 64-byte block.
static bool in_bios_area(vm_offset_t pa, vm_offset_t low_end, vm_offset_t high_end)
{
	return pa <= low_end || (pa >= 0xa0000 && pa <= high_end);
}

// Tests for real hardware by writing and reading back, first in display memory and then in a CRTC
// register. Both are put back whether or not the test passes. On success it also fills in
// capabilities and finds the BIOS tables.
static int verify_adapter(video_adapter_t *adp)
{
	volatile uint16_t *buf = (volatile uint16_t *)adp->va_window;
	uint16_t v = *buf;
	*buf = 0xa55a;
	bool ok = *buf == 0xa55a;
	*buf = v;
	if (!ok)
		return ENXIO;
	// Memory alone can answer where no adapter is (RAM shows through the
	// window): the CRTC's cursor register must keep what is written.
	outb(adp->va_crtc_addr, 0x0f);
	u_char cur = inb(adp->va_crtc_addr + 1);
	outb(adp->va_crtc_addr + 1, 0xa5);
	ok = inb(adp->va_crtc_addr + 1) == 0xa5;
	outb(adp->va_crtc_addr + 1, cur);
	if (!ok)
		return ENXIO;
	switch (adp->va_type) {
	case KD_EGA: {
		// A VGA lets the CRTC index register be read back and an EGA does not, so reading 7 here
		// promotes the adapter to a VGA.
		outb(adp->va_crtc_addr, 7);
		if (inb(adp->va_crtc_addr) == 7) {
			adp->va_type = KD_VGA;
			adp->va_name = "vga";
			// Saving state and reading the palette need readable registers, which is why these
			// flags are granted to the VGA alone.
			adp->va_flags |= V_ADP_STATESAVE | V_ADP_PALETTE;
		}
		adp->va_flags |= V_ADP_STATELOAD | V_ADP_BORDER;
		// The far pointer at 0x4a8 leads to the BIOS's save table, whose first entry points to the
		// mode parameters. An address outside the accepted ranges still returns 0: the adapter is
		// present but has no table to switch modes with.
		vm_offset_t save = seg_off(rd32(0x4a8));
		if (!in_bios_area(save, 0xffc, 0xffffc))
			return 0;
		vm_offset_t table = seg_off(rd32(save));
		if (!in_bios_area(table, 0xfc0, 0xfffc0))
			return 0;
		video_mode_ptr = lowmem(table);
		break;
	}
	case KD_CGA:
		adp->va_flags |= V_ADP_COLOR | V_ADP_BORDER;
		video_mode_ptr2 = lowmem(seg_off(rd32(0x1d * 4)));
		break;
	case KD_MONO:
		video_mode_ptr2 = lowmem(seg_off(rd32(0x1d * 4)));
		break;
	}
	return 0;
}

static int vga_save_state(video_adapter_t *adp, void *p, size_t size);
static int vga_get_info(video_adapter_t *adp, int mode, video_info_t *info);

// Makes the adapter record match a mode. The CRTC address depends on colour, so code that programs
// the CRTC for the new mode has to run after this.
static void update_adapter_info(video_adapter_t *adp, const video_info_t *info)
{
	adp->va_flags &= ~V_ADP_COLOR;
	adp->va_flags |= (info->vi_flags & V_INFO_COLOR) ? V_ADP_COLOR : 0;
	adp->va_crtc_addr = (adp->va_flags & V_ADP_COLOR) ? 0x3d4 : 0x3b4;
	adp->va_window = (vm_offset_t)lowmem(info->vi_window);
	adp->va_window_size = info->vi_window_size;
	adp->va_window_gran = info->vi_window_gran;
	adp->va_window_orig = 0;
	// A zero buffer address means there is none and has to stay zero, not become the mapping of
	// physical address 0.
	adp->va_buffer = info->vi_buffer != 0 ? (vm_offset_t)lowmem(info->vi_buffer) : 0;
	adp->va_buffer_size = info->vi_buffer_size;
	// 320 pixels give a line width of 160, matching the CRTC offset of 0x50 words that
	// adjust_params sets for mode 37.
	if (info->vi_mem_model == V_INFO_MM_VGAX) {
		adp->va_line_width = info->vi_width / 2;
	} else if (info->vi_flags & V_INFO_GRAPHICS) {
		// Bits per pixel within one plane decide how many pixels share a byte. Mode 18 has 4 bits
		// over 4 planes, so 640 / 8 = 80 bytes; mode 28 has 8 bits in one plane and needs 320.
		switch (info->vi_depth / info->vi_planes) {
		case 1: adp->va_line_width = info->vi_width / 8; break;
		case 2: adp->va_line_width = info->vi_width / 4; break;
		case 4: adp->va_line_width = info->vi_width / 2; break;
		default: adp->va_line_width = info->vi_width; break;
		}
	} else {
		adp->va_line_width = info->vi_width;
	}
	adp->va_disp_start.x = adp->va_disp_start.y = 0;
	adp->va_info = *info;
}

// Drops the modes whose colour setting differs from the adapter's. Entries without a row in
// bios_vmode remain, but vga_get_info refuses those anyway.
static void clear_mode_map(video_adapter_t *adp)
{
	int color = adp->va_flags & V_ADP_COLOR;
	for (int i = 0; i < V_MODE_MAP_SIZE; ++i) {
		const video_info_t *v = mode_row(i);
		if (mode_map[i] != nullptr && v != nullptr &&
		    ((v->vi_flags & V_INFO_COLOR) != 0) != (color != 0))
			mode_map[i] = nullptr;
	}
}

static void choose_adapters(void)
{
	int primary, secondary;
	int code = -1;
	// A nonzero pointer here means an EGA or VGA BIOS is present. Otherwise bits 4 and 5 of CMOS
	// byte 0x14 name the display type, with 0 again leading to the EGA and VGA choice below.
	if (rd32(0x4a8) != 0) {
		code = 0;
	} else {
		switch ((rtcin(0x14) >> 4) & 3) {
		case 0: code = 0; break;
		case 1: case 2: primary = CGA; secondary = MDA; break;
		default: primary = MDA; secondary = CGA; break;
		}
	}
	if (code == 0) {
		// The low four bits at 0x488 choose the pair: 9 makes the colour EGA primary with the MDA
		// second, 11 the mono EGA with the CGA.
		int dcc = *lowmem(0x488) & 0x0f;
		if (dcc <= 3) { primary = MDA; secondary = EGA_COLOR; }
		else if (dcc <= 5) { primary = CGA; secondary = EGA_MONO; }
		else if (dcc <= 9) { primary = EGA_COLOR; secondary = MDA; }
		else if (dcc <= 11) { primary = EGA_MONO; secondary = CGA; }
		else { primary = MDA; secondary = CGA; }
	}
	fill_adapter(&biosadapter[V_ADP_PRIMARY], &adapter_init_value[primary]);
	fill_adapter(&biosadapter[V_ADP_SECONDARY], &adapter_init_value[secondary]);
}

// The boot registers against the BIOS table for the boot mode.
static void setup_vga_modes(video_adapter_t *adp)
{
	// This works before mode changing is enabled because vga_get_info accepts the boot mode in
	// that state. The initial mode therefore has to be set beforehand.
	vga_save_state(adp, &adpstate, sizeof(adpstate));
	int cur = map_mode_num(adp->va_initial_mode);
	if (video_mode_ptr != nullptr) {
		for (int i = 0; i < V_MODE_MAP_SIZE; ++i)
			mode_map[i] = video_mode_ptr + V_MODE_PARAM_SIZE * i;
		u_char *bios = get_mode_param(adp->va_initial_mode);
		if (bios != nullptr)
			bcopy(bios, adpstate2.regs, V_MODE_PARAM_SIZE);
		// The BIOS table is used just when its block for the boot mode agrees with the registers.
		// No block at all counts as a mismatch.
		switch (bios != nullptr ? comp_adpregs(adpstate.regs, bios) : 2) {
		case 0:
			rows_offset = adpstate.regs[P_ROWS] + 1 - bios[P_ROWS];
			break;
		// The registers agree apart from ignored bits, so the boot mode uses the values actually
		// read, with the row count taken from the BIOS, and the other modes keep the table.
		case 1:
			rows_offset = adpstate.regs[P_ROWS] + 1 - bios[P_ROWS];
			adpstate.regs[P_ROWS] = bios[P_ROWS];
			mode_map[cur] = adpstate.regs;
			break;
		default:
			// The table does not describe this hardware, so the boot mode's own registers remain
			// as the one block that can be loaded.
			video_mode_ptr = nullptr;
			bzero(mode_map, sizeof(mode_map));
			mode_map[cur] = adpstate.regs;
			rows_offset = 1;
			break;
		}
	} else {
		mode_map[cur] = adpstate.regs;
		rows_offset = 1;
	}
	// Set on each path, since even without a BIOS table the boot mode can be loaded again.
	adp->va_flags |= V_ADP_MODECHANGE | V_ADP_FONT;
}

static void setup_modes(video_adapter_t *adp)
{
	bzero(mode_map, sizeof(mode_map));
	if (adp->va_type == KD_VGA) {
		setup_vga_modes(adp);
		return;
	}
	// An EGA's registers cannot be read back for comparison, so the test is just whether the table
	// has a block for the boot mode. Without one, the table is dropped and mode changing stays
	// off.
	if (video_mode_ptr != nullptr) {
		for (int i = 0; i < 23; ++i)
			mode_map[i] = video_mode_ptr + V_MODE_PARAM_SIZE * i;
		if (get_mode_param(adp->va_initial_mode) != nullptr) {
			adp->va_flags |= V_ADP_MODECHANGE | V_ADP_FONT;
		} else {
			video_mode_ptr = nullptr;
			bzero(mode_map, sizeof(mode_map));
		}
	}
	rows_offset = 1;
}

// Runs the detection once and returns the stored count afterwards. The steps build on one another:
// verification sets the type and finds the tables, the initial mode is needed to build mode_map,
// and the mode details are filled in last.
static int probe_adapters(void)
{
	if (vga_init_done)
		return biosadapters;
	vga_init_done = true;
	choose_adapters();
	biosadapters = 0;
	video_adapter_t *p = &biosadapter[V_ADP_PRIMARY];
	video_adapter_t *s = &biosadapter[V_ADP_SECONDARY];
	if (verify_adapter(s) == 0) {
		++biosadapters;
		s->va_flags |= V_ADP_PROBED;
		s->va_initial_mode = s->va_mode =
		    map_bios_mode_num(s->va_type, s->va_flags & V_ADP_COLOR,
				      s->va_initial_bios_mode);
	} else {
		s->va_type = -1;
	}
	if (verify_adapter(p) == 0) {
		++biosadapters;
		p->va_flags |= V_ADP_PROBED;
		// The BIOS keeps its current mode in this byte. It describes the active display, so the
		// secondary uses the mode from its template instead.
		p->va_initial_bios_mode = *lowmem(0x449);
		p->va_initial_mode = p->va_mode =
		    map_bios_mode_num(p->va_type, p->va_flags & V_ADP_COLOR,
				      p->va_initial_bios_mode);
	} else {
		*p = *s;
		// The secondary's record has just replaced the failed primary, so it is disabled here to
		// avoid describing one adapter twice.
		s->va_type = -1;
	}
	if (biosadapters == 0)
		return 0;
	p->va_unit = V_ADP_PRIMARY;
	s->va_unit = V_ADP_SECONDARY;
	// Starts the display at the beginning of the window, in line with the zero va_disp_start that
	// update_adapter_info records.
	wr_idx(p->va_crtc_addr, 0x0c, 0);
	wr_idx(p->va_crtc_addr, 0x0d, 0);
	// There is one mode_map for the driver, so just the first EGA or VGA gets to fill it.
	for (int i = 0; i < biosadapters; ++i)
		if (biosadapter[i].va_type == KD_VGA || biosadapter[i].va_type == KD_EGA) {
			setup_modes(&biosadapter[i]);
			break;
		}
	for (int i = 0; i < biosadapters; ++i) {
		video_adapter_t *a = &biosadapter[i];
		if (!(a->va_flags & V_ADP_MODECHANGE))
			continue;
		clear_mode_map(a);
		if (a->va_type == KD_EGA || a->va_type == KD_VGA) {
			// Narrows the template's 48 ports from 0x3b0 to the 32 in use: 0x3c0 to 0x3df for
			// colour, 0x3b0 to 0x3cf for mono.
			a->va_io_base = (a->va_flags & V_ADP_COLOR) ? 0x3c0 : 0x3b0;
			a->va_io_size = 32;
		}
	}
	for (int i = 0; i < biosadapters; ++i) {
		video_info_t info;
		if (vga_get_info(&biosadapter[i], biosadapter[i].va_initial_mode,
				 &info) == 0) {
			info.vi_flags &= ~V_INFO_LINEAR;
			update_adapter_info(&biosadapter[i], &info);
		}
	}
	return biosadapters;
}

// Hands out a pointer to the driver's own record, so later mode changes show through it.
static int vga_probe(int unit, video_adapter_t **adpp, void *, int)
{
	probe_adapters();
	if (unit < 0 || unit >= biosadapters)
		return ENXIO;
	*adpp = &biosadapter[unit];
	return 0;
}

// Both vga_configure and vga_init come here, and the V_ADP_REGISTERED flag keeps the same record
// from entering the registry twice.
static int register_adapter(video_adapter_t *adp)
{
	adp->va_flags |= V_ADP_INITIALIZED;
	if (!(adp->va_flags & V_ADP_REGISTERED)) {
		if (vid_register(adp) < 0)
			return ENXIO;
		adp->va_flags |= V_ADP_REGISTERED;
	}
	return 0;
}

static int vga_init(int unit, video_adapter_t *adp, int)
{
	if (unit < 0 || unit >= biosadapters || adp == nullptr ||
	    !(adp->va_flags & V_ADP_PROBED))
		return ENXIO;
	return register_adapter(adp);
}

// Returns the number of adapters found, whatever the result of registering each one.
int vga_configure(int)
{
	probe_adapters();
	for (int i = 0; i < biosadapters; ++i)
		if (biosadapter[i].va_flags & V_ADP_PROBED)
			register_adapter(&biosadapter[i]);
	return biosadapters;
}

static int vga_get_info(video_adapter_t *adp, int mode, video_info_t *info)
{
	if (!vga_init_done)
		return ENXIO;
	// An adapter that can change modes supports those with a parameter block. One that cannot,
	// which includes a VGA during the early part of probing, supports just the mode it started in.
	if (adp->va_flags & V_ADP_MODECHANGE) {
		if (get_mode_param(mode) == nullptr)
			return EINVAL;
	} else if (mode != adp->va_initial_mode) {
		return EINVAL;
	}
	const video_info_t *v = mode_row(mode);
	if (v == nullptr)
		return EINVAL;
	*info = *v;
	// A planar mode shows all its planes through one window, so 64 KB over 4 planes makes a 256 KB
	// buffer.
	info->vi_buffer_size = info->vi_window_size * info->vi_planes;
	return 0;
}

// Zero fields in the request match anything. Flags are compared as a whole, so asking for
// V_INFO_GRAPHICS alone does not find a colour graphics mode. The request is overwritten just on
// success.
static int vga_query_mode(video_adapter_t *adp, video_info_t *info)
{
	if (!vga_init_done)
		return ENXIO;
	for (const video_info_t *v = bios_vmode; v->vi_mode != -1; ++v) {
		if ((info->vi_width && info->vi_width != v->vi_width) ||
		    (info->vi_height && info->vi_height != v->vi_height) ||
		    (info->vi_cwidth && info->vi_cwidth != v->vi_cwidth) ||
		    (info->vi_cheight && info->vi_cheight != v->vi_cheight) ||
		    (info->vi_depth && info->vi_depth != v->vi_depth) ||
		    (info->vi_planes && info->vi_planes != v->vi_planes) ||
		    (info->vi_flags && info->vi_flags != v->vi_flags))
			continue;
		video_info_t got;
		if (vga_get_info(adp, v->vi_mode, &got) == 0) {
			*info = got;
			return 0;
		}
	}
	return ENODEV;
}

static void set_480_lines(u_char *r)
{
	r[P_MISC] |= 0xc0;
	r[P_CRTC + 0x06] = 0x08;
	r[P_CRTC + 0x07] = 0x3e;
	// 0xdf is the low byte of the last displayed line. Bit 1 of the overflow value 0x3e above
	// supplies bit 8, giving 0x1df = 479, so 480 lines are shown.
	r[P_CRTC + 0x10] = 0xea;
	r[P_CRTC + 0x12] = 0xdf;
	r[P_CRTC + 0x15] = 0xe7;
	r[P_CRTC + 0x16] = 0x04;
}

// The parameter block of a mode adjusted for the modes that borrow
// another's; false for a mode the driver cannot set.
static bool adjust_params(int mode, u_char *r)
{
	switch (mode) {
	case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
	case 13: case 14: case 16: case 18: case 19: case 20: case 21:
	case 22: case 23: case 24: case 25: case 26: case 27: case 28:
		return true;
	case 30: case 31:
		// Cells of 8 lines instead of 16 turn the borrowed mode's 25 rows into 50. CRTC register 9
		// holds the height less one, hence 7.
		r[P_CHEIGHT] = 8;
		r[P_CRTC + 9] = 0x07;
		return true;
	case 112: case 113:
		// The last line becomes 0x157 = 343 with bit 8 from the overflow register, and 344 lines /
		// 8 per cell = 43 rows.
		r[P_CRTC + 0x12] = 0x57;
		r[P_CHEIGHT] = 8;
		r[P_CRTC + 9] = 0x07;
		return true;
	case 32: case 33:
		// The low five bits hold 15, so cells stay 16 lines high and 480 / 16 = 30 rows.
		r[P_CRTC + 9] = 0x4f;
		set_480_lines(r);
		return true;
	case 34: case 35:
		r[P_CHEIGHT] = 8;
		// The low five bits hold 7, so 480 / 8 = 60 rows.
		r[P_CRTC + 9] = 0x47;
		set_480_lines(r);
		return true;
	case 37:
		// Splits the packed 320x200 mode into four separately addressed planes: chain-4 goes off
		// in the sequencer, and the CRTC leaves doubleword for byte addressing. The vertical
		// values then give 480 scan lines, two for each of the 240 rows.
		r[P_SEQ + 3] = (r[P_SEQ + 3] & ~0x08) | 0x04;
		r[P_CRTC + 0x14] &= ~0x40;
		r[P_CRTC + 0x17] |= 0x40;
		r[P_CRTC + 0x13] = 0x50;
		r[P_CRTC + 0x06] = 0x0d;
		r[P_CRTC + 0x07] = 0x3e;
		r[P_CRTC + 0x10] = 0xea;
		r[P_CRTC + 0x11] = 0xac;
		r[P_CRTC + 0x12] = 0xdf;
		r[P_CRTC + 0x15] = 0xe7;
		r[P_CRTC + 0x16] = 0x06;
		r[P_MISC] = 0xe3;
		return true;
	}
	return false;
}

static int vga_load_state(video_adapter_t *adp, void *p);
static int vga_set_hw_cursor(video_adapter_t *adp, int col, int row);

// Checks the mode and prepares a private copy of its registers before touching the hardware, so a
// refused mode leaves the screen as it was.
static int vga_set_mode(video_adapter_t *adp, int mode)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_MODECHANGE))
		return ENODEV;
	mode = map_gen_mode_num(adp->va_type, adp->va_flags & V_ADP_COLOR, mode);
	video_info_t info;
	if (vga_get_info(adp, mode, &info))
		return EINVAL;
	// This local hides the params mask table for the rest of the function.
	adp_state_t params;
	// vga_load_state refuses a block without this signature.
	bcopy("bios", params.sig, 4);
	// The pointer cannot be null here, because vga_get_info has just looked up the same mode.
	// Copying keeps adjust_params from altering the shared block.
	bcopy(get_mode_param(mode), params.regs, V_MODE_PARAM_SIZE);
	if (!adjust_params(mode, params.regs))
		return EINVAL;
	vga_load_state(adp, &params);
	adp->va_mode = mode;
	info.vi_flags &= ~V_INFO_LINEAR;
	update_adapter_info(adp, &info);
	// Hides the cursor. It comes after update_adapter_info because the CRTC address may have
	// changed with the mode.
	vga_set_hw_cursor(adp, -1, -1);
	return 0;
}

// With size 0 it just reports how large a buffer is needed, or 0 if saving is not supported.
// Otherwise the buffer must hold a whole adp_state_t.
static int vga_save_state(video_adapter_t *adp, void *p, size_t size)
{
	if (size == 0)
		return (adp->va_flags & V_ADP_STATESAVE) ? sizeof(adp_state_t) : 0;
	if (!(adp->va_flags & V_ADP_STATESAVE))
		return ENODEV;
	if (size < sizeof(adp_state_t))
		return EINVAL;
	auto *st = static_cast<adp_state_t *>(p);
	bcopy("bios", st->sig, 4);
	u_char *r = st->regs;
	bzero(r, V_MODE_PARAM_SIZE);
	int crtc = adp->va_crtc_addr;
	// The sequencer is held in reset while its registers and the miscellaneous register are read;
	// writing 3 lets it run again.
	wr_idx(TSIDX, 0, 1);
	for (int i = 0; i < 4; ++i)
		r[P_SEQ + i] = rd_idx(TSIDX, i + 1);
	r[P_MISC] = inb(MISCREAD);
	wr_idx(TSIDX, 0, 3);
	for (int i = 0; i < 25; ++i)
		r[P_CRTC + i] = rd_idx(crtc, i);
	for (int i = 0; i < 20; ++i) {
		// Reading the data port does not switch the attribute controller back to index mode, so
		// each round needs its own reset.
		atc_reset(adp);
		outb(ATC, i);
		r[P_ATC + i] = inb(ATCREAD);
	}
	for (int i = 0; i < 9; ++i)
		r[P_GDC + i] = rd_idx(GDCIDX, i);
	atc_reset(adp);
	// Bit 5 gives the palette back to the display. The indices written in the loop had it clear,
	// which blanks the screen.
	outb(ATC, 0x20);
	video_info_t info;
	if (vga_get_info(adp, adp->va_mode, &info) == 0) {
		if (info.vi_flags & V_INFO_GRAPHICS) {
			// Columns and rows come from the mode table, with rows stored less one. 640x480 with
			// 8x16 cells gives 80 and 480 / 16 - 1 = 29; 80x25 text gives 80 and 24.
			r[P_COLS] = info.vi_width / info.vi_cwidth;
			r[P_ROWS] = info.vi_height / info.vi_cheight - 1;
		} else {
			r[P_COLS] = info.vi_width;
			r[P_ROWS] = info.vi_height - 1;
		}
		r[P_CHEIGHT] = info.vi_cheight;
	} else {
		printf("vga%d: %s: failed to obtain mode info. (vga_save_state())\n",
		       adp->va_unit, adp->va_name);
	}
	return 0;
}

static int vga_load_state(video_adapter_t *adp, void *p)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_STATELOAD))
		return ENODEV;
	auto *st = static_cast<adp_state_t *>(p);
	if (bcmp(st->sig, "bios", 4) != 0)
		return EINVAL;
	const u_char *r = st->regs;
	int crtc = adp->va_crtc_addr;
	// The clock and timing registers are changed under sequencer reset, so that display memory is
	// not disturbed by a clock switch.
	wr_idx(TSIDX, 0, 1);
	for (int i = 0; i < 4; ++i)
		wr_idx(TSIDX, i + 1, r[P_SEQ + i]);
	outb(MISC, r[P_MISC]);
	wr_idx(TSIDX, 0, 3);
	// Bit 7 of CRTC register 0x11 write-protects registers 0 to 7, so it is cleared before the
	// loop. The loop later writes the saved value in full and brings the protection back if it was
	// set.
	wr_idx(crtc, 0x11, r[P_CRTC + 0x11] & 0x7f);
	for (int i = 0; i < 25; ++i)
		wr_idx(crtc, i, r[P_CRTC + i]);
	atc_reset(adp);
	// Index and data writes alternate on the one port, so the single reset before the loop is
	// enough for the 20 pairs.
	for (int i = 0; i < 20; ++i) {
		outb(ATC, i);
		outb(ATC, r[P_ATC + i]);
	}
	for (int i = 0; i < 9; ++i)
		wr_idx(GDCIDX, i, r[P_GDC + i]);
	atc_reset(adp);
	outb(ATC, 0x20);
	return 0;
}

// Plane 2 mapped at 0xa0000 for font access, and back.
static void set_font_mode(video_adapter_t *adp, u_char *buf)
{
	// A VGA's registers can be read back. For an EGA the values come from the mode's parameter
	// block: positions 6 and 8 are sequencer 2 and 4, 59 to 61 graphics 4 to 6, and 51 is
	// attribute 0x10.
	if (adp->va_type == KD_VGA) {
		buf[0] = rd_idx(TSIDX, 2);
		buf[1] = rd_idx(TSIDX, 4);
		buf[2] = rd_idx(GDCIDX, 4);
		buf[3] = rd_idx(GDCIDX, 5);
		buf[4] = rd_idx(GDCIDX, 6);
		atc_reset(adp);
		outb(ATC, 0x10);
		buf[5] = inb(ATCREAD);
	} else {
		const u_char *m = get_mode_param(adp->va_mode);
		static const int pos[6] = {6, 8, 59, 60, 61, 51};
		for (int i = 0; i < 6; ++i)
			buf[i] = m != nullptr ? m[pos[i]] : 0;
	}
	atc_reset(adp);
	outb(ATC, 0x10);
	outb(ATC, buf[5] & ~0x01);
	outb(ATC, 0x20);
	// Writes go to plane 2 alone, addresses run straight through instead of odd and even, reads
	// come from plane 2, and the window moves to 0xa0000 with a length of 64 KB.
	wr_idx(TSIDX, 2, 0x04);
	wr_idx(TSIDX, 4, 0x07);
	wr_idx(GDCIDX, 4, 0x02);
	wr_idx(GDCIDX, 5, 0x00);
	wr_idx(GDCIDX, 6, 0x04);
}

// Must follow set_font_mode with the same buffer; until then the normal text window cannot be
// reached.
static void set_normal_mode(video_adapter_t *adp, const u_char *buf)
{
	atc_reset(adp);
	outb(ATC, 0x10);
	outb(ATC, buf[5]);
	outb(ATC, 0x20);
	wr_idx(TSIDX, 2, buf[0]);
	wr_idx(TSIDX, 4, buf[1]);
	wr_idx(GDCIDX, 4, buf[2]);
	wr_idx(GDCIDX, 5, buf[3]);
	// Chooses the window from the CRTC address instead of the saved bits: 0x08 selects 0xb0000 for
	// mono and 0x0c selects 0xb8000 for colour.
	wr_idx(GDCIDX, 6, (buf[4] & 0x03) | (adp->va_crtc_addr == 0x3b4 ? 0x08 : 0x0c));
}

static int font_bytes(int fontsize)
{
	return fontsize <= 13 ? 8 : fontsize <= 15 ? 14 : fontsize <= 31 ? 16 : 32;
}

// Pages 0 to 3 start at 16 KB steps and pages 4 to 7 lie in the 8 KB gaps between: page 1 is at
// 0xa4000 and page 5 at 0xa6000.
static u_char *font_page(int page)
{
	vm_offset_t pa = page < 4 ? 0xa0000 + page * 0x4000
				  : 0xa2000 + (page - 4) * 0x4000;
	return lowmem(pa);
}

// Copies count characters between data and plane 2 (to the plane when
// load is set).
static int font_copy(video_adapter_t *adp, int page, int fontsize, int width,
		     u_char *data, int ch, int count, bool load)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_FONT))
		return ENODEV;
	if (page < 0 || page > 7 || width != 8 || ch < 0 || count < 0 ||
	    ch + count > 256)
		return EINVAL;
	int bytes = font_bytes(fontsize);
	// A character takes a 32-byte slot in the plane whatever its height, so character 65 starts at
	// 65 * 32 = 2080.
	u_char *segment = font_page(page) + ch * 32;
	u_char buf[6];
	set_font_mode(adp, buf);
	if (bytes == 32) {
		if (load)
			bcopy(data, segment, count * 32);
		else
			bcopy(segment, data, count * 32);
	} else {
		// The caller's data is packed while the slots are not. With 16-line characters, data moves
		// on by 16 and the plane by 32, and the rest of the slot is left alone.
		for (int c = 0; c < count; ++c, segment += 32, data += bytes) {
			if (load)
				bcopy(data, segment, bytes);
			else
				bcopy(segment, data, bytes);
		}
	}
	set_normal_mode(adp, buf);
	return 0;
}

static int vga_save_font(video_adapter_t *adp, int page, int fontsize,
			 int width, u_char *data, int ch, int count)
{
	return font_copy(adp, page, fontsize, width, data, ch, count, false);
}

static int vga_load_font(video_adapter_t *adp, int page, int fontsize,
			 int width, u_char *data, int ch, int count)
{
	return font_copy(adp, page, fontsize, width, data, ch, count, true);
}

static int vga_show_font(video_adapter_t *adp, int page)
{
	// Each value selects the same page for both character maps, so the attribute bit that switches
	// maps has no visible effect. The third bit of the page number lives apart in bits 4 and 5:
	// page 5 is 0x35.
	static const u_char cg[] = {0x00, 0x05, 0x0a, 0x0f, 0x30, 0x35, 0x3a, 0x3f};
	if (!vga_init_done || !(adp->va_flags & V_ADP_FONT))
		return ENODEV;
	if (page < 0 || page > 7)
		return EINVAL;
	wr_idx(TSIDX, 3, cg[page]);
	return 0;
}

// The DAC holds 6 bits a colour, so values are scaled to 8: 63 becomes 252. After the index is
// set, it steps through red, green and blue by itself, so the order of reads matters.
// palette_ioctl checks the range beforehand.
static int vga_save_palette2(video_adapter_t *adp, int base, int count, u_char *r,
			u_char *g, u_char *b)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_PALETTE))
		return ENODEV;
	outb(PALRADDR, base);
	for (int i = 0; i < count; ++i) {
		r[i] = inb(PALDATA) << 2;
		g[i] = inb(PALDATA) << 2;
		b[i] = inb(PALDATA) << 2;
	}
	atc_reset(adp);
	return 0;
}

static int vga_load_palette2(video_adapter_t *adp, int base, int count,
			const u_char *r, const u_char *g, const u_char *b)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_PALETTE))
		return ENODEV;
	// Lets the full 8-bit pixel value reach the palette, as a mask with clear bits would make
	// colours share entries.
	outb(PIXMASK, 0xff);
	outb(PALWADDR, base);
	for (int i = 0; i < count; ++i) {
		outb(PALDATA, r[i] >> 2);
		outb(PALDATA, g[i] >> 2);
		outb(PALDATA, b[i] >> 2);
	}
	atc_reset(adp);
	// Leaves the attribute controller with display output on.
	outb(ATC, 0x20);
	return 0;
}

// The full palette is 256 interleaved red, green, blue triples.
static int vga_save_palette(video_adapter_t *adp, u_char *palette)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_PALETTE))
		return ENODEV;
	outb(PALRADDR, 0);
	for (int i = 0; i < 768; ++i)
		palette[i] = inb(PALDATA) << 2;
	atc_reset(adp);
	return 0;
}

static int vga_load_palette(video_adapter_t *adp, u_char *palette)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_PALETTE))
		return ENODEV;
	outb(PIXMASK, 0xff);
	outb(PALWADDR, 0);
	for (int i = 0; i < 768; ++i)
		outb(PALDATA, palette[i] >> 2);
	atc_reset(adp);
	outb(ATC, 0x20);
	return 0;
}

static int vga_set_border(video_adapter_t *adp, int color)
{
	if (!vga_init_done || !(adp->va_flags & V_ADP_BORDER))
		return ENODEV;
	switch (adp->va_type) {
	case KD_CGA:
		outb(adp->va_crtc_addr + 5, color & 0x0f);
		break;
	case KD_EGA:
	case KD_VGA:
		atc_reset(adp);
		// Selects the overscan register, 0x11, with bit 5 set as well so the screen stays on.
		outb(ATC, 0x31);
		outb(ATC, color & 0xff);
		break;
	}
	return 0;
}

// The window cannot be moved, so this reports the request as unsupported.
static int vga_set_origin(video_adapter_t *, off_t) { return ENODEV; }

// The CRTC stores one cell number for the whole screen. With 80 columns, 1000 is row 12, column
// 40. Graphics modes have no hardware cursor.
static int vga_read_hw_cursor(video_adapter_t *adp, int *col, int *row)
{
	if (!vga_init_done)
		return ENXIO;
	if (adp->va_info.vi_flags & V_INFO_GRAPHICS)
		return ENODEV;
	int pos = rd_idx(adp->va_crtc_addr, 0x0e) << 8;
	pos |= rd_idx(adp->va_crtc_addr, 0x0f);
	*row = pos / adp->va_info.vi_width;
	*col = pos % adp->va_info.vi_width;
	return 0;
}

static int vga_set_hw_cursor(video_adapter_t *adp, int col, int row)
{
	if (!vga_init_done)
		return ENXIO;
	int pos;
	if (col == -1 && row == -1) {
		// A position beyond the displayed cells hides the cursor. This case skips the graphics
		// test, so vga_set_mode can use it for any mode.
		pos = 0xffff;
	} else {
		if (adp->va_info.vi_flags & V_INFO_GRAPHICS)
			return ENODEV;
		pos = row * adp->va_info.vi_width + col;
	}
	wr_idx(adp->va_crtc_addr, 0x0e, pos >> 8);
	wr_idx(adp->va_crtc_addr, 0x0f, pos & 0xff);
	return 0;
}

// base counts lines up from the bottom of the cell, while the hardware counts from the top. A
// 2-line cursor at base 0 in a 16-line cell gives 14 and 15 on a VGA; on an EGA the end is one
// higher, 16. A height of 0 or less hides it, on a VGA through the 0x20 bit.
static int vga_set_hw_cursor_shape(video_adapter_t *adp, int base, int height,
				   int celsize, int)
{
	if (!vga_init_done)
		return ENXIO;
	if (adp->va_info.vi_flags & V_INFO_GRAPHICS)
		return ENODEV;
	int start, end;
	if (adp->va_type == KD_EGA) {
		start = height <= 0 ? celsize : celsize - base - height;
		end = height <= 0 ? 0 : celsize - base;
	} else {
		start = height <= 0 ? 0x20 : celsize - base - height;
		end = height <= 0 ? 0 : celsize - base - 1;
	}
	wr_idx(adp->va_crtc_addr, 0x0a, start & 0xff);
	wr_idx(adp->va_crtc_addr, 0x0b, end & 0xff);
	return 0;
}

// The MDA and CGA blank through their mode-control port.
static void mode_control(video_adapter_t *adp, int mode, int on, int off)
{
	// The on and off values differ just in bit 3, which enables the video signal. Modes outside 0
	// to 3 write nothing.
	if (mode == 0)
		outb(adp->va_crtc_addr + 4, on);
	else if (mode >= 1 && mode <= 3)
		outb(adp->va_crtc_addr + 4, off);
}

static int vga_blank_display(video_adapter_t *adp, int mode)
{
	switch (adp->va_type) {
	case KD_MONO:
	case KD_HERCULES:
		mode_control(adp, mode, 0x29, 0x21);
		return 0;
	case KD_CGA:
		mode_control(adp, mode, 0x2d, 0x25);
		return 0;
	case KD_EGA:
		// An EGA's registers cannot be read back, so the read and modify steps used for a VGA are
		// not possible.
		return ENODEV;
	case KD_VGA: {
		int seq1 = rd_idx(TSIDX, 1);
		int crtc17 = rd_idx(adp->va_crtc_addr, 0x17);
		// Mode 1 turns the screen off but keeps the sync signals. Modes 2 and 3 also stop sync
		// through bit 7 of CRTC register 0x17, and mode 0 undoes both.
		if (mode == 0) {
			wr_idx(TSIDX, 1, seq1 & ~0x20);
			wr_idx(adp->va_crtc_addr, 0x17, crtc17 | 0x80);
		} else if (mode >= 1 && mode <= 3) {
			wr_idx(TSIDX, 1, seq1 | 0x20);
			if (mode >= 2)
				wr_idx(adp->va_crtc_addr, 0x17, crtc17 & ~0x80);
		}
		return 0;
	}
	}
	return 0;
}

static int vga_mmap_buf(video_adapter_t *adp, vm_offset_t offset,
			vm_offset_t *paddr, int)
{
	if (adp->va_info.vi_flags & V_INFO_LINEAR)
		return -1;
	// The mapping covers a whole 4 KB page, so in a 32 KB window the last valid offset is 0x7000.
	if (offset > adp->va_window_size - 4096)
		return -1;
	*paddr = adp->va_info.vi_window + offset;
	return 0;
}

static bool is_ega_vga(video_adapter_t *adp)
{
	return adp->va_type == KD_EGA || adp->va_type == KD_VGA;
}

static int set_display_start(video_adapter_t *adp, int x, int y)
{
	const video_info_t *info = &adp->va_info;
	// Adapters without a panning register can move by whole characters alone, so x is rounded
	// down: 13 becomes 8.
	if (!is_ega_vga(adp))
		x &= ~7;
	int start, pan, rowscan = 0;
	if (info->vi_flags & V_INFO_GRAPHICS) {
		// The start address takes whole bytes and panning takes the rest. In mode 18 a byte holds
		// 8 pixels, so x 13, y 2 with 80-byte lines gives start 2 * 80 + 1 = 161 and pan 5.
		int bpp = info->vi_depth / info->vi_planes;
		int p = bpp > 0 && bpp <= 8 ? 8 / bpp : 1;
		start = y * adp->va_line_width + x / p;
		pan = x % p;
	} else {
		int ch = info->vi_cheight > 0 ? info->vi_cheight : 1;
		if (is_ega_vga(adp) && (rd_idx(TSIDX, 1) & 0x01)) {
			start = (y / ch) * adp->va_line_width + x / 9;
			pan = (x + 8) % 9;
		} else {
			start = (y / ch) * adp->va_line_width + x / 8;
			pan = x % 8;
		}
		// The part of y below a full text row becomes a scan-line offset: with 16-line cells, y 20
		// is row 1 plus 4 lines.
		rowscan = y % ch;
	}
	wr_idx(adp->va_crtc_addr, 0x0c, (start >> 8) & 0xff);
	wr_idx(adp->va_crtc_addr, 0x0d, start & 0xff);
	if (is_ega_vga(adp)) {
		atc_reset(adp);
		// Register 0x13, horizontal panning, with bit 5 set to keep the display on.
		outb(ATC, 0x33);
		outb(ATC, pan);
		outb(ATC, 0x20);
	}
	wr_idx(adp->va_crtc_addr, 8, rowscan);
	adp->va_disp_start.x = x;
	adp->va_disp_start.y = y;
	return 0;
}

// pixel is the wanted line length. It is converted to the CRTC's offset units and to the byte
// length that set_display_start uses for its addresses, so the two have to change together.
static int set_line_length(video_adapter_t *adp, int pixel)
{
	if (!is_ega_vga(adp))
		return ENODEV;
	const u_char *mp = get_mode_param(adp->va_mode);
	if (mp == nullptr)
		return EINVAL;
	const video_info_t *info = &adp->va_info;
	int count, bpl;
	switch (info->vi_mem_model) {
	case V_INFO_MM_PLANAR: {
		// In mode 18 a word holds 16 pixels of one plane, so 640 pixels give 40 words, a count of
		// 20 and 80 bytes per line.
		int ppw = 16 / (info->vi_depth / info->vi_planes);
		count = ((pixel + ppw - 1) / ppw) / 2;
		bpl = count * 4;
		break;
	}
	case V_INFO_MM_PACKED:
		count = (pixel + 7) / 8;
		bpl = count * 8;
		break;
	case V_INFO_MM_TEXT:
		count = bpl = (pixel + 7) / 8;
		break;
	default:
		return ENODEV;
	}
	// With byte addressing the offset register counts units half as large, so the planar count of
	// 20 above becomes 40.
	if (mp[P_CRTC + 0x17] & 0x40)
		count *= 2;
	wr_idx(adp->va_crtc_addr, 0x13, count);
	adp->va_line_width = bpl;
	return 0;
}

static void fill_window(video_adapter_t *adp, size_t total)
{
	for (size_t off = 0; off < total; off += adp->va_window_size) {
		vga_set_origin(adp, off);
		size_t n = total - off < adp->va_window_size ? total - off
							      : adp->va_window_size;
		bzero((void *)adp->va_window, n);
	}
}

static int vga_clear(video_adapter_t *adp)
{
	size_t total = adp->va_buffer_size != 0 ? adp->va_buffer_size
						: adp->va_window_size;
	switch (adp->va_info.vi_mem_model) {
	case V_INFO_MM_PACKED:
	case V_INFO_MM_DIRECT:
		fill_window(adp, total);
		break;
	case V_INFO_MM_PLANAR:
		// Sets up the graphics controller so that one write clears all four planes: write mode 0,
		// no rotation or logic, set/reset enabled on each plane with value 0, and a full bit mask.
		// One pass over the window therefore covers the whole buffer.
		wr_idx(GDCIDX, 5, 0x00);
		wr_idx(GDCIDX, 3, 0x00);
		wr_idx(GDCIDX, 1, 0x0f);
		wr_idx(GDCIDX, 8, 0xff);
		wr_idx(GDCIDX, 0, 0x00);
		fill_window(adp, adp->va_window_size);
		// Set/reset has to be switched off again, or later writes would keep storing its value and
		// ignore the data.
		wr_idx(GDCIDX, 0, 0x00);
		wr_idx(GDCIDX, 1, 0x00);
		break;
	}
	return 0;
}

static int vga_fill_rect(video_adapter_t *, int, int, int, int, int)
{
	return ENODEV;
}
static int vga_bitblt(video_adapter_t *, ...) { return ENODEV; }
static int vga_error(void) { return ENODEV; }

// The palette ioctls' arrays, bounded to the 256 entries.
static int palette_range(int base, int count)
{
	// Checking base and count separately first keeps the sum from overflowing. A base of 256
	// passes just with a count of 0.
	if (base < 0 || count < 0 || count > 256 || base > 256 || base + count > 256)
		return EINVAL;
	return 0;
}

// Moves colours between the caller's arrays and the palette through a kernel buffer. Past the
// range check, each failure is reported as ENODEV, including a bad user address.
static int palette_ioctl(video_adapter_t *adp, bool load, int base, int count,
			 u_char *red, u_char *green, u_char *blue)
{
	int error = palette_range(base, count);
	if (error)
		return error;
	// The extra byte keeps the size above zero when count is 0. The three colours lie one after
	// another: for 16 entries green starts at 16 and blue at 32.
	auto *buf = static_cast<u_char *>(malloc(count * 3 + 1, M_DEVBUF, M_WAITOK));
	u_char *r = buf, *g = buf + count, *b = buf + 2 * count;
	if (load) {
		// The three arrays are copied in before the palette is touched, so a bad address leaves
		// the colours unchanged.
		if (copyin(red, r, count) || copyin(green, g, count) ||
		    copyin(blue, b, count) ||
		    vga_load_palette2(adp, base, count, r, g, b))
			error = ENODEV;
	} else {
		if (vga_save_palette2(adp, base, count, r, g, b))
			error = ENODEV;
		else if (copyout(r, red, count) || copyout(g, green, count) ||
			 copyout(b, blue, count))
			error = ENODEV;
	}
	free(buf, M_DEVBUF);
	return error;
}

// Handles the requests that depend on this hardware and passes the others to fb_commonioctl.
static int vga_dev_ioctl(video_adapter_t *adp, u_long cmd, caddr_t arg)
{
	if (adp == nullptr)
		return ENODEV;
	switch (cmd) {
	case FBIO_GETWINORG:
		*(int *)arg = 0;
		return 0;
	case FBIOGTYPE: {
		auto *t = (struct fbtype *)arg;
		int d = adp->va_info.vi_depth;
		t->fb_type = fb_type(adp->va_type);
		t->fb_height = adp->va_info.vi_height;
		t->fb_width = adp->va_info.vi_width;
		t->fb_depth = d;
		// Colour map size follows the depth: 4 bits give 16 entries and 8 bits 256. Depths of 1 or
		// above 8 report none.
		t->fb_cmsize = d > 1 && d <= 8 ? 1 << d : 0;
		t->fb_size = adp->va_buffer_size;
		return 0;
	}
	case FBIO_SETLINEWIDTH:
		return set_line_length(adp, *(u_int *)arg) ? ENODEV : 0;
	case FBIO_SETWINORG:
		return ENODEV;
	case FBIO_SETDISPSTART:
		return set_display_start(adp, ((int *)arg)[0], ((int *)arg)[1])
			   ? ENODEV
			   : 0;
	case FBIOPUTCMAP:
	case FBIOGETCMAP: {
		auto *m = (struct fbcmap *)arg;
		return palette_ioctl(adp, cmd == FBIOPUTCMAP, m->index, m->count,
				     m->red, m->green, m->blue);
	}
	case FBIO_GETPALETTE:
	case FBIO_SETPALETTE: {
		auto *p = (struct video_color_palette *)arg;
		int error = palette_ioctl(adp, cmd == FBIO_SETPALETTE, p->index,
					  p->count, p->red, p->green, p->blue);
		// The palette has no transparency, so zeros are stored one byte at a time through the
		// caller's pointer.
		if (error == 0 && cmd == FBIO_GETPALETTE && p->transparent != nullptr) {
			for (int i = 0; i < p->count && error == 0; ++i)
				error = subyte(p->transparent + i, 0) ? ENODEV : 0;
		}
		return error;
	}
	}
	return fb_commonioctl(adp, cmd, arg);
}

static void dump_block(const u_char *b)
{
	for (int i = 0; i < V_MODE_PARAM_SIZE; ++i) {
		printf("%02x ", b[i]);
		if ((i % 16) == 15)
			printf("\n");
	}
}

// Level 0 or below stops after the summary and the warning, while higher levels print the register
// blocks as well.
static int vga_diag(video_adapter_t *adp, int level)
{
	if (!vga_init_done)
		return ENXIO;
	fb_dump_adp_info("vga", adp, level);
	if (!is_ega_vga(adp))
		return 0;
	if (video_mode_ptr == nullptr)
		printf("vga%d: %s: WARNING: video mode switching is not fully "
		       "supported on this adapter\n",
		       adp->va_unit, adp->va_name);
	if (level <= 0)
		return 0;
	if (adp->va_type == KD_VGA) {
		printf("VGA parameters upon power-up\n");
		dump_block(adpstate.regs);
		printf("VGA parameters in BIOS for mode %d\n", adp->va_initial_mode);
		// Prints zeros if the BIOS table had no block for the boot mode, because adpstate2 is
		// filled from there alone.
		dump_block(adpstate2.regs);
	}
	const u_char *mp = get_mode_param(adp->va_mode);
	if (mp != nullptr) {
		printf("EGA/VGA parameters to be used for mode %d\n", adp->va_mode);
		dump_block(mp);
	}
	return 0;
}

// Filled by position, so the order must follow video_switch; the two vga_error entries take its
// reserved slots.
video_switch_t vgavidsw = {
    vga_probe,          vga_init,          vga_get_info,       vga_query_mode,
    vga_set_mode,       vga_save_font,     vga_load_font,      vga_show_font,
    vga_save_palette,   vga_load_palette,  vga_set_border,     vga_save_state,
    vga_load_state,     vga_set_origin,    vga_read_hw_cursor, vga_set_hw_cursor,
    vga_set_hw_cursor_shape, vga_blank_display, vga_mmap_buf,  vga_dev_ioctl,
    vga_clear,          vga_fill_rect,     vga_bitblt,         vga_error,
    vga_error,          vga_diag,
};

// The same switch and configure hook are entered under four names. Running vga_configure again for
// each is harmless, because probing runs once and registered adapters are skipped.
VIDEO_DRIVER(mda, vgavidsw, vga_configure);
VIDEO_DRIVER(cga, vgavidsw, vga_configure);
VIDEO_DRIVER(ega, vgavidsw, vga_configure);
VIDEO_DRIVER(vga, vgavidsw, vga_configure);

// Fills buf with a snapshot of the driver's record, so later mode changes do not show in it. The
// snapshot carries its flags along: once vga_configure has registered the adapter, passing the
// copy to vga_attach_unit does not register it again.
int vga_probe_unit(int unit, video_adapter_t *buf, int flags)
{
	video_switch_t *sw = vid_get_switch("vga");
	if (sw == nullptr)
		return 0;
	video_adapter_t *adp;
	int error = (*sw->probe)(unit, &adp, nullptr, flags);
	if (error)
		return error;
	bcopy(adp, buf, sizeof(*buf));
	return 0;
}

// Goes through the registered switch to vga_init, which insists on a probed adapter and a unit
// that was found.
int vga_attach_unit(int unit, video_adapter_t *adp, int flags)
{
	video_switch_t *sw = vid_get_switch("vga");
	if (sw == nullptr)
		return ENXIO;
	return (*sw->init)(unit, adp, flags);
}
