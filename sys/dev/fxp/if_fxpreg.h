#pragma once
// Intel 8255x registers and the data structures the controller reads and
// writes by DMA (command blocks, receive frame areas, statistics dump).

#include "sys/types.h"

// SCB registers (offsets into the register window).
#define FXP_CSR_SCB_RUSCUS 0      // status: command-unit state in bits 6-7
#define FXP_CSR_SCB_STATACK 1     // status/acknowledge
#define FXP_CSR_SCB_COMMAND 2
#define FXP_CSR_SCB_INTRCNTL 3
#define FXP_CSR_SCB_GENERAL 4
#define FXP_CSR_PORT 8
#define FXP_CSR_EEPROMCONTROL 14
#define FXP_CSR_MDICONTROL 16
#define FXP_CSR_FLOWCONTROL 25
#define FXP_WINDOW_SIZE 64

#define FXP_SCB_STATACK_CXTNO 0x80
#define FXP_SCB_STATACK_FR 0x40
#define FXP_SCB_STATACK_CNA 0x20
#define FXP_SCB_STATACK_RNR 0x10
#define FXP_SCB_CUS_ACTIVE 2
#define FXP_SCB_INTR_DISABLE 0x01

#define FXP_SCB_COMMAND_RU_START 0x01
#define FXP_SCB_COMMAND_RU_BASE 0x06
#define FXP_SCB_COMMAND_CU_START 0x10
#define FXP_SCB_COMMAND_CU_RESUME 0x20
#define FXP_SCB_COMMAND_CU_DUMP_ADR 0x40
#define FXP_SCB_COMMAND_CU_BASE 0x60
#define FXP_SCB_COMMAND_CU_DUMPRESET 0x70

#define FXP_PORT_SELECTIVE_RESET 2

// EEPROM control bits and commands.
#define FXP_EEPROM_EESK 0x01
#define FXP_EEPROM_EECS 0x02
#define FXP_EEPROM_EEDI 0x04
#define FXP_EEPROM_EEDO 0x08
#define FXP_EEPROM_OPC_ERASE 0x4
#define FXP_EEPROM_OPC_WRITE 0x5
#define FXP_EEPROM_OPC_READ 0x6

// MDI control.
#define FXP_MDI_READ 0x08000000
#define FXP_MDI_WRITE 0x04000000
#define FXP_MDI_READY 0x10000000

// Command block header bits.
#define FXP_CB_STATUS_C 0x8000
#define FXP_CB_STATUS_OK 0x2000
#define FXP_CB_COMMAND_NOP 0x0
#define FXP_CB_COMMAND_IAS 0x1
#define FXP_CB_COMMAND_CONFIG 0x2
#define FXP_CB_COMMAND_MCAS 0x3
#define FXP_CB_COMMAND_XMIT 0x4
#define FXP_CB_COMMAND_IPCBXMIT 0x9
#define FXP_CB_COMMAND_SF 0x0008
#define FXP_CB_COMMAND_I 0x2000
#define FXP_CB_COMMAND_S 0x4000
#define FXP_CB_COMMAND_EL 0x8000

#define FXP_NTXCB 256
#define FXP_NRFABUFS 128
#define FXP_NTXSEG 32
#define FXP_NXMIT_MAX 255        // most blocks queued at once
#define FXP_CXINT_AT 119         // queued count at which a block asks for an interrupt
#define FXP_MAXMCADDR 80
#define FXP_TX_THRESHOLD 192
#define FXP_RFA_BUFSZ 2046       // RFA plus frame, 2 bytes into the cluster

struct fxp_cb_hdr {
	volatile uint16_t cb_status;
	volatile uint16_t cb_command;
	volatile uint32_t link_addr;
};
static_assert(sizeof(struct fxp_cb_hdr) == 8);

struct fxp_tbd {
	volatile uint32_t tb_addr;
	volatile uint32_t tb_size;
};

struct fxp_ipcb {
	volatile uint16_t ipcb_pad;
	volatile uint8_t ipcb_sched;     // block byte 18: checksum schedule
	volatile uint8_t ipcb_parse;     // block byte 19: hardware parsing
	volatile uint32_t ipcb_pad2;
};
static_assert(sizeof(struct fxp_ipcb) == 8);

// A transmit command block; 256 of them make the 69,632-byte list.
struct fxp_cb_tx {
	struct fxp_cb_hdr hdr;
	volatile uint32_t tbd_array_addr;
	volatile uint16_t byte_count;
	volatile uint8_t tx_threshold;
	volatile uint8_t tbd_number;
	union {
		struct fxp_tbd tbd[FXP_NTXSEG];
		struct {
			struct fxp_ipcb ipcb;
			struct fxp_tbd tbd[FXP_NTXSEG - 1];
		} ext;
	} u;
};
static_assert(sizeof(struct fxp_cb_tx) == 272);
static_assert(sizeof(struct fxp_cb_tx) * FXP_NTXCB == 69632);
static_assert(offsetof(struct fxp_cb_tx, u) == 16);

// The configure command: header and configuration bytes 0-22.
struct fxp_cb_config {
	struct fxp_cb_hdr hdr;
	volatile uint8_t bytes[32];
};
static_assert(offsetof(struct fxp_cb_config, bytes) == 8);
#define FXP_CONFIG_TEMPLATE_LEN 30

// The individual-address setup command.
struct fxp_cb_ias {
	struct fxp_cb_hdr hdr;
	volatile uint8_t macaddr[6];
};

// The multicast setup command (492-byte area).
struct fxp_cb_mcs {
	struct fxp_cb_hdr hdr;
	volatile uint16_t mc_cnt;
	volatile uint8_t mc_addr[FXP_MAXMCADDR][6];
	uint8_t mc_pad[2];
};
static_assert(sizeof(struct fxp_cb_mcs) == 492);
static_assert(offsetof(struct fxp_cb_mcs, mc_addr) == 10);

// A receive frame area, 2 bytes into a receive cluster; the extended
// form (82550/82551) carries 16 more bytes.
struct fxp_rfa {
	volatile uint16_t rfa_status;
	volatile uint16_t rfa_control;
	volatile uint32_t link_addr;
	volatile uint32_t rbd_addr;
	volatile uint16_t actual_size;
	volatile uint16_t size;
} __attribute__((packed, aligned(2)));   // it sits 2 bytes into the cluster
static_assert(sizeof(struct fxp_rfa) == 16);
#define FXP_RFA_STATUS_C 0x8000
#define FXP_RFA_STATUS_CRC 0x0800
#define FXP_RFA_CONTROL_EL 0x8000
#define FXP_RFA_SIZE_MASK 0x3fff
#define FXP_RFA_LEN 16
#define FXP_RFA_EXT_LEN 32

// The statistics dump (68 bytes); the words the driver reads.
struct fxp_stats {
	volatile uint32_t w[17];
};
static_assert(sizeof(struct fxp_stats) == 68);
#define FXP_ST_TX_GOOD 0
#define FXP_ST_TX_UNDERRUN 3
#define FXP_ST_TX_COLL 8
#define FXP_ST_RX_GOOD 9
#define FXP_ST_RX_CRC 10
#define FXP_ST_RX_ALIGN 11
#define FXP_ST_RX_RNR 12
#define FXP_ST_RX_OVERRUN 13

// PHY registers and types.
#define MII_BMCR 0
#define MII_BMSR 1
#define MII_ANAR 4
#define FXP_PHY_STATUS 16
#define FXP_DP83840_PCR 23
#define BMCR_RESET 0x8000
#define BMCR_S100 0x2000
#define BMCR_AUTOEN 0x1000
#define BMCR_STARTNEG 0x0200
#define BMCR_FDX 0x0100
#define BMSR_LINK 0x0004
#define FXP_PHY_82555 7
#define FXP_PHY_DP83840 4
#define FXP_PHY_DP83840A 10
