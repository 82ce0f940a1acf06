// The shell's parser and word expander. A program (a line, or several
// lines when a compound command spans them) is parsed whole into a tree
// before any of it runs; words stay as written and are expanded each
// time their command runs (a loop sees new values). No system calls
// here: the caller looks variables up and lists directories, so the
// host tests drive it as it is.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SH_MAXARGS 256
#define SH_MSGLEN 96

// A word as written (quotes and all).
struct sh_word {
	const char *text;
	size_t len;
	struct sh_word *next;
};

enum sh_redir_kind {
	SH_R_IN,     // N<file
	SH_R_OUT,    // N>file
	SH_R_APPEND, // N>>file
	SH_R_DUP,    // N>&M, N<&M; target "-" closes N
	SH_R_HERE,   // N<<WORD (N<<-WORD: leading tabs dropped): the lines below
};

struct sh_redir {
	int fd;
	enum sh_redir_kind kind;
	struct sh_word *target;  // HERE: the delimiter as written
	const char *body;        // HERE: the lines up to the delimiter's, in the arena
	size_t bodylen;
	int literal;             // HERE: the delimiter was quoted: no expansion
	int strip_tabs;          // HERE: <<-
	struct sh_redir *next;
	struct sh_redir *pending; // HERE: the parser's bodies still to read
};

enum sh_node_kind {
	SH_N_SIMPLE, // words, assignments, redirections
	SH_N_PIPE,   // a | b
	SH_N_AND,    // a && b
	SH_N_OR,     // a || b
	SH_N_SEQ,    // a ; b
	SH_N_BG,     // a &  (b follows, or null)
	SH_N_NOT,    // ! a
	SH_N_IF,     // if a then b else c (elif: c is another if)
	SH_N_WHILE,  // while a do b
	SH_N_UNTIL,  // until a do b
	SH_N_FOR,    // for name in words do b
	SH_N_GROUP,  // { a; }
};

struct sh_node {
	enum sh_node_kind kind;
	struct sh_node *a, *b, *c;
	struct sh_word *words;   // SIMPLE: the command's words; FOR: the list
	struct sh_word *assigns; // SIMPLE: NAME=value words before them
	struct sh_redir *redirs; // SIMPLE and compound commands
	struct sh_word *name;    // FOR: the variable
	int has_in;              // FOR: "in" given (else the list is empty)
	const char *text;        // the source text of the command
	size_t textlen;
};

// Results of sh_parse.
#define SH_OK 0
#define SH_ERROR -1
#define SH_INCOMPLETE -2 // the text ends inside a command: more may follow

// Parses all of text (NUL-terminated) into nodes allocated from arena.
// *root is null for a text of blanks and comments. On an error, msg says
// what (also for SH_INCOMPLETE, in case no more text comes).
int sh_parse(const char *text, char *arena, size_t arena_size, struct sh_node **root,
	     char *msg, size_t msglen);

// Expansion.
// The value of a variable ("?", "$", "#", "0".."9" included), or null.
typedef const char *(*sh_lookup_fn)(void *ctx, const char *name);
// Calls fn for each name in directory dir ("" for the current one), in
// any order; returns -1 when it cannot be read.
typedef int (*sh_listdir_fn)(void *ctx, const char *dir,
			     void (*fn)(void *arg, const char *name), void *arg);

struct sh_expander {
	sh_lookup_fn lookup;
	sh_listdir_fn listdir; // null: no pathname expansion
	void *ctx;
	char *buf;             // the fields go here
	size_t size, used;
	char msg[SH_MSGLEN];
};

// Expands a list of words into fields appended at argv[*argc] (a null
// after the last): variables, quote removal, then pathname expansion of
// unquoted patterns (sorted; a pattern that matches nothing stays as
// written, less its quotes). A word that expands to nothing unquoted
// gives no field. Returns 0, or -1 with ex->msg.
int sh_expand(struct sh_expander *ex, const struct sh_word *w, int glob, char **argv,
	      int *argc, int max);
// One word to one string, without pathname expansion (redirection
// targets, assignments, "case" words): 0 or -1.
int sh_expand_one(struct sh_expander *ex, const struct sh_word *w, char **out);
// A here-document's body: variables and \$ \` \\ \newline, quotes kept
// as they are; a literal body is copied whole. 0 or -1.
int sh_expand_here(struct sh_expander *ex, const struct sh_redir *r, char **out, size_t *len);
// Does name match the pattern (* ? [...] [!...], \ quoting)? A leading
// '.' must be matched by a '.' of the pattern.
int sh_match(const char *pattern, const char *name);

// Is a word of the form NAME=value with a valid name?
int sh_is_assignment(const char *word);
// Is s a valid variable name (letters, digits, '_'; no leading digit)?
int sh_valid_name(const char *s, size_t len);

#ifdef __cplusplus
}
#endif
