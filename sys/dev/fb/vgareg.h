#pragma once
// The VGA driver (also serving MDA, CGA and EGA): the register parameter
// block, the saved state and the entry points of its ISA front end.

#include "sys/types.h"
#include "dev/fb/fbreg.h"

#define V_ADP_PRIMARY 0
#define V_ADP_SECONDARY 1
#define V_MODE_MAP_SIZE 29
#define V_MODE_PARAM_SIZE 64

// A saved register state: "bios" and one parameter block.
struct vga_state {
	char sig[4];
	u_char regs[V_MODE_PARAM_SIZE];
};
typedef struct vga_state adp_state_t;
static_assert(sizeof(adp_state_t) == 68);

// Generic mode numbers.
#define M_VGA_C80x25 24
#define M_VGA_M80x25 25
#define M_HGC_P0 0xe0
#define M_TEXT_80x25 200
#define M_TEXT_80x30 201
#define M_TEXT_80x43 202
#define M_TEXT_80x50 203
#define M_TEXT_80x60 204

__BEGIN_DECLS
extern video_switch_t vgavidsw;
int vga_probe_unit(int unit, video_adapter_t *adp, int flags);
int vga_attach_unit(int unit, video_adapter_t *adp, int flags);
int vga_configure(int flags);
int comp_adpregs(const u_char *buf1, const u_char *buf2);
__END_DECLS
