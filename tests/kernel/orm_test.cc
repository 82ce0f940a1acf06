// Option ROMs and ISA PnP on QEMU (the "orm" boot, ktest.orm, with
// -vga std and an 8 KB option ROM the runner writes): "orm" holds that
// ROM, not the VGA BIOS at 0xc0000 (its size byte 0x4e has a low bit
// set, which marks no ROM), and every ROM it recorded is listed for the
// runner, which compares the list with the upper memory area it saves
// through QEMU's monitor (pmemsave) in the same run. With no PnP card no
// ISA child carries a card's serial number or the PnP configuration
// attributes.

#include "sys/bus.h"
#include "sys/ktest.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "isa/isavar.h"

KTEST(orm_holds_the_roms_of_the_upper_memory_area)
{
	if (ktest_getenv("ktest.orm") == nullptr) {
		ktest_skip("runs in the orm boot");
		return;
	}
	devclass_t dc = devclass_find("orm");
	device_t orm = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	KT_REQUIRE(orm != nullptr);
	KT_CHECK(device_is_attached(orm));
	bool vga_bios = false, ours = false;
	int n = 0;
	for (int rid = 0; rid < 16; rid++) {
		u_long start = 0, count = 0;
		if (bus_get_resource(orm, SYS_RES_MEMORY, rid, &start, &count) != 0)
			continue;
		printf("ktest: orm rom %#lx %#lx\n", start, count);
		KT_CHECK_EQ(start % 0x800, 0);
		KT_CHECK(count >= 512 && count % 512 == 0);
		vga_bios = vga_bios || start == 0xc0000;
		ours = ours || count == 0x2000;
		n++;
	}
	KT_CHECK(n > 0);
	KT_CHECK(!vga_bios);
	KT_CHECK(ours);
	KT_CHECK_STREQ(device_get_desc(orm),
		       n == 1 ? "ISA Option ROM" : "ISA Option ROMs");
	KT_CHECK_EQ(isa_get_logicalid(orm), 0x00004d3e);
	printf("ktest: orm roms %d\n", n);
	printf("ktest: orm dump\n");
	// The harness saves upper memory through QEMU's monitor on that line:
	// give it time before the boot ends (on a loaded host the save came
	// after QEMU had gone).
	pause("ormdump", 5 * hz);
	// No PnP card: nothing with a card's identity on the bus.
	device_t *kids;
	int nkids = 0;
	KT_REQUIRE(device_get_children(isa_bus_device, &kids, &nkids) == 0);
	for (int i = 0; i < nkids; i++)
		KT_CHECK(isa_get_ivar(kids[i], ISA_IVAR_SERIAL) == 0 ||
			 isa_get_ivar(kids[i], ISA_IVAR_CONFIGATTR) != 0x03);
	free(kids, M_TEMP);
}
