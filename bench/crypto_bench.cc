// Throughput of the kernel's SHA-256, SHA-512, MD5, AES-CBC and CRC-32
// (both forms) over 1 MB, in one process with interleaved rounds. CRC-32 has a peer in
// zlib's crc32; for the others this host has no 32-bit library to compare
// with, so zlib's crc32 over the same buffer, timed in the same rounds, is
// the yardstick. Each round's result is compared with the first one's
// (digests) or decrypted back (AES).

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_zlib.h"

#include "crypto/rijndael/rijndael-api-fst.h"
#include "crypto/sha2/sha2.h"
#include "sys/libkern.h"
#include "sys/md5.h"

// The C library's printf, not the kernel's.
#undef printf

// Times each kernel routine over one pseudo-random buffer against zlib's crc32 over the same
// bytes, and prints a row per routine. Every row passes two sides and two checks to
// bench::interleaved, and all failed checks add up in bad, which decides the exit status. The rows
// share result buffers, so their order matters: each digest's expected value is computed just
// before its row, and AES decryption consumes what the encryption row left in enc.
int main()
{
	std::vector<u_int8_t> buf(1 << 20);
	std::mt19937 rng(3);
	for (auto &b : buf)
		b = (u_int8_t)rng();
	const size_t n = buf.size();
	unsigned bad = 0;

	std::printf("hashes and ciphers (32-bit, kernel code generation): MB/s over 1 MB,\n"
		    "min and median of %d interleaved rounds\n", bench::ROUNDS);
	std::printf("  %-20s | %8s %8s | %-10s %8s %8s | %6s %6s\n", "", "min", "median", "peer",
		    "min", "median", "x/peer", "spread");
	// f[0] is the kernel's side and f[1] the peer's. Dividing the peer's time by the kernel's
	// gives relative speed: 2 ms against 4 ms prints 0.500, half the peer's rate.
	auto row = [&](const char *name, const char *peer, const std::vector<bench::Figure> &f) {
		double mb = n / 1e6;
		std::printf("  %-20s | %8.1f %8.1f | %-10s %8.1f %8.1f | %6.3f %5.0f%%\n", name,
			    mb / f[0].min, mb / f[0].median, peer, mb / f[1].min, mb / f[1].median,
			    f[1].median / f[0].median,
			    std::max(bench::spread(f[0]), bench::spread(f[1])));
	};

	uint32_t zcrc_want = bz::crc32(buf.data(), n, 0), zcrc = 0, kcrc = 0;
	auto zlib_crc = [&] { zcrc = bz::crc32(buf.data(), n, 0); };
	auto zlib_check = [&] { return zcrc == zcrc_want; };
	// crc32_raw leaves the inversion before and after to its caller, while zlib's crc32 does both
	// itself; without them the values would not match.
	row("CRC-32 byte-wise", "zlib crc32",
	    bench::interleaved({[&] { kcrc = crc32_raw(buf.data(), n, ~0u) ^ ~0u; }, zlib_crc},
			       {[&] { return kcrc == zcrc_want; }, zlib_check}, &bad));
	row("CRC-32 sliced", "zlib crc32",
	    bench::interleaved({[&] { kcrc = crc32_sliced(buf.data(), n, ~0u) ^ ~0u; }, zlib_crc},
			       {[&] { return kcrc == zcrc_want; }, zlib_check}, &bad));

	// Sized for the longer SHA-512 string, so the SHA-256 one fits too.
	char want[SHA512_DIGEST_STRING_LENGTH], got[SHA512_DIGEST_STRING_LENGTH];
	SHA256_Data(buf.data(), n, want);
	row("SHA-256", "zlib crc32",
	    bench::interleaved({[&] { SHA256_Data(buf.data(), n, got); }, zlib_crc},
			       {[&] { return std::strcmp(got, want) == 0; }, zlib_check}, &bad));
	// Overwrites the SHA-256 value, which is possible only because that row has finished.
	SHA512_Data(buf.data(), n, want);
	row("SHA-512", "zlib crc32",
	    bench::interleaved({[&] { SHA512_Data(buf.data(), n, got); }, zlib_crc},
			       {[&] { return std::strcmp(got, want) == 0; }, zlib_check}, &bad));

	u_int8_t md5_want[16], md5_got[16];
	auto md5 = [&](u_int8_t *d) {
		MD5_CTX c;
		MD5Init(&c);
		MD5Update(&c, buf.data(), (unsigned)n);
		MD5Final(d, &c);
	};
	md5(md5_want);
	row("MD5", "zlib crc32",
	    bench::interleaved({[&] { md5(md5_got); }, zlib_crc},
			       {[&] { return std::memcmp(md5_got, md5_want, 16) == 0; }, zlib_check},
			       &bad));

	// Both are allocated here, outside the timed calls.
	std::vector<u_int8_t> enc(n), dec(n);
	u_int8_t key[32] = {1, 2, 3}, iv[16] = {};
	for (int bits : {128, 256}) {
		keyInstance ke, kd;
		cipherInstance ci;
		rijndael_makeKey(&ke, DIR_ENCRYPT, bits, (char *)key);
		rijndael_makeKey(&kd, DIR_DECRYPT, bits, (char *)key);
		// One cipherInstance serves both directions; the IV is set once per key size and not again
		// between calls.
		rijndael_cipherInit(&ci, MODE_CBC, (char *)iv);
		auto roundtrip = [&] {
			// The length is in bits: 1048576 * 8 = 8388608, which fits an int.
			rijndael_blockDecrypt(&ci, &kd, enc.data(), (int)n * 8, dec.data());
			// The second test catches an encryption that merely copied its input, which a matching
			// decryption would hide.
			bool same = dec == buf && enc != buf;
			// Clearing dec keeps an earlier round's plaintext from passing for this round's
			// output.
			std::fill(dec.begin(), dec.end(), 0);
			return same;
		};
		row(bits == 128 ? "AES-128-CBC encrypt" : "AES-256-CBC encrypt", "zlib crc32",
		    bench::interleaved(
			{[&] { rijndael_blockEncrypt(&ci, &ke, buf.data(), (int)n * 8, enc.data()); },
			 zlib_crc},
			{roundtrip, zlib_check}, &bad));
		row(bits == 128 ? "AES-128-CBC decrypt" : "AES-256-CBC decrypt", "zlib crc32",
		    bench::interleaved(
			{[&] { rijndael_blockDecrypt(&ci, &kd, enc.data(), (int)n * 8, dec.data()); },
			 zlib_crc},
			{[&] {
				 bool same = dec == buf;
				 // As in roundtrip, the next round must produce the plaintext anew to pass.
				 std::fill(dec.begin(), dec.end(), 0);
				 return same;
			 },
			 zlib_check},
			&bad));
	}
	std::printf("  (x/peer: the ratio of the medians; spread: median over minimum, the\n"
		    "   worse side. Under qemu-i386 the same code placed elsewhere in the binary\n"
		    "   varies by about 40%%: compare ratios within one run only.)\n");
	if (bad != 0)
		std::printf("  %u rounds gave a wrong result\n", bad);
	return bad == 0 ? 0 : 1;
}
