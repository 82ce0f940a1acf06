// Tokens, the command tree, and the expansion of words: variables, quote
// removal and pathname patterns. The result of a variable is not split
// again (a value stays one word).

#include "parse.h"

#include <string.h>

// ---- Names ----

static int name_char(char c, int first)
{
	// A digit counts only after the first character, so "a1" passes and "1a" does not. The tests
	// are plain ASCII ranges and ignore the locale.
	return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (!first && c >= '0' && c <= '9');
}

// The length is passed separately because s may point into the middle of a command line, with no
// NUL after the name.
int sh_valid_name(const char *s, size_t len)
{
	if (len == 0)
		return 0;
	for (size_t i = 0; i < len; i++)
		if (!name_char(s[i], i == 0))
			return 0;
	return 1;
}

// Only the text before the first '=' is checked, so "A=b=c" is an assignment to A, while "=x"
// fails on its empty name.
int sh_is_assignment(const char *word)
{
	const char *eq = strchr(word, '=');
	return eq != NULL && sh_valid_name(word, (size_t)(eq - word));
}

// Joins a and the optional b, cutting them to fit and always ending with a NUL. With msglen 8,
// "line too long" becomes "line to". A msglen of 0 leaves msg untouched.
static void set_msg(char *msg, size_t msglen, const char *a, const char *b)
{
	if (msglen == 0)
		return;
	size_t n = strlen(a);
	if (n > msglen - 1)
		n = msglen - 1;
	memcpy(msg, a, n);
	if (b != NULL) {
		size_t m = strlen(b);
		if (m > msglen - 1 - n)
			m = msglen - 1 - n;
		memcpy(msg + n, b, m);
		n += m;
	}
	msg[n] = '\0';
}

// ---- Tokens ----

enum tok {
	T_WORD,
	T_REDIR,
	T_NEWLINE,
	T_SEMI,
	T_AMP,
	T_PIPE,
	T_AND,
	T_OR,
	T_BAD,  // ( ) and the like: not part of this shell's syntax
	T_EOF,
	// The message is already set when this kind is seen, so unexpected() adds nothing to it.
	T_ERROR,
};

// For a word, start and len mark raw text in the input, quotes included and no NUL at the end. The
// other kinds leave len at 0 and carry their text in op.
struct token {
	enum tok kind;
	const char *start;
	size_t len;
	int fd;                  // T_REDIR
	enum sh_redir_kind rkind;
	char op[12];             // its text, for messages
};

struct parser {
	const char *pos;
	char *arena;
	size_t size, used;
	struct token tok;        // the next token, read ahead
	// Set along with failed when the text ran out too early; it makes sh_parse() answer
	// SH_INCOMPLETE instead of SH_ERROR.
	int incomplete;
	int failed;
	// Chained through pending, since next already links the same redirection into its command's
	// list. here_tail is the slot the next one goes into, which is &here while the queue is empty.
	struct sh_redir *here, **here_tail; // here-documents whose lines come next
	char *msg;
	size_t msglen;
};

// Hands out zeroed memory, so links and counts in new nodes start empty. Offsets are rounded up to
// 8 (used 13 gives 16), which aligns the result only if the arena itself is aligned. Nothing is
// freed singly; the tree lives as long as the arena.
static void *alloc(struct parser *ps, size_t n)
{
	size_t at = (ps->used + 7) & ~(size_t)7;
	if (at + n > ps->size) {
		if (!ps->failed)
			set_msg(ps->msg, ps->msglen, "line too long", NULL);
		ps->failed = 1;
		return NULL;
	}
	ps->used = at + n;
	memset(ps->arena + at, 0, n);
	return ps->arena + at;
}

// The first failure keeps its message. Later ones, raised while the callers unwind, do not replace
// it.
static void fail(struct parser *ps, const char *a, const char *b)
{
	if (!ps->failed)
		set_msg(ps->msg, ps->msglen, a, b);
	ps->failed = 1;
}

static int is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// NUL counts as a metacharacter, so the loop in scan_word() stops at the end of the text without a
// test of its own.
static int is_meta(char c)
{
	return c == '\0' || c == '\n' || is_blank(c) || c == '|' || c == '&' || c == ';' ||
	       c == '<' || c == '>' || c == '(' || c == ')';
}

// The raw extent of a word: quotes and ${...} kept whole.
static int scan_word(struct parser *ps, struct token *t)
{
	// Nothing is unquoted here: the token covers the raw text, and expand_word() removes quotes
	// later. Since the quotes stay visible, 'if' in quotes does not compare equal to the reserved
	// word.
	const char *s = ps->pos;
	while (!is_meta(*s)) {
		char c = *s++;
		if (c == '\\') {
			if (*s != '\0')
				s++;
		} else if (c == '\'') {
			const char *close = strchr(s, '\'');
			if (close == NULL) {
				fail(ps, "missing closing '", NULL);
				return -1;
			}
			s = close + 1;
		} else if (c == '"') {
			while (*s != '"') {
				if (*s == '\0') {
					fail(ps, "missing closing \"", NULL);
					return -1;
				}
				// A backslash takes the following character with it, so \" does not close the
				// string.
				if (*s == '\\' && s[1] != '\0')
					s++;
				s++;
			}
			s++;
		} else if (c == '$' && *s == '{') {
			const char *close = strchr(s, '}');
			if (close == NULL) {
				fail(ps, "missing closing }", NULL);
				return -1;
			}
			s = close + 1;
		}
	}
	t->kind = T_WORD;
	t->start = ps->pos;
	t->len = (size_t)(s - ps->pos);
	ps->pos = s;
	return 0;
}

// The delimiter of r, quotes removed, into the arena (as its target's
// text, NUL-ended); r waits for the lines after the next newline.
static int here_delimiter(struct parser *ps, struct sh_redir *r, int strip_tabs)
{
	// No expansion happens on a delimiter: "$X" stays those two characters, and body lines are
	// compared with that.
	const char *s = r->target->text, *end = s + r->target->len;
	char *d = alloc(ps, r->target->len + 1);
	if (d == NULL)
		return -1;
	size_t n = 0;
	for (; s < end; s++) {
		if (*s == '\'' || *s == '"') {
			// Quoting any part of the delimiter makes the whole body literal, so <<'EOF' and
			// <<\EOF both keep sh_expand_here() from treating '$' and backslash specially.
			r->literal = 1;
			continue;
		}
		if (*s == '\\' && s + 1 < end) {
			r->literal = 1;
			s++;
		}
		d[n++] = *s;
	}
	d[n] = '\0';
	r->target->text = d;
	r->target->len = n;
	r->strip_tabs = strip_tabs;
	*ps->here_tail = r;
	// Appending at the tail keeps the order of the command line, which is the order the bodies
	// follow in the text.
	ps->here_tail = &r->pending;
	return 0;
}

// After a newline: the bodies of the here-documents of the line before,
// each up to a line of its delimiter alone. The text ending first means
// more lines may come.
static void read_bodies(struct parser *ps)
{
	while (ps->here != NULL && !ps->failed) {
		struct sh_redir *r = ps->here;
		const char *delim = r->target->text;
		size_t dlen = r->target->len;
		// The body is at most the rest of the text.
		char *body = alloc(ps, strlen(ps->pos) + 1);
		if (body == NULL)
			return;
		size_t n = 0;
		const char *s = ps->pos;
		for (;;) {
			if (*s == '\0') {
				fail(ps, "missing here-document end ", delim);
				ps->incomplete = 1;
				return;
			}
			// Tabs are dropped before the comparison, so with <<- the delimiter line may be
			// indented by tabs too.
			if (r->strip_tabs)
				while (*s == '\t')
					s++;
			const char *eol = strchr(s, '\n');
			size_t len = eol != NULL ? (size_t)(eol - s) : strlen(s);
			// This comes before the test for a missing newline, so a delimiter that is the very
			// last text, with no newline after it, still ends the body.
			if (len == dlen && memcmp(s, delim, dlen) == 0) {
				s += len + (eol != NULL);
				break;
			}
			if (eol == NULL) {
				// A last line with no newline: more of it may come.
				fail(ps, "missing here-document end ", delim);
				ps->incomplete = 1;
				return;
			}
			// The extra byte copied is the newline, which belongs to the body.
			memcpy(body + n, s, len + 1);
			n += len + 1;
			s = eol + 1;
		}
		body[n] = '\0';
		r->body = body;
		r->bodylen = n;
		ps->pos = s;
		ps->here = r->pending;
		// The tail still points into the redirection just finished. Without this reset the next
		// here-document would be hung on that one and here would stay NULL.
		if (ps->here == NULL)
			ps->here_tail = &ps->here;
	}
}

// text must fit the 12 bytes of op; the longest passed in, "newline", takes 8 with its NUL.
static void op(struct token *t, enum tok kind, const char *text)
{
	t->kind = kind;
	strcpy(t->op, text);
}

// Replaces the single token of lookahead. Parsing functions look at ps->tok and call this to
// consume it, so on their return ps->tok is the first token they did not use.
static void next(struct parser *ps)
{
	struct token *t = &ps->tok;
	memset(t, 0, sizeof(*t));
	for (;;) {
		while (is_blank(*ps->pos))
			ps->pos++;
		if (ps->pos[0] == '\\' && ps->pos[1] == '\n') {
			ps->pos += 2; // a line continued
			continue;
		}
		break;
	}
	const char *s = ps->pos;
	t->start = s;
	// A comment is recognised only where a token starts, so "a#b" stays one word. It stops before
	// the newline, which then becomes a token as usual.
	if (*s == '#') {
		while (*s != '\0' && *s != '\n')
			s++;
		ps->pos = s;
	}
	char c = *s;
	if (c == '\0') {
		op(t, T_EOF, "");
		// The text ended on the same line as a << operator, so no newline ever led to
		// read_bodies() and the body is still to come.
		if (ps->here != NULL && !ps->failed) {
			fail(ps, "missing here-document end ", ps->here->target->text);
			ps->incomplete = 1;
		}
		return;
	}
	if (c == '\n') {
		ps->pos++;
		op(t, T_NEWLINE, "newline");
		// The bodies are taken along with the newline, which leaves ps->pos past them, so their
		// lines are never read as commands.
		read_bodies(ps);
		return;
	}
	int fd = -1;
	// Just one digit directly before the operator is a descriptor. "2>f" redirects 2, whereas in
	// "12>f" the second character is no operator, so "12" becomes a word and ">" a redirection of
	// 1.
	if (c >= '0' && c <= '9' && (s[1] == '<' || s[1] == '>')) {
		fd = c - '0';
		s++;
		c = *s;
	}
	if (c == '<' || c == '>') {
		t->kind = T_REDIR;
		if (s[1] == '&') {
			t->rkind = SH_R_DUP;
			// Without a digit, input operators apply to descriptor 0 and output operators to 1.
			t->fd = fd >= 0 ? fd : c == '<' ? 0 : 1;
			t->op[0] = c;
			t->op[1] = '&';
			s += 2;
		} else if (c == '<' && s[1] == '<') {
			t->rkind = SH_R_HERE;
			t->fd = fd >= 0 ? fd : 0;
			strcpy(t->op, s[2] == '-' ? "<<-" : "<<");
			s += s[2] == '-' ? 3 : 2;
		} else if (c == '>' && s[1] == '>') {
			t->rkind = SH_R_APPEND;
			t->fd = fd >= 0 ? fd : 1;
			strcpy(t->op, ">>");
			s += 2;
		} else {
			t->rkind = c == '<' ? SH_R_IN : SH_R_OUT;
			t->fd = fd >= 0 ? fd : c == '<' ? 0 : 1;
			t->op[0] = c;
			s++;
		}
		ps->pos = s;
		return;
	}
	int two = s[1] == c;
	if (c == '|') {
		op(t, two ? T_OR : T_PIPE, two ? "||" : "|");
	} else if (c == '&') {
		op(t, two ? T_AND : T_AMP, two ? "&&" : "&");
	} else if (c == ';') {
		// ";;" shares the kind of ";" and differs only in op, which list() checks in order to
		// reject it.
		op(t, T_SEMI, two ? ";;" : ";");
	} else if (c == '(' || c == ')') {
		t->kind = T_BAD;
		t->op[0] = c;
		two = 0;
	} else {
		if (scan_word(ps, t) != 0)
			t->kind = T_ERROR;
		return;
	}
	ps->pos = s + (two ? 2 : 1);
}

// Is the next token the unquoted word w?
static int is_word(struct parser *ps, const char *w)
{
	return ps->tok.kind == T_WORD && ps->tok.len == strlen(w) &&
	       memcmp(ps->tok.start, w, ps->tok.len) == 0;
}

// Called where a command may start or end. Arguments do not pass through here, because simple()
// takes words as they come, so "echo if" prints a word.
static int reserved(struct parser *ps)
{
	static const char *const words[] = {"if",    "then", "elif", "else", "fi", "while", "until",
					    "do",    "done", "for",  "{",    "}",  "!",     NULL};
	for (int i = 0; words[i] != NULL; i++)
		if (is_word(ps, words[i]))
			return 1;
	return 0;
}

// The next token is not what the grammar wants: at the end of the text
// more may come, else it is an error.
static void unexpected(struct parser *ps, const char *missing)
{
	// The scanner or an earlier step has already said what is wrong.
	if (ps->tok.kind == T_ERROR || ps->failed)
		return;
	if (ps->tok.kind == T_EOF) {
		fail(ps, missing, NULL);
		ps->incomplete = 1;
		return;
	}
	// A word has no NUL of its own and may be long, so at most 23 characters are copied for the
	// message.
	char near[24];
	size_t n = ps->tok.kind == T_WORD ? ps->tok.len : strlen(ps->tok.op);
	if (n > sizeof(near) - 1)
		n = sizeof(near) - 1;
	memcpy(near, ps->tok.kind == T_WORD ? ps->tok.start : ps->tok.op, n);
	near[n] = '\0';
	fail(ps, "syntax error near ", near);
}

// The word points into the text given to sh_parse(), not into the arena, so that text must outlive
// the tree.
static struct sh_word *word_of(struct parser *ps)
{
	struct sh_word *w = alloc(ps, sizeof(*w));
	if (w != NULL) {
		w->text = ps->tok.start;
		w->len = ps->tok.len;
	}
	return w;
}

static void skip_newlines(struct parser *ps)
{
	while (ps->tok.kind == T_NEWLINE)
		next(ps);
}

static struct sh_node *node(struct parser *ps, enum sh_node_kind kind, const char *start)
{
	struct sh_node *n = alloc(ps, sizeof(*n));
	if (n != NULL) {
		n->kind = kind;
		n->text = start;
	}
	return n;
}

// The lookahead token starts just after what the node used, so the node's text ends there, less
// blanks and newlines. For "ls -l ; x" the token is ";" and the text is "ls -l", length 5.
static void end_text(struct parser *ps, struct sh_node *n)
{
	if (n == NULL)
		return;
	const char *end = ps->tok.start;
	while (end > n->text && (is_blank(end[-1]) || end[-1] == '\n'))
		end--;
	n->textlen = end > n->text ? (size_t)(end - n->text) : 0;
}

// Declared ahead because compound commands contain lists and lists contain compound commands.
static struct sh_node *list(struct parser *ps, int top);

// tail is the caller's pointer to the last link, moved on here so that redirections keep their
// written order. It is updated only on success.
static int redirect(struct parser *ps, struct sh_redir ***tail)
{
	struct sh_redir *r = alloc(ps, sizeof(*r));
	if (r == NULL)
		return -1;
	r->fd = ps->tok.fd;
	r->kind = ps->tok.rkind;
	char opname[12];
	// Copied because next() overwrites the token, while the message and the "<<-" test still need
	// the operator.
	strcpy(opname, ps->tok.op);
	next(ps);
	if (ps->tok.kind != T_WORD) {
		if (ps->tok.kind != T_ERROR)
			fail(ps, r->kind == SH_R_DUP ? "missing descriptor after " :
						      "missing file name after ", opname);
		return -1;
	}
	r->target = word_of(ps);
	if (r->target == NULL) // the arena is full: "line too long" is set
		return -1;
	// This must come before the next() below: that call may meet the newline, and read_bodies()
	// needs this redirection already queued with its delimiter unquoted.
	if (r->kind == SH_R_HERE && here_delimiter(ps, r, opname[2] == '-') != 0)
		return -1;
	next(ps); // a newline here reads the body
	**tail = r;
	*tail = &r->next;
	return 0;
}

// Words and redirections may be mixed in any order. NULL without ps->failed means that nothing was
// there, and the caller words the error.
static struct sh_node *simple(struct parser *ps)
{
	struct sh_node *n = node(ps, SH_N_SIMPLE, ps->tok.start);
	if (n == NULL)
		return NULL;
	struct sh_word **wt = &n->words, **at = &n->assigns;
	struct sh_redir **rt = &n->redirs;
	int any = 0;
	for (;;) {
		if (ps->tok.kind == T_WORD) {
			struct sh_word *w = word_of(ps);
			if (w == NULL)
				return NULL;
			const char *e = w->text;
			while (e < w->text + w->len && name_char(*e, e == w->text))
				e++;
			// Assignments count only before the first command word: in "A=1 cmd B=2", A=1 goes to
			// assigns and B=2 is an argument. The test is on raw text, so a quoted name makes an
			// ordinary word.
			if (n->words == NULL && e > w->text && e < w->text + w->len && *e == '=') {
				*at = w;
				at = &w->next;
			} else {
				*wt = w;
				wt = &w->next;
			}
			next(ps);
		} else if (ps->tok.kind == T_REDIR) {
			if (redirect(ps, &rt) != 0)
				return NULL;
		} else {
			break;
		}
		any = 1;
	}
	end_text(ps, n);
	return any ? n : NULL;
}

static int expect(struct parser *ps, const char *w, const char *missing)
{
	if (!is_word(ps, w)) {
		unexpected(ps, missing);
		return -1;
	}
	next(ps);
	return 0;
}

// The part of a compound command up to one of its closing words.
static struct sh_node *body(struct parser *ps, const char *missing)
{
	struct sh_node *b = list(ps, 0);
	// A failure already has its message; an empty list without one, as in "if ; then" or "{ }", is
	// reported with the caller's text.
	if (ps->failed)
		return NULL;
	if (b == NULL) {
		unexpected(ps, missing);
		return NULL;
	}
	return b;
}

// Fills a with the condition, b with the then part and c with the rest, if there is any.
static struct sh_node *if_clause(struct parser *ps, const char *start)
{
	struct sh_node *n = node(ps, SH_N_IF, start);
	if (n == NULL)
		return NULL;
	next(ps); // if or elif
	if ((n->a = body(ps, "missing then")) == NULL || expect(ps, "then", "missing then") != 0)
		return NULL;
	if ((n->b = body(ps, "missing fi")) == NULL)
		return NULL;
	if (is_word(ps, "elif")) {
		// An elif becomes a nested if in c. The inner call consumes the one "fi" that closes the
		// whole chain, so this level must not expect another.
		n->c = if_clause(ps, ps->tok.start);
		return n->c != NULL ? n : NULL;
	}
	if (is_word(ps, "else")) {
		next(ps);
		if ((n->c = body(ps, "missing fi")) == NULL)
			return NULL;
	}
	return expect(ps, "fi", "missing fi") == 0 ? n : NULL;
}

// The caller has checked that the token is one of the opening words, which is why the last branch
// takes "{" without testing for it.
static struct sh_node *compound(struct parser *ps)
{
	const char *start = ps->tok.start;
	struct sh_node *n = NULL;
	if (is_word(ps, "if")) {
		n = if_clause(ps, start);
	} else if (is_word(ps, "while") || is_word(ps, "until")) {
		n = node(ps, is_word(ps, "while") ? SH_N_WHILE : SH_N_UNTIL, start);
		if (n == NULL)
			return NULL;
		next(ps);
		if ((n->a = body(ps, "missing do")) == NULL || expect(ps, "do", "missing do") != 0 ||
		    (n->b = body(ps, "missing done")) == NULL || expect(ps, "done", "missing done") != 0)
			return NULL;
	} else if (is_word(ps, "for")) {
		n = node(ps, SH_N_FOR, start);
		if (n == NULL)
			return NULL;
		next(ps);
		if (ps->tok.kind != T_WORD || !sh_valid_name(ps->tok.start, ps->tok.len)) {
			unexpected(ps, "missing name after for");
			if (!ps->failed)
				fail(ps, "bad for loop variable", NULL);
			return NULL;
		}
		n->name = word_of(ps);
		next(ps);
		skip_newlines(ps);
		if (is_word(ps, "in")) {
			// Tells "for x in" with an empty list apart from "for x" with no list at all; words is
			// NULL in both.
			n->has_in = 1;
			next(ps);
			struct sh_word **wt = &n->words;
			// Reserved words are plain words here, so "do" can end the list only after a ';' or a
			// newline.
			while (ps->tok.kind == T_WORD) {
				if ((*wt = word_of(ps)) == NULL)
					return NULL;
				wt = &(*wt)->next;
				next(ps);
			}
			if (ps->tok.kind != T_SEMI && ps->tok.kind != T_NEWLINE) {
				unexpected(ps, "missing do");
				return NULL;
			}
			next(ps);
		} else if (ps->tok.kind == T_SEMI) {
			next(ps);
		}
		skip_newlines(ps);
		if (expect(ps, "do", "missing do") != 0 || (n->b = body(ps, "missing done")) == NULL ||
		    expect(ps, "done", "missing done") != 0)
			return NULL;
	} else { // {
		n = node(ps, SH_N_GROUP, start);
		if (n == NULL)
			return NULL;
		next(ps);
		if ((n->a = body(ps, "missing }")) == NULL || expect(ps, "}", "missing }") != 0)
			return NULL;
	}
	if (n == NULL)
		return NULL;
	// Redirections after the closing word belong to the compound command as a whole, as in "while
	// a; do b; done >f".
	struct sh_redir **rt = &n->redirs;
	while (ps->tok.kind == T_REDIR)
		if (redirect(ps, &rt) != 0)
			return NULL;
	end_text(ps, n);
	return n;
}

static struct sh_node *command(struct parser *ps)
{
	if (is_word(ps, "if") || is_word(ps, "while") || is_word(ps, "until") ||
	    is_word(ps, "for") || is_word(ps, "{"))
		return compound(ps);
	if (reserved(ps))
		return NULL; // a closing word: the caller says what is wrong
	return simple(ps);
}

// after names the operator just before this pipeline, for the message, or is NULL at the start of
// a command.
static struct sh_node *pipeline(struct parser *ps, const char *after)
{
	const char *start = ps->tok.start;
	int negate = 0;
	if (is_word(ps, "!")) {
		negate = 1;
		next(ps);
	}
	struct sh_node *left = command(ps);
	if (left == NULL) {
		if (!ps->failed) {
			char m[32];
			set_msg(m, sizeof(m), "missing command after ", negate ? "!" : after);
			unexpected(ps, negate || after != NULL ? m : "missing command");
		}
		return NULL;
	}
	// Builds to the left: "a | b | c" becomes PIPE(PIPE(a, b), c). Each node starts at the same
	// text, so the outermost covers the whole pipeline. Newlines may follow a '|'.
	while (ps->tok.kind == T_PIPE) {
		next(ps);
		skip_newlines(ps);
		struct sh_node *right = command(ps);
		if (right == NULL) {
			if (!ps->failed) {
				unexpected(ps, "missing command after |");
			}
			return NULL;
		}
		struct sh_node *p = node(ps, SH_N_PIPE, start);
		if (p == NULL)
			return NULL;
		p->a = left;
		p->b = right;
		end_text(ps, p);
		left = p;
	}
	// Wrapped around the finished pipeline, so "! a | b" negates the pipeline and not just a.
	if (negate) {
		struct sh_node *p = node(ps, SH_N_NOT, start);
		if (p == NULL)
			return NULL;
		p->a = left;
		end_text(ps, p);
		left = p;
	}
	return left;
}

// && and || have equal rank and group to the left: "a && b || c" becomes OR(AND(a, b), c).
static struct sh_node *and_or(struct parser *ps)
{
	const char *start = ps->tok.start;
	struct sh_node *left = pipeline(ps, NULL);
	while (left != NULL && (ps->tok.kind == T_AND || ps->tok.kind == T_OR)) {
		enum tok k = ps->tok.kind;
		next(ps);
		skip_newlines(ps);
		struct sh_node *right = pipeline(ps, k == T_AND ? "&&" : "||");
		if (right == NULL)
			return NULL;
		struct sh_node *p = node(ps, k == T_AND ? SH_N_AND : SH_N_OR, start);
		if (p == NULL)
			return NULL;
		p->a = left;
		p->b = right;
		end_text(ps, p);
		left = p;
	}
	return left;
}

// Commands separated by ; & and newlines, up to a closing word (inside
// a compound command) or the end of the text.
static struct sh_node *list(struct parser *ps, int top)
{
	struct sh_node *first = NULL, **tail = &first;
	skip_newlines(ps);
	for (;;) {
		// Closing words end only a nested list. At the top they go on to and_or(), where command()
		// refuses them, so a stray "fi" is a syntax error.
		if (ps->tok.kind == T_EOF || (!top && reserved(ps) && !is_word(ps, "!") &&
					      !is_word(ps, "if") && !is_word(ps, "while") &&
					      !is_word(ps, "until") && !is_word(ps, "for") &&
					      !is_word(ps, "{")))
			break;
		const char *start = ps->tok.start;
		struct sh_node *c = and_or(ps);
		if (c == NULL) {
			if (!ps->failed)
				unexpected(ps, "missing command");
			return NULL;
		}
		// Each command gets a node of its own, with the command in a and the following node in b:
		// "x; y & z" gives SEQ(x), BG(y), SEQ(z). The separator after the command picks the kind.
		enum sh_node_kind kind = SH_N_SEQ;
		if (ps->tok.kind == T_AMP)
			kind = SH_N_BG;
		else if (ps->tok.kind != T_SEMI && ps->tok.kind != T_NEWLINE &&
			 ps->tok.kind != T_EOF && !reserved(ps)) {
			unexpected(ps, "");
			return NULL;
		}
		struct sh_node *s = node(ps, kind, start);
		if (s == NULL)
			return NULL;
		s->a = c;
		*tail = s;
		tail = &s->b;
		if (ps->tok.kind == T_SEMI || ps->tok.kind == T_AMP) {
			if (ps->tok.kind == T_SEMI && ps->tok.op[1] == ';') {
				unexpected(ps, "");
				return NULL;
			}
			next(ps);
		}
		skip_newlines(ps);
	}
	return first;
}

// Each call starts from fresh state, so after SH_INCOMPLETE the caller passes the longer text from
// its beginning. Blank text or a comment alone gives SH_OK with a NULL root. On failure root stays
// NULL and msg holds the reason.
int sh_parse(const char *text, char *arena, size_t arena_size, struct sh_node **root,
	     char *msg, size_t msglen)
{
	struct parser ps;
	memset(&ps, 0, sizeof(ps));
	ps.pos = text;
	ps.arena = arena;
	ps.size = arena_size;
	ps.msg = msg;
	ps.msglen = msglen;
	ps.here_tail = &ps.here;
	if (msglen > 0)
		msg[0] = '\0';
	*root = NULL;
	// The parsing functions expect a token to be read ahead already.
	next(&ps);
	struct sh_node *n = list(&ps, 1);
	if (!ps.failed && ps.tok.kind != T_EOF)
		unexpected(&ps, "");
	if (ps.failed)
		return ps.incomplete ? SH_INCOMPLETE : SH_ERROR;
	*root = n;
	return SH_OK;
}

// ---- Expansion ----

static int put(struct sh_expander *ex, char c)
{
	// used is an offset into a buffer shared by all results of the expander, so strings handed out
	// earlier stay in place as more are added.
	if (ex->used >= ex->size) {
		set_msg(ex->msg, sizeof(ex->msg), "line too long", NULL);
		return -1;
	}
	ex->buf[ex->used++] = c;
	return 0;
}

// A character of the pattern form: quoted pattern characters carry a
// backslash, so the pattern tells them apart.
static int put_pat(struct sh_expander *ex, char c, int quoted, int *magic)
{
	if (quoted && (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'))
		if (put(ex, '\\') != 0)
			return -1;
	// Only an unquoted pattern character asks for a file name search; for the others sh_expand()
	// skips the listing.
	if (!quoted && (c == '*' || c == '?' || c == '['))
		*magic = 1;
	return put(ex, c);
}

// "$?", "$$", "$!", "$#", "$N", "$NAME", "${NAME}" at s (just past the '$').
static int variable(struct sh_expander *ex, const char **sp, const char *end, int quoted,
		    int *magic)
{
	// Returns 1 if anything was written, 0 for an unset or empty value, and -1 on error with msg
	// set. *sp is moved past the name.
	const char *s = *sp;
	char name[64];
	size_t len = 0;
	// These names are one character long, so "$12" is $1 followed by a plain 2.
	if (s < end && (*s == '?' || *s == '$' || *s == '!' || *s == '#' || (*s >= '0' && *s <= '9'))) {
		name[len++] = *s++;
	} else if (s < end && *s == '{') {
		const char *close = memchr(s, '}', (size_t)(end - s));
		if (close == NULL) {
			set_msg(ex->msg, sizeof(ex->msg), "missing closing }", NULL);
			return -1;
		}
		// The length leaves out both braces: for "{AB}" close - s is 3 and len is 2. An empty
		// "${}" fails as a bad name.
		len = (size_t)(close - s - 1);
		int special = len == 1 && strchr("?$!#0123456789", s[1]) != NULL;
		if (!special && (!sh_valid_name(s + 1, len) || len >= sizeof(name))) {
			set_msg(ex->msg, sizeof(ex->msg), "bad substitution", NULL);
			return -1;
		}
		memcpy(name, s + 1, len);
		s = close + 1;
	} else if (s < end && name_char(*s, 1)) {
		while (s < end && name_char(*s, 0) && len < sizeof(name) - 1)
			name[len++] = *s++;
	} else {
		*sp = s;
		// A '$' with no name after it stands for itself.
		return put_pat(ex, '$', quoted, magic) == 0 ? 1 : -1;
	}
	name[len] = '\0';
	*sp = s;
	const char *v = ex->lookup != NULL ? ex->lookup(ex->ctx, name) : NULL;
	int any = 0;
	// The value goes through put_pat() with the quoting around the '$', so a '*' from an unquoted
	// variable acts as a pattern and one from "$X" is a plain character.
	for (; v != NULL && *v != '\0'; v++, any = 1)
		if (put_pat(ex, *v, quoted, magic) != 0)
			return -1;
	return any;
}

// The word in pattern form into ex->buf; *present is 0 when it gave
// nothing and had no quotes (an unset variable alone).
static int expand_word(struct sh_expander *ex, const struct sh_word *w, int *present, int *magic)
{
	const char *s = w->text, *end = w->text + w->len;
	int quoted_any = 0, wrote = 0;
	while (s < end) {
		char c = *s++;
		int r;
		if (c == '\'') {
			// Remembered even if nothing stands between the quotes, so '' gives an empty argument
			// while an unset $X alone gives none.
			quoted_any = 1;
			while (s < end && *s != '\'') {
				if (put_pat(ex, *s++, 1, magic) != 0)
					return -1;
			}
			// Steps over the closing quote, which scan_word() has made sure is there.
			s++;
			continue;
		}
		if (c == '"') {
			quoted_any = 1;
			while (s < end && *s != '"') {
				char d = *s++;
				if (d == '$') {
					if ((r = variable(ex, &s, end, 1, magic)) < 0)
						return -1;
					continue;
				}
				// Inside double quotes a backslash is special only before these characters; in
				// "a\b" it is kept.
				if (d == '\\' && s < end && strchr("$`\"\\\n", *s) != NULL) {
					d = *s++;
					if (d == '\n')
						continue;
				}
				if (put_pat(ex, d, 1, magic) != 0)
					return -1;
			}
			s++;
			continue;
		}
		if (c == '$') {
			if ((r = variable(ex, &s, end, 0, magic)) < 0)
				return -1;
			wrote |= r;
			continue;
		}
		if (c == '\\' && s < end) {
			c = *s++;
			// A backslash before a newline joins the lines: both vanish, and the word does not
			// count as quoted.
			if (c == '\n')
				continue;
			quoted_any = 1;
			if (put_pat(ex, c, 1, magic) != 0)
				return -1;
			continue;
		}
		if (put_pat(ex, c, 0, magic) != 0)
			return -1;
		wrote = 1;
	}
	*present = quoted_any || wrote;
	return 0;
}

// Pattern form to plain text, in place.
static void unescape(char *s)
{
	char *d = s;
	for (; *s != '\0'; s++) {
		if (*s == '\\' && s[1] != '\0')
			s++;
		*d++ = *s;
	}
	*d = '\0';
}

// Expands variables unless the delimiter was quoted; quote characters in the body are ordinary
// text. Everything is written as quoted pattern text, so variable() can be shared, and unescape()
// then turns it back into plain text.
int sh_expand_here(struct sh_expander *ex, const struct sh_redir *r, char **out, size_t *len)
{
	size_t start = ex->used;
	const char *s = r->body, *end = r->body + r->bodylen;
	int magic = 0;
	while (s < end) {
		char c = *s++;
		if (!r->literal && c == '$') {
			if (variable(ex, &s, end, 1, &magic) < 0)
				return -1;
			continue;
		}
		if (!r->literal && c == '\\' && s < end && strchr("$`\\\n", *s) != NULL) {
			c = *s++;
			if (c == '\n')
				continue;
		}
		if (put_pat(ex, c, 1, &magic) != 0)
			return -1;
	}
	if (put(ex, '\0') != 0)
		return -1;
	*out = ex->buf + start;
	unescape(*out);
	*len = strlen(*out);
	return 0;
}

// Escaped characters are passed over, so "\*" has no magic and "\**" does.
static int has_magic(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (p[i] == '\\' && i + 1 < n)
			i++;
		else if (p[i] == '*' || p[i] == '?' || p[i] == '[')
			return 1;
	}
	return 0;
}

// [...] at p (just past '['): 1 match, 0 not, -1 not a class (a plain '[').
static int class_match(const char **pp, char c)
{
	const char *p = *pp;
	int negate = *p == '!' || *p == '^';
	if (negate)
		p++;
	int found = 0, first = 1;
	// A ']' in first place is a member and does not close the class, so "[]a]" matches ']' or 'a'.
	while (*p != ']' || first) {
		if (*p == '\0')
			return -1;
		char lo = *p++;
		if (lo == '\\' && *p != '\0')
			lo = *p++;
		char hi = lo;
		// A '-' makes a range only with something other than ']' after it; in "[a-]" it is a plain
		// member.
		if (*p == '-' && p[1] != ']' && p[1] != '\0') {
			p++;
			hi = *p++;
			if (hi == '\\' && *p != '\0')
				hi = *p++;
		}
		// Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is
		// signed.
		if ((unsigned char)c >= (unsigned char)lo && (unsigned char)c <= (unsigned char)hi)
			found = 1;
		first = 0;
	}
	*pp = p + 1;
	return found != negate;
}

// Does the pattern element at p match c? *next is past it.
static int match_one(const char *p, char c, const char **next)
{
	if (*p == '?') {
		*next = p + 1;
		return 1;
	}
	if (*p == '[') {
		const char *q = p + 1;
		// class_match() moves q only when the class is closed. Otherwise the '[' is compared below
		// as an ordinary character.
		int m = class_match(&q, c);
		if (m >= 0) {
			*next = q;
			return m;
		}
	}
	char want = *p++;
	if (want == '\\' && *p != '\0')
		want = *p++;
	*next = p;
	return want == c;
}

// Only the last '*' is ever retried, so a pattern of many stars costs
// the product of the lengths, not their power.
static int match_from(const char *p, const char *s)
{
	const char *star_p = NULL, *star_s = NULL;
	while (*s != '\0') {
		if (*p == '*') {
			while (*p == '*')
				p++;
			if (*p == '\0')
				return 1;
			star_p = p;
			star_s = s;
			continue;
		}
		const char *next;
		if (*p != '\0' && match_one(p, *s, &next)) {
			p = next;
			s++;
			continue;
		}
		if (star_p == NULL)
			return 0;
		// Lets the last star take one more character and starts again after it. With "*ab" and
		// "aab", the star first takes nothing and 'b' fails against the second 'a'; then it takes
		// one 'a' and "ab" matches.
		p = star_p;
		s = ++star_s;
	}
	while (*p == '*')
		p++;
	return *p == '\0';
}

// A leading '.' must be written out in the pattern: neither "*" nor "[.]*" matches ".profile", but
// ".*" does.
int sh_match(const char *pattern, const char *name)
{
	if (name[0] == '.' && pattern[0] != '.' && !(pattern[0] == '\\' && pattern[1] == '.'))
		return 0;
	return match_from(pattern, name);
}

// State shared by all levels of one word's search. argc points at the caller's count, so matches
// land directly in its argv.
struct globber {
	struct sh_expander *ex;
	char **argv;
	int *argc;
	int max;
	int found;
	int error;
};

// Works with glob_entry() in turns: this lists a directory for one component, and glob_entry()
// comes back here for the next with each name that matched.
static void glob_level(struct globber *g, char *path, size_t plen, const char *rest);

// Lives on the stack of glob_level(), so listdir must make all its calls to glob_entry() before it
// returns.
struct level_arg {
	struct globber *g;
	char *path;
	size_t plen;
	char comp[256];     // this component's pattern
	const char *rest;   // after it ("" at the last)
};

static void glob_entry(void *argp, const char *name)
{
	struct level_arg *a = argp;
	struct globber *g = a->g;
	if (g->error || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
	    !sh_match(a->comp, name))
		return;
	size_t n = strlen(name);
	// Leaves room for a '/' and the NUL in the 1024-byte path; a longer name is skipped.
	if (a->plen + n + 2 > 1024)
		return;
	memcpy(a->path + a->plen, name, n);
	a->path[a->plen + n] = '\0';
	if (*a->rest != '\0') {
		a->path[a->plen + n] = '/';
		glob_level(g, a->path, a->plen + n + 1, a->rest);
		// All levels share path, so it is cut back to this level's prefix before the next entry.
		a->path[a->plen] = '\0';
		return;
	}
	if (*g->argc >= g->max) {
		set_msg(g->ex->msg, sizeof(g->ex->msg), "too many arguments", NULL);
		g->error = 1;
		return;
	}
	// The whole path is copied to the expander's buffer, since path is overwritten by the next
	// match.
	size_t at = g->ex->used;
	for (size_t i = 0; i <= a->plen + n; i++)
		if (put(g->ex, a->path[i]) != 0) {
			g->error = 1;
			return;
		}
	g->argv[(*g->argc)++] = g->ex->buf + at;
	g->found++;
	a->path[a->plen] = '\0';
}

// path[0..plen) is a directory prefix ending in '/' (or empty); rest the
// pattern's components still to match.
static void glob_level(struct globber *g, char *path, size_t plen, const char *rest)
{
	while (*rest == '/')
		rest++;
	const char *slash = strchr(rest, '/');
	size_t clen = slash != NULL ? (size_t)(slash - rest) : strlen(rest);
	if (clen == 0)
		return;
	if (!has_magic(rest, clen) && slash != NULL) {
		// A plain directory on the way: taken as written.
		if (plen + clen + 2 > 1024)
			return;
		for (size_t i = 0; i < clen; i++) {
			char c = rest[i];
			if (c == '\\' && i + 1 < clen)
				c = rest[++i];
			path[plen++] = c;
		}
		path[plen++] = '/';
		path[plen] = '\0';
		glob_level(g, path, plen, slash + 1);
		return;
	}
	struct level_arg a;
	if (clen >= sizeof(a.comp))
		return;
	a.g = g;
	a.path = path;
	a.plen = plen;
	memcpy(a.comp, rest, clen);
	a.comp[clen] = '\0';
	a.rest = slash != NULL ? slash + 1 : "";
	// A separate copy, because glob_entry() writes into path while the directory is being listed.
	// An empty string here means that the pattern had no directory part; "/" keeps its slash.
	char dir[1024];
	memcpy(dir, path, plen);
	dir[plen] = '\0';
	if (plen > 1)
		dir[plen - 1] = '\0'; // "a/b/" is listed as "a/b"
	g->ex->listdir(g->ex->ctx, dir, glob_entry, &a);
}

static int compare(const char *a, const char *b)
{
	return strcmp(a, b);
}

// Appends to argv from *argc on. max does not count the closing NULL, so argv needs max + 1 slots.
// The arguments point into ex->buf, which has to live as long as they do.
int sh_expand(struct sh_expander *ex, const struct sh_word *w, int glob, char **argv,
	      int *argc, int max)
{
	for (; w != NULL; w = w->next) {
		size_t at = ex->used;
		int present = 0, magic = 0;
		if (expand_word(ex, w, &present, &magic) != 0 || put(ex, '\0') != 0)
			return -1;
		if (!present) {
			// The word gave nothing, so its NUL is taken back and no argument is added.
			ex->used = at;
			continue;
		}
		char *pat = ex->buf + at;
		if (glob && magic && ex->listdir != NULL) {
			char path[1024];
			int first = *argc;
			struct globber g = {ex, argv, argc, max, 0, 0};
			size_t plen = 0;
			if (pat[0] == '/')
				path[plen++] = '/';
			path[plen] = '\0';
			glob_level(&g, path, plen, pat);
			if (g.error)
				return -1;
			// With no match the pattern falls through and becomes the argument itself, so "*.zz"
			// stays "*.zz".
			if (g.found > 0) {
				// Sorted, as a listing is.
				for (int i = first + 1; i < *argc; i++)
					for (int j = i; j > first && compare(argv[j - 1], argv[j]) > 0; j--) {
						char *t = argv[j];
						argv[j] = argv[j - 1];
						argv[j - 1] = t;
					}
				continue;
			}
		}
		// Must wait until the search is over, which needs the backslashes to tell quoted
		// characters from patterns.
		unescape(pat);
		if (*argc >= max) {
			set_msg(ex->msg, sizeof(ex->msg), "too many arguments", NULL);
			return -1;
		}
		argv[(*argc)++] = pat;
	}
	argv[*argc] = NULL;
	return 0;
}

// Gives exactly one string, with no file name search: a pattern stays as text, and a word that
// expands to nothing becomes "" where sh_expand() would drop it.
int sh_expand_one(struct sh_expander *ex, const struct sh_word *w, char **out)
{
	size_t at = ex->used;
	int present = 0, magic = 0;
	struct sh_word one = *w;
	one.next = NULL;
	if (expand_word(ex, &one, &present, &magic) != 0 || put(ex, '\0') != 0)
		return -1;
	*out = ex->buf + at;
	unescape(*out);
	return 0;
}
