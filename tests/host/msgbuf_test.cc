// Message rings, the priority prefixes the front ends write into the
// system ring, and the output routing of printf, kern_log and friends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fakes.h"
#include "kern_fixture.h"
#include "libc_ref.h"

#include "ddb/ddb.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Reads every unread byte without moving the ring's read position.
std::string unread(struct msgbuf *mbp)
{
	std::string s;
	char buf[7];   // odd size: runs get split
	u_int seq = mbp->msg_rseq;
	int n;
	while ((n = msgbuf_peekbytes(mbp, buf, sizeof(buf), &seq)) > 0)
		s.append(buf, n);
	return s;
}

// Drains the ring through msgbuf_getbytes.
std::string drain(struct msgbuf *mbp)
{
	std::string s;
	char buf[64];
	int n;
	while ((n = msgbuf_getbytes(mbp, buf, sizeof(buf))) > 0)
		s.append(buf, n);
	return s;
}

void add(struct msgbuf *mbp, const std::string &s)
{
	for (char c : s)
		msgbuf_addchar(mbp, (u_char)c);
}

u_int byte_sum(struct msgbuf *mbp)
{
	u_int sum = 0;
	for (u_int i = 0; i < mbp->msg_size; i++)
		sum += (u_char)mbp->msg_ptr[i];
	return sum;
}

std::string pattern(int n, int start = 0)
{
	std::string s;
	for (int i = 0; i < n; i++)
		s.push_back((char)(0x20 + (start + i) % 95));
	return s;
}

class Ring : public ::testing::Test {
protected:
	static constexpr int kSize = 64;
	struct msgbuf mb = {};
	char data[kSize];

	void SetUp() override { msgbuf_init(&mb, data, kSize); }
};

TEST_F(Ring, InitStartsEmptyAndValid)
{
	EXPECT_EQ(mb.msg_magic, (u_int)MSG_MAGIC);
	EXPECT_EQ(mb.msg_size, (u_int)kSize);
	EXPECT_EQ(mb.msg_seqmod, (u_int)kSize * 16);
	EXPECT_EQ(mb.msg_ptr, data);
	EXPECT_EQ(msgbuf_getcount(&mb), 0);
	EXPECT_EQ(msgbuf_getchar(&mb), -1);
	char buf[4];
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 0);
}

TEST_F(Ring, ReadersGetBytesInOrderAndHighBytesAreNotEof)
{
	add(&mb, "ab\xff");
	EXPECT_EQ(msgbuf_getcount(&mb), 3);
	EXPECT_EQ(msgbuf_getchar(&mb), 'a');
	EXPECT_EQ(msgbuf_getchar(&mb), 'b');
	EXPECT_EQ(msgbuf_getchar(&mb), 0xff);
	EXPECT_EQ(msgbuf_getchar(&mb), -1);
}

// A reader that was lapped gets exactly the last size bytes.
TEST_F(Ring, OverwrittenReaderGetsExactlyTheLastSizeBytes)
{
	for (int total : {kSize + 1, 3 * kSize + 17, 10 * kSize - 1}) {
		msgbuf_clear(&mb);
		std::string all = pattern(total);
		add(&mb, all);
		EXPECT_EQ(msgbuf_getcount(&mb), kSize) << total;
		EXPECT_EQ(unread(&mb), all.substr(total - kSize)) << total;
		EXPECT_EQ(drain(&mb), all.substr(total - kSize)) << total;
		EXPECT_EQ(msgbuf_getcount(&mb), 0);

		msgbuf_clear(&mb);
		add(&mb, all);
		std::string bychar;
		int c;
		while ((c = msgbuf_getchar(&mb)) != -1)
			bychar.push_back((char)c);
		EXPECT_EQ(bychar, all.substr(total - kSize)) << total;
	}
}

TEST_F(Ring, GetbytesNeverWrapsAndHonoursBufferLength)
{
	add(&mb, pattern(kSize - 10));
	drain(&mb);
	add(&mb, pattern(30, 100));   // 10 bytes to the end, 20 after the wrap
	char buf[64];
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, 0), 0);
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, -5), 0);
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, 4), 4);
	EXPECT_EQ(std::string(buf, 4), pattern(4, 100));
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 6);   // up to the end
	EXPECT_EQ(std::string(buf, 6), pattern(6, 104));
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 20);
	EXPECT_EQ(std::string(buf, 20), pattern(20, 110));
	EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 0);
}

// Sequence numbers wrap at 16 times the size; a reader that keeps up
// never notices.
TEST_F(Ring, SequenceWrapIsInvisibleToAReaderThatKeepsUp)
{
	std::string written, read;
	for (int round = 0; round < 100; round++) {
		std::string part = pattern(1 + round % kSize, round * 7);
		add(&mb, part);
		written += part;
		read += drain(&mb);
		ASSERT_LT(mb.msg_wseq, mb.msg_seqmod);
	}
	EXPECT_GT(written.size(), (size_t)mb.msg_seqmod);
	EXPECT_EQ(read, written);
}

TEST_F(Ring, ChecksumIsTheSumOfTheDataBytes)
{
	std::string s;
	for (int i = 0; i < 5 * kSize + 3; i++)
		s.push_back((char)(i * 37));   // high bytes included
	add(&mb, s);
	EXPECT_EQ(mb.msg_cksum, byte_sum(&mb));
	msgbuf_clear(&mb);
	EXPECT_EQ(mb.msg_cksum, 0u);
	EXPECT_EQ(byte_sum(&mb), 0u);
}

TEST_F(Ring, PeekDoesNotConsumeAndNullBufferRewindsToOldest)
{
	std::string all = pattern(2 * kSize + 5);
	add(&mb, all);
	u_int seq = 12345;
	EXPECT_EQ(msgbuf_peekbytes(&mb, nullptr, 0, &seq), 0);
	EXPECT_EQ(seq, MSGBUF_SEQNORM(&mb, mb.msg_wseq - kSize));
	std::string got;
	char buf[10];
	int n;
	while ((n = msgbuf_peekbytes(&mb, buf, sizeof(buf), &seq)) > 0)
		got.append(buf, n);
	EXPECT_EQ(got, all.substr(all.size() - kSize));
	EXPECT_EQ(seq, mb.msg_wseq);
	EXPECT_EQ(mb.msg_rseq, 0u) << "peeking moved the read position";
	EXPECT_EQ(msgbuf_getcount(&mb), kSize);
}

// Before the ring has filled, the oldest possible byte lies in the part
// never written, which still holds zeros.
TEST_F(Ring, NullBufferRewindBeforeFirstWrapYieldsClearedBytesFirst)
{
	add(&mb, "0123456789");
	u_int seq;
	msgbuf_peekbytes(&mb, nullptr, 0, &seq);
	std::string got;
	char buf[kSize];
	int n;
	while ((n = msgbuf_peekbytes(&mb, buf, sizeof(buf), &seq)) > 0)
		got.append(buf, n);
	EXPECT_EQ(got, std::string(kSize - 10, '\0') + "0123456789");
}

TEST_F(Ring, ReinitKeepsAValidHeaderButAlwaysStartsEmpty)
{
	char other[kSize];
	add(&mb, "stale");
	msgbuf_reinit(&mb, other, kSize);
	EXPECT_EQ(mb.msg_ptr, other);
	EXPECT_EQ(mb.msg_magic, (u_int)MSG_MAGIC);
	EXPECT_EQ(msgbuf_getcount(&mb), 0);
	EXPECT_EQ(mb.msg_cksum, 0u);

	// A different size or a bad magic starts from scratch.
	char small[kSize / 2];
	add(&mb, "x");
	msgbuf_reinit(&mb, small, kSize / 2);
	EXPECT_EQ(mb.msg_size, (u_int)kSize / 2);
	EXPECT_EQ(mb.msg_seqmod, (u_int)kSize / 2 * 16);
	EXPECT_EQ(msgbuf_getcount(&mb), 0);

	struct msgbuf junk;
	memset(&junk, 0xa5, sizeof(junk));
	msgbuf_reinit(&junk, data, kSize);
	EXPECT_EQ(junk.msg_magic, (u_int)MSG_MAGIC);
	EXPECT_EQ(junk.msg_size, (u_int)kSize);
	EXPECT_EQ(junk.msg_seqmod, (u_int)kSize * 16);
	EXPECT_EQ(msgbuf_getcount(&junk), 0);
	add(&junk, "ok");
	EXPECT_EQ(drain(&junk), "ok");
}

TEST_F(Ring, CopyMovesEveryUnreadByte)
{
	struct msgbuf dst;
	char ddata[kSize];
	msgbuf_init(&dst, ddata, kSize);
	add(&mb, "already read");
	drain(&mb);
	add(&mb, "fresh");
	add(&dst, "old:");
	msgbuf_copy(&mb, &dst);
	EXPECT_EQ(msgbuf_getcount(&mb), 0);
	EXPECT_EQ(drain(&dst), "old:fresh");
}

// The system ring and everything that writes into it.
class SystemRing : public ::testing::Test {
protected:
	static constexpr int kArea = 4096;
	alignas(8) static char area[kArea];
	alignas(8) static char area2[kArea];
	char consdata[256];
	int ttyobj = 0;
	struct tty *fake_tty = reinterpret_cast<struct tty *>(&ttyobj);

	void SetUp() override
	{
		fake::reset();
		log_open = 0;
		kdb_active = 0;
		constty = nullptr;
		always_console_output = 0;
		log_console_output = 1;
		configured_log_level = LOG_ERR;
		msgbufinit(area, kArea);
		msglogchar('\n', -1);   // forget any line a test left open
		msgbuf_clear(msgbufp);
		msgbuftrigger = 0;
		msgbuf_init(&consmsgbuf, consdata, sizeof(consdata));
	}
	void TearDown() override
	{
		constty = nullptr;
		kdb_active = 0;
		msgbuf_clear(msgbufp);
		fake::reset();
	}
};
alignas(8) char SystemRing::area[kArea];
alignas(8) char SystemRing::area2[kArea];

TEST_F(SystemRing, HeaderLiesInTheLast28BytesAndDataBeforeIt)
{
	EXPECT_EQ(msgbufmapped, 1);
	EXPECT_EQ((char *)msgbufp, area + kArea - 28);
	EXPECT_EQ(msgbufp->msg_ptr, area);
	EXPECT_EQ(msgbufp->msg_size, (u_int)kArea - 28);
	EXPECT_EQ(msgbufp->msg_magic, (u_int)MSG_MAGIC);
}

TEST_F(SystemRing, MsgbufinitMovesUnreadBytesToANewArea)
{
	add(msgbufp, "seen ");
	drain(msgbufp);
	add(msgbufp, "kept across the move");
	msgbufinit(area2, kArea);
	EXPECT_EQ((char *)msgbufp, area2 + kArea - 28);
	EXPECT_EQ(unread(msgbufp), "kept across the move");

	// Set up again over the same area: the ring starts empty.
	msgbufinit(area2, kArea);
	EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
	msgbufinit(area, kArea);
}

TEST_F(SystemRing, PrintfReachesConsoleAndRingWithOnePrefixPerLine)
{
	EXPECT_EQ(printf("hello, "), 7);
	EXPECT_EQ(printf("world %d\n", 42), 9);
	printf("second\r\n");
	EXPECT_EQ(fake::console, "hello, world 42\nsecond\r\n");
	EXPECT_EQ(unread(msgbufp), "<2>hello, world 42\n<2>second\n");
	EXPECT_EQ(msgbuftrigger, 1);
	EXPECT_EQ(consintr, 1) << "printf must restore consintr";
}

TEST_F(SystemRing, ChangingPriorityEndsAnUnfinishedLine)
{
	printf("partial");
	log_open = 1;
	kern_log(LOG_INFO, "from log\n");
	kern_log(LOG_INFO, "again ");
	kern_log(LOG_INFO, "same line\n");
	// tprintf takes Giant, which a scheduler case may leave held by its
	// thread 0: run it as a thread of our own.
	kfix::enter();
	tprintf(nullptr, LOG_NOTICE, "t%d\n", 1);
	kfix::leave();
	EXPECT_EQ(unread(msgbufp),
		  "<2>partial\n<6>from log\n<6>again same line\n<5>t1\n");
	EXPECT_EQ(fake::console, "partial") << "log open: no console copy";
}

// The most severe level is a priority like any other: each of its lines
// gets "<0>", the one after a finished line too.
TEST_F(SystemRing, EmergencyLinesEachGetTheirPrefix)
{
	log_open = 1;
	kern_log(LOG_EMERG, "first\n");
	kern_log(LOG_EMERG, "second\n");
	printf("then\n");
	kern_log(LOG_EMERG, "last\n");
	EXPECT_EQ(unread(msgbufp), "<0>first\n<0>second\n<2>then\n<0>last\n");
}

TEST_F(SystemRing, NothingReachesTheRingBeforeItExists)
{
	msgbufmapped = 0;
	printf("early\n");
	msgbufmapped = 1;
	EXPECT_EQ(fake::console, "early\n");
	EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
}

TEST_F(SystemRing, KernLogWithLogClosedFiltersByConfiguredLevel)
{
	kern_log(LOG_INFO, "dropped %d\n", 6);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(msgbuftrigger, 0);
	kern_log(LOG_ERR, "shown %d\n", 3);
	EXPECT_EQ(fake::console, "shown 3\n");
	EXPECT_EQ(msgbuf_getcount(msgbufp), 0) << "closed log: console only";
	EXPECT_EQ(msgbuftrigger, 1);

	fake::console.clear();
	configured_log_level = LOG_DEBUG;
	kern_log(LOG_DEBUG, "now shown\n");
	EXPECT_EQ(fake::console, "now shown\n");

	// logv has no filter.
	fake::console.clear();
	configured_log_level = LOG_ERR;
	tablefull("proc");
	EXPECT_EQ(fake::console, "proc: table is full\n");
}

TEST_F(SystemRing, RedirectedConsoleCollectsOutputInConsmsgbuf)
{
	constty = fake_tty;
	printf("to tty\n");
	kern_log(LOG_DEBUG, "debug\n");   // not dropped while redirected
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(drain(&consmsgbuf), "to tty\ndebug\n");
	EXPECT_EQ(unread(msgbufp), "<2>to tty\n");

	always_console_output = 1;
	printf("both\n");
	EXPECT_EQ(fake::console, "both\n");
	EXPECT_EQ(drain(&consmsgbuf), "both\n");
}

TEST_F(SystemRing, DebuggerAndPanicWriteStraightToTheConsole)
{
	constty = fake_tty;
	kdb_active = 1;
	printf("in ddb\n");
	kdb_active = 0;
	panicstr = "test";
	printf("panicking%c\n", 0);   // a NUL is not sent to the console
	msgbuftrigger = 0;
	printf("x");
	EXPECT_EQ(msgbuftrigger, 0) << "no trigger while panicking";
	panicstr = nullptr;
	EXPECT_EQ(fake::console, "in ddb\npanicking\nx");
	EXPECT_EQ(msgbuf_getcount(&consmsgbuf), 0);
	EXPECT_EQ(unread(msgbufp), "<2>in ddb\n<2>panicking\n<2>x");
}

TEST_F(SystemRing, TprintfWithoutPriorityOnlySetsTrigger)
{
	// tprintf takes Giant, which a scheduler test may leave held by its
	// thread 0: run as a thread of our own, with Giant free.
	kfix::enter();
	tprintf(nullptr, -1, "nowhere\n");
	kfix::leave();
	EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(msgbuftrigger, 1);
}

TEST_F(SystemRing, LogvUsesTheCallersRadix)
{
	auto call = [](int pri, int radix, const char *fmt, ...) {
		va_list a;
		va_start(a, fmt);
		int n = logv(pri, radix, fmt, a);
		va_end(a);
		return n;
	};
	EXPECT_EQ(call(LOG_DEBUG, 16, "%r\n", 255), 3);
	EXPECT_EQ(fake::console, "ff\n") << "logv has no level filter";
	// printf's own radix is ten (a variable format: the compiler's check
	// does not know the kernel's "%r").
	fake::console.clear();
	const char *radix_fmt = "%r\n";
	EXPECT_EQ(printf(radix_fmt, 255), 4);
	EXPECT_EQ(fake::console, "255\n");
}

// Console writes are copied into the ring as console-facility lines.
TEST_F(SystemRing, LogConsoleCopiesWritesWithoutConsumingThem)
{
	std::string a = pattern(100), b = pattern(150, 7);
	struct iovec iov[3] = {{a.data(), a.size()}, {nullptr, 0},
			       {b.data(), b.size()}};
	struct uio uio = {iov, 3, 0, (int)(a.size() + b.size()),
			  UIO_SYSSPACE, UIO_WRITE, nullptr};
	log_console(&uio);
	EXPECT_EQ(unread(msgbufp), "<118>" + a + b + "\n");
	EXPECT_EQ(uio.uio_resid, 250);
	EXPECT_EQ(uio.uio_iov, iov);
	EXPECT_EQ(iov[0].iov_base, a.data());
	EXPECT_EQ(iov[0].iov_len, 100u);
	EXPECT_EQ(fake::free_calls, fake::malloc_calls) << "clone freed";
	EXPECT_EQ(msgbuftrigger, 1);
	EXPECT_EQ(fake::console, "");

	// A write that ends its line gets no extra newline.
	msgbuf_clear(msgbufp);
	std::string line = "console line\n";
	struct iovec one = {line.data(), line.size()};
	struct uio u1 = {&one, 1, 0, (int)line.size(), UIO_USERSPACE,
			 UIO_WRITE, nullptr};
	log_console(&u1);
	EXPECT_EQ(unread(msgbufp), "<118>console line\n");

	// Empty writes leave nothing; one byte is a line of its own; a write
	// whose last piece is one byte (128 + 1) keeps it and ends its line
	// once.
	std::string long_line = pattern(128) + "\n";
	struct {
		std::string text;
		std::string ring;
	} rows[] = {
	    {"", ""},
	    {"x", "<118>x\n"},
	    {long_line, "<118>" + long_line},
	    {pattern(129), "<118>" + pattern(129) + "\n"},
	};
	for (auto &r : rows) {
		msgbuf_clear(msgbufp);
		struct iovec v = {r.text.data(), r.text.size()};
		struct uio u = {&v, 1, 0, (int)r.text.size(), UIO_SYSSPACE,
				UIO_WRITE, nullptr};
		log_console(&u);
		EXPECT_EQ(unread(msgbufp), r.ring) << r.text.size();
	}

	msgbuf_clear(msgbufp);
	log_console_output = 0;
	log_console(&u1);
	EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
}

TEST_F(SystemRing, LogConsoleKeepsWhatCameBeforeAFault)
{
	std::string a = "before fault";
	struct iovec iov[2] = {{a.data(), a.size()}, {(void *)16, 10}};
	struct uio uio = {iov, 2, 0, (int)a.size() + 10, UIO_USERSPACE,
			  UIO_WRITE, nullptr};
	log_console(&uio);
	EXPECT_EQ(unread(msgbufp), "<118>before fault\n");
	EXPECT_EQ(fake::free_calls, fake::malloc_calls);
}

TEST_F(SystemRing, HexdumpFormatsLinesAndHonoursFlags)
{
	const char bytes[] = "ABCDEFGHIJKLMNOP\x00\x7f ~";
	hexdump(bytes, 20, nullptr, 0);
	EXPECT_EQ(fake::console,
		  "0000   41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50"
		  "  |ABCDEFGHIJKLMNOP|\n"
		  "0010   00 7f 20 7e" + std::string(12 * 3, ' ') +
		      "  |.. ~            |\n");

	struct {
		int len;
		const char *hdr;
		int flags;
		const char *want;
	} cases[] = {
	    {6, "hd: ", 4 | (':' << 8) | HD_OMIT_COUNT,
	     "hd: :41:42:43:44  |ABCD|\nhd: :45:46        |EF  |\n"},
	    {5, nullptr, 4 | HD_OMIT_HEX, "0000    |ABCD|\n0004    |E   |\n"},
	    {3, nullptr, 8 | HD_OMIT_CHARS, "0000   41 42 43               "},
	    {3, "x", HD_OMIT_COUNT | HD_OMIT_HEX | HD_OMIT_CHARS, "x"},
	    {0, "never", 0, ""},
	};
	for (auto &c : cases) {
		fake::console.clear();
		hexdump(bytes, c.len, c.hdr, c.flags);
		EXPECT_EQ(fake::console, c.want) << "flags " << std::hex << c.flags;
	}
}

TEST_F(SystemRing, DumpMemoryPrintsWholeWordsFromTheRoundedDownAddress)
{
	alignas(4) uint32_t words[8] = {0x11111111, 0x22222222, 0xdeadbeef,
					0x00000001, 0xcafef00d, 6, 7, 8};
	auto addr = [&](int i) {
		return libc::format("0x%08x", (unsigned)(uintptr_t)&words[i]);
	};
	dump_memory((char *)words + 2, 9, printf);
	EXPECT_EQ(fake::console,
		  "Memory dump of 3 words starting at " + addr(0) + "\n" +
		      addr(0) + ": 11111111 22222222 deadbeef \n");

	fake::console.clear();
	dump_memory((char *)words + 1, 26, printf);   // 27 bytes -> 7 words
	EXPECT_EQ(fake::console,
		  "Memory dump of 7 words starting at " + addr(0) + "\n" +
		      addr(0) + ": 11111111 22222222 deadbeef 00000001 \n" +
		      addr(4) + ": cafef00d 00000006 00000007 \n");

	// The span is the length plus the start's offset in its word, in
	// whole words; four words make one line, and nothing follows it.
	struct {
		int offset, len;
		const char *out;
	} rows[] = {
	    {0, 4, ": 11111111 \n"},
	    {3, 2, ": 11111111 22222222 \n"},
	    {1, 4, ": 11111111 22222222 \n"},
	    {0, 16, ": 11111111 22222222 deadbeef 00000001 \n"},
	};
	for (auto &r : rows) {
		fake::console.clear();
		dump_memory((char *)words + r.offset, r.len, printf);
		int n = 0;
		for (const char *c = r.out; *c != '\0'; c++)
			n += *c == ' ';
		EXPECT_EQ(fake::console,
			  libc::format("Memory dump of %d words starting at ", n - 1) +
			      addr(0) + "\n" + addr(0) + r.out)
		    << r.offset << "+" << r.len;
	}

	// Without a print function nothing is read.
	dump_memory((void *)8, 1 << 20, nullptr);
}

// "show msgbuf" in the debugger.
TEST_F(SystemRing, ShowMsgbufListsHeaderAndDataFromTheReadPosition)
{
	struct msgbuf *saved = msgbufp;
	struct msgbuf small;
	char sdata[8];
	msgbuf_init(&small, sdata, sizeof(sdata));
	add(&small, "0123456789");     // stored as "89234567"
	EXPECT_EQ(msgbuf_getchar(&small), '2');   // reader caught up: r = 3
	msgbufp = &small;
	kdb_active = 1;   // as in the debugger: its output stays off the ring
	db_show_msgbuf(0, 0, 0, "");
	kdb_active = 0;
	msgbufp = saved;
	EXPECT_EQ(fake::console,
		  libc::format("msgbufp = 0x%x\n", (unsigned)(uintptr_t)&small) +
		      libc::format("magic = 63062, size = 8, r= 3, w = 10, "
				   "ptr = 0x%x, cksum= %u\n",
				   (unsigned)(uintptr_t)sdata, small.msg_cksum) +
		      "34567892\n");

	fake::console.clear();
	msgbufmapped = 0;
	db_show_msgbuf(0, 0, 0, "");
	msgbufmapped = 1;
	EXPECT_EQ(fake::console, "msgbuf not mapped yet\n");
}

TEST_F(SystemRing, ShowMsgbufStopsWhenThePagerQuits)
{
	add(msgbufp, std::string(100, '\n'));
	db_lines_per_page = 5;
	fake::keyboard = "q";
	kdb_active = 1;   // lines are counted for the pager inside the debugger
	db_show_msgbuf(0, 0, 0, "");
	kdb_active = 0;
	db_lines_per_page = 20;
	EXPECT_TRUE(fake::keyboard.empty()) << "the pager was asked";
	EXPECT_NE(fake::console.find("--More--"), std::string::npos);
	// Two header lines and three data lines fill the page; then only the
	// closing newline.
	size_t lines = std::count(fake::console.begin(), fake::console.end(), '\n');
	EXPECT_EQ(lines, 6u);
	db_setup_paging(nullptr, nullptr, 0);
}

} // namespace
