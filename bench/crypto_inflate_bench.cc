// Throughput of the kernel's DEFLATE decoder against the system zlib's
// inflate on the same streams, and of SHA-256, SHA-512, MD5 and AES-CBC,
// with zlib's CRC-32 over the same buffer as the yardstick. Under an
// emulator only the ratios mean anything.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_zlib.h"

#include "crypto/rijndael/rijndael-api-fst.h"
#include "crypto/sha2/sha2.h"
#include "sys/inflate.h"
#include "sys/md5.h"

namespace {

// Measures decoding speed on five generated DEFLATE streams, then the speed of the hashes and AES.
// For each stream main compresses the data with zlib, checks both decoders against the original,
// and only then times them with rate. The kernel decoder pulls and pushes bytes through the input
// and output callbacks, which share a Reader holding both positions. The second half measures
// crc32 once and divides every later figure by it.
double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Best of three rounds, each repeating fn for at least a quarter second;
// the result is bytes per second.
template <typename F> double rate(size_t bytes, F fn)
{
	double best = 0;
	for (int round = 0; round < 3; round++) {
		int reps = 0;
		double t0 = now(), t;
		// The clock is read after every call, so fn runs at least once and t covers whole calls
		// only.
		do {
			fn();
			reps++;
			t = now() - t0;
		} while (t < 0.25);
		// For example, 30 calls over 1048576 bytes in 0.26 s give about 121 million bytes per
		// second.
		double r = bytes * (double)reps / t;
		if (r > best)
			best = r;
	}
	return best;
}

std::string text(size_t n)
{
	static const char *w[] = {"route ", "10.20.30.0/24 ", "next-hop ", "ge-0/0/1.0 ",
				  "unicast ", "reject ", "interface ", "lo0.0 ", "\n"};
	std::mt19937 rng(1);
	std::string s;
	// Whole words may overshoot n; the resize below cuts the last one.
	while (s.size() < n)
		s += w[rng() % 9];
	s.resize(n);
	return s;
}

std::string mixed(size_t n)
{
	std::mt19937 rng(2);
	std::string s = text(n);
	// Steps of 1 to 16 bytes, 8.5 on average, so about one byte in nine is replaced by a random
	// one, which makes the text harder to compress.
	for (size_t i = 0; i < n; i += 1 + rng() % 16)
		s[i] = (char)rng();
	return s;
}

// Cursor over the compressed input and the output of one decoding run. It owns neither string, and
// out must already have its full size, since output never grows it.
struct Reader {
	const std::string *in;
	size_t pos;
	std::string *out;
	size_t outpos;
};

int input(void *p)
{
	Reader *r = (Reader *)p;
	// The cast keeps bytes from 0x80 up from becoming negative ints where char is signed.
	return r->pos < r->in->size() ? (unsigned char)(*r->in)[r->pos++] : GZ_EOF;
}

int output(void *p, u_char *buf, u_long len)
{
	Reader *r = (Reader *)p;
	// Checked before copying, so a stream that yields too much fails with a nonzero code and
	// leaves out unchanged by this call.
	if (r->outpos + len > r->out->size())
		return 99;
	memcpy(&(*r->out)[r->outpos], buf, len);
	r->outpos += len;
	return 0;
}

bool kernel_inflate(const std::string &in, std::string &out, u_char *window)
{
	Reader r = {&in, 0, &out, 0};
	struct inflate g = {};
	g.gz_private = &r;
	g.gz_input = input;
	g.gz_output = output;
	g.gz_slide = window;
	// A stream that ends early fails too: the output must fill out exactly.
	return inflate(&g) == 0 && r.outpos == out.size();
}

} // namespace

int main()
{
	std::fprintf(stdout, "inflate: MB/s of output, kernel decoder against zlib\n");
	std::fprintf(stdout, "  %-26s %9s %9s %9s %8s\n", "stream", "ratio", "kernel", "zlib",
		    "kern/zlib");
	// One window is reused by every kernel run; being static, it takes no stack.
	static u_char window[GZ_WSIZE];
	const struct {
		const char *name;
		std::string data;
		int level, strategy;
	} streams[] = {
	    {"text, dynamic (level 6)", text(1 << 20), 6, bz::default_strategy},
	    {"text, dynamic (level 1)", text(1 << 20), 1, bz::default_strategy},
	    {"text, fixed codes", text(1 << 20), 6, bz::fixed_strategy},
	    {"mixed, dynamic", mixed(1 << 20), 6, bz::default_strategy},
	    {"mixed, stored", mixed(1 << 20), 0, bz::default_strategy},
	};
	for (const auto &s : streams) {
		std::string z = bz::deflate_raw(s.data, s.level, s.strategy);
		std::string out(s.data.size(), '\0');
		// The timed calls below ignore their results, so correctness is settled here first.
		if (!kernel_inflate(z, out, window) || out != s.data ||
		    !bz::inflate_raw(z, out) || out != s.data) {
			std::fprintf(stdout, "  %s: decoders disagree\n", s.name);
			return 1;
		}
		double k = rate(out.size(), [&] { kernel_inflate(z, out, window); });
		double zl = rate(out.size(), [&] { bz::inflate_raw(z, out); });
		// The ratio is original size over compressed size, so stored data comes out slightly below
		// 1.
		std::fprintf(stdout, "  %-26s %8.2f:1 %9.1f %9.1f %8.2f\n", s.name,
			    (double)s.data.size() / z.size(), k / 1e6, zl / 1e6, k / zl);
	}

	std::vector<u_int8_t> buf(1 << 20);
	std::mt19937 rng(3);
	for (auto &b : buf)
		b = (u_int8_t)rng();
	const size_t n = buf.size();
	double crc = rate(n, [&] { bz::crc32(buf.data(), n, 0); });
	std::fprintf(stdout, "\nhashes and ciphers: MB/s over 1 MB, and against zlib's crc32 (%.1f MB/s)\n",
		    crc / 1e6);
	std::vector<u_int8_t> out(n);
	u_int8_t key[32] = {1, 2, 3}, iv[16] = {};
	// Holds the SHA-512 string and therefore also the shorter SHA-256 one.
	char hexbuf[SHA512_DIGEST_STRING_LENGTH];
	struct Row {
		const char *name;
		double r;
	};
	std::vector<Row> rows;
	rows.push_back({"SHA-256", rate(n, [&] { SHA256_Data(buf.data(), n, hexbuf); })});
	rows.push_back({"SHA-512", rate(n, [&] { SHA512_Data(buf.data(), n, hexbuf); })});
	rows.push_back({"MD5", rate(n, [&] {
				MD5_CTX c;
				u_int8_t d[16];
				MD5Init(&c);
				MD5Update(&c, buf.data(), (unsigned)n);
				MD5Final(d, &c);
			})});
	for (int bits : {128, 256}) {
		keyInstance ke, kd;
		cipherInstance ci;
		rijndael_makeKey(&ke, DIR_ENCRYPT, bits, (char *)key);
		rijndael_makeKey(&kd, DIR_DECRYPT, bits, (char *)key);
		rijndael_cipherInit(&ci, MODE_CBC, (char *)iv);
		// Must come before the decryption, which reads the ciphertext left in out.
		double e = rate(n, [&] {
			rijndael_blockEncrypt(&ci, &ke, buf.data(), (int)n * 8, out.data());
		});
		// Decrypts back into buf, which is also the plaintext for the next key size.
		double d = rate(n, [&] {
			rijndael_blockDecrypt(&ci, &kd, out.data(), (int)n * 8, buf.data());
		});
		rows.push_back({bits == 128 ? "AES-128-CBC encrypt" : "AES-256-CBC encrypt", e});
		rows.push_back({bits == 128 ? "AES-128-CBC decrypt" : "AES-256-CBC decrypt", d});
	}
	for (const auto &r : rows)
		std::fprintf(stdout, "  %-22s %9.1f MB/s  %6.3f x crc32\n", r.name, r.r / 1e6,
			    r.r / crc);
	return 0;
}
