// Prints the disassembler's line for each address read from stdin (hex,
// one per line) over a section's bytes: "ADDRESS LENGTH TEXT".
//   disasm_dump SECTION.bin BASE-ADDRESS < addresses

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db_disasm_glue.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s SECTION.bin BASE\n", argv[0]);
		return 2;
	}
	FILE *f = fopen(argv[1], "rb");
	if (f == nullptr) {
		perror(argv[1]);
		return 2;
	}
	std::vector<uint8_t> data;
	int c;
	while ((c = fgetc(f)) != EOF)
		data.push_back((uint8_t)c);
	fclose(f);
	disasm_glue::bytes = data.data();
	disasm_glue::length = data.size();
	disasm_glue::base = (uint32_t)strtoul(argv[2], nullptr, 16);
	char line[64];
	std::string text;
	while (fgets(line, sizeof(line), stdin) != nullptr) {
		uint32_t at = (uint32_t)strtoul(line, nullptr, 16);
		uint32_t next = disasm_glue::one(at, &text);
		printf("%x %u %s\n", at, next - at, text.c_str());
	}
	return 0;
}
