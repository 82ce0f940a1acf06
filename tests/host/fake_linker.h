#pragma once
// A symbol table for the kernel linker's debugger queries in host tests.

#include <string>
#include <vector>

#include "sys/types.h"

namespace fake {
struct Symbol {
	std::string name;
	vm_offset_t value;
	size_t size;
};
extern std::vector<Symbol> symbols;
} // namespace fake
