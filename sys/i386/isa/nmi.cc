// NMI decoding from the ISA system-control port and the EISA NMI status
// port; a memory-parity NMI also asks the chipset's ECC checker.

#include "sys/types.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/isa_dma.h"
#include "i386/include/pci_ecc.h"

#define NMI_PARITY 0x80
#define NMI_IOCHAN 0x40
#define ENMI_WATCHDOG 0x80
#define ENMI_BUSTIMER 0x40
#define ENMI_IOSTATUS 0x20

// Re-arm a check: set its disable bit, then clear it with the status bits.
static void nmi_pulse(u_char isa_port, u_char bit)
{
	outb(0x61, (u_char)((isa_port & 0x0f) | bit));
	outb(0x61, (u_char)(isa_port & ~(bit | 0xf0)));
}

extern "C" int isa_nmi(int)
{
	int retval = 0;
	u_char isa_port = inb(0x61);
	u_char eisa_port = inb(0x461);

	kern_log(LOG_CRIT, "NMI ISA %x, EISA %x\n", isa_port, eisa_port);
	if (isa_port & NMI_PARITY) {
		kern_log(LOG_CRIT, "%s\n", "RAM parity error, likely hardware failure.");
		if (ecc_mbe_check != nullptr)
			ecc_mbe_check();
		nmi_pulse(isa_port, 0x04);
		retval = 1;
	}
	if (isa_port & NMI_IOCHAN) {
		kern_log(LOG_CRIT, "%s\n", "I/O channel check, likely hardware failure.");
		nmi_pulse(isa_port, 0x08);
		retval = 1;
	}
	// 0xff: no EISA bus behind the port.
	if (eisa_port != 0xff) {
		if (eisa_port & ENMI_WATCHDOG) {
			kern_log(LOG_CRIT, "%s\n",
				 "EISA watchdog timer expired, likely hardware failure.");
			retval = 1;
		}
		if (eisa_port & ENMI_BUSTIMER) {
			kern_log(LOG_CRIT, "%s\n",
				 "EISA bus timeout, likely hardware failure.");
			retval = 1;
		}
		if (eisa_port & ENMI_IOSTATUS) {
			kern_log(LOG_CRIT, "%s\n", "EISA I/O port status error.");
			retval = 1;
		}
	}
	return retval;
}
