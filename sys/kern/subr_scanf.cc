// The kernel's scanf subset, used to pick apart hint strings and the like.

#include "sys/systm.h"

namespace {

// Size letters of a directive.
enum scan_size { SZ_INT, SZ_SHORT, SZ_LONG, SZ_QUAD };

// Longest number text collected; the rest of a longer number stays in the
// input.
constexpr int NUM_MAX = 31;

struct scan_in {
	const char *p;   // next input character
	int left;        // characters not yet consumed
	int nread;       // characters consumed so far, for %n

	int peek() const { return (unsigned char)*p; }
	void take() { p++, left--, nread++; }
	void untake() { p--, left++, nread--; }
	void skip_space()
	{
		while (left > 0 && isspace_k(peek()))
			take();
	}
};

// Parses the scan set that starts just past "[" into tab and returns the
// format position after its "]" (or at the format's NUL when unclosed).
const char *
scan_set(const char *fmt, bool tab[256])
{
	bool in = true;
	if (*fmt == '^') {
		in = false;
		fmt++;
	}
	memset(tab, !in, 256);

	int prev = -1;  // last character put in the set, for ranges
	if (*fmt == ']') {
		tab[']'] = in;
		prev = ']';
		fmt++;
	}
	for (;;) {
		int c = (unsigned char)*fmt;
		if (c == '\0')
			return fmt;
		fmt++;
		if (c == ']')
			return fmt;
		int end = (unsigned char)*fmt;
		if (c == '-' && prev >= 0 && end != ']' && end != '\0' &&
		    end >= prev) {
			for (int i = prev; i <= end; i++)
				tab[i] = in;
			prev = end;
			fmt++;
			continue;
		}
		tab[c] = in;
		prev = c;
	}
}

bool
digit_in_base(int c, int base)
{
	int v;
	if (c >= '0' && c <= '9')
		v = c - '0';
	else if (c >= 'a' && c <= 'f')
		v = c - 'a' + 10;
	else if (c >= 'A' && c <= 'F')
		v = c - 'A' + 10;
	else
		return false;
	return v < base;
}

// Collects the text of a number into buf. *base is 0 when the prefix
// decides it and is resolved on return; pfx_ok allows a "0x" prefix.
// Returns false when nothing numeric was found.
bool
collect_number(scan_in &in, int width, int *base, bool pfx_ok,
    char buf[NUM_MAX + 1])
{
	int n = 0;
	int ndigits = 0;        // digits since the start or the prefix
	bool zero_first = false; // the first digit was a "0"
	bool prefix = false;     // a "0x" was taken

	if (width <= 0 || width > NUM_MAX)
		width = NUM_MAX;
	while (in.left > 0 && n < width) {
		int c = in.peek();
		if ((c == '+' || c == '-') && n == 0) {
			// a sign only leads
		} else if ((c == 'x' || c == 'X') && pfx_ok && !prefix &&
		    ndigits == 1 && zero_first) {
			prefix = true;
			ndigits = 0;
			*base = 16;
		} else {
			int b = *base != 0 ? *base : c == '0' ? 8 : 10;
			if (!digit_in_base(c, b))
				break;
			*base = b;
			if (ndigits == 0 && !prefix)
				zero_first = c == '0';
			ndigits++;
		}
		buf[n++] = (char)c;
		in.take();
	}
	// "0x" with no digit after it is the number 0 followed by an "x".
	if (prefix && ndigits == 0) {
		n--;
		in.untake();
		ndigits = 1;
	}
	buf[n] = '\0';
	return ndigits > 0;
}

// Stores a converted number through the next pointer argument, sized by
// the length modifier; Types are the short, long, 64-bit and int targets.
template <typename Short, typename Long, typename Quad, typename Int, typename V>
void
store(va_list *ap, scan_size size, V v)
{
	switch (size) {
	case SZ_SHORT:
		*va_arg(*ap, Short *) = (Short)v;
		break;
	case SZ_LONG:
		*va_arg(*ap, Long *) = (Long)v;
		break;
	case SZ_QUAD:
		*va_arg(*ap, Quad *) = (Quad)v;
		break;
	default:
		*va_arg(*ap, Int *) = (Int)v;
		break;
	}
}

void
store_signed(va_list *ap, scan_size size, quad_t v)
{
	store<short, long, quad_t, int>(ap, size, v);
}

void
store_unsigned(va_list *ap, scan_size size, u_quad_t v)
{
	store<u_short, u_long, u_quad_t, u_int>(ap, size, v);
}

} // namespace

extern "C" {

int
vsscanf(const char *inp, const char *fmt0, va_list ap0)
{
	const char *fmt = fmt0;
	scan_in in = {inp, (int)strlen(inp), 0};
	int nassigned = 0;
	int nconversions = 0;
	va_list ap;

	// Stores go through a pointer so the helpers can take arguments.
	va_copy(ap, ap0);
	for (;;) {
		int c = (unsigned char)*fmt++;
		if (c == '\0')
			goto done;
		if (isspace_k(c)) {
			in.skip_space();
			continue;
		}
		if (c != '%') {
		literal:
			if (in.left <= 0)
				goto input_failure;
			if (in.peek() != c)
				goto done;
			in.take();
			continue;
		}

		// A directive: [*][width][size letters]conversion.
		bool suppress = false;
		int width = 0;
		scan_size size = SZ_INT;
		if (*fmt == '*') {
			suppress = true;
			fmt++;
		}
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		for (;; fmt++) {
			if (*fmt == 'h')
				size = SZ_SHORT;
			else if (*fmt == 'l')
				// "ll" is taken as 64-bit, as C callers mean it.
				size = size == SZ_LONG ? SZ_QUAD : SZ_LONG;
			else if (*fmt == 'q')
				size = SZ_QUAD;
			else
				break;
		}
		c = (unsigned char)*fmt++;

		int base;
		bool is_signed = false, pfx_ok = false, is_ptr = false;
		switch (c) {
		case '\0':
			goto done;
		case '%':
			goto literal;
		case 'n':
			// Counts as a conversion; input is neither skipped nor
			// needed.
			nconversions++;
			if (!suppress)
				store_signed(&ap, size, in.nread);
			continue;
		case 'd':
			base = 10, is_signed = true;
			break;
		case 'i':
			base = 0, is_signed = true, pfx_ok = true;
			break;
		case 'o':
			base = 8;
			break;
		case 'u':
			base = 10;
			break;
		case 'x':
			base = 16, pfx_ok = true;
			break;
		case 'p':
			base = 16, pfx_ok = true, is_ptr = true;
			break;
		case 's':
		case 'c':
		case '[':
			base = -1;
			break;
		default:
			// Unknown conversion: only the white space is taken.
			in.skip_space();
			continue;
		}

		if (in.left <= 0)
			goto input_failure;
		if (c != 'c' && c != '[') {
			in.skip_space();
			if (in.left <= 0)
				goto input_failure;
		}

		switch (c) {
		case 'c': {
			if (width == 0)
				width = 1;
			// Short input gives what remains.
			int n = width < in.left ? width : in.left;
			if (!suppress) {
				char *dst = va_arg(ap, char *);
				for (int i = 0; i < n; i++)
					dst[i] = in.p[i];
				nassigned++;
			}
			for (int i = 0; i < n; i++)
				in.take();
			nconversions++;
			break;
		}
		case 's':
		case '[': {
			bool tab[256];
			if (c == '[')
				fmt = scan_set(fmt, tab);
			char *dst = suppress ? nullptr : va_arg(ap, char *);
			int n = 0;
			while (in.left > 0 && (width == 0 || n < width)) {
				int ch = in.peek();
				if (c == 's' ? isspace_k(ch) : !tab[ch])
					break;
				if (dst != nullptr)
					dst[n] = (char)ch;
				n++;
				in.take();
			}
			if (n == 0)
				goto done;  // only a scan set can come up empty
			if (dst != nullptr) {
				dst[n] = '\0';
				nassigned++;
			}
			nconversions++;
			break;
		}
		default: {
			char buf[NUM_MAX + 1];
			if (!collect_number(in, width, &base, pfx_ok, buf))
				goto done;
			if (!suppress) {
				if (is_ptr)
					*va_arg(ap, void **) = (void *)(uintptr_t)
					    strtouq(buf, nullptr, base);
				else if (is_signed)
					store_signed(&ap, size,
					    strtoq(buf, nullptr, base));
				else
					store_unsigned(&ap, size,
					    strtouq(buf, nullptr, base));
				nassigned++;
			}
			nconversions++;
			break;
		}
		}
	}

input_failure:
	va_end(ap);
	return nconversions != 0 ? nassigned : -1;
done:
	va_end(ap);
	return nassigned;
}

int
sscanf(const char *ibuf, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vsscanf(ibuf, fmt, ap);
	va_end(ap);
	return r;
}

} // extern "C"
