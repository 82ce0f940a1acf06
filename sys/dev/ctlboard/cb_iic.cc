// Each control board's side of the I2C layer: how its FPGA reaches the
// controller's two registers (through a slow-bus port or directly in the
// window) and steers the multiplexer, and the attach that installs them.
#include "dev/ctlboard/cb_ports.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v);

namespace {

// slow: address/data/command registers of the port; direct: s1/s0.
struct iic_port {
	enum cb_member m;
	bool slow;
	uint32_t a, d, c;
	uint32_t group, readback;
	uint8_t gw, rbw;
	const char *name; // message prefix; null: silent, raw select (cbd)
};

constexpr iic_port ports[] = {
	{CBM_OVB, true, 0x54, 0x58, 0x5C, 0x10, 0x18, 4, 4, "ovb"},
	{CBM_RCB, true, 0x54, 0x58, 0x5C, 0x10, 0x18, 4, 4, "rcb"},
	{CBM_SFCCB, true, 0x54, 0x58, 0x5C, 0x10, 0x18, 4, 4, nullptr},
	{CBM_VUF, true, 0x280, 0x288, 0x290, 0xC0, 0x300, 1, 4, "vuf"},
	{CBM_CB, false, 0xC4, 0xC0, 0, 0xC8, 0xD8, 1, 2, "cb"},
	{CBM_MCS, false, 0x134, 0x130, 0, 0x138, 0x148, 1, 1, "mcs"},
};

const iic_port *port;
struct cb_softc *port_sc;

constexpr int SLOW_BUSY = 0x2, SLOW_WRITE = 6, SLOW_READ = 7;

bool slow_idle(void)
{
	for (int i = 0; i < 10000; i++) {
		if (!(cb_rd(port_sc, port->c, 4) & SLOW_BUSY))
			return true;
		DELAY(1);
	}
	return false;
}

void slow_timeout(const char *op, const char *what)
{
	if (port->name != nullptr)
		printf("%s_iic_ctlr_reg_%s timed out waiting for %s\n", port->name, op, what);
}

uint8_t slow_read(int sel)
{
	if (!slow_idle()) {
		slow_timeout("read", "idle");
		return 0xFF;
	}
	uint32_t a = port->name == nullptr ? (uint32_t)sel : sel != 0;
	cb_wr_flush(port_sc, port->a, 4, a);
	cb_wr_flush(port_sc, port->c, 4, SLOW_READ);
	if (!slow_idle()) {
		slow_timeout("read", "data");
		return 0xFF;
	}
	return (uint8_t)cb_rd(port_sc, port->d, 4);
}

int slow_write_reg(int sel, uint8_t v)
{
	if (!slow_idle()) {
		slow_timeout("write", "idle");
		return -1;
	}
	uint32_t a = port->name == nullptr ? (uint32_t)sel : sel != 0;
	cb_wr_flush(port_sc, port->d, 4, v);
	cb_wr_flush(port_sc, port->a, 4, a);
	cb_wr_flush(port_sc, port->c, 4, SLOW_WRITE);
	cb_rd(port_sc, port->readback, port->rbw);
	return 0;
}

void slow_write(int sel, uint8_t v) { slow_write_reg(sel, v); }

uint8_t direct_read(int sel)
{
	uint8_t v = (uint8_t)cb_rd(port_sc, sel ? port->a : port->d, 1);
	DELAY(1);
	return v;
}

void direct_write(int sel, uint8_t v)
{
	cb_wr(port_sc, sel ? port->a : port->d, 1, v);
	cb_rd(port_sc, port->readback, port->rbw);
	DELAY(1);
}

void group_select(int g)
{
	cb_wr_flush(port_sc, port->group, port->gw, (uint32_t)g);
	cb_rd(port_sc, port->readback, port->rbw);
	DELAY(100);
}

struct cb_softc *member_sc(enum cb_member m)
{
	switch (m) {
	case CBM_OVB: return ovb_softcp;
	case CBM_RCB: return rcb_softcp;
	case CBM_SFCCB: return cbd_softcp;
	case CBM_VUF: return vuf_softcp;
	case CBM_CB: return cb_softcp;
	case CBM_MCS: return mcs_softcp;
	default: return nullptr;
	}
}

// Points the hardware vector at one board's port; false without its window.
bool use_port(enum cb_member m)
{
	for (const auto &p : ports)
		if (p.m == m && member_sc(m) != nullptr) {
			port = &p;
			port_sc = member_sc(m);
			iic_hw_read_vect = p.slow ? slow_read : direct_read;
			iic_hw_write_vect = p.slow ? slow_write : direct_write;
			iic_hw_group_select_vect = group_select;
			return true;
		}
	return false;
}

// Only the cbd boards may carry the other controller; every other port
// puts the PCF8584 operations back (one kernel may meet several boards).
void use_pcf8584(void)
{
	iic_ctlr_init = pcf8584_ctlr_init;
	iicbus_reset = pcf8584_ctlr_reset;
	iicbus_read = pcf8584bus_read;
	iicbus_write = pcf8584bus_write;
}

int board_attach(enum cb_member m, int delay)
{
	if (!use_port(m))
		return ENXIO;
	use_pcf8584();
	if (delay >= 0)
		iic_hw_delay_usec = delay;
	return iic_attach();
}

} // namespace

extern "C" {

int ovb_iic_attach(void)
{
	board_attach(CBM_OVB, 0);
	return 0;
}

int rcb_iic_attach(void)
{
	board_attach(CBM_RCB, 0);
	return 0;
}

int vuf_iic_attach(void)
{
	board_attach(CBM_VUF, -1);
	return 0;
}

int cb_iic_attach(void) { return board_attach(CBM_CB, -1); }
int mcs_iic_attach(void) { return board_attach(CBM_MCS, -1); }

int cbd_iic_attach(void)
{
	if (!use_port(CBM_SFCCB))
		return 0;
	use_pcf8584();
	iic_hw_delay_usec = 10;
	if (pca9665_ctlr_probe())
		printf("cbd_iic_attach: PCA9665 I2C Controller found.\n");
	else
		printf("cbd_iic_attach: PCF8584 I2C Controller found.\n");
	printf("cbd_iic_attach invoked .... \n");
	iic_attach();
	return 0;
}

} // extern "C"
