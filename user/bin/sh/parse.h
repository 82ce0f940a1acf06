// The shell's command-line parser: one pipeline at a time, so that "$?"
// and variables set by an earlier part of the line are seen by a later
// one. No system calls here: the host tests drive it as it is.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SH_MAXARGS 64
#define SH_MAXREDIR 8
#define SH_MAXASSIGN 8
#define SH_MAXCMDS 8
#define SH_MSGLEN 96

// How a pipeline joins the one after it.
enum sh_connector {
	SH_END,  // nothing follows
	SH_SEQ,  // ';' or '&' (then background is set)
	SH_AND,  // "&&"
	SH_OR,   // "||"
};

enum sh_redir_kind { SH_R_IN, SH_R_OUT, SH_R_APPEND };

struct sh_redir {
	int fd;
	enum sh_redir_kind kind;
	char *path;
};

struct sh_cmd {
	int argc;
	char *argv[SH_MAXARGS + 1];  // null-terminated
	int nredir;
	struct sh_redir redir[SH_MAXREDIR];
	int nassign;
	char *assign[SH_MAXASSIGN];  // "NAME=value" words before the command
};

struct sh_pipeline {
	int ncmd;
	struct sh_cmd cmd[SH_MAXCMDS];
	int background;
	enum sh_connector next;
};

// The value of a variable ("?" and "$" included), or null when unset.
typedef const char *(*sh_lookup_fn)(void *ctx, const char *name);

struct sh_parser {
	const char *pos;      // next character of the line
	char *arena;          // expanded words go here
	size_t arena_size, arena_used;
	sh_lookup_fn lookup;  // null: variables expand to nothing
	void *ctx;
	const char *after;    // "&&" or "||" that ended the last pipeline
	char msg[SH_MSGLEN];  // the error, when sh_next returns -1
};

void sh_begin(struct sh_parser *ps, const char *line, char *arena, size_t arena_size,
	      sh_lookup_fn lookup, void *ctx);
// The next pipeline of the line: 1 and *p filled, 0 at the end of the
// line (only blanks or a comment left), -1 on an error (ps->msg says
// which). Each call reuses the arena.
int sh_next(struct sh_parser *ps, struct sh_pipeline *p);
// The whole line checked without running anything: 0, or -1 with msg.
int sh_check(const char *line, char *msg, size_t msglen);
// Is a word of the form NAME=value with a valid name?
int sh_is_assignment(const char *word);
// Is s a valid variable name (letters, digits, '_'; no leading digit)?
int sh_valid_name(const char *s, size_t len);

#ifdef __cplusplus
}
#endif
