#pragma once
// ISA DMA channels of the 8237 pair (isa_dma.cc).

#include "sys/types.h"

#define ISADMA_READ 0x00100000  // device to memory
#define ISADMA_WRITE 0
#define ISADMA_RAW 0x00080000   // auto-initialise, no busy tracking

__BEGIN_DECLS
extern uint8_t dma_inuse, dma_busy, dma_auto_mode, dma_bounced;
extern caddr_t dma_bouncebuf[8];
extern u_int dma_bouncebufsize[8];

int isa_dma_init(int chan, u_int bouncebufsize, int flag);
int isa_dma_acquire(int chan);
void isa_dma_release(int chan);
void isa_dmacascade(int chan);
int isa_dmarangecheck(caddr_t va, u_int length, int chan);
void isa_dmastart(int flags, caddr_t addr, u_int nbytes, int chan);
void isa_dmadone(int flags, caddr_t addr, int nbytes, int chan);
int isa_dmastatus(int chan);
int isa_dmastop(int chan);
int isa_dmatc(int chan);

int isa_nmi(int cd);
__END_DECLS
