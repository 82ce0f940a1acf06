// reboot [-n] / halt [-n]: the kernel's reboot path (every process is
// signalled, the disks synced unless -n, then the machine resets or
// halts). Installed under both names; the name says which.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>

#define RB_KILLALL 0x400 // reboot(2): signal every process first

int main(int argc, char **argv)
{
	const char *name = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
	int howto = RB_KILLALL | (strcmp(name, "halt") == 0 ? RB_HALT : RB_AUTOBOOT);
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-n") == 0) {
			howto |= RB_NOSYNC;
		} else {
			dprintf(2, "usage: %s [-n]\n", name);
			return 1;
		}
	}
	reboot(howto);
	dprintf(2, "%s: %s\n", name, strerror(errno));
	return 1;
}
