// Terminals on the machine: a terminal over a recording driver, its six
// nodes, console output captured onto it, and the kern.ttys export.

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// What the driver sent on the line.
struct Line {
	char out[512];
	int n;
} line;

void line_start(struct tty *tp)
{
	int c;
	while ((c = getc(&tp->t_outq)) != -1)
		if (line.n < (int)sizeof(line.out) - 1)
			line.out[line.n++] = (char)c;
	line.out[line.n] = '\0';
	ttwwakeup(tp);
}

struct tty *line_tty()
{
	struct tty *tp = ttyalloc();
	tp->t_oproc = line_start;
	tp->t_stop = nottystop;
	memset(&line, 0, sizeof(line));
	return tp;
}

} // namespace

KTEST(tty_create_makes_six_nodes)
{
	struct tty *tp = line_tty();
	KT_REQUIRE(ttycreate(tp, nullptr, 0, (int)TTYCREATE_CALLOUT, "kt%r", 10) == 0);
	struct {
		const char *name;
		uid_t uid;
		gid_t gid;
		int mode;
	} nodes[] = {
	    {"ttykta", 0, 0, 0600},      {"ttykta.init", 0, 0, 0600},
	    {"ttykta.lock", 0, 0, 0600}, {"cuakta", 66, 68, 0660},
	    {"cuakta.init", 66, 68, 0660}, {"cuakta.lock", 66, 68, 0660},
	};
	for (auto &n : nodes) {
		struct cdev *dev = devfs_find(n.name);
		KT_REQUIRE(dev != nullptr);
		KT_CHECK(dev->si_tty == tp);
		KT_CHECK_EQ(dev->si_uid, n.uid);
		KT_CHECK_EQ(dev->si_gid, n.gid);
		KT_CHECK_EQ(dev->si_mode, n.mode);
	}
	KT_CHECK(tp->t_dev == devfs_find("ttykta"));
	KT_CHECK(minor(devfs_find("cuakta")) < 0);
	KT_CHECK_EQ(devfs_find("ttykta")->si_devsw->d_flags & 0x7fffffff, 0x400004);

	// The .init node holds the modes of the first open.
	struct cdev *init = devfs_find("ttykta.init");
	struct termios t;
	KT_REQUIRE(init->si_devsw->d_ioctl(init, TIOCGETA, (caddr_t)&t, 0, curthread) == 0);
	KT_CHECK_EQ(t.c_ospeed, 9600u);
	KT_CHECK_EQ(t.c_lflag, (tcflag_t)(ISIG | ICANON | IEXTEN));
	KT_CHECK_EQ(init->si_devsw->d_read(init, nullptr, 0), ENODEV);

	ttyfree(tp);
	KT_CHECK(devfs_find("ttykta") == nullptr);
	KT_CHECK(devfs_find("cuakta.lock") == nullptr);
}

// Kernel output captured onto a terminal reaches its line with the
// terminal's own newline mapping.
KTEST(tty_console_capture_onto_a_terminal)
{
	struct tty *tp = line_tty();
	KT_REQUIRE(tty_open(nullptr, tp) == 0);
	tp->t_state |= TS_CONNECTED | TS_CARR_ON;
	constty_set(tp);
	printf("captured by kt\n");
	for (int i = 0; i < 40 && strstr(line.out, "captured by kt") == nullptr; i++)
		pause("ktcap", hz / 10);
	KT_CHECK(strstr(line.out, "captured by kt\r\r\n") != nullptr);
	KT_CHECK(constty == tp);
	// Closing the terminal ends the capture.
	tty_close(tp);
	KT_CHECK(constty == nullptr);
	KT_CHECK_EQ(ttyrel(tp), 0);
}

KTEST(tty_kern_ttys_exports_every_terminal)
{
	struct tty *tp = line_tty();
	tp->t_column = 1234;
	size_t len = 0;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.ttys", nullptr, nullptr,
				       nullptr, 0, &len, 0) == 0);
	KT_REQUIRE(len >= sizeof(struct xtty));
	KT_CHECK_EQ(len % 136, 0u);
	struct xtty *xt = (struct xtty *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	size_t got = 0;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "kern.ttys", xt, &len, nullptr,
				       0, &got, 0) == 0);
	KT_CHECK_EQ(got, len);
	bool found = false;
	for (size_t i = 0; i < len / sizeof(*xt); i++) {
		KT_CHECK_EQ(xt[i].xt_size, 136u);
		if (xt[i].xt_column == 1234) {
			found = true;
			KT_CHECK_EQ(xt[i].xt_termios.c_ospeed, 9600u);
			KT_CHECK_EQ(xt[i].xt_timeout, -1);
		}
	}
	KT_CHECK(found);
	free(xt, M_TEMP);
	KT_CHECK_EQ(ttyrel(tp), 0);
}
