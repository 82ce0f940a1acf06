// The shell's parser and expander under libFuzzer: any text either gives
// a tree that holds together (every command has something in it, every
// word lies in the text, compound commands have their parts) or stops
// with a message; expanding every command's words in a small buffer
// gives fields inside it or a message, never a fault; so does a
// here-document's body.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../user/bin/sh/parse.h"

static const char *lookup(void *, const char *name)
{
	if (name[0] == 'L')
		return "a value long enough to fill a small buffer *quickly*";
	return name[0] == 'E' ? "" : nullptr;
}

static int listdir(void *, const char *dir, void (*fn)(void *, const char *), void *arg)
{
	static const char *const names[] = {"a", "b.c", ".h", "dir", "x*y", "[z]"};
	// A finite tree, three levels deep (patterns over an endless one
	// take endless time, as they would on a real one).
	int depth = 0;
	for (const char *c = dir; *c != '\0'; c++)
		depth += *c == '/';
	if (depth > 3 || strlen(dir) > 40)
		return -1;
	for (const char *n : names)
		fn(arg, n);
	return 0;
}

static const std::string *text;

static void check_words(const sh_word *w)
{
	for (; w != nullptr; w = w->next)
		if (w->text < text->c_str() || w->text + w->len > text->c_str() + text->size() ||
		    w->len == 0)
			abort();
}

static void check(const sh_node *n, int depth)
{
	if (n == nullptr || depth > 10000)
		return;
	check_words(n->words);
	check_words(n->assigns);
	for (const sh_redir *r = n->redirs; r != nullptr; r = r->next) {
		if (r->target == nullptr || r->fd < 0 || r->fd > 9)
			abort();
		if (r->kind != SH_R_HERE) {
			check_words(r->target);
			continue;
		}
		// A here-document: its delimiter and body are copies, NUL-ended;
		// the body expands inside a small buffer or says why not.
		if (r->target->text[r->target->len] != '\0' || r->body == nullptr ||
		    strlen(r->body) != r->bodylen)
			abort();
		char buf[96];
		sh_expander ex = {};
		ex.lookup = lookup;
		ex.buf = buf;
		ex.size = sizeof(buf);
		char *out;
		size_t len;
		if (sh_expand_here(&ex, r, &out, &len) == 0) {
			if (out < buf || out + len >= buf + sizeof(buf) || out[len] != '\0')
				abort();
		} else if (ex.msg[0] == '\0') {
			abort();
		}
	}
	switch (n->kind) {
	case SH_N_SIMPLE:
		if (n->words == nullptr && n->assigns == nullptr && n->redirs == nullptr)
			abort();
		{
			char buf[128];
			sh_expander ex = {};
			ex.lookup = lookup;
			ex.listdir = listdir;
			ex.buf = buf;
			ex.size = sizeof(buf);
			char *argv[17];
			int argc = 0;
			if (sh_expand(&ex, n->words, 1, argv, &argc, 16) == 0) {
				for (int i = 0; i < argc; i++)
					if (argv[i] < buf || argv[i] >= buf + sizeof(buf) ||
					    memchr(argv[i], 0, buf + sizeof(buf) - argv[i]) == nullptr)
						abort();
				if (argv[argc] != nullptr)
					abort();
			} else if (ex.msg[0] == '\0') {
				abort();
			}
		}
		break;
	case SH_N_PIPE:
	case SH_N_AND:
	case SH_N_OR:
		if (n->a == nullptr || n->b == nullptr)
			abort();
		break;
	case SH_N_IF:
	case SH_N_WHILE:
	case SH_N_UNTIL:
		if (n->a == nullptr || n->b == nullptr)
			abort();
		break;
	case SH_N_FOR:
		if (n->name == nullptr || n->b == nullptr)
			abort();
		break;
	default:
		if (n->a == nullptr)
			abort();
		break;
	}
	check(n->a, depth + 1);
	check(n->b, depth + 1);
	check(n->c, depth + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048)
		return 0;
	std::string s(reinterpret_cast<const char *>(data), size);
	s = s.c_str(); // the shell's texts end at a NUL
	text = &s;
	static char arena[1 << 16];
	sh_node *root;
	char msg[SH_MSGLEN];
	int r = sh_parse(s.c_str(), arena, sizeof(arena), &root, msg, sizeof(msg));
	if (r != SH_OK) {
		if (msg[0] == '\0' || (r != SH_ERROR && r != SH_INCOMPLETE))
			abort();
		return 0;
	}
	check(root, 0);
	return 0;
}
