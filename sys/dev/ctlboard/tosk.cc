// The flash nodes: "uflash" (minor 0) and "bios" (minor 1). Mapped flashes
// are moved with uiomove; the SPI flash with software-sequenced cycles of
// at most 64 bytes, none crossing the chip's 256-byte program page.
#include "dev/ctlboard/tosk.h"

#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "i386/include/frame.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

const struct tosk_spi_io *tosk_spi_io;

namespace {

struct cdev *uflashdev, *biosdev;
vm_offset_t biosmap, bios_lockmap, spi_open_params;
uint32_t map_size;
int biosopen;
pid_t opener_pid; // whose I/O privilege the close takes back
int opener_tid;

uint32_t reg_rd(uint32_t off, int w)
{
	if (tosk_spi_io != nullptr)
		return tosk_spi_io->rd(off, w);
	volatile uint8_t *b = reinterpret_cast<volatile uint8_t *>(spibar) + off;
	return w == 1 ? *b : w == 2 ? *reinterpret_cast<volatile uint16_t *>(b)
				    : *reinterpret_cast<volatile uint32_t *>(b);
}

void reg_wr(uint32_t off, int w, uint32_t v)
{
	if (tosk_spi_io != nullptr)
		return tosk_spi_io->wr(off, w, v);
	volatile uint8_t *b = reinterpret_cast<volatile uint8_t *>(spibar) + off;
	if (w == 1)
		*b = (uint8_t)v;
	else if (w == 2)
		*reinterpret_cast<volatile uint16_t *>(b) = (uint16_t)v;
	else
		*reinterpret_cast<volatile uint32_t *>(b) = v;
}

bool atomic_opcode(uint8_t op) { return op == 0x02 || op == 0xD8 || op == 0x01 || op == 0xC7 || op == 0x60; }

} // namespace

extern "C" int run_opcode(int index, uint32_t addr, int count, uint8_t *buf, int timeout_us)
{
	const struct spi_flashchip *chip = spi_flash_device;
	if (chip == nullptr || index < 0 || index >= 8)
		return 1;
	if (count > SPI_DATA_MAX)
		count = SPI_DATA_MAX;
	int type = (chip->optype >> (2 * index)) & 3;
	reg_wr(0x08, 4, addr & 0xFFFFFF);
	if ((type == 1 || type == 3) && count > 0 && buf != nullptr)
		for (int i = 0; i < count; i += 4) {
			uint32_t w = 0;
			for (int k = 0; k < 4 && i + k < count; k++)
				w |= (uint32_t)buf[i + k] << (8 * k);
			reg_wr(0x10 + (uint32_t)i, 4, w);
		}
	uint32_t ctl = count > 0 ? 0xF840000Cu | (uint32_t)(count - 1) << 16 : 0xF800000Cu;
	ctl |= (uint32_t)index << 12;
	if (atomic_opcode(chip->opcodes[index]))
		ctl |= 1u << 10;
	reg_wr(0x90, 1, 0x0C);
	reg_wr(0x92, 2, ctl >> 16);
	uint8_t b1 = (uint8_t)((ctl >> 8) & ~3u);
	reg_wr(0x91, 1, b1);
	reg_wr(0x91, 1, b1 | 0x02); // go
	if (timeout_us <= 0)
		timeout_us = 5;
	uint32_t st;
	while (!((st = reg_rd(0x90, 4)) & 0x04)) {
		if (--timeout_us <= 0)
			return 1;
		DELAY(1);
	}
	if (st & 0x08)
		return 1;
	if ((type == 0 || type == 2) && count > 0 && buf != nullptr)
		for (int i = 0; i < count; i++)
			buf[i] = (uint8_t)(reg_rd(0x10 + (uint32_t)(i & ~3), 4) >> (8 * (i & 3)));
	return 0;
}

extern "C" int spi_read(uint8_t *buf, int count, uint32_t addr) { return run_opcode(1, addr, count, buf, 5000); }

// A program never runs past the page it starts in: the chip would wrap
// inside that page.
extern "C" int spi_write(const uint8_t *buf, int count, uint32_t addr)
{
	while (count > 0) {
		int room = SPI_PAGE - (int)(addr % SPI_PAGE), n = count < room ? count : room;
		if (run_opcode(0, addr, n, const_cast<uint8_t *>(buf), 5000) != 0)
			return 1;
		buf += n, addr += (uint32_t)n, count -= n;
	}
	return 0;
}

extern "C" int spi_erase(void) { return run_opcode(7, 0, 0, nullptr, 56000000); }
extern "C" int spi_rdid(uint8_t *buf, int count) { return run_opcode(6, 0, count, buf, 5); }

extern "C" uint32_t get_bios_offset(void) { return (reg_rd(0x58, 4) & 0xFFFF) * 4096; }

extern "C" uint32_t get_bios_size(void)
{
	uint32_t r = reg_rd(0x58, 4), base = (r & 0xFFFF) * 4096, limit = (r >> 16) * 4096 + 4095;
	return (limit - base + 1) / 1024;
}

extern "C" int spi_block_erase(void)
{
	uint32_t off = get_bios_offset(), end = off + get_bios_size() * 1024;
	for (uint32_t a = off; a < end; a += 0x10000)
		if (run_opcode(2, a, 0, nullptr, 950000) != 0)
			return 1;
	return 0;
}

namespace {

const struct re_info_t *re(void) { return qvt_get_re_info(); }
bool has_bios(void) { return re() != nullptr && (re()->re_flags & RE_F_BIOS_FLASH); }
bool bios_spi(void) { return has_bios() && (re()->re_flags & RE_F_BIOS_SPI); }
uint32_t uflash_size(void) { return re() != nullptr && re()->flash2_mask ? re()->flash2_mask + 1 : 0; }
uint32_t bios_size(void) { return re() != nullptr ? re()->flash_mask + 1 : 0; }

// ENXIO when the model has no such flash, ENODEV for another minor.
int minor_check(struct cdev *dev)
{
	switch (dev2unit(dev)) {
	case 0: return uflash_size() != 0 ? 0 : ENXIO;
	case 1: return has_bios() ? 0 : ENXIO;
	}
	return ENODEV;
}

int open_spi(void)
{
	int e = re()->mmopen != nullptr ? re()->mmopen(&spi_open_params, nullptr) : ENXIO;
	if (e != 0)
		return e;
	spibar = spi_open_params;
	uint8_t id[3];
	if (spi_rdid(id, 3) != 0)
		return ENXIO;
	uint8_t t = id[1];
	id[1] = id[2], id[2] = t;
	if (re()->mmconfig != nullptr)
		re()->mmconfig(id);
	return 0;
}

int open_mapped(int minor)
{
	uint32_t base = minor == 0 ? re()->flash2_base : re()->flash_base;
	uint32_t size = minor == 0 ? uflash_size() : bios_size();
	if (size == 0)
		return ENXIO;
	void *va = pmap_mapdev(base, size);
	if (va == nullptr)
		return ENXIO;
	biosmap = (vm_offset_t)va;
	map_size = size;
	int e = re()->mmopen != nullptr ? re()->mmopen(&bios_lockmap, &biosmap) : 0;
	if (e != 0) {
		pmap_unmapdev(biosmap, map_size);
		biosmap = 0;
	}
	return e;
}

int toskopen(struct cdev *dev, int, int, struct thread *td)
{
	int e = suser(td);
	if (e != 0)
		return e;
	if (securelevel_gt(td->td_ucred, 1) != 0)
		return EPERM;
	if (biosopen)
		return EBUSY;
	if ((e = minor_check(dev)) != 0)
		return e;
	e = dev2unit(dev) == 1 && bios_spi() ? open_spi() : open_mapped(dev2unit(dev));
	if (e != 0)
		return e;
	biosopen = 1;
	td->td_frame->tf_eflags |= PSL_IOPL;
	opener_pid = td->td_proc->p_pid;
	opener_tid = td->td_tid;
	return 0;
}

// The privilege goes from the thread that was given it, wherever the
// close comes from.
void drop_iopl(void)
{
	struct proc *p = pfind(opener_pid);
	if (p == nullptr)
		return;
	struct thread *t;
	FOREACH_THREAD_IN_PROC(p, t)
		if (t->td_tid == opener_tid && t->td_frame != nullptr)
			t->td_frame->tf_eflags &= ~PSL_IOPL;
	PROC_UNLOCK(p);
}

int toskclose(struct cdev *dev, int, int, struct thread *)
{
	int e;
	if (dev2unit(dev) == 1 && bios_spi()) {
		// The hook stores through its argument: it gets the open's.
		e = re()->mmclose != nullptr ? re()->mmclose(&spi_open_params) : 0;
	} else {
		if (biosmap != 0)
			pmap_unmapdev(biosmap, map_size);
		biosmap = 0;
		e = re()->mmclose != nullptr ? re()->mmclose(&bios_lockmap) : 0;
	}
	if (e != 0)
		return e;
	drop_iopl();
	biosopen = 0;
	return 0;
}

int spi_rw(struct uio *uio, uint32_t size)
{
	static uint8_t buf[SPI_DATA_MAX + 1];
	while (uio->uio_resid > 0 && (uint64_t)uio->uio_offset < size) {
		uint32_t off = (uint32_t)uio->uio_offset;
		int n = uio->uio_resid;
		if ((uint32_t)n > size - off)
			n = (int)(size - off);
		if (n > SPI_DATA_MAX)
			n = SPI_DATA_MAX;
		int e;
		if (uio->uio_rw == UIO_WRITE) {
			memset(buf, 0, sizeof(buf));
			if ((e = uiomove(buf, n, uio)) != 0)
				return e;
			if (spi_write(buf, n, off) != 0)
				return EIO;
		} else {
			if (spi_read(buf, n, off) != 0)
				return EIO;
			if ((e = uiomove(buf, n, uio)) != 0)
				return e;
		}
	}
	return 0;
}

int toskrw(struct cdev *dev, struct uio *uio, int)
{
	int minor = dev2unit(dev);
	if (minor != 0 && minor != 1)
		return ENODEV;
	if (minor == 1 && bios_spi())
		return spi_rw(uio, bios_size());
	uint32_t size = map_size;
	while (uio->uio_resid > 0 && (uint64_t)uio->uio_offset < size) {
		uint32_t off = (uint32_t)uio->uio_offset;
		int n = uio->uio_resid;
		if ((uint32_t)n > size - off)
			n = (int)(size - off);
		int e = uiomove(reinterpret_cast<void *>(biosmap + off), n, uio);
		if (e != 0)
			return e;
	}
	return 0;
}

int toskioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *)
{
	int e = minor_check(dev);
	if (e != 0)
		return e;
	auto *w = reinterpret_cast<uint32_t *>(data);
	switch (cmd) {
	case 0xC0086201:
	case 0x80086202: {
		uint32_t idx = w[0] + 0x500000;
		if (idx >= TOSK_LOCKMAP || bios_lockmap == 0)
			return ENXIO;
		auto *b = reinterpret_cast<volatile uint8_t *>(bios_lockmap + idx);
		if (cmd == 0xC0086201)
			reinterpret_cast<uint8_t *>(data)[4] = *b;
		else
			*b = reinterpret_cast<uint8_t *>(data)[4];
		return 0;
	}
	case 0xC0046203: {
		if (!bios_spi())
			return EINVAL;
		uint8_t id[3] = {0, 0, 0};
		(void)spi_rdid(id, 3);
		auto *o = reinterpret_cast<uint8_t *>(data);
		o[0] = id[0];
		// The chip sends the device id low byte first: the 16-bit word
		// at byte 2 holds it.
		uint16_t dv = (uint16_t)(id[2] << 8 | id[1]);
		memcpy(o + 2, &dv, 2);
		return 0;
	}
	case 0x20006204:
		if (!bios_spi())
			return EINVAL;
		(void)spi_block_erase();
		return 0;
	}
	return EINVAL;
}

constexpr struct cdevsw make_tosk_cdevsw()
{
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT | D_MEM;
	c.d_name = "tosk";
	c.d_open = toskopen;
	c.d_close = toskclose;
	c.d_read = toskrw;
	c.d_write = toskrw;
	c.d_ioctl = toskioctl;
	return c;
}
constinit struct cdevsw tosk_cdevsw = make_tosk_cdevsw();

int tosk_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		if (bootverbose)
			printf("tosk: <memory>\n");
		uflashdev = make_dev(&tosk_cdevsw, 0, 0, 2, 0640, "uflash");
		biosdev = make_dev(&tosk_cdevsw, 1, 0, 2, 0640, "bios");
		return 0;
	case MOD_UNLOAD:
		destroy_dev(uflashdev);
		destroy_dev(biosdev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	}
	return EOPNOTSUPP;
}

moduledata_t tosk_mod = {"tosk", tosk_modevent, nullptr};

} // namespace

DECLARE_MODULE(tosk, tosk_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(tosk, 1);
