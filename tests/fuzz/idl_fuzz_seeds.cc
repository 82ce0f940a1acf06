// Writes the fuzzers' seed corpus: encodings of random objects, each file
// one selector byte and the encoding.
//   idl_fuzz_seeds DIR COUNT TYPE/TLVSELECTORS/IDRSELECTORS...
// writes COUNT random objects of each TYPE, in TLV form under each digit
// of TLVSELECTORS and in IDR form under each digit of IDRSELECTORS (for
// example rts_msg/01/2). TYPE:CODE keeps only union objects whose
// discriminator (the first word) is CODE, so that every arm gets seeds
// (rts_msg:10/01/2).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "idl/idl_gen_test.h"

namespace {

bool write_seed(const std::string &path, uint8_t sel, const std::vector<uint8_t> &enc)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = std::fwrite(&sel, 1, 1, f) == 1 && std::fwrite(enc.data(), 1, enc.size(), f) == enc.size();
	return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: %s DIR COUNT TYPE/TLVSELS/IDRSELS...\n", argv[0]);
		return 2;
	}
	const std::string dir = argv[1];
	const int count = std::atoi(argv[2]);
	for (int a = 3; a < argc; a++) {
		std::string entry = argv[a];
		size_t s1 = entry.find('/'), s2 = entry.find('/', s1 + 1);
		if (s1 == std::string::npos || s2 == std::string::npos) {
			std::fprintf(stderr, "bad entry %s\n", argv[a]);
			return 2;
		}
		std::string name = entry.substr(0, s1);
		std::string tag = name;
		bool want_code = false;
		uint32_t code = 0;
		if (size_t c = name.find(':'); c != std::string::npos) {
			code = uint32_t(std::atoi(name.c_str() + c + 1));
			want_code = true;
			tag = name.substr(0, c) + "-" + name.substr(c + 1);
			name = name.substr(0, c);
		}
		std::string tsel = entry.substr(s1 + 1, s2 - s1 - 1), isel = entry.substr(s2 + 1);
		const idl_test_type *t = idl_test_find(name.c_str());
		if (t == nullptr) {
			std::fprintf(stderr, "no type %s\n", name.c_str());
			return 2;
		}
		uint32_t draw = 0;
		for (int i = 0; i < count; i++) {
			std::vector<uint64_t> obj(t->size / 8 + 1);
			for (;;) {
				idl_test_rng rng{draw++ * 2654435761u + 17};
				t->fill(obj.data(), &rng, 0);
				uint32_t disc;
				std::memcpy(&disc, obj.data(), 4);
				if (!want_code || disc == code)
					break;
				t->drop(obj.data());
				std::memset(obj.data(), 0, obj.size() * 8);
				if (draw > 100000) {
					std::fprintf(stderr, "no %s of code %#x\n", name.c_str(), code);
					return 2;
				}
			}
			std::vector<uint8_t> tlv(t->tlv_encode(obj.data(), nullptr, nullptr, 0));
			t->tlv_encode(obj.data(), nullptr, tlv.data(), uint32_t(tlv.size()));
			std::vector<uint8_t> idr;
			if (t->idr_encode) {  // the compact form has none
				idr.resize(t->idr_encode(obj.data(), nullptr, 0));
				t->idr_encode(obj.data(), idr.data(), uint32_t(idr.size()));
			}
			t->drop(obj.data());
			for (int form = 0; form < 2; form++) {
				if (form == 1 && !t->idr_encode)
					continue;
				const std::string &sels = form == 0 ? tsel : isel;
				for (char c : sels) {
					std::string path = dir + "/" + tag + "-" + std::to_string(i) + (form == 0 ? "-tlv-" : "-idr-") + c;
					if (!write_seed(path, uint8_t(c - '0'), form == 0 ? tlv : idr)) {
						std::perror(path.c_str());
						return 1;
					}
				}
			}
		}
	}
	return 0;
}
