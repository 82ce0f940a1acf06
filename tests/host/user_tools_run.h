// One case of a tool's table: command lines run in turn in one fixture
// directory (files a, b, e, nonl and d/f; user_tools_run.cc).
#pragma once

#include <stddef.h>

struct ToolStep {
	const char *cmd;
	const char *in;
	const char *out;
	const char *err;
	int status;
};

struct ToolCase {
	const char *name;
	ToolStep steps[8];
};

void run_tool_cases(const ToolCase *cases, size_t n);
#define RUN_TOOL_CASES(table) run_tool_cases(table, sizeof(table) / sizeof(table[0]))
