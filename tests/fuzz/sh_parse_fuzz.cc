// The shell's command-line parser under libFuzzer: any line either gives
// pipelines that hold together (every command has something in it, the
// argument vectors end in a null, paths are not empty, every word lies
// in the arena) or stops with a message, and the whole-line check agrees
// with parsing the line pipeline by pipeline.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../user/bin/sh/parse.h"

static const char *lookup(void *, const char *name)
{
	if (name[0] == 'L')
		return "a value long enough to fill a small arena quickly";
	return name[0] == 'E' ? "" : nullptr;
}

static bool in(const char *p, const char *arena, size_t size)
{
	return p >= arena && p < arena + size && memchr(p, 0, arena + size - p) != nullptr;
}

static void check(const sh_pipeline &p, const char *arena, size_t size)
{
	if (p.ncmd < 1 || p.ncmd > SH_MAXCMDS)
		abort();
	for (int c = 0; c < p.ncmd; c++) {
		const sh_cmd &cmd = p.cmd[c];
		if (cmd.argc == 0 && cmd.nredir == 0 && cmd.nassign == 0)
			abort();
		if (cmd.argc > SH_MAXARGS || cmd.argv[cmd.argc] != nullptr)
			abort();
		for (int i = 0; i < cmd.argc; i++)
			if (!in(cmd.argv[i], arena, size))
				abort();
		for (int i = 0; i < cmd.nassign; i++)
			if (!in(cmd.assign[i], arena, size) || !sh_is_assignment(cmd.assign[i]))
				abort();
		for (int i = 0; i < cmd.nredir; i++)
			if (!in(cmd.redir[i].path, arena, size) || cmd.redir[i].path[0] == '\0' ||
			    cmd.redir[i].fd < 0 || cmd.redir[i].fd > 9)
				abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	std::string line(reinterpret_cast<const char *>(data), size);
	line = line.c_str(); // the shell's lines end at a NUL
	static sh_pipeline p;
	char arena[256];
	sh_parser ps;
	sh_begin(&ps, line.c_str(), arena, sizeof(arena), lookup, nullptr);
	int r;
	while ((r = sh_next(&ps, &p)) > 0)
		check(p, arena, sizeof(arena));
	if (r < 0 && ps.msg[0] == '\0')
		abort();
	char msg[SH_MSGLEN];
	int whole = sh_check(line.c_str(), msg, sizeof(msg));
	// The check gives every variable a one-letter value, so what it
	// refuses fails here too, but for the count of words (unset variables
	// vanish here) and the room in this small arena.
	if (whole != 0 && r == 0 && strcmp(msg, "line too long") != 0 &&
	    strcmp(msg, "too many arguments") != 0)
		abort();
	return 0;
}
