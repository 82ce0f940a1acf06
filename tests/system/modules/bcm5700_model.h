#pragma once
// A register-level model of a Broadcom BCM5700: PCI configuration space
// (registers below 0x100 mirror it), the NIC memory window with the boot
// code's reset handshake at 0xb50, mode registers whose enable bit follows
// writes (unless a block is told to stick), the buffer manager, queue and
// coalescing resets, and a DMA engine that walks the send ring when the
// send producer mailbox is written and fills the return ring, status block
// and statistics block from received frames. Freestanding: the host tests
// and the kernel test module both build it; DMA, the wire and the
// interrupt line go through the environment's callbacks.

#include <stdint.h>

struct bcm_model_env {
	void (*dma_read)(void *arg, uint32_t pa, void *buf, uint32_t len);
	void (*dma_write)(void *arg, uint32_t pa, const void *buf, uint32_t len);
	void (*wire)(void *arg, const uint8_t *frame, int len);   // a frame sent out
	void (*irq)(void *arg);                                    // the line asserted
	void *(*alloc)(void *arg, uint32_t len);                   // zeroed, or null
	void *arg;
};

#define BCM_MODEL_EXT_CHUNK 0x10000u
#define BCM_MODEL_FRAME_MAX 9018

struct bcm_model {
	struct bcm_model_env env;
	uint32_t cfg[64];
	uint32_t regs[0x8000 / 4];
	uint8_t nic[0x20000];            // internal NIC memory
	uint8_t *ext[64];                // external memory, 0x20000-0x41ffff, in chunks
	uint32_t bar;

	// Configuration the test sets.
	bool extmem;                     // 4 MB external memory fitted
	int boot_polls;                  // reads of 0xb50 before the boot code answers (-1 never)
	uint32_t bus_state;              // PCI state bits 0x18
	uint32_t stuck_reg;              // a mode register whose enable bit never clears
	bool bm_stuck, ftq_stuck, hc_stuck, readback_bad;
	bool tx_stall;                   // the send engine takes nothing
	bool tx_no_status;               // sends complete without a status update or interrupt
	uint16_t rx_error_next;          // error flag of the next return descriptor
	int rx_bad_index_next;           // the next return descriptor names this slot (-1 none)
	int rx_bad_len_next;             // ... and this length (-1 none)
	uint8_t mac0[6];                 // the boot code's MAC address register 0

	// What the model did.
	int core_resets;
	int boot_left;
	int irqs;
	int frames_out;
	int frames_in;
	uint32_t snd_cons, std_cons, ret_prod;
	uint32_t st_oversize, st_undersize, st_collisions, st_odiscards, st_idiscards, st_ierrors;
};

void bcm_model_init(struct bcm_model *m, const struct bcm_model_env *env);
uint32_t bcm_model_cfg_read(struct bcm_model *m, int reg);
void bcm_model_cfg_write(struct bcm_model *m, int reg, uint32_t v);
uint32_t bcm_model_reg_read(struct bcm_model *m, uint32_t off);
void bcm_model_reg_write(struct bcm_model *m, uint32_t off, uint32_t v);
uint32_t bcm_model_mem_read(struct bcm_model *m, uint32_t addr);
void bcm_model_mem_write(struct bcm_model *m, uint32_t addr, uint32_t v);
// A frame from the wire (without CRC); false when the chip dropped it.
bool bcm_model_rx(struct bcm_model *m, const uint8_t *frame, int len);
bool bcm_model_running(const struct bcm_model *m, bool send);
uint32_t bcm_model_crc32(const uint8_t *p, int len);
