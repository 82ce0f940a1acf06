// The control boards' I2C and SPI ports: each board's attach entries, the
// SPI client slots and transfer routines behind the "spi" node.
#pragma once

#include <stdint.h>

#include "dev/ctlboard/ctlboard.h"
#include "dev/ctlboard/iic.h"

// Slot flags.
#define SPI_F_OWNS_BUS 0x01
#define SPI_F_NONBLOCK 0x02
#define SPI_F_MULTI 0x04

#define SPI_SLOTS 8
#define SPI_XFER_MAX 8

struct spi_slot {
	int32_t owner;
	uint8_t chip;
	uint8_t page;
	uint8_t addr;
	uint8_t flags;
};
static_assert(sizeof(struct spi_slot) == 8, "pid, chip, page, address, flags");

// Indexes into spi_regs.
enum spi_reg {
	SPI_CTL,
	SPI_CS,
	SPI_ADDR,
	SPI_RDATA,
	SPI_WDATA,
	SPI_RB,
	SPI_RAW_CMD,
	SPI_RAW_ADDR,
	SPI_RAW_DATA,
	SPI_NREGS
};

typedef int spi_xfer_fn(uint32_t *regs, struct spi_slot *s, int len);

struct spi_stats {
	uint32_t reads, writes, busy_loop_max, busy_loop_err, tgt_ack_poll_max,
		tgt_ack_poll_timeouts, clients;
};
static_assert(sizeof(struct spi_stats) == 28, "the statistics command copies 28 bytes");

__BEGIN_DECLS
extern struct cb_softc *rcb_softcp;

int ovb_iic_attach(void);
int rcb_iic_attach(void);
int cbd_iic_attach(void);
int vuf_iic_attach(void);
int cb_iic_attach(void);
int mcs_iic_attach(void);

int ovb_spi_attach(void);
// The midplane's OEM customer id into customer_id (unchanged on failure).
void ovb_init_oem_customer_id(void);
extern uint32_t customer_id;
// The enhanced ovb's clock chip over SPI chip 0: 0, or -1 after a message.
int ovb_spi_zl30143_init(void);

// A board's own commands answer this for a command they do not know.
#define CB_NOT_MINE (-3)

enum cb_cmd_kind { CB_RD32, CB_WR32, CB_RD8, CB_WR8 };
struct cb_reg_cmd {
	unsigned long cmd;
	uint16_t reg;
	uint8_t kind;
};

// MII record: PHY at byte 0, register at 4, value at 8, read flag at 10.
struct cb_mii_rec {
	uint8_t phy;
	uint8_t pad[3];
	uint32_t reg;
	uint16_t value;
	uint16_t read;
};
static_assert(sizeof(struct cb_mii_rec) == 12, "phy, register, value, read flag");

int cb_reg_cmd_run(struct cb_softc *sc, const struct cb_reg_cmd *t, int n, unsigned long cmd,
		   char *data);
int cb_mii_cycle(struct cb_softc *sc, const char *who, int phy, int reg, bool write,
		 uint16_t *v);
int cb_mii_ioctl(struct cb_softc *sc, const char *who, char *data);
int cb_board_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int cbddev_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int rcbdev_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int rcb_mii_read_reg(int phy, int reg, uint16_t *v);
int mcs_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int vuf_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int cb_cb_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int mcs_in_w52e_chassis(void);
int mcs_w385_get_re_id(void);
uint16_t mcs_get_button_status(void);
uint8_t mcs_get_sfm_presence(void);
uint8_t mcs_flush_writes(void);
int rcb_mii_write_reg(int phy, int reg, uint16_t v);
int ovb_ioctl(struct cb_softc *sc, unsigned long cmd, char *data);
int ovb_mii_read_reg(int phy, int reg, uint16_t *v);
int ovb_mii_write_reg(int phy, int reg, uint16_t v);
void ovb_reset_8727_device(uint32_t bits);
int ovb_synce_read_reg(uint32_t *primary, uint32_t *secondary);
int ovb_synce_write_pri_reg(int port);
int ovb_synce_write_sec_reg(int port);
int ovb_synce_reset_reg(int primary);
int rcb_spi_attach(void);
int sfccb_spi_attach(void);
int vltcb_spi_attach(void);
int cb_spi_attach(void);

extern uint32_t spi_regs[SPI_NREGS];
extern uint8_t spi_init_done;
extern spi_xfer_fn *spi_device_read, *spi_device_write;
extern int32_t spi_bus_busy, multi_acc_sema;
extern struct cb_softc *spi_sc; // whose window the SPI port is in
extern uint32_t spi_reads, spi_writes, spi_busy_loop_max, spi_busy_loop_err,
	spi_tgt_ack_poll_max, spi_tgt_ack_poll_timeouts;

// Byte routines of the protocols (ovb's also serve its clock chip).
int ovb_spi_write_byte(uint8_t chip, uint8_t reg, uint8_t v);
int ovb_spi_read_byte(uint8_t chip, uint8_t reg, uint8_t *v);
int spi_write_byte(uint8_t chip, uint8_t reg, uint8_t v);
int spi_read_byte(uint8_t chip, uint8_t reg, uint8_t *v);
int spi_request_bus(struct spi_slot *s);
// The node's side: made once; the transfer buffer the routines use.
int spi_node_attach(void);
uint8_t *spi_xfer_buf(void);
int spi_release_bus(struct spi_slot *s);
__END_DECLS
