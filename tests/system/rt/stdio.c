// Formatted output. One engine writes through a sink: a memory buffer
// (snprintf), a descriptor (dprintf) or printf's line buffer on
// descriptor 1.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// Turns a format string into characters and hands them one at a time to a sink, whose put function
// decides where they go. snprintf stores them in the caller's buffer, dprintf collects them in a
// stack buffer, and printf fills a static line buffer shared with __stdio_flush. count rises for
// each character offered, stored or not, and becomes the return value. Text from printf stays
// pending until a newline, a full buffer or a flush.
struct sink {
	void (*put)(struct sink *s, char c);
	char *buf;
	size_t len, cap;
	int fd;
	int count;
};

static void put_mem(struct sink *s, char c)
{
	// One byte is held back for the terminator; testing cap first keeps cap - 1 from wrapping at
	// 0. count still rises when nothing fits, so snprintf returns the full length.
	if (s->cap > 0 && s->len < s->cap - 1)
		s->buf[s->len++] = c;
	s->count++;
}

// The errno of the first failed write of stdout, for fflush to report.
static int out_error;

static int write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;   // a signal during a blocked write loses nothing
		// A write of 0 bytes becomes EIO, as repeating it could loop forever.
		if (w <= 0)
			return w < 0 ? errno : EIO;
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

static void put_fd(struct sink *s, char c)
{
	s->buf[s->len++] = c;
	if (s->len == s->cap) {
		write_all(s->fd, s->buf, s->len);
		s->len = 0;
	}
	s->count++;
}

static char out_buf[1024];
static size_t out_len;

void __stdio_flush(void)
{
	if (out_len > 0) {
		int e = write_all(1, out_buf, out_len);
		if (e != 0 && out_error == 0)
			out_error = e;
	}
	// The buffer is emptied even after a failure, so the bytes are dropped and the first error
	// stays in out_error for every later fflush.
	out_len = 0;
}

int fflush(void *stream)
{
	(void)stream;
	__stdio_flush();
	if (out_error != 0) {
		errno = out_error;
		return EOF;
	}
	return 0;
}

static void put_out(struct sink *s, char c)
{
	out_buf[out_len++] = c;
	if (c == '\n' || out_len == sizeof(out_buf))
		__stdio_flush();
	s->count++;
}

static void emit(struct sink *s, const char *p, size_t n, int width, int left, char pad)
{
	int fill = width > (int)n ? width - (int)n : 0;
	// The fill is used up here for right alignment, so the loop after the text pads left-aligned
	// fields.
	if (!left && pad == ' ')
		for (; fill > 0; fill--)
			s->put(s, ' ');
	while (n-- > 0)
		s->put(s, *p++);
	for (; fill > 0; fill--)
		s->put(s, ' ');
}

static void format(struct sink *s, const char *fmt, va_list ap)
{
	for (; *fmt != 0; fmt++) {
		if (*fmt != '%') {
			s->put(s, *fmt);
			continue;
		}
		fmt++;
		int left = 0, zero = 0, plus = 0, space = 0, alt = 0;
		for (;; fmt++) {
			if (*fmt == '-')
				left = 1;
			else if (*fmt == '0')
				zero = 1;
			else if (*fmt == '+')
				plus = 1;
			else if (*fmt == ' ')
				space = 1;
			else if (*fmt == '#')
				alt = 1;
			else
				break;
		}
		int width = 0, prec = -1;
		if (*fmt == '*') {
			width = va_arg(ap, int);
			if (width < 0) {
				left = 1;
				width = -width;
			}
			fmt++;
		} else {
			while (*fmt >= '0' && *fmt <= '9')
				width = width * 10 + (*fmt++ - '0');
		}
		if (*fmt == '.') {
			fmt++;
			prec = 0;
			if (*fmt == '*') {
				prec = va_arg(ap, int);
				fmt++;
			} else {
				while (*fmt >= '0' && *fmt <= '9')
					prec = prec * 10 + (*fmt++ - '0');
			}
		}
		int size = 0; // -2 hh, -1 h, 0 int, 1 long, 2 long long
		for (;; fmt++) {
			if (*fmt == 'h')
				size--;
			else if (*fmt == 'l')
				size++;
			else if (*fmt == 'z' || *fmt == 't')
				size = 1;
			else if (*fmt == 'j')
				size = 2;
			else
				break;
		}
		char c = *fmt;
		if (c == 0)
			break;
		if (c == '%') {
			s->put(s, '%');
			continue;
		}
		if (c == 'c') {
			char ch = (char)va_arg(ap, int);
			emit(s, &ch, 1, width, left, ' ');
			continue;
		}
		if (c == 's') {
			const char *str = va_arg(ap, const char *);
			if (str == NULL)
				str = "(null)";
			size_t n = prec >= 0 ? strnlen(str, (size_t)prec) : strlen(str);
			emit(s, str, n, width, left, ' ');
			continue;
		}
		unsigned long long v;
		int neg = 0, base = 10, upper = 0;
		if (c == 'd' || c == 'i') {
			long long sv;
			if (size >= 2)
				sv = va_arg(ap, long long);
			else if (size == 1)
				sv = va_arg(ap, long);
			else
				sv = va_arg(ap, int);
			// Short and char arguments arrive as int and are narrowed here: 300 with %hhd prints
			// 44.
			if (size == -1)
				sv = (short)sv;
			else if (size <= -2)
				sv = (signed char)sv;
			neg = sv < 0;
			// Negating in unsigned arithmetic also works for the lowest long long, whose positive
			// value does not fit.
			v = neg ? 0ull - (unsigned long long)sv : (unsigned long long)sv;
		} else if (c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'p') {
			if (c == 'p') {
				v = (uintptr_t)va_arg(ap, void *);
				alt = 1;
				c = 'x';
			} else if (size >= 2) {
				v = va_arg(ap, unsigned long long);
			} else if (size == 1) {
				v = va_arg(ap, unsigned long);
			} else {
				v = va_arg(ap, unsigned int);
			}
			if (size == -1)
				v = (unsigned short)v;
			else if (size <= -2)
				v = (unsigned char)v;
			base = c == 'o' ? 8 : c == 'u' ? 10 : 16;
			upper = c == 'X';
		} else {
			// An unknown conversion is shown as written.
			s->put(s, '%');
			s->put(s, c);
			continue;
		}
		// The longest case is the 22 octal digits of a 64-bit value plus the '0' that # adds.
		// Digits are stored lowest first and printed backwards.
		char digits[24];
		int nd = 0;
		const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
		while (v != 0) {
			digits[nd++] = set[v % (unsigned)base];
			v /= (unsigned)base;
		}
		// Zero yields no digits in the loop, so it gets its '0' here, except with precision 0,
		// which prints none.
		if (nd == 0 && prec != 0)
			digits[nd++] = '0';
		char prefix[3];
		int np = 0;
		if (neg)
			prefix[np++] = '-';
		else if (plus && (c == 'd' || c == 'i'))
			prefix[np++] = '+';
		else if (space && (c == 'd' || c == 'i'))
			prefix[np++] = ' ';
		if (alt && base == 16) {
			prefix[np++] = '0';
			prefix[np++] = upper ? 'X' : 'x';
		} else if (alt && base == 8 && (nd == 0 || digits[nd - 1] != '0')) {
			// Stored last, so printed first: 8 with %#o becomes "010".
			digits[nd++] = '0';
		}
		int zeros = prec > nd ? prec - nd : 0;
		int total = np + zeros + nd;
		// Zero padding goes between sign and digits: -42 with %05d has total 3, so zeros becomes 2
		// and the result is "-0042". A given precision or left alignment turns it off.
		if (zero && !left && prec < 0 && width > total)
			zeros += width - total, total = width;
		if (!left)
			for (int i = total; i < width; i++)
				s->put(s, ' ');
		for (int i = 0; i < np; i++)
			s->put(s, prefix[i]);
		for (; zeros > 0; zeros--)
			s->put(s, '0');
		while (nd > 0)
			s->put(s, digits[--nd]);
		if (left)
			for (int i = total; i < width; i++)
				s->put(s, ' ');
	}
}

int vsnprintf(char *buf, size_t n, const char *fmt, va_list ap)
{
	struct sink s = {put_mem, buf, 0, n, -1, 0};
	format(&s, fmt, ap);
	if (n > 0)
		buf[s.len] = 0;
	return s.count;
}

int snprintf(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
	char buf[256];
	struct sink s = {put_fd, buf, 0, sizeof(buf), fd, 0};
	// Pending printf text goes out first, or it would appear after this direct write.
	if (fd == 1)
		__stdio_flush();
	format(&s, fmt, ap);
	if (s.len > 0)
		write_all(fd, buf, s.len);
	return s.count;
}

int dprintf(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vdprintf(fd, fmt, ap);
	va_end(ap);
	return r;
}

int vprintf(const char *fmt, va_list ap)
{
	struct sink s = {put_out, NULL, 0, 0, 1, 0};
	format(&s, fmt, ap);
	return s.count;
}

int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vprintf(fmt, ap);
	va_end(ap);
	return r;
}

int puts(const char *str)
{
	return printf("%s\n", str);
}

int putchar(int c)
{
	struct sink s = {put_out, NULL, 0, 0, 1, 0};
	put_out(&s, (char)c);
	return (unsigned char)c;
}
