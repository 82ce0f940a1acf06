// The console multiplexer on the machine: a recording console of the set
// beside the serial one, boot selection and muting, kern.console, kernel
// output and input over several consoles, pause mode, the debugger hooks,
// capture and /dev/console without a terminal behind it.

#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "i386/include/pmap_consts.h"

extern "C" struct consdev sio_consdev;

namespace {

// What the recording console was sent, the keys it will hand out, and
// what its hooks were told.
struct Recorder {
	char out[1024];
	int nout;
	const char *keys;
	int dbctl_calls, dbctl_last;
	int16_t probe_pri;
} rec;

void rec_probe(struct consdev *cn) { cn->cn_pri = rec.probe_pri; }
void rec_init(struct consdev *) {}
int rec_checkc(struct consdev *)
{
	if (rec.keys == nullptr || *rec.keys == '\0')
		return -1;
	return (unsigned char)*rec.keys++;
}
int rec_getc(struct consdev *cn)
{
	int c;
	while ((c = rec_checkc(cn)) == -1)
		;
	return c;
}
void rec_putc(struct consdev *, int c)
{
	if (rec.nout < (int)sizeof(rec.out) - 1)
		rec.out[rec.nout++] = (char)c;
	rec.out[rec.nout] = '\0';
}
void rec_dbctl(struct consdev *, int on)
{
	rec.dbctl_calls++;
	rec.dbctl_last = on;
}

} // namespace

// Of the set, but never chosen at boot: its probe answers "absent" unless a
// case asks otherwise.
static struct consdev ktcons = {
	.cn_probe = rec_probe,
	.cn_init = rec_init,
	.cn_term = nullptr,
	.cn_getc = rec_getc,
	.cn_checkc = rec_checkc,
	.cn_putc = rec_putc,
	.cn_dbctl = rec_dbctl,
	.cn_tty = nullptr,
	.cn_pri = CN_DEAD,
	.cn_arg = nullptr,
	.cn_unit = 0,
	.cn_flags = 0,
	.cn_name = "ktcons",
};
CONS_DRIVER(ktcons);

namespace {

void rec_reset(const char *keys = nullptr)
{
	memset(&rec, 0, sizeof(rec));
	rec.keys = keys;
}

// Leaves the serial console alone as the boot chose it.
struct ConsKeeper {
	int howto = boothowto;
	~ConsKeeper()
	{
		boothowto = howto;
		cnremove(&ktcons);
		cn_mute = 0;
		cnadd(&sio_consdev);
		cnselect(&sio_consdev);
		cninit_finish();
		rec.probe_pri = CN_DEAD;
		// What the case sent the serial console ends its own line.
		printf("\n");
	}
};

int console_word(char *buf, size_t len)
{
	return kernel_sysctlbyname(curthread, "kern.console", buf, &len,
				   nullptr, 0, nullptr, 0);
}

int console_set(const char *word)
{
	return kernel_sysctlbyname(curthread, "kern.console", nullptr, nullptr,
				   word, strlen(word) + 1, nullptr, 0);
}

} // namespace

KTEST(cons_boot_selection_and_mute_rule)
{
	ConsKeeper keep;
	static const struct {
		int howto;
		int muted;
	} rows[] = {
	    {0, 0},
	    {RB_MUTE, 1},
	    {RB_MUTE | RB_VERBOSE, 0},
	    {RB_MUTE | RB_ASKNAME, 0},
	    {RB_MUTE | RB_SINGLE, 0},
	};
	for (const auto &r : rows) {
		boothowto = r.howto;
		cn_mute = 0;
		cninit();
		int muted = cn_mute;
		cn_mute = 0;
		KT_CHECK_EQ(muted, r.muted);
	}

	// The best console alone, unless every console is asked for; the
	// serial one (normal priority) stays primary over a low one.
	rec_reset();
	rec.probe_pri = CN_LOW;
	boothowto = 0;
	cninit();
	char buf[128];
	KT_REQUIRE(console_word(buf, sizeof(buf)) == 0);
	KT_CHECK(strncmp(buf, "ttyd0,/", 7) == 0);
	boothowto = RB_MULTIPLE;
	cninit();
	KT_REQUIRE(console_word(buf, sizeof(buf)) == 0);
	KT_CHECK(strncmp(buf, "ttyd0,ktcons,/", 14) == 0);
	cnputc('q');
	KT_CHECK_STREQ(rec.out, "q");

	// A screen (internal priority) joins the serial console rather than
	// displacing it: both get kernel output, the serial one stays first.
	rec_reset();
	rec.probe_pri = CN_INTERNAL;
	boothowto = 0;
	cninit();
	KT_REQUIRE(console_word(buf, sizeof(buf)) == 0);
	KT_CHECK(strncmp(buf, "ttyd0,ktcons,/", 14) == 0);
	cnputc('s');
	KT_CHECK_STREQ(rec.out, "s");
}

KTEST(cons_kern_console_adds_selects_and_removes)
{
	ConsKeeper keep;
	rec_reset();
	char buf[128];
	KT_REQUIRE(console_word(buf, sizeof(buf)) == 0);
	// Active consoles, a slash, then every named driver of the set.
	const char *slash = strchr(buf, '/');
	KT_REQUIRE(slash != nullptr);
	KT_CHECK(strncmp(buf, "ttyd0,/", 7) == 0);
	KT_CHECK(strstr(slash, "ttyd0,") != nullptr);
	KT_CHECK(strstr(slash, "ktcons,") != nullptr);
	KT_CHECK_EQ(buf[strlen(buf) - 1], ',');

	KT_CHECK_EQ(console_set("ktcons"), 0);
	KT_REQUIRE(console_word(buf, sizeof(buf)) == 0);
	KT_CHECK(strncmp(buf, "ktcons,ttyd0,/", 14) == 0);
	cnputc('a');
	cnputc('\n');
	KT_CHECK_STREQ(rec.out, "a\r\n");

	KT_CHECK_EQ(console_set("-ktcons"), 0);
	KT_REQUIRE(console_word(buf, sizeof(buf)) == 0);
	KT_CHECK(strncmp(buf, "ttyd0,/", 7) == 0);
	cnputc('b');
	KT_CHECK_STREQ(rec.out, "a\r\n");

	KT_CHECK_EQ(console_set("nosuch"), ENXIO);
	KT_CHECK_EQ(console_set(""), ENXIO);
	KT_CHECK_EQ(console_set("-"), ENXIO);
}

KTEST(cons_table_holds_four)
{
	ConsKeeper keep;
	static struct consdev extra[4];
	for (auto &cn : extra) {
		memset(&cn, 0, sizeof(cn));
		strlcpy(cn.cn_name, "kt", sizeof(cn.cn_name));
	}
	// The serial console holds one slot: three more fit, the fourth not.
	KT_CHECK_EQ(cnadd(&extra[0]), 0);
	KT_CHECK_EQ(cnadd(&extra[0]), 0);  // already active
	KT_CHECK_EQ(cnadd(&extra[1]), 0);
	KT_CHECK_EQ(cnadd(&extra[2]), 0);
	KT_CHECK_EQ(cnadd(&extra[3]), ENOMEM);
	KT_CHECK_EQ(cons_avail_mask, 0xf);
	cnavailable(&extra[1], 0);
	KT_CHECK(extra[1].cn_flags & CN_FLAG_NOAVAIL);
	KT_CHECK_EQ(cnunavailable(), 0);
	for (auto &cn : extra)
		cnremove(&cn);
	KT_CHECK_EQ(cons_avail_mask, 1);
	// A console that says it is not available stays unavailable.
	extra[0].cn_flags = CN_FLAG_NOAVAIL;
	KT_CHECK_EQ(cnadd(&extra[0]), 0);
	KT_CHECK_EQ(cons_avail_mask, 1);
	cnremove(&extra[0]);
}

KTEST(cons_input_order_mute_and_newline)
{
	ConsKeeper keep;
	rec_reset("\rx");
	KT_REQUIRE(cnadd(&ktcons) == 0);
	// The serial console has no input waiting: the second console's key
	// comes through, a carriage return as a newline.
	KT_CHECK_EQ(cngetc(), '\n');
	KT_CHECK_EQ(cncheckc(), 'x');
	KT_CHECK_EQ(cncheckc(), -1);
	rec.keys = "y";
	cn_mute = 1;
	KT_CHECK_EQ(cncheckc(), -1);
	KT_CHECK_EQ(cngetc(), -1);
	cnputc('z');
	cn_mute = 0;
	KT_CHECK_EQ(rec.nout, 0);
	cnputc('\0');
	KT_CHECK_EQ(rec.nout, 0);
	// Consoles that must not be used inside the debugger are skipped.
	ktcons.cn_flags |= CN_FLAG_NODEBUG;
	kdb_active++;
	KT_CHECK_EQ(cncheckc(), -1);
	cnputc('d');
	kdb_active--;
	ktcons.cn_flags &= ~CN_FLAG_NODEBUG;
	KT_CHECK_EQ(rec.nout, 0);
	KT_CHECK_EQ(cncheckc(), 'y');
}

KTEST(cons_pause_mode_waits_and_dot_ends_it)
{
	ConsKeeper keep;
	static const char prompt[] =
	    "<pause; press any key to proceed to next line or '.' to end pause mode>";
	rec_reset(" .");
	rec.probe_pri = CN_LOW;
	boothowto = RB_MULTIPLE | RB_PAUSE;
	cninit();
	rec.nout = 0;
	rec.out[0] = '\0';
	cnputc('\n');
	char want[512];
	int n = snprintf(want, sizeof(want), "\r\n%s\r", prompt);
	for (size_t i = 0; i < sizeof(prompt) - 1; i++)
		want[n++] = ' ';
	want[n++] = '\r';
	want[n] = '\0';
	KT_CHECK_STREQ(rec.out, want);
	KT_CHECK_STREQ(rec.keys, ".");
	cnputc('\n');     // the "." ends pause mode
	KT_CHECK_STREQ(rec.keys, "");
	rec.nout = 0;
	rec.out[0] = '\0';
	cnputc('\n');
	KT_CHECK_STREQ(rec.out, "\r\n");
}

KTEST(cons_debugger_hooks_on_first_entry_and_last_exit)
{
	ConsKeeper keep;
	rec_reset();
	KT_REQUIRE(cnadd(&ktcons) == 0);
	cndbctl(1);
	cndbctl(1);
	KT_CHECK_EQ(rec.dbctl_calls, 1);
	KT_CHECK_EQ(rec.dbctl_last, 1);
	cndbctl(0);
	KT_CHECK_EQ(rec.dbctl_calls, 1);
	cndbctl(0);
	KT_CHECK_EQ(rec.dbctl_calls, 2);
	KT_CHECK_EQ(rec.dbctl_last, 0);
}

KTEST(cons_capture_refused_by_the_terminal_flushes_to_the_consoles)
{
	ConsKeeper keep;
	rec_reset();
	KT_REQUIRE(cnadd(&ktcons) == 0);
	static struct tty tp;
	tp.t_dev = nullptr;
	constty_set(&tp);
	KT_CHECK(constty == &tp);
	printf("captured");
	KT_CHECK(strstr(rec.out, "captured") == nullptr);
	// The drain step hands the text to the terminal; this one is not
	// connected, so the capture ends and the text reaches the consoles.
	for (int i = 0; i < 40 && constty != nullptr; i++)
		pause("ktcap", hz / 10);
	KT_CHECK(constty == nullptr);
	KT_CHECK(strstr(rec.out, "captured") != nullptr);
}

KTEST(cons_console_node_and_terminal_membership)
{
	struct cdev *console = devfs_find("console");
	struct cdev *ttyd0 = devfs_find("ttyd0");
	KT_REQUIRE(console != nullptr);
	KT_REQUIRE(ttyd0 != nullptr);
	KT_CHECK_EQ(console->si_mode, 0700);
	KT_CHECK_EQ(console->si_devsw->d_flags & 0x7fffffff, 0x400004);

	struct tty t;
	t.t_dev = ttyd0;
	KT_CHECK_EQ(tty_in_console_list(&t), 1);
	t.t_dev = console;
	KT_CHECK_EQ(tty_in_console_list(&t), 1);
	t.t_dev = devfs_find("null") != nullptr ? devfs_find("null") : nullptr;
	if (t.t_dev != nullptr)
		KT_CHECK_EQ(tty_in_console_list(&t), 0);

	// Without a terminal node to forward to, a write is taken and dropped.
	struct cdevsw *csw = console->si_devsw;
	KT_REQUIRE(csw->d_open(console, 0x1, 0, curthread) == 0);
	char text[] = "dropped";
	struct iovec iov = {text, sizeof(text) - 1};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = (int)iov.iov_len;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_WRITE;
	uio.uio_td = curthread;
	if (csw->d_write(console, &uio, 0) == 0 && uio.uio_resid != 0)
		ktest_fail(kt__, __FILE__, __LINE__, "write left %d bytes",
			   uio.uio_resid);
	KT_CHECK_EQ(csw->d_close(console, 0x1, 0, curthread), 0);

	size_t len = sizeof(void *);
	void *word = (void *)1;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.consdev", &word,
					&len, nullptr, 0, nullptr, 0),
		    0);
	KT_CHECK(word == nullptr);
}
