// Intel ICH SMBus host controller: interrupt-driven, or polled on the
// model that needs it, behind the kernel's SMBus entry points.
#include "dev/ctlboard/ichsmb.h"

#include "dev/ctlboard/smb.h"
#include "dev/ctlboard/smbus_if.h"

#include "dev/pci/pcivar.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/bus.h"
#include "i386/include/clock.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Turns a register-level SMBus transaction into a call that returns once the host is done. Work
// enters through the kernel entry points, which carry no device and use the controller in ich_sc,
// or through the smbus methods, which carry a device_t; both end in ich_command or ich_block.
// Those set ich_cmd, load the registers, start the host and wait until ichsmb_status puts ich_cmd
// back to -1, leaving the result in smb_error and block_data. The mutex guards that state against
// the interrupt handler. Attach must run first: it picks the polled or interrupt variant and
// installs the matching vectors.
extern "C" void set_re_name(void) __attribute__((weak));

namespace {

enum : uint8_t {
	HST_STS = 0, HST_CNT = 2, HST_CMD = 3, XMIT_SLVA = 4, HST_D0 = 5, HST_D1 = 6,
	HOST_BLOCK_DB = 7,
};
// The status handler clears bits by writing them back as ones, so a value read from HST_STS can be
// handed straight to a write of it.
enum : uint8_t {
	STS_HOST_BUSY = 0x01, STS_INTR = 0x02, STS_DEV_ERR = 0x04, STS_BUS_ERR = 0x08,
	STS_FAILED = 0x10, STS_SMBALERT = 0x20, STS_INUSE = 0x40, STS_BYTE_DONE = 0x80,
};
// The protocol codes are already shifted into place for HST_CNT. The status handler shifts them
// down by two to index its table of expected bits, so CMD_BLOCK, 0x14, becomes entry 5.
enum : int { CMD_QUICK = 0x00, CMD_BYTE = 0x04, CMD_BYTE_DATA = 0x08, CMD_WORD_DATA = 0x0C,
	     CMD_PCALL = 0x10, CMD_BLOCK = 0x14 };
enum : uint8_t { CNT_INTREN = 0x01, CNT_LAST_BYTE = 0x20, CNT_START = 0x40 };

} // namespace

namespace {

// The softc behind the entry points that take no device. It is null before attach and after
// detach, which ctlr_xfer turns into ENXIO.
struct ichsmb_softc *ich_sc;

uint8_t rd(ichsmb_softc *sc, uint8_t r) { return bus_space_read_1(sc->st, sc->sh, r); }
void wr(ichsmb_softc *sc, uint8_t r, uint8_t v) { bus_space_write_1(sc->st, sc->sh, r, v); }
ich_variant &var(ichsmb_softc *sc) { return sc->polled ? ich_poll : ich_int; }

// Sorts a failed transfer into one counter. 4 and 8 come from the status handler, 1 means the host
// did not become ready, and ichsmb_wait makes 0x10 for a broken sleep and 0x20 for a timeout. A
// code outside the list is not counted.
void ichsmb_dev_err(ich_variant &v, int err)
{
	switch (err) {
	case 1: v.xmit_failures++; break;
	case 4: v.target_ack_timeouts++; break;
	case 8: v.collisions++; break;
	case 0x10: v.target_timeouts++; break;
	case 0x20: v.busy_timeouts++; break;
	case 0x40: v.busy_loops++; break;
	default: break;
	}
}

} // namespace

namespace {

void ichsmb_device_intr(void *arg)
{
	auto *sc = static_cast<ichsmb_softc *>(arg);
	// Latched once, so that the unlock below matches the lock even if cold changes in between.
	bool lock = !cold;
	if (lock)
		mtx_lock(&sc->mutex);
	ichsmb_status(sc);
	if (lock)
		mtx_unlock(&sc->mutex);
}

// Polls until neither HOST_BUSY nor INTR is up: 2048 tries 10 us apart, then 2048 at 50 us, so
// about 20 + 102 = 123 ms of delay before it gives up. Callers pass the 1 on as the transfer's
// result, and ctlr_xfer counts it as a transmit failure.
int ichsmb_ctlr_ready(ichsmb_softc *sc)
{
	for (int i = 0; i < 4096; i++) {
		if ((rd(sc, HST_STS) & (STS_HOST_BUSY | STS_INTR)) == 0)
			return 0;
		DELAY(i < 2048 ? 10 : 50);
	}
	return 1;
}

// Stands in for the interrupt by calling the status handler itself, with the mutex already held by
// the caller. ich_cmd going to -1 is the sign of completion. The -1 returned at the end means
// timeout and cannot be mistaken for a result, since the handler stores 0, 4 or 8 in smb_error.
int ichsmb_wait_poll(ichsmb_softc *sc)
{
	for (int i = 0; i < 4097; i++) {
		DELAY(i < 2048 ? 10 : 50);
		ichsmb_status(sc);
		if (sc->ich_cmd == -1)
			return sc->smb_error;
	}
	return -1;
}

int ichsmb_wait(ichsmb_softc *sc)
{
	int r;
	// Sleeping is not possible while cold, so even the interrupt variant polls during boot.
	if (cold || sc->polled) {
		r = ichsmb_wait_poll(sc);
	} else {
		r = -1;
		int e = 0;
		// msleep drops the mutex while asleep, which is what lets the interrupt handler in to
		// finish the command. ich_cmd is tested again after a wakeup, so a stray one leads to
		// another sleep of up to a quarter second.
		while (sc->ich_cmd != -1 && e == 0)
			e = msleep(sc, &sc->mutex, 84, "ichsmb", hz / 4);
		// Completion is tested before e: a command that finished just as the sleep timed out still
		// counts as done.
		if (sc->ich_cmd == -1)
			r = sc->smb_error;
		else if (e != EWOULDBLOCK)
			r = 0x10;
	}
	if (r != -1)
		return r;
	device_printf(sc->dev, "device timeout, status=0x%02x\n", rd(sc, HST_STS));
	// Marks the host idle. A late interrupt that arrives before the next command is then logged
	// and cleared as unexpected rather than stored as data.
	sc->ich_cmd = -1;
	return 0x20;
}

// One command: registers, start, wait; the mutex is held throughout.
int ich_command(ichsmb_softc *sc, int cmd, uint8_t slva, int ncmd, int cmdb, int d0, int d1)
{
	mtx_lock(&sc->mutex);
	// Set before the start bit, because the handler judges from ich_cmd which status bits to
	// expect and where the data goes.
	sc->ich_cmd = cmd;
	wr(sc, XMIT_SLVA, slva);
	if (ncmd)
		wr(sc, HST_CMD, (uint8_t)cmdb);
	// A negative d0 or d1 means the command has no such byte and the register is left alone, so
	// real data has to arrive as 0 to 255.
	if (d0 >= 0)
		wr(sc, HST_D0, (uint8_t)d0);
	if (d1 >= 0)
		wr(sc, HST_D1, (uint8_t)d1);
	// Written last: CNT_START launches the transaction with whatever the other registers hold by
	// then.
	wr(sc, HST_CNT, (uint8_t)(cmd | CNT_START | (sc->polled ? 0 : CNT_INTREN)));
	int e = ichsmb_wait(sc);
	mtx_unlock(&sc->mutex);
	return e;
}

// Returns the byte that the status handler moved from HST_D0 to block_data[0]. Receive-byte has no
// command code, so HST_CMD is skipped for it. Device address 0x50 goes out as 0x50 << 1 | 1 =
// 0xA1, bit 0 marking a read. On failure *out keeps its old value.
int ich_readb(ichsmb_softc *sc, uint8_t a, int cmd, bool recv, uint8_t *out)
{
	if (ichsmb_ctlr_ready(sc))
		return 1;
	int e = ich_command(sc, recv ? CMD_BYTE : CMD_BYTE_DATA, (uint8_t)(a << 1 | 1), !recv, cmd,
			    -1, -1);
	if (e == 0)
		*out = sc->block_data[0];
	return e;
}

// Send-byte carries its data in the command register, so v takes the place of cmd and no data
// register is loaded. The byte-data form puts cmd in HST_CMD and v in HST_D0.
int ich_writeb(ichsmb_softc *sc, uint8_t a, int cmd, bool send, uint8_t v)
{
	if (ichsmb_ctlr_ready(sc))
		return 1;
	return send ? ich_command(sc, CMD_BYTE, (uint8_t)(a << 1), 1, v, -1, -1)
		    : ich_command(sc, CMD_BYTE_DATA, (uint8_t)(a << 1), 1, cmd, v, -1);
}

// One call of the kernel entry points, read or write: a word command
// when the command protocol asks for two bytes, else one byte command per
// byte (receive/send-byte under the byte protocol), counted as it goes.
int ctlr_xfer(ich_variant &v, const char *who, bool read, int addr, int off, int flags,
	      int len, uint8_t *buf)
{
	if (!v.initialized || ich_sc == nullptr) {
		if (!(flags & SMB_F_QUIET))
			kern_log(LOG_ERR, "%s %s requested when controller not initialized\n", who,
				 read ? "read" : "write");
		return ENXIO;
	}
	if (len <= 0)
		return 0;
	ichsmb_softc *sc = ich_sc;
	uint32_t &count = read ? v.read_bytes : v.write_bytes;
	// One command code covers the whole transfer, and a word is the largest unit used for it, so a
	// longer request is refused before the bus is touched.
	if ((flags & SMB_F_CMD) && len > 2) {
		kern_log(LOG_ERR, "%s \"send command\" with > 2 bytes of data illegal\n", who);
		return 1;
	}
	if ((flags & SMB_F_CMD) && len == 2) {
		// A host that is not ready gives 1 with nothing started. Otherwise buf[0] travels in
		// HST_D0 and buf[1] in HST_D1, the same order in which a read hands them back.
		int e = ichsmb_ctlr_ready(sc) ? 1
			: read ? ich_command(sc, CMD_WORD_DATA, (uint8_t)(addr << 1 | 1), 1, off, -1, -1)
			       : ich_command(sc, CMD_WORD_DATA, (uint8_t)(addr << 1), 1, off, buf[0],
					     buf[1]);
		if (e != 0) {
			ichsmb_dev_err(v, e);
			return e;
		}
		if (read) {
			buf[0] = sc->block_data[0];
			buf[1] = sc->block_data[1];
		}
		count += 2;
		return 0;
	}
	// The command flag wins when both are set, so a one-byte command transfer runs as a byte-data
	// command.
	bool byte = (flags & SMB_F_BYTE) && !(flags & SMB_F_CMD);
	for (int i = 0; i < len; i++) {
		// The offset wraps within 8 bits: off 0xFF with len 2 touches 0xFF and then 0x00. The byte
		// protocol sends no offset at all.
		int o = (off + i) & 0xFF;
		int e = read ? ich_readb(sc, (uint8_t)addr, o, byte, &buf[i])
			     : ich_writeb(sc, (uint8_t)addr, o, byte, buf[i]);
		// Stops at the first failure. Bytes already moved stay in buf and in the count, and the
		// caller gets the host code rather than an errno.
		if (e != 0) {
			ichsmb_dev_err(v, e);
			return e;
		}
		count++;
	}
	return 0;
}

// Without an attached controller of this variant it returns EIO and leaves *st untouched.
int get_stats(ich_variant &v, struct bus_stats *st)
{
	if (!v.initialized)
		return EIO;
	st->busy_timeouts = v.busy_timeouts;
	st->busy_loops = v.busy_loops;
	st->read_bytes = v.read_bytes;
	st->write_bytes = v.write_bytes;
	st->target_ack_timeouts = v.target_ack_timeouts;
	st->target_timeouts = v.target_timeouts;
	st->xmit_failures = v.xmit_failures;
	st->collisions = v.collisions;
	return 0;
}

} // namespace

extern "C" {

int ichsmb_ctlr_read(int a, int o, int f, int l, uint8_t *b)
{
	return ctlr_xfer(ich_int, "ichsmb_ctlr_read:", true, a, o, f, l, b);
}
int ichsmb_ctlr_write(int a, int o, int f, int l, uint8_t *b)
{
	return ctlr_xfer(ich_int, "ichsmb_ctlr_write:", false, a, o, f, l, b);
}
int ichsmb_ctlr_get_stats(struct bus_stats *st) { return get_stats(ich_int, st); }
int ichsmb_ctlr_read_poll(int a, int o, int f, int l, uint8_t *b)
{
	return ctlr_xfer(ich_poll, "ichsmb_ctlr_read_poll:", true, a, o, f, l, b);
}
int ichsmb_ctlr_write_poll(int a, int o, int f, int l, uint8_t *b)
{
	return ctlr_xfer(ich_poll, "ichsmb_ctlr_write_poll:", false, a, o, f, l, b);
}
int ichsmb_ctlr_get_stats_poll(struct bus_stats *st) { return get_stats(ich_poll, st); }

// The model whose board needs the polled variant; a test kernel may set
// another before the controller attaches.
int ichsmb_polled_model_id = 2875;

} // extern "C"

namespace {

struct ich_id {
	uint16_t device;
	const char *desc;
};

constexpr ich_id ich_ids[] = {
	{0x2413, "Intel 82801AA (ICH) SMBus controller"},
	{0x2423, "Intel 82801AB (ICH0) SMBus controller"},
	{0x2443, "Intel 82801BA (ICH2) SMBus controller"},
	{0x2483, "Intel 82801CA (ICH3) SMBus controller"},
	{0x24C3, "Intel 82801DC (ICH4) SMBus controller"},
	{0x24D3, "Intel 82801EB (ICH5) SMBus controller"},
	{0x25A4, "Intel 6300ESB (ICH) SMBus controller"},
	{0x266A, "Intel 82801FB (ICH6) SMBus controller"},
	{0x27DA, "Intel 82801DA (ICH7) SMBus controller"},
	{0x3B30, "Intel Ibexpeak (PCH) SMBus controller"},
};

// Listed Intel ids get their own description; other devices can still match by class, subclass and
// interface. The negative result is a bid to newbus: a driver that returns a value closer to zero
// wins the device.
int ichsmb_probe(device_t dev)
{
	if (pci_get_vendor(dev) == 0x8086)
		for (const auto &id : ich_ids)
			if (id.device == pci_get_device(dev)) {
				device_set_desc(dev, id.desc);
				return -20;
			}
	if (pci_get_class(dev) == 0x0C && pci_get_subclass(dev) == 0x05 &&
	    pci_get_progif(dev) == 0) {
		device_set_desc(dev, "SMBus controller");
		return -20;
	}
	return ENXIO;
}

// Also works on a half-finished attach, since each resource is tested for null. The handler goes
// before the IRQ it hangs on, and the pointers are cleared so that a second call finds nothing to
// free. The mutex is left to the callers.
void ichsmb_release(ichsmb_softc *sc)
{
	if (sc->irq_handle != nullptr)
		bus_teardown_intr(sc->dev, sc->irq_res, sc->irq_handle);
	if (sc->irq_res != nullptr)
		bus_release_resource(sc->dev, SYS_RES_IRQ, sc->irq_rid, sc->irq_res);
	if (sc->io_res != nullptr)
		bus_release_resource(sc->dev, SYS_RES_IOPORT, sc->io_rid, sc->io_res);
	sc->irq_handle = nullptr;
	sc->irq_res = sc->io_res = nullptr;
}

// msg is used as a format and must take exactly one string, the device name. Handing e back lets
// attach log, release and fail in one statement.
int ichsmb_fail(ichsmb_softc *sc, const char *msg, int e)
{
	kern_log(LOG_ERR, msg, device_get_nameunit(sc->dev));
	ichsmb_release(sc);
	return e;
}

int ichsmb_attach(device_t dev);

// The polled entry points, for the one model that runs without the interrupt.
void ichsmb_attach_poll(ichsmb_softc *sc)
{
	smb_ctlr_read_vec = ichsmb_ctlr_read_poll;
	smb_ctlr_write_vec = ichsmb_ctlr_write_poll;
	smb_ctlr_get_stats_vec = ichsmb_ctlr_get_stats_poll;
	ich_poll.initialized = 1;
	ich_poll.dev = sc->dev;
}

int ichsmb_pci_attach(device_t dev)
{
	auto *sc = static_cast<ichsmb_softc *>(device_get_softc(dev));
	// ich_sc and the entry vectors serve a single controller, so a second unit is turned away.
	if (device_get_unit(dev) != 0) {
		kern_log(LOG_ERR, "%s: Bad unit number\n", device_get_nameunit(dev));
		return ENXIO;
	}
	memset(sc, 0, sizeof(*sc));
	sc->dev = dev;
	// Zero would read as a CMD_QUICK in progress, so idle has to be stored as -1 before the
	// handler is hooked up.
	sc->ich_cmd = -1;
	// For a PCI device the resource id is the config-space offset of the base address register.
	sc->io_rid = 0x20;
	static const u_long sizes[] = {16, 32};
	for (u_long n : sizes) {
		sc->io_res = bus_alloc_resource(dev, SYS_RES_IOPORT, &sc->io_rid, 0, ~0ul, n, RF_ACTIVE);
		if (sc->io_res != nullptr)
			break;
	}
	if (sc->io_res == nullptr)
		return ichsmb_fail(sc, "%s: can't map I/O\n", ENXIO);
	sc->st = rman_get_bustag(sc->io_res);
	sc->sh = rman_get_bushandle(sc->io_res);
	// irq_rid is still 0 from the memset, which on PCI names the legacy interrupt line. The line
	// may be shared, and the status handler returns at once when none of its bits is up.
	sc->irq_res = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->irq_rid, 0, ~0ul, 1,
					 RF_SHAREABLE | RF_ACTIVE);
	if (sc->irq_res == nullptr)
		return ichsmb_fail(sc, "%s: can't get IRQ\n", ENXIO);
	// The mutex has to exist before the handler is installed, since an interrupt may lock it
	// straight away.
	mtx_init(&sc->mutex, device_get_nameunit(dev), "ichsmb", MTX_DEF);
	int e = bus_setup_intr(dev, sc->irq_res, INTR_TYPE_MISC, ichsmb_device_intr, sc,
			       &sc->irq_handle);
	if (e != 0) {
		mtx_destroy(&sc->mutex);
		return ichsmb_fail(sc, "%s: can't setup irq\n", e);
	}
	// Turns on bit 0, I/O decoding, keeps the other command bits, and reads the register back to
	// see whether the device took it.
	pci_write_config(dev, 0x04, pci_read_config(dev, 0x04, 2) | 1, 2);
	if ((pci_read_config(dev, 0x04, 2) & 1) == 0) {
		mtx_destroy(&sc->mutex);
		return ichsmb_fail(sc, "%s: can't enable memory map\n", ENXIO);
	}
	pci_write_config(dev, 0x40, 1, 1);
	return ichsmb_attach(dev);
}

// The bus-independent half: status cleared, entry points installed.
int ichsmb_attach(device_t dev)
{
	auto *sc = static_cast<ichsmb_softc *>(device_get_softc(dev));
	// Clears latched bits, so that nothing left over is taken for the result of the first command.
	wr(sc, HST_STS, 0xFF);
	// Decided before the first command, because the flag picks the counters, the way of waiting
	// and whether CNT_INTREN is set. With no model known, the interrupt variant is used.
	sc->polled = this_re != nullptr && this_re->model_id == ichsmb_polled_model_id;
	if (sc->polled)
		ichsmb_attach_poll(sc);
	else {
		smb_ctlr_read_vec = ichsmb_ctlr_read;
		smb_ctlr_write_vec = ichsmb_ctlr_write;
		smb_ctlr_get_stats_vec = ichsmb_ctlr_get_stats;
		ich_int.initialized = 1;
		ich_int.dev = dev;
	}
	// Published once the softc and its variant are ready; until then the entry points installed
	// above answer ENXIO.
	ich_sc = sc;
	if (set_re_name != nullptr)
		set_re_name();
	smb_drvinit();
	return 0;
}

int ichsmb_detach(device_t dev)
{
	auto *sc = static_cast<ichsmb_softc *>(device_get_softc(dev));
	// With the flag and ich_sc cleared, new calls to the kernel entry points get ENXIO.
	var(sc).initialized = 0;
	if (ich_sc == sc)
		ich_sc = nullptr;
	mtx_destroy(&sc->mutex);
	bus_generic_detach(dev);
	ichsmb_release(sc);
	return 0;
}

// The generic method set: nothing here calls it, a child bus driver may.
ichsmb_softc *sc_of(device_t dev) { return static_cast<ichsmb_softc *>(device_get_softc(dev)); }

// Bus requests and releases are granted without any bookkeeping; commands are kept apart by the
// mutex alone.
int ichsmb_callback(device_t, int index, void *)
{
	return index == SMB_REQUEST_BUS || index == SMB_RELEASE_BUS ? SMB_ENOERR : SMB_EINVAL;
}

int ichsmb_quick(device_t dev, u_char slave, int how)
{
	// how is ORed into bit 0 of the address byte, so just the two known values are let through.
	if (how != SMB_QWRITE && how != SMB_QREAD)
		return SMB_EINVAL;
	return ich_command(sc_of(dev), CMD_QUICK, (uint8_t)(slave << 1 | how), 0, 0, -1, -1);
}

int ichsmb_sendb(device_t dev, u_char slave, char byte)
{
	return ich_writeb(sc_of(dev), slave, 0, true, (uint8_t)byte);
}

int ichsmb_recvb(device_t dev, u_char slave, char *byte)
{
	return ich_readb(sc_of(dev), slave, 0, true, reinterpret_cast<uint8_t *>(byte));
}

int ichsmb_writeb(device_t dev, u_char slave, char cmd, char byte)
{
	return ich_writeb(sc_of(dev), slave, (uint8_t)cmd, false, (uint8_t)byte);
}

int ichsmb_readb(device_t dev, u_char slave, char cmd, char *byte)
{
	return ich_readb(sc_of(dev), slave, (uint8_t)cmd, false, reinterpret_cast<uint8_t *>(byte));
}

int ichsmb_writew(device_t dev, u_char slave, char cmd, short word)
{
	ichsmb_softc *sc = sc_of(dev);
	if (ichsmb_ctlr_ready(sc))
		return 1;
	// 0x1234 goes out as 0x34 in HST_D0 and 0x12 in HST_D1. The casts keep both bytes
	// non-negative; a sign-extended 0xFF would be -1, and ich_command would leave that register
	// unwritten.
	return ich_command(sc, CMD_WORD_DATA, (uint8_t)(slave << 1), 1, (uint8_t)cmd,
			   (uint8_t)word, (uint8_t)((uint16_t)word >> 8));
}

int ichsmb_readw(device_t dev, u_char slave, char cmd, short *word)
{
	ichsmb_softc *sc = sc_of(dev);
	if (ichsmb_ctlr_ready(sc))
		return 1;
	int e = ich_command(sc, CMD_WORD_DATA, (uint8_t)(slave << 1 | 1), 1, (uint8_t)cmd, -1, -1);
	// Low byte first: 0x34 and 0x12 give 0x1234.
	if (e == 0)
		*word = (short)(sc->block_data[0] | sc->block_data[1] << 8);
	return e;
}

int ichsmb_pcall(device_t dev, u_char slave, char cmd, short sdata, short *rdata)
{
	ichsmb_softc *sc = sc_of(dev);
	int e = ich_command(sc, CMD_PCALL, (uint8_t)(slave << 1), 1, (uint8_t)cmd, (uint8_t)sdata,
			    (uint8_t)((uint16_t)sdata >> 8));
	// The status handler copies no data for CMD_PCALL, so the reply is taken from the data
	// registers here.
	if (e == 0)
		*rdata = (short)(rd(sc, HST_D0) | rd(sc, HST_D1) << 8);
	return e;
}

// A block command: the status handler moves the bytes as each is done.
int ich_block(ichsmb_softc *sc, uint8_t slva, uint8_t cmd, int count, const char *out)
{
	mtx_lock(&sc->mutex);
	sc->ich_cmd = CMD_BLOCK;
	sc->block_count = count;
	sc->block_write = out != nullptr;
	// For a write, byte 0 is loaded by hand below and the handler goes on from index 1: of three
	// bytes it loads the second and third on the first two BYTE_DONE events. A read starts at 0,
	// which is where the handler lowers block_count to the count the device reports.
	sc->block_index = out != nullptr ? 1 : 0;
	memset(sc->block_data, 0, sizeof(sc->block_data));
	if (out != nullptr)
		memcpy(sc->block_data, out, (size_t)count);
	wr(sc, XMIT_SLVA, slva);
	wr(sc, HST_CMD, cmd);
	wr(sc, HST_D0, (uint8_t)count);
	if (out != nullptr)
		wr(sc, HOST_BLOCK_DB, sc->block_data[0]);
	wr(sc, HST_CNT, (uint8_t)((int)CMD_BLOCK | CNT_START | (sc->polled ? 0 : CNT_INTREN)));
	int e = ichsmb_wait(sc);
	mtx_unlock(&sc->mutex);
	return e;
}

int ichsmb_bwrite(device_t dev, u_char slave, char cmd, u_char count, char *buf)
{
	// The limit is the size of block_data, into which ich_block copies without a check of its own.
	if (count < 1 || count > 32)
		return SMB_EINVAL;
	return ich_block(sc_of(dev), (uint8_t)(slave << 1), (uint8_t)cmd, count, buf);
}

// count: at most this many bytes in, the bytes stored out.
int ichsmb_bread(device_t dev, u_char slave, char cmd, u_char *count, char *buf)
{
	if (*count < 1 || *count > 32)
		return SMB_EINVAL;
	ichsmb_softc *sc = sc_of(dev);
	int e = ich_block(sc, (uint8_t)(slave << 1 | 1), (uint8_t)cmd, *count, nullptr);
	if (e != 0)
		return e;
	// block_index counts the bytes stored. If 32 are asked for and the device announces and sends
	// 5, it ends at 5, and both buf and *count reflect 5.
	int n = sc->block_index < *count ? sc->block_index : *count;
	memcpy(buf, sc->block_data, (size_t)n);
	*count = (u_char)n;
	return 0;
}

// Attach enters at ichsmb_pci_attach, which maps the resources and then calls ichsmb_attach. The
// null pair ends the list.
kobj_method_t ichsmb_methods[] = {KOBJMETHOD(device_probe, ichsmb_probe),
				  KOBJMETHOD(device_attach, ichsmb_pci_attach),
				  KOBJMETHOD(device_detach, ichsmb_detach),
				  KOBJMETHOD(bus_print_child, bus_generic_print_child),
				  KOBJMETHOD(smbus_callback, ichsmb_callback),
				  KOBJMETHOD(smbus_quick, ichsmb_quick),
				  KOBJMETHOD(smbus_sendb, ichsmb_sendb),
				  KOBJMETHOD(smbus_recvb, ichsmb_recvb),
				  KOBJMETHOD(smbus_writeb, ichsmb_writeb),
				  KOBJMETHOD(smbus_writew, ichsmb_writew),
				  KOBJMETHOD(smbus_readb, ichsmb_readb),
				  KOBJMETHOD(smbus_readw, ichsmb_readw),
				  KOBJMETHOD(smbus_pcall, ichsmb_pcall),
				  KOBJMETHOD(smbus_bwrite, ichsmb_bwrite),
				  KOBJMETHOD(smbus_bread, ichsmb_bread),
				  {nullptr, nullptr}};
// The size given here makes newbus allocate an ichsmb_softc for each device, the one
// device_get_softc returns.
struct kobj_class ichsmb_driver = {"ichsmb", ichsmb_methods, sizeof(ichsmb_softc), nullptr, 0,
				   nullptr};
devclass_t ichsmb_devclass;

} // namespace

DRIVER_MODULE(ichsmb, pci, ichsmb_driver, ichsmb_devclass, nullptr, nullptr);
