/*
 * Gives display drivers and their callers one shared interface, so that code can drive a display
 * without knowing its hardware. A driver puts a name, a table of functions and a configure hook
 * into a linker set with VIDEO_DRIVER, and callers reach the table by that name. The functions
 * take a video_adapter, which describes the hardware, and describe modes through video_info. An
 * adapter embeds a copy of its current mode's video_info, so a driver that switches modes has to
 * refresh the copy and the fields derived from it together. The size assertions tie the records to
 * the sizes encoded in the ioctl numbers.
 */
#pragma once
// The video layer: adapter and mode records, the display drivers'
// operations (video_switch), the adapter registry and the framebuffer
// ioctls every display driver shares.

#include "sys/types.h"
#include "sys/linker_set.h"

// Adapter types.
#define KD_MONO 1
#define KD_HERCULES 2
#define KD_CGA 3
#define KD_EGA 4
#define KD_VGA 5
#define KD_PC98 6
#define KD_TGA 7

// Adapter flags.
#define V_ADP_COLOR (1 << 0)
#define V_ADP_MODECHANGE (1 << 1)
#define V_ADP_STATESAVE (1 << 2)
#define V_ADP_STATELOAD (1 << 3)
#define V_ADP_FONT (1 << 4)
#define V_ADP_PALETTE (1 << 5)
#define V_ADP_BORDER (1 << 6)
// Bits 16 to 18 record how far set-up has gone, while the low bits describe what the adapter can
// do.
#define V_ADP_PROBED (1 << 16)
#define V_ADP_INITIALIZED (1 << 17)
#define V_ADP_REGISTERED (1 << 18)

// Mode flags and memory models.
#define V_INFO_COLOR (1 << 0)
#define V_INFO_GRAPHICS (1 << 1)
#define V_INFO_LINEAR (1 << 2)
#define V_INFO_MM_TEXT 0
#define V_INFO_MM_PLANAR 1
#define V_INFO_MM_PACKED 2
#define V_INFO_MM_DIRECT 3
#define V_INFO_MM_CGA 100
#define V_INFO_MM_VGAX 102

struct video_info {
	int vi_mode;
	int vi_flags;
	int vi_width;
	int vi_height;
	// Text modes count width and height in character cells, graphics modes in pixels; 80 by 25 and
	// 640 by 480 are both valid here.
	int vi_cwidth;
	int vi_cheight;
	int vi_depth;
	int vi_planes;
	// Physical address, unlike va_window in video_adapter, so a driver has to map it before
	// touching the memory.
	vm_offset_t vi_window;
	size_t vi_window_size;
	size_t vi_window_gran;
	vm_offset_t vi_buffer;
	size_t vi_buffer_size;
	int vi_mem_model;
	int vi_pixel_size;
	u_char vi_reserved[104];
};
typedef struct video_info video_info_t;
// On 32-bit builds 164 is 0xa4, the size encoded in FBIO_MODEINFO and FBIO_FINDMODE, so growing
// the structure would break those requests. New fields have to come out of vi_reserved.
static_assert(sizeof(void *) != 4 || sizeof(video_info_t) == 164);

struct video_adapter {
	int va_index;
	int va_type;
	const char *va_name;
	int va_unit;
	int va_config;
	int va_flags;
	int va_io_base;
	int va_io_size;
	int va_crtc_addr;
	int va_mem_base;
	int va_mem_size;
	vm_offset_t va_window;       // kernel address
	size_t va_window_size;
	size_t va_window_gran;
	u_int va_window_orig;
	vm_offset_t va_buffer;       // kernel address, 0 without a linear buffer
	size_t va_buffer_size;
	int va_initial_mode;
	int va_initial_bios_mode;
	int va_mode;
	// Copy of the current mode's description, not a pointer into a driver's mode table.
	struct video_info va_info;
	int va_line_width;
	struct {
		int x;
		int y;
	} va_disp_start;
	void *va_token;
	int va_private[6];
};
typedef struct video_adapter video_adapter_t;
static_assert(sizeof(void *) != 4 || sizeof(video_adapter_t) == 284);


// Flat form of video_adapter for FBIO_ADPINFO: the name is stored inline and addresses are u_int,
// so no pointer is left and the size is the same on 32-bit and 64-bit builds.
struct video_adapter_info {
	int va_index;
	int va_type;
	char va_name[16];
	int va_unit;
	int va_flags;
	int va_io_base;
	int va_io_size;
	int va_crtc_addr;
	int va_mem_base;
	int va_mem_size;
	u_int va_window;
	u_int va_window_size;
	u_int va_window_gran;
	u_int va_unused0;  // buffer physical address
	u_int va_buffer_size;
	int va_initial_mode;
	int va_initial_bios_mode;
	int va_mode;
	int va_line_width;
	int va_disp_start_x;
	int va_disp_start_y;
	u_int va_window_orig;
	u_char va_reserved[64];
};
typedef struct video_adapter_info video_adapter_info_t;
static_assert(sizeof(video_adapter_info_t) == 164);

typedef int vi_probe_t(int unit, video_adapter_t **adpp, void *arg, int flags);
typedef int vi_init_t(int unit, video_adapter_t *adp, int flags);
typedef int vi_get_info_t(video_adapter_t *adp, int mode, video_info_t *info);
typedef int vi_query_mode_t(video_adapter_t *adp, video_info_t *info);
typedef int vi_set_mode_t(video_adapter_t *adp, int mode);
// Saving and loading share this signature; the slot in video_switch decides which way data moves.
// c is the first character and count the number of characters.
typedef int vi_font_t(video_adapter_t *adp, int page, int size, int width,
		      u_char *data, int c, int count);
typedef int vi_show_font_t(video_adapter_t *adp, int page);
typedef int vi_palette_t(video_adapter_t *adp, u_char *palette);
typedef int vi_set_border_t(video_adapter_t *adp, int border);
typedef int vi_save_state_t(video_adapter_t *adp, void *p, size_t size);
typedef int vi_load_state_t(video_adapter_t *adp, void *p);
typedef int vi_set_win_org_t(video_adapter_t *adp, off_t offset);
typedef int vi_read_hw_cursor_t(video_adapter_t *adp, int *col, int *row);
typedef int vi_set_hw_cursor_t(video_adapter_t *adp, int col, int row);
typedef int vi_set_hw_cursor_shape_t(video_adapter_t *adp, int base, int height,
				     int celsize, int blink);
typedef int vi_blank_display_t(video_adapter_t *adp, int mode);
typedef int vi_mmap_t(video_adapter_t *adp, vm_offset_t offset,
		      vm_offset_t *paddr, int prot);
typedef int vi_ioctl_t(video_adapter_t *adp, u_long cmd, caddr_t data);
typedef int vi_clear_t(video_adapter_t *adp);
typedef int vi_fill_rect_t(video_adapter_t *adp, int val, int x, int y,
			   int cx, int cy);
typedef int vi_bitblt_t(video_adapter_t *adp, ...);
typedef int vi_reserved_t(void);
typedef int vi_diag_t(video_adapter_t *adp, int level);

// Drivers may fill this table by position, as vgavidsw does, so the order of members is part of
// the interface. Inserting or swapping a member shifts later functions into slots of another type
// or meaning.
struct video_switch {
	vi_probe_t *probe;
	vi_init_t *init;
	vi_get_info_t *get_info;
	vi_query_mode_t *query_mode;
	vi_set_mode_t *set_mode;
	vi_font_t *save_font;
	vi_font_t *load_font;
	vi_show_font_t *show_font;
	vi_palette_t *save_palette;
	vi_palette_t *load_palette;
	vi_set_border_t *set_border;
	vi_save_state_t *save_state;
	vi_load_state_t *load_state;
	vi_set_win_org_t *set_win_org;
	vi_read_hw_cursor_t *read_hw_cursor;
	vi_set_hw_cursor_t *set_hw_cursor;
	vi_set_hw_cursor_shape_t *set_hw_cursor_shape;
	vi_blank_display_t *blank_display;
	vi_mmap_t *mmap;
	vi_ioctl_t *ioctl;
	vi_clear_t *clear;
	vi_fill_rect_t *fill_rect;
	vi_bitblt_t *bitblt;
	vi_reserved_t *reserved1;
	vi_reserved_t *reserved2;
	vi_diag_t *diag;
};
typedef struct video_switch video_switch_t;
static_assert(sizeof(void *) != 4 || sizeof(video_switch_t) == 26 * 4);

struct video_driver {
	const char *name;
	video_switch_t *vidsw;
	// The VGA driver returns the number of adapters it found from this hook.
	int (*configure)(int flags);
};
typedef struct video_driver video_driver_t;

SET_DECLARE(videodriver_set, const video_driver_t);
// The name token becomes both the lookup string and the variable prefix, so one switch can be
// entered under several names in one source file without a clash.
#define VIDEO_DRIVER(name, sw, config)                                         \
	static video_driver_t name##_driver = {#name, &sw, config};            \
	DATA_SET(videodriver_set, name##_driver)

// Framebuffer ioctls (group 'F').
#define FBIO_ADAPTER 0x40044664
#define FBIO_ADPTYPE 0x40044665
#define FBIO_ADPINFO 0x40a44666
#define FBIO_MODEINFO 0xc0a44667
#define FBIO_FINDMODE 0xc0a44668
#define FBIO_GETMODE 0x40044669
#define FBIO_SETMODE 0x8004466a
#define FBIO_GETWINORG 0x4004466b
#define FBIO_SETWINORG 0x8004466c
#define FBIO_GETDISPSTART 0x4008466d
#define FBIO_SETDISPSTART 0x8008466e
#define FBIO_GETLINEWIDTH 0x4004466f
#define FBIO_SETLINEWIDTH 0x80044670
// Reading the palette is still encoded as an input request, because the kernel copies in the
// structure and returns the colours through the pointers inside it.
#define FBIO_GETPALETTE 0x80184671
#define FBIO_SETPALETTE 0x80184672
#define FBIO_BLANK 0x80044673
#define FBIOGTYPE 0x40184600
#define FBIOPUTCMAP 0x80144603
#define FBIOGETCMAP 0x80144604

struct fbtype {
	int fb_type;
	int fb_height;
	int fb_width;
	int fb_depth;
	int fb_cmsize;
	int fb_size;
};
static_assert(sizeof(struct fbtype) == 24);
// The three pointers refer to the caller's own arrays of count entries, so a driver needs copyin
// and copyout to reach them.
struct fbcmap {
	int index;
	int count;
	u_char *red;
	u_char *green;
	u_char *blue;
};
static_assert(sizeof(void *) != 4 || sizeof(struct fbcmap) == 20);
struct video_color_palette {
	int index;
	int count;
	u_char *red;
	u_char *green;
	u_char *blue;
	u_char *transparent;
};
static_assert(sizeof(void *) != 4 || sizeof(struct video_color_palette) == 24);

__BEGIN_DECLS
extern int adapters;
extern video_adapter_t **adapter;
extern video_switch_t **vidsw;
extern int vid_malloc;

void vid_init_struct(video_adapter_t *adp, const char *name, int type, int unit);
int vid_register(video_adapter_t *adp);
int vid_unregister(video_adapter_t *adp);
video_adapter_t *vid_get_adapter(int index);
int vid_find_adapter(const char *driver, int unit);
int vid_allocate(const char *driver, int unit, void *id);
int vid_release(video_adapter_t *adp, void *id);
video_switch_t *vid_get_switch(const char *name);
int vid_configure(int flags);
void vid_malloc_init(void *arg);
const char *adapter_name(int type);
int fb_type(int adp_type);
int fb_commonioctl(video_adapter_t *adp, u_long cmd, caddr_t arg);
void fb_dump_adp_info(const char *driver, video_adapter_t *adp, int level);
void fb_dump_mode_info(const char *driver, video_adapter_t *adp,
		       video_info_t *info, int level);
// The registry to its boot state (host tests).
void vid_registry_reset(void);
__END_DECLS
