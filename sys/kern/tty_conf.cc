// The line-discipline switch: every terminal entry is dispatched through
// the tty's slot. Slots 0 and 2 are the standard discipline, the others
// the empty one until a discipline is registered into them.

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/tty.h"

extern "C" {

#define LOADABLE_LDISC 7 // first slot handed out without an index

int l_noopen(struct cdev *, struct tty *) { return ENODEV; }
int l_noclose(struct tty *, int) { return ENODEV; }
int l_noread(struct tty *, struct uio *, int) { return ENODEV; }
int l_nowrite(struct tty *, struct uio *, int) { return ENODEV; }
int l_norint(int, struct tty *) { return ENODEV; }
int l_nostart(struct tty *) { return ENODEV; }
int l_nullioctl(struct tty *, u_long, caddr_t, int, struct thread *) { return ENOIOCTL; }

struct linesw nodisc = {l_noopen, l_noclose, l_noread, l_nowrite,
			l_nullioctl, l_norint, l_nostart, ttymodem};
struct linesw termios_disc = {tty_open, ttylclose, ttread, ttwrite,
			      l_nullioctl, ttyinput, ttstart, ttymodem};

struct linesw *linesw[NLINESW] = {
    &termios_disc, &nodisc, &termios_disc, &nodisc, &nodisc,
    &nodisc,       &nodisc, &nodisc,       &nodisc,
};
int nlinesw = NLINESW;

int ldisc_register(int discipline, struct linesw *linesw_p)
{
	int slot = -1;
	if (discipline == -1) {
		for (int i = LOADABLE_LDISC; i < NLINESW; i++) {
			if (linesw[i] == &nodisc) {
				slot = i;
				break;
			}
		}
	} else if (discipline >= 0 && discipline < NLINESW) {
		slot = discipline;
	}
	if (slot >= 0 && linesw_p != nullptr)
		linesw[slot] = linesw_p;
	return slot;
}

void ldisc_deregister(int discipline)
{
	if (discipline >= 0 && discipline < NLINESW)
		linesw[discipline] = &nodisc;
}

} // extern "C"
