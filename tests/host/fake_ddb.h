#pragma once
// Host stand-ins for the debugger around its lexer, expressions,
// variables and line editor (fake_ddb.cc).

#include <map>
#include <stdexcept>
#include <string>

namespace fake_ddb {
struct Error : std::runtime_error {
	explicit Error(const std::string &m) : std::runtime_error(m) {}
};
extern std::map<std::string, long> symbols;
extern std::map<unsigned long, long> memory;
// The width and signedness of the last word db_get_value read.
extern int get_size;
extern bool get_signed;
extern bool secure;
extern bool have_frame;   // whether the register $eax is available
extern long eax;
// Watchpoint insertions and removals run control asked for.
extern int watch_sets, watch_clears;
} // namespace fake_ddb
