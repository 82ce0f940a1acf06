// The craft panel driver's entries for the board drivers.
#pragma once

#include "sys/cdefs.h"

enum craft_kind { CRAFT_CB, CRAFT_MCS, CRAFT_VUF, CRAFT_COUNT };

struct cb_softc;

__BEGIN_DECLS
// Attaches the board's panel instance: 0, ENXIO without its bus master or
// window, EAGAIN without a panel (cb, mcs; vuf attaches anyway).
int craft_attach(enum craft_kind kind, struct cb_softc *board);
// Presence hooks from the interrupt paths: 1 when the presence changed
// (cb always answers 0).
int cb_craft_isr(void);
int craft_isr(void);
int vuf_craft_isr(void);
__END_DECLS
