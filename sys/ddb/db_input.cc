// The debugger's line editor and history. Echo goes straight to the
// console; the line ends with its end-of-line character and a zero, so a
// buffer of n bytes holds n - 2 typed characters.

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/libkern.h"

#define CTRL(c) ((c) & 0x1f)
#define BLANK ' '
#define BACKUP '\b'

static char *db_lbuf_start;   // the buffer
static char *db_lbuf_end;     // the last place a typed character may go
static char *db_lc;           // the cursor
static char *db_le;           // the end of the line
static int db_esc;            // 0 normal, 1 after ESC, 2 after ESC [ or O

// History: whole line-size copies, oldest first.
static char db_lhistory[2048];
static int db_lhistlsize;      // bytes per line
static int db_lhist_nlines;    // lines it holds
static int db_lhistidx = -1;   // the newest line, -1 when empty
static int db_lhistcur;        // the line shown, db_lhistidx + 1 for none

static void db_putstring(const char *s, long count)
{
	while (count-- > 0)
		cnputc(*s++);
}

static void db_putnchars(int c, long count)
{
	while (count-- > 0)
		cnputc(c);
}

// Deletes n characters at the cursor (backwards: before it), redrawing
// the tail.
static void db_delete(long n, bool bwd)
{
	if (bwd) {
		db_lc -= n;
		db_putnchars(BACKUP, n);
	}
	for (char *p = db_lc; p < db_le - n; p++) {
		*p = *(p + n);
		cnputc(*p);
	}
	db_putnchars(BLANK, n);
	db_putnchars(BACKUP, db_le - db_lc);
	db_le -= n;
}

static void db_delete_line(void)
{
	db_delete(db_le - db_lc, false);
	db_delete(db_lc - db_lbuf_start, true);
	db_le = db_lc = db_lbuf_start;
}

// Replaces the shown line with history line idx (none: an empty line).
static void db_hist_show(int idx)
{
	db_putnchars(BACKUP, db_lc - db_lbuf_start);
	db_putnchars(BLANK, db_le - db_lbuf_start);
	db_putnchars(BACKUP, db_le - db_lbuf_start);
	db_le = db_lc = db_lbuf_start;
	if (idx >= 0 && idx <= db_lhistidx) {
		const char *p = db_lhistory + idx * db_lhistlsize;
		const char *e = p + db_lhistlsize;
		while (p < e && *p != '\0' && db_le < db_lbuf_end)
			*db_le++ = *p++;
		if (db_le > db_lbuf_start && (db_le[-1] == '\r' || db_le[-1] == '\n'))
			db_le--;
	}
	db_lc = db_le;
	db_putstring(db_lbuf_start, db_le - db_lbuf_start);
}

static void db_hist_prev(void)
{
	if (db_lhistcur > 0)
		db_hist_show(--db_lhistcur);
}

static void db_hist_next(void)
{
	if (db_lhistcur < db_lhistidx)
		db_lhistcur++;
	else
		db_lhistcur = db_lhistidx + 1;
	db_hist_show(db_lhistcur);
}

static void db_insert(int c)
{
	if (db_le == db_lbuf_end) {
		cnputc('\a');
		return;
	}
	for (char *p = db_le; p > db_lc; p--)
		*p = p[-1];
	*db_lc++ = (char)c;
	db_le++;
	cnputc(c);
	db_putstring(db_lc, db_le - db_lc);
	db_putnchars(BACKUP, db_le - db_lc);
}

static int db_inputchar(int c);

// After ESC: "[" or "O", then A, B, C or D.
static int db_inputesc(int c)
{
	if (db_esc == 1) {
		db_esc = (c == '[' || c == 'O') ? 2 : 0;
		return 0;
	}
	db_esc = 0;
	switch (c) {
	case 'A': return db_inputchar(CTRL('p'));
	case 'B': return db_inputchar(CTRL('n'));
	case 'C': return db_inputchar(CTRL('f'));
	case 'D': return db_inputchar(CTRL('b'));
	}
	return 0;
}

// One key; answers 1 when it ended the line.
static int db_inputchar(int c)
{
	if (db_esc != 0)
		return db_inputesc(c);
	switch (c) {
	case CTRL('a'):
		db_putnchars(BACKUP, db_lc - db_lbuf_start);
		db_lc = db_lbuf_start;
		break;
	case CTRL('b'):
		if (db_lc > db_lbuf_start) {
			cnputc(BACKUP);
			db_lc--;
		}
		break;
	case CTRL('d'):
		if (db_lc < db_le)
			db_delete(1, false);
		break;
	case CTRL('e'):
		db_putstring(db_lc, db_le - db_lc);
		db_lc = db_le;
		break;
	case CTRL('f'):
		if (db_lc < db_le) {
			cnputc(*db_lc);
			db_lc++;
		}
		break;
	case '\b':
	case 127:
		if (db_lc > db_lbuf_start)
			db_delete(1, true);
		break;
	case '\n':
	case '\r':
		*db_le++ = (char)c;
		return 1;
	case CTRL('k'):
		if (db_lc < db_le)
			db_delete(db_le - db_lc, false);
		break;
	case CTRL('n'):
		db_hist_next();
		break;
	case CTRL('p'):
		db_hist_prev();
		break;
	case CTRL('r'):
		db_putstring("^R\n", 3);
		db_putstring(db_lbuf_start, db_le - db_lbuf_start);
		db_putnchars(BACKUP, db_le - db_lc);
		break;
	case CTRL('t'):
		if (db_lc - db_lbuf_start >= 2) {
			char tc = db_lc[-1];
			db_lc[-1] = db_lc[-2];
			db_lc[-2] = tc;
			db_putnchars(BACKUP, 2);
			db_putstring(db_lc - 2, 2);
		}
		break;
	case CTRL('u'):
		db_delete_line();
		break;
	case 27:
		db_esc = 1;
		break;
	case -1:
		*db_le++ = '\r';
		return 1;
	default:
		if (c >= ' ' && c <= '~')
			db_insert(c);
		break;
	}
	return 0;
}

static void db_hist_add(void)
{
	if (db_lhist_nlines == 0)
		return;
	if (db_lhistidx == db_lhist_nlines - 1)
		memmove(db_lhistory, db_lhistory + db_lhistlsize,
			(size_t)(db_lhist_nlines - 1) * db_lhistlsize);
	else
		db_lhistidx++;
	memcpy(db_lhistory + db_lhistidx * db_lhistlsize, db_lbuf_start,
	       (size_t)db_lhistlsize);
}

extern "C" int db_readline(char *lstart, int lsize)
{
	if (lsize < 2)
		return 0;
	if (lsize != db_lhistlsize) {
		db_lhistlsize = lsize;
		db_lhist_nlines = (int)sizeof(db_lhistory) / lsize;
		db_lhistidx = -1;
	}
	db_lhistcur = db_lhistidx + 1;
	db_force_whitespace();

	db_lbuf_start = lstart;
	db_lbuf_end = lstart + lsize - 2;
	db_lc = db_le = lstart;
	db_esc = 0;
	while (!db_inputchar(cngetc()))
		continue;
	db_printf("\n");
	*db_le = '\0';
	if (db_le - db_lbuf_start > 1)
		db_hist_add();
	return (int)(db_le - db_lbuf_start);
}

// The console never says a character is waiting without being asked to
// read one, so listings run to their end (or to the pager).
static int db_cnmaygetc(void)
{
	return -1;
}

extern "C" void db_check_interrupt(void)
{
	int c = db_cnmaygetc();
	if (c == CTRL('c'))
		db_error(nullptr);
	if (c == CTRL('s')) {
		do {
			c = cngetc();
			if (c == CTRL('c'))
				db_error(nullptr);
		} while (c != CTRL('q') && c != -1);
	}
}
