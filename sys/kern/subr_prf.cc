// Kernel formatted output: the one formatter every front end uses, the
// character router between console, terminal and message ring, and the
// printf family built on them.

#include "sys/systm.h"
#include "sys/proc.h"
#include "sys/pcpu.h"
#include "sys/tty.h"
#include "sys/cons.h"
#include "sys/malloc.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/sysctl.h"
#include "sys/uio.h"

// Where the router sends a character.
#define TOCONS 0x01
#define TOTTY 0x02
#define TOLOG 0x04

// syslog facility of console text copied into the ring
#define LOG_CONSOLE (14 << 3)

// Digits of a 64-bit number in base 2; precision zeros are never stored.
#define MAXNBUF (sizeof(uintmax_t) * 8)


struct putchar_arg {
	int flags;
	int pri;           // -1: no priority prefix
	struct tty *tty;
};

struct snprintf_arg {
	char *str;
	size_t remain;
};

extern "C" {
int msgbufmapped;
int msgbuftrigger;
int log_open;
int configured_log_level = LOG_ERR;
int log_console_output = 1;
int always_console_output;
int unprivileged_read_msgbuf = 1;
int consintr = 1;
}

// Priority prefix state of the system ring.
static int msgbuf_lastpri = -1;
static bool msgbuf_dangling;     // the last line has no newline yet

static const char digit_chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Stores the digits of num least significant first; returns how many.
static int ksprintn(char *nbuf, uintmax_t num, int base)
{
	int n = 0;
	// 32-bit division is much cheaper on i386; most numbers fit.
	if (num <= 0xffffffffu) {
		uint32_t v = (uint32_t)num;
		do {
			nbuf[n++] = digit_chars[v % (uint32_t)base];
			v /= (uint32_t)base;
		} while (v != 0);
	} else {
		do {
			nbuf[n++] = digit_chars[num % (uintmax_t)base];
			num /= (uintmax_t)base;
		} while (num != 0);
	}
	return n;
}

namespace {
// The formatter's output: a function, or a plain buffer when it is null.
struct kout {
	void (*func)(int, void *);
	void *arg;
	char *d;
	int count;   // every character produced, kept or not

	void put(int c)
	{
		if (func != nullptr)
			func(c, arg);
		else
			*d++ = (char)c;
		count++;
	}
	void pad(int c, int n)
	{
		while (n-- > 0)
			put(c);
	}
};
} // namespace

enum lenmod { LM_NONE, LM_HH, LM_H, LM_L, LM_LL, LM_J, LM_T, LM_Z };

static void print_number(kout &o, uintmax_t num, bool neg, int base,
			 bool sharp, int width, int prec, bool ladjust,
			 bool zero)
{
	char nbuf[MAXNBUF];
	int ndig = (prec == 0 && num == 0) ? 0 : ksprintn(nbuf, num, base);
	int zeros = prec > ndig ? prec - ndig : 0;
	bool hexpfx = sharp && base == 16 && num != 0;
	// An octal alternate form only guarantees a leading zero digit.
	bool octpfx = sharp && base == 8 && zeros == 0 && (num != 0 || ndig == 0);
	int total = ndig + zeros + (neg ? 1 : 0) + (hexpfx ? 2 : 0) +
		    (octpfx ? 1 : 0);
	int fill = width > total ? width - total : 0;
	// A precision or left adjustment overrides zero padding.
	bool zerofill = zero && !ladjust && prec < 0;

	if (!ladjust && !zerofill)
		o.pad(' ', fill);
	if (neg)
		o.put('-');
	if (hexpfx) {
		o.put('0');
		o.put('x');
	}
	if (octpfx)
		o.put('0');
	if (zerofill)
		o.pad('0', fill);
	o.pad('0', zeros);
	while (ndig > 0)
		o.put(nbuf[--ndig]);
	if (ladjust)
		o.pad(' ', fill);
}

// Reads a decimal field, saturating instead of overflowing.
static int read_decimal(int first, const char *&fmt)
{
	int n = first - '0';
	while (*fmt >= '0' && *fmt <= '9') {
		int d = *fmt++ - '0';
		n = n <= (__INT_MAX__ - 9) / 10 ? n * 10 + d : __INT_MAX__;
	}
	return n;
}

// The printf family's one formatter. It stays one function: each
// directive's flags, width, precision, length and conversion are read in
// one pass over the format, and split into steps that state would travel
// between them by reference at every character.
extern "C" int kvprintf(const char *fmt, void (*func)(int, void *), void *arg,
			int radix, va_list ap)
{
	kout o{func, arg, func == nullptr ? (char *)arg : nullptr, 0};
	// After an unknown conversion the arguments no longer line up with
	// the format, so nothing more is converted.
	bool stop = false;

	if (fmt == nullptr)
		fmt = "(fmt null)\n";
	if (radix < 2 || radix > 36)
		radix = 10;

	for (;;) {
		int ch;
		while ((ch = (u_char)*fmt++) != '%' || stop) {
			if (ch == '\0')
				return o.count;
			o.put(ch);
		}
		const char *percent = fmt - 1;
		bool sharp = false, sign = false, ladjust = false, zero = false;
		bool dot = false;
		int width = 0, prec = -1;
		lenmod lm = LM_NONE;

		for (;;) {
			ch = (u_char)*fmt++;
			switch (ch) {
			case '#':
				sharp = true;
				continue;
			case '+':
				sign = true;
				continue;
			case '-':
				ladjust = true;
				continue;
			case '.':
				dot = true;
				prec = 0;
				continue;
			case '*': {
				int v = va_arg(ap, int);
				if (dot) {
					prec = v < 0 ? -1 : v;
				} else if (v < 0) {
					ladjust = true;
					width = v == -__INT_MAX__ - 1 ? __INT_MAX__ : -v;
				} else {
					width = v;
				}
				continue;
			}
			case '0':
				if (!dot) {
					zero = true;
					continue;
				}
				[[fallthrough]];
			case '1': case '2': case '3': case '4': case '5':
			case '6': case '7': case '8': case '9':
				if (dot)
					prec = read_decimal(ch, fmt);
				else
					width = read_decimal(ch, fmt);
				continue;
			case 'h':
				lm = lm == LM_H ? LM_HH : LM_H;
				continue;
			case 'l':
				lm = lm == LM_L ? LM_LL : LM_L;
				continue;
			case 'q':
				lm = LM_LL;
				continue;
			case 'j':
				lm = LM_J;
				continue;
			case 't':
				lm = LM_T;
				continue;
			case 'z':
				lm = LM_Z;
				continue;
			}
			break;
		}

		int base = 0;
		bool is_signed = false, is_ptr = false;
		switch (ch) {
		case '%':
			o.put('%');
			continue;
		case 'c': {
			int c = va_arg(ap, int) & 0xff;
			if (!ladjust)
				o.pad(' ', width - 1);
			o.put(c);
			if (ladjust)
				o.pad(' ', width - 1);
			continue;
		}
		case 's': {
			const char *p = va_arg(ap, const char *);
			if (p == nullptr)
				p = "(null)";
			int n = 0;
			while ((prec < 0 || n < prec) && p[n] != '\0')
				n++;
			if (!ladjust)
				o.pad(' ', width - n);
			for (int i = 0; i < n; i++)
				o.put((u_char)p[i]);
			if (ladjust)
				o.pad(' ', width - n);
			continue;
		}
		case 'b': {
			u_int v = va_arg(ap, u_int);
			const u_char *p = va_arg(ap, const u_char *);
			int b = p != nullptr ? *p++ : 16;
			if (b < 2 || b > 36)
				b = 10;
			print_number(o, v, false, b, false, 0, -1, false, false);
			if (v == 0 || p == nullptr)
				continue;
			bool any = false;
			while (*p != '\0') {
				int bit = *p++;
				bool set = bit >= 1 && bit <= 32 &&
					   (v & (1u << (bit - 1))) != 0;
				if (set) {
					o.put(any ? ',' : '<');
					any = true;
				}
				for (; *p > ' '; p++)
					if (set)
						o.put(*p);
			}
			if (any)
				o.put('>');
			continue;
		}
		case 'D': {
			const u_char *up = va_arg(ap, const u_char *);
			const char *sep = va_arg(ap, const char *);
			int n = width != 0 ? width : 16;
			while (n-- > 0) {
				o.put(digit_chars[*up >> 4]);
				o.put(digit_chars[*up & 0x0f]);
				up++;
				if (n > 0 && sep != nullptr)
					for (const char *q = sep; *q != '\0'; q++)
						o.put((u_char)*q);
			}
			continue;
		}
		case 'n':
			switch (lm) {
			case LM_J: *va_arg(ap, intmax_t *) = o.count; break;
			case LM_LL: *va_arg(ap, long long *) = o.count; break;
			case LM_T: *va_arg(ap, ptrdiff_t *) = o.count; break;
			case LM_L: *va_arg(ap, long *) = o.count; break;
			case LM_Z: *va_arg(ap, ssize_t *) = o.count; break;
			case LM_H: *va_arg(ap, short *) = (short)o.count; break;
			case LM_HH:
				*va_arg(ap, signed char *) = (signed char)o.count;
				break;
			default: *va_arg(ap, int *) = o.count; break;
			}
			continue;
		case 'd':
		case 'i':
			base = 10;
			is_signed = true;
			break;
		case 'u':
			base = 10;
			break;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'y':
			base = 16;
			is_signed = true;
			break;
		case 'r':
			base = radix;
			is_signed = sign;
			break;
		case 'p':
			base = 16;
			is_ptr = true;
			break;
		case '\0':
			// The format ended inside a directive: show what there
			// was, and do not read past the terminator.
			while (percent < fmt - 1)
				o.put((u_char)*percent++);
			return o.count;
		default:
			while (percent < fmt)
				o.put((u_char)*percent++);
			stop = true;
			continue;
		}

		uintmax_t num;
		bool neg = false;
		if (is_ptr) {
			num = (uintptr_t)va_arg(ap, void *);
			if (width == 0)
				sharp = true;
		} else if (is_signed) {
			intmax_t v;
			switch (lm) {
			case LM_J: v = va_arg(ap, intmax_t); break;
			case LM_LL: v = va_arg(ap, long long); break;
			case LM_T: v = va_arg(ap, ptrdiff_t); break;
			case LM_L: v = va_arg(ap, long); break;
			case LM_Z: v = va_arg(ap, ssize_t); break;
			case LM_H: v = (short)va_arg(ap, int); break;
			case LM_HH: v = (signed char)va_arg(ap, int); break;
			default: v = va_arg(ap, int); break;
			}
			num = (uintmax_t)v;
			if (v < 0) {
				neg = true;
				num = 0 - num;
			}
		} else {
			switch (lm) {
			case LM_J: num = va_arg(ap, uintmax_t); break;
			case LM_LL: num = va_arg(ap, unsigned long long); break;
			case LM_T: num = (size_t)va_arg(ap, ptrdiff_t); break;
			case LM_L: num = va_arg(ap, unsigned long); break;
			case LM_Z: num = va_arg(ap, size_t); break;
			case LM_H: num = (u_short)va_arg(ap, int); break;
			case LM_HH: num = (u_char)va_arg(ap, int); break;
			default: num = va_arg(ap, u_int); break;
			}
		}
		print_number(o, num, neg, base, sharp, width, prec, ladjust, zero);
	}
}

// Ring writer: every line gets one "<pri>" prefix, however many calls
// built it.
extern "C" void msglogchar(int c, int pri)
{
	if (!msgbufmapped)
		return;
	if (c == '\0' || c == '\r')
		return;
	if (pri != -1 && pri != msgbuf_lastpri) {
		if (msgbuf_dangling) {
			msgbuf_addchar(msgbufp, '\n');
			msgbuf_dangling = false;
		}
		char nbuf[MAXNBUF];
		msgbuf_addchar(msgbufp, '<');
		u_int v = pri < 0 ? 0u - (u_int)pri : (u_int)pri;
		if (pri < 0)
			msgbuf_addchar(msgbufp, '-');
		for (int n = ksprintn(nbuf, v, 10); n > 0;)
			msgbuf_addchar(msgbufp, nbuf[--n]);
		msgbuf_addchar(msgbufp, '>');
		msgbuf_lastpri = pri;
	}
	msgbuf_addchar(msgbufp, c);
	if (c == '\n') {
		msgbuf_dangling = false;
		msgbuf_lastpri = -1;
	} else {
		msgbuf_dangling = true;
	}
}

// Character router of the front ends.
static void putchar(int c, void *arg)
{
	struct putchar_arg *ap = (struct putchar_arg *)arg;
	int flags = ap->flags;

	// A stopped or dying kernel cannot rely on terminals: straight out.
	if (kdb_active || panicstr != nullptr ||
	    ((flags & TOCONS) && constty == nullptr)) {
		if (c != '\0')
			cnputc(c);
	} else {
		if ((flags & TOTTY) && ap->tty != nullptr)
			tputchar(c, ap->tty);
		if (flags & TOCONS) {
			// The redirect ring is set up before constty is set;
			// never write one that has no data area.
			if (constty != nullptr && consmsgbuf.msg_size != 0)
				msgbuf_addchar(&consmsgbuf, c);
			if (always_console_output && c != '\0')
				cnputc(c);
		}
	}
	if (flags & TOLOG)
		msglogchar(c, ap->pri);
}

extern "C" int vprintf(const char *fmt, va_list ap)
{
	struct putchar_arg pca = {TOCONS | TOLOG, LOG_CRIT, nullptr};
	int savintr = consintr;
	consintr = 0;
	int retval = kvprintf(fmt, putchar, &pca, 10, ap);
	if (panicstr == nullptr)
		msgbuftrigger = 1;
	consintr = savintr;
	return retval;
}

extern "C" int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int retval = vprintf(fmt, ap);
	va_end(ap);
	return retval;
}

extern "C" int logv(int pri, int radix, const char *fmt, va_list ap)
{
	struct putchar_arg pca = {log_open ? TOLOG : TOCONS, pri, nullptr};
	int retval = kvprintf(fmt, putchar, &pca, radix, ap);
	msgbuftrigger = 1;
	return retval;
}

extern "C" void kern_log(int pri, const char *fmt, ...)
{
	// With nobody reading the log, only the configured levels reach the
	// console; a redirected console still collects everything.
	if (!log_open && pri > configured_log_level && constty == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	logv(pri, 10, fmt, ap);
	va_end(ap);
}

extern "C" void tablefull(const char *tab)
{
	kern_log(LOG_ERR, "%s: table is full\n", tab);
}

// The session of p when p has a controlling terminal, held (a group's
// reference) so it outlives the printing; null otherwise.
static struct session *ctty_session(struct proc *p, bool need_vnode)
{
	struct session *sess = nullptr;
	PROC_LOCK(p);
	if ((p->p_flag & P_CONTROLT) && p->p_pgrp != nullptr) {
		struct session *s = p->p_pgrp->pg_session;
		SESS_LOCK(s);
		if (s->s_ttyp != nullptr && (!need_vnode || s->s_ttyvp != nullptr)) {
			s->s_count++;
			sess = s;
		}
		SESS_UNLOCK(s);
	}
	PROC_UNLOCK(p);
	return sess;
}

extern "C" int uprintf(const char *fmt, ...)
{
	struct thread *td = curthread;
	if (td == nullptr || td == PCPU_GET(idlethread) || td->td_proc == nullptr)
		return 0;
	mtx_lock(&Giant);
	struct session *sess = ctty_session(td->td_proc, false);
	int retval = 0;
	if (sess != nullptr) {
		struct putchar_arg pca = {TOTTY, -1, sess->s_ttyp};
		va_list ap;
		va_start(ap, fmt);
		retval = kvprintf(fmt, putchar, &pca, 10, ap);
		va_end(ap);
		sessrele(sess);
	}
	mtx_unlock(&Giant);
	return retval;
}

// To p's terminal when it takes output now (never waiting for room), and
// to the ring unless pri is -1.
extern "C" void tprintf(struct proc *p, int pri, const char *fmt, ...)
{
	mtx_lock(&Giant);
	struct session *sess = p != nullptr ? ctty_session(p, true) : nullptr;
	struct putchar_arg pca = {pri != -1 ? TOLOG : 0, pri, nullptr};
	if (sess != nullptr && ttycheckoutq(sess->s_ttyp, 0)) {
		pca.flags |= TOTTY;
		pca.tty = sess->s_ttyp;
	}
	va_list ap;
	va_start(ap, fmt);
	kvprintf(fmt, putchar, &pca, 10, ap);
	va_end(ap);
	if (sess != nullptr)
		sessrele(sess);
	msgbuftrigger = 1;
	mtx_unlock(&Giant);
}

extern "C" int ttyprintf(struct tty *tp, const char *fmt, ...)
{
	struct putchar_arg pca = {TOTTY, -1, tp};
	va_list ap;
	va_start(ap, fmt);
	int retval = kvprintf(fmt, putchar, &pca, 10, ap);
	va_end(ap);
	return retval;
}

extern "C" int vsprintf(char *buf, const char *fmt, va_list ap)
{
	int retval = kvprintf(fmt, nullptr, buf, 10, ap);
	buf[retval] = '\0';
	return retval;
}

extern "C" int sprintf(char *buf, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int retval = vsprintf(buf, fmt, ap);
	va_end(ap);
	return retval;
}

// Keeps one byte for the terminating NUL.
static void snprintf_func(int c, void *arg)
{
	struct snprintf_arg *info = (struct snprintf_arg *)arg;
	if (info->remain >= 2) {
		*info->str++ = (char)c;
		info->remain--;
	}
}

extern "C" int vsnrprintf(char *buf, size_t size, int radix, const char *fmt,
			  va_list ap)
{
	struct snprintf_arg info = {buf, size};
	int retval = kvprintf(fmt, snprintf_func, &info, radix, ap);
	if (info.remain >= 1)
		*info.str = '\0';
	return retval;
}

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	return vsnrprintf(buf, size, 10, fmt, ap);
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int retval = vsnrprintf(buf, size, 10, fmt, ap);
	va_end(ap);
	return retval;
}

extern "C" void hexdump(const void *ptr, int length, const char *hdr,
			int flags)
{
	const u_char *cp = (const u_char *)ptr;
	int cols = flags & HD_COLUMN_MASK;
	if (cols == 0)
		cols = 16;
	int delim = (flags & HD_DELIM_MASK) >> 8;
	if (delim == 0)
		delim = ' ';

	for (int i = 0; i < length; i += cols) {
		if (hdr != nullptr)
			printf("%s", hdr);
		if ((flags & HD_OMIT_COUNT) == 0)
			printf("%04x  ", i);
		if ((flags & HD_OMIT_HEX) == 0) {
			for (int j = 0; j < cols; j++) {
				int k = i + j;
				if (k < length)
					printf("%c%02x", delim, cp[k]);
				else
					printf("   ");
			}
		}
		if ((flags & HD_OMIT_CHARS) == 0) {
			printf("  |");
			for (int j = 0; j < cols; j++) {
				int k = i + j;
				if (k >= length)
					printf(" ");
				else if (cp[k] >= ' ' && cp[k] <= '~')
					printf("%c", cp[k]);
				else
					printf(".");
			}
			printf("|\n");
		}
	}
}

extern "C" void dump_memory(const void *addr, int len,
			    int (*pr)(const char *, ...))
{
	if (pr == nullptr)
		return;
	if (len < 0)
		len = 0;
	uintptr_t start = (uintptr_t)addr & ~(uintptr_t)3;
	u_int span = ((u_int)len + ((uintptr_t)addr & 3) + 3) & ~3u;
	u_int words = span / 4;
	const uint32_t *wp = (const uint32_t *)start;

	pr("Memory dump of %d words starting at %p\n", (int)words,
	   (void *)start);
	for (u_int i = 0; i < words; i += 4) {
		pr("0x%08x: ", (u_int)(uintptr_t)(wp + i));
		for (u_int j = i; j < words && j < i + 4; j++)
			pr("%08x ", wp[j]);
		pr("\n");
	}
}

// Console writes also land in the ring, as console-facility information.
extern "C" void log_console(struct uio *uio)
{
	if (!log_console_output || uio->uio_resid <= 0)
		return;

	// Work on a copy so the caller's request is not consumed.
	struct uio *cuio = cloneuio(uio);
	if (cuio == nullptr)
		return;
	cuio->uio_rw = UIO_WRITE;   // only ever read the caller's segments

	int pri = LOG_INFO | LOG_CONSOLE;
	char buf[128];
	bool nl = false;
	while (cuio->uio_resid > 0) {
		int n = cuio->uio_resid < (int)sizeof(buf) ? cuio->uio_resid
							   : (int)sizeof(buf);
		int before = cuio->uio_resid;
		int error = uiomove(buf, n, cuio);
		// Keep what arrived before a fault.
		n = before - cuio->uio_resid;
		for (int i = 0; i < n; i++)
			msglogchar((u_char)buf[i], pri);
		if (n > 0)
			nl = buf[n - 1] == '\n';
		if (error != 0 || n == 0)
			break;   // a fault, or segments shorter than the residual
	}
	if (!nl)
		msglogchar('\n', pri);
	msgbuftrigger = 1;
	free(cuio, M_IOV);
}

// Settings of the message ring and the console copy.

TUNABLE_INT("kern.log_console_output", &log_console_output);
SYSCTL_INT(_kern, OID_AUTO, log_console_output, CTLFLAG_RW | CTLFLAG_TUN,
	   &log_console_output, 0, "Duplicate console output to the syslog.");

TUNABLE_INT("kern.always_console_output", &always_console_output);
SYSCTL_INT(_kern, OID_AUTO, always_console_output, CTLFLAG_RW | CTLFLAG_TUN,
	   &always_console_output, 0,
	   "Always output to console despite TIOCCONS.");

SYSCTL_INT(_kern, OID_AUTO, configured_log_level, CTLFLAG_RW,
	   &configured_log_level, 0, "Level configured in sysconf");

SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_read_msgbuf, CTLFLAG_RW,
	   &unprivileged_read_msgbuf, 0,
	   "Unprivileged processes may read the kernel message buffer");

// The whole ring from its oldest byte, without moving its read position.
static int sysctl_kern_msgbuf(SYSCTL_HANDLER_ARGS)
{
	char buf[128];
	u_int seq;
	int error;

	if (!unprivileged_read_msgbuf) {
		error = suser(req->td);
		if (error != 0)
			return error;
	}
	if (!msgbufmapped)
		return 0;
	msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
	for (;;) {
		int len = msgbuf_peekbytes(msgbufp, buf, sizeof(buf), &seq);
		if (len == 0)
			return 0;
		error = sysctl_handle_opaque(oidp, buf, len, req);
		if (error != 0)
			return error;
	}
}
SYSCTL_PROC(_kern, OID_AUTO, msgbuf, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_msgbuf, "A", "Contents of kernel message buffer");

static int msgbuf_clearflag;

// Any value written clears the ring.
static int sysctl_kern_msgbuf_clear(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, arg1, arg2, req);
	if (error == 0 && req->newptr != nullptr) {
		if (msgbufmapped)
			msgbuf_clear(msgbufp);
		msgbuf_clearflag = 0;
	}
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, msgbuf_clear,
	    CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE1, &msgbuf_clearflag, 0,
	    sysctl_kern_msgbuf_clear, "I", "Clear kernel message buffer");
