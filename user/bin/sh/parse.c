// Words, quotes, variables, redirections and the operators of a command
// line. Expansion happens as each pipeline is parsed; the result is not
// split again (a variable's value stays one word).

#include "parse.h"

#include <string.h>

enum tok {
	T_WORD,
	T_REDIR,
	T_PIPE,
	T_SEQ,
	T_BG,
	T_AND,
	T_OR,
	T_END,
	T_ERROR,
};

struct token {
	enum tok kind;
	char *word;        // T_WORD: the expanded text (null: expanded to nothing)
	int assignment;    // T_WORD: NAME=... as written
	struct sh_redir redir; // T_REDIR: fd and kind
	const char *op;    // its text, for messages
};

static void fail(struct sh_parser *ps, const char *a, const char *b)
{
	size_t n = strlen(a);
	if (n >= SH_MSGLEN)
		n = SH_MSGLEN - 1;
	memcpy(ps->msg, a, n);
	ps->msg[n] = '\0';
	if (b != NULL) {
		size_t m = strlen(b);
		if (m > SH_MSGLEN - 1 - n)
			m = SH_MSGLEN - 1 - n;
		memcpy(ps->msg + n, b, m);
		ps->msg[n + m] = '\0';
	}
}

static int put(struct sh_parser *ps, char c)
{
	if (ps->arena_used >= ps->arena_size) {
		fail(ps, "line too long", NULL);
		return -1;
	}
	ps->arena[ps->arena_used++] = c;
	return 0;
}

static int name_char(char c, int first)
{
	return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (!first && c >= '0' && c <= '9');
}

int sh_valid_name(const char *s, size_t len)
{
	if (len == 0)
		return 0;
	for (size_t i = 0; i < len; i++)
		if (!name_char(s[i], i == 0))
			return 0;
	return 1;
}

int sh_is_assignment(const char *word)
{
	const char *eq = strchr(word, '=');
	return eq != NULL && sh_valid_name(word, (size_t)(eq - word));
}

static int is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static int ends_word(char c)
{
	return c == '\0' || c == '\n' || is_blank(c) || c == '|' || c == '&' || c == ';' ||
	       c == '<' || c == '>';
}

// "$?", "$$", "$NAME" or "${NAME}" at ps->pos (just past the '$'); a '$'
// before anything else stands for itself.
static int expand(struct sh_parser *ps)
{
	const char *s = ps->pos;
	char name[64];
	size_t len;
	if (*s == '?' || *s == '$') {
		name[0] = *s;
		len = 1;
		ps->pos = s + 1;
	} else if (*s == '{') {
		const char *close = strchr(s, '}');
		if (close == NULL) {
			fail(ps, "missing closing }", NULL);
			return -1;
		}
		len = (size_t)(close - s - 1);
		int special = len == 1 && (s[1] == '?' || s[1] == '$');
		if (!special && (!sh_valid_name(s + 1, len) || len >= sizeof(name))) {
			fail(ps, "bad substitution", NULL);
			return -1;
		}
		memcpy(name, s + 1, len);
		ps->pos = close + 1;
	} else if (name_char(*s, 1)) {
		len = 0;
		while (name_char(s[len], 0) && len < sizeof(name) - 1)
			len++;
		memcpy(name, s, len);
		ps->pos = s + len;
	} else {
		return put(ps, '$');
	}
	name[len] = '\0';
	const char *v = ps->lookup != NULL ? ps->lookup(ps->ctx, name) : NULL;
	for (; v != NULL && *v != '\0'; v++)
		if (put(ps, *v) != 0)
			return -1;
	return 0;
}

static int single_quoted(struct sh_parser *ps)
{
	const char *close = strchr(ps->pos, '\'');
	if (close == NULL) {
		fail(ps, "missing closing '", NULL);
		return -1;
	}
	for (const char *c = ps->pos; c < close; c++)
		if (put(ps, *c) != 0)
			return -1;
	ps->pos = close + 1;
	return 0;
}

// Inside double quotes '$' expands and a backslash keeps only $ ` " \.
static int double_quoted(struct sh_parser *ps)
{
	for (;;) {
		char c = *ps->pos;
		if (c == '\0') {
			fail(ps, "missing closing \"", NULL);
			return -1;
		}
		ps->pos++;
		if (c == '"')
			return 0;
		if (c == '$') {
			if (expand(ps) != 0)
				return -1;
			continue;
		}
		if (c == '\\' && strchr("$`\"\\", *ps->pos) != NULL && *ps->pos != '\0')
			c = *ps->pos++;
		if (put(ps, c) != 0)
			return -1;
	}
}

// One word at ps->pos into the arena; t->word is null when nothing was
// written and nothing quoted (an unset variable alone).
static int read_word(struct sh_parser *ps, struct token *t)
{
	size_t start = ps->arena_used;
	int quoted = 0;
	const char *raw = ps->pos;
	while (!ends_word(*ps->pos)) {
		char c = *ps->pos++;
		int r = 0;
		if (c == '\'') {
			quoted = 1;
			r = single_quoted(ps);
		} else if (c == '"') {
			quoted = 1;
			r = double_quoted(ps);
		} else if (c == '$') {
			r = expand(ps);
		} else if (c == '\\' && *ps->pos != '\0') {
			quoted = 1;
			r = put(ps, *ps->pos++);
		} else {
			r = put(ps, c);
		}
		if (r != 0)
			return -1;
	}
	if (put(ps, '\0') != 0)
		return -1;
	t->kind = T_WORD;
	t->word = quoted || ps->arena_used - start > 1 ? ps->arena + start : NULL;
	const char *eq = raw;
	while (name_char(*eq, eq == raw))
		eq++;
	t->assignment = *eq == '=' && eq > raw;
	return 0;
}

static void redir_token(struct sh_parser *ps, struct token *t, int fd)
{
	t->kind = T_REDIR;
	char c = *ps->pos++;
	if (c == '<') {
		t->redir.kind = SH_R_IN;
		t->redir.fd = fd < 0 ? 0 : fd;
		t->op = "<";
	} else if (*ps->pos == '>') {
		ps->pos++;
		t->redir.kind = SH_R_APPEND;
		t->redir.fd = fd < 0 ? 1 : fd;
		t->op = ">>";
	} else {
		t->redir.kind = SH_R_OUT;
		t->redir.fd = fd < 0 ? 1 : fd;
		t->op = ">";
	}
}

static void next_token(struct sh_parser *ps, struct token *t)
{
	memset(t, 0, sizeof(*t));
	while (is_blank(*ps->pos))
		ps->pos++;
	const char *s = ps->pos;
	char c = *s;
	if (c == '\0' || c == '\n' || c == '#') {
		t->kind = T_END;
		t->op = "end of line";
		return;
	}
	if (c >= '0' && c <= '9' && (s[1] == '<' || s[1] == '>')) {
		ps->pos++;
		redir_token(ps, t, c - '0');
		return;
	}
	if (c == '<' || c == '>') {
		redir_token(ps, t, -1);
		return;
	}
	int two = s[1] == c;
	if (c == '|') {
		t->kind = two ? T_OR : T_PIPE;
		t->op = two ? "||" : "|";
	} else if (c == '&') {
		t->kind = two ? T_AND : T_BG;
		t->op = two ? "&&" : "&";
	} else if (c == ';') {
		t->kind = T_SEQ;
		t->op = ";";
		two = 0;
	} else {
		if (read_word(ps, t) != 0)
			t->kind = T_ERROR;
		return;
	}
	ps->pos += two ? 2 : 1;
}

void sh_begin(struct sh_parser *ps, const char *line, char *arena, size_t arena_size,
	      sh_lookup_fn lookup, void *ctx)
{
	memset(ps, 0, sizeof(*ps));
	ps->pos = line;
	ps->arena = arena;
	ps->arena_size = arena_size;
	ps->lookup = lookup;
	ps->ctx = ctx;
}

static int cmd_empty(const struct sh_cmd *c)
{
	return c->argc == 0 && c->nredir == 0 && c->nassign == 0;
}

static int add_word(struct sh_parser *ps, struct sh_cmd *c, const struct token *t)
{
	if (t->word == NULL)
		return 0;
	if (c->argc == 0 && t->assignment) {
		if (c->nassign == SH_MAXASSIGN) {
			fail(ps, "too many assignments", NULL);
			return -1;
		}
		c->assign[c->nassign++] = t->word;
		return 0;
	}
	if (c->argc == SH_MAXARGS) {
		fail(ps, "too many arguments", NULL);
		return -1;
	}
	c->argv[c->argc++] = t->word;
	return 0;
}

static int add_redir(struct sh_parser *ps, struct sh_cmd *c, struct token *t)
{
	const char *op = t->op;
	struct sh_redir r = t->redir;
	next_token(ps, t);
	if (t->kind == T_ERROR)
		return -1;
	if (t->kind != T_WORD) {
		fail(ps, "missing file name after ", op);
		return -1;
	}
	if (t->word == NULL || t->word[0] == '\0') {
		fail(ps, "empty file name after ", op);
		return -1;
	}
	if (c->nredir == SH_MAXREDIR) {
		fail(ps, "too many redirections", NULL);
		return -1;
	}
	r.path = t->word;
	c->redir[c->nredir++] = r;
	return 0;
}

// The end of a pipeline at operator t: checks what it ends and records
// the connector.
static int finish(struct sh_parser *ps, struct sh_pipeline *p, const struct token *t)
{
	struct sh_cmd *c = &p->cmd[p->ncmd];
	if (cmd_empty(c)) {
		// After '|', "&&" or "||" a command must follow.
		if (p->ncmd > 0 || (t->kind == T_END && ps->after != NULL)) {
			fail(ps, "missing command after ", p->ncmd > 0 ? "|" : ps->after);
			return -1;
		}
		if (t->kind == T_END)
			return 0;
		fail(ps, "syntax error near ", t->op);
		return -1;
	}
	p->ncmd++;
	p->background = t->kind == T_BG;
	p->next = t->kind == T_AND ? SH_AND : t->kind == T_OR ? SH_OR :
		  t->kind == T_END ? SH_END : SH_SEQ;
	ps->after = t->kind == T_AND || t->kind == T_OR ? t->op : NULL;
	return 1;
}

int sh_next(struct sh_parser *ps, struct sh_pipeline *p)
{
	memset(p, 0, sizeof(*p));
	ps->arena_used = 0;
	for (;;) {
		struct token t;
		struct sh_cmd *c = &p->cmd[p->ncmd];
		next_token(ps, &t);
		int r = 0;
		switch (t.kind) {
		case T_ERROR:
			return -1;
		case T_WORD:
			r = add_word(ps, c, &t);
			break;
		case T_REDIR:
			r = add_redir(ps, c, &t);
			break;
		case T_PIPE:
			if (cmd_empty(c)) {
				fail(ps, "syntax error near ", t.op);
				return -1;
			}
			if (++p->ncmd == SH_MAXCMDS) {
				fail(ps, "pipeline too long", NULL);
				return -1;
			}
			break;
		default:
			return finish(ps, p, &t);
		}
		if (r != 0)
			return -1;
	}
}

// Every variable stands for one letter here: the syntax must not depend on
// values the line has not set yet ("cat < $F" is sound whatever F holds).
static const char *placeholder(void *ctx, const char *name)
{
	(void)ctx;
	(void)name;
	return "x";
}

int sh_check(const char *line, char *msg, size_t msglen)
{
	static struct sh_pipeline p;
	static char arena[16384];
	struct sh_parser ps;
	sh_begin(&ps, line, arena, sizeof(arena), placeholder, NULL);
	int r;
	while ((r = sh_next(&ps, &p)) > 0)
		;
	if (r < 0 && msglen > 0) {
		strncpy(msg, ps.msg, msglen - 1);
		msg[msglen - 1] = '\0';
	}
	return r < 0 ? -1 : 0;
}
