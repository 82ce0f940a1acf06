// Pipe buffer arithmetic: moving held bytes (wrapped or not) into a new
// buffer, and the size a write asks for under the budget.

#include <gtest/gtest.h>

#include <string>

#include "sys/pipe.h"

namespace {

struct Budget {
	int kva, max, resize;
};

class PipeBuf : public ::testing::Test {
protected:
	int saved_kva = amountpipekva, saved_max = maxpipekva, saved_resize = piperesizeallowed;
	void TearDown() override
	{
		amountpipekva = saved_kva;
		maxpipekva = saved_max;
		piperesizeallowed = saved_resize;
	}
	void budget(Budget b)
	{
		amountpipekva = b.kva;
		maxpipekva = b.max;
		piperesizeallowed = b.resize;
	}
};

} // namespace

TEST_F(PipeBuf, HeldBytesMoveInOrder)
{
	struct {
		u_int size, in, out, cnt;
		std::string want;
	} rows[] = {
		{8, 6, 2, 4, "2345"},     // contiguous
		{8, 3, 5, 6, "567012"},   // wraps past the end
		{8, 0, 4, 4, "4567"},     // ends exactly at the end
		{8, 4, 4, 8, "45670123"}, // full, in == out
		{8, 0, 0, 0, ""},
	};
	for (auto &r : rows) {
		char old[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
		struct pipebuf b = {r.cnt, r.in, r.out, r.size, old};
		char dst[9] = {};
		pipe_copy_held(&b, dst);
		EXPECT_EQ(std::string(dst, r.cnt), r.want) << r.in << "/" << r.out;
	}
}

TEST_F(PipeBuf, WriteSizeFollowsTheBudget)
{
	const int MB = 1 << 20;
	struct {
		Budget b;
		u_int size, cnt;
		int n, want;
	} rows[] = {
		{{0, MB, 1}, 16384, 0, 100, 16384},       // fits
		{{0, MB, 1}, 16384, 0, 20000, 32768},     // doubles once
		{{0, MB, 1}, 16384, 10000, 60000, 131072 / 2}, // stops at 65536
		{{0, MB, 0}, 16384, 0, 20000, 16384},     // resizing forbidden
		{{MB / 2 + 1, MB, 1}, 16384, 0, 20000, 16384}, // over half used
		{{MB * 3 / 4 + 1, MB, 1}, 16384, 100, 20000, 4096}, // shrink
		{{MB * 3 / 4 + 1, MB, 1}, 16384, 5000, 20000, 16384}, // holds too much
		{{0, MB, 1}, 0, 0, 10, 4096},             // no buffer yet
		{{0, MB, 1}, 0, 0, 5000, 8192},
	};
	for (auto &r : rows) {
		budget(r.b);
		struct pipe p = {};
		p.pipe_buffer.size = r.size;
		p.pipe_buffer.cnt = r.cnt;
		EXPECT_EQ(pipe_write_size(&p, r.n), r.want) << r.size << " " << r.cnt << " " << r.n;
	}
}
