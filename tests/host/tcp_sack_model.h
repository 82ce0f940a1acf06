#pragma once
// The sender's SACK scoreboard against a model of its own: a bit per
// 100-byte unit of the 64 units above a base, set while the unit is a
// hole. Each step of a byte string is an acknowledgement with up to four
// SACK blocks; the model applies the acceptance rules and the hole set
// arithmetic (holes up to the highest SACKed end, minus every block) and
// the scoreboard's holes and sack_fack must match it exactly. Shared by
// the host cases and the fuzzer.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "vm/uma.h"

namespace sackmodel {

constexpr uint32_t BASE = 1000, UNIT = 100, UNITS = 64;

struct Hole {
	uint32_t start, end, rxmit;
};

inline std::vector<Hole> scoreboard(struct tcpcb *tp)
{
	// The scoreboard's list: its first three words are each hole's range
	// and resend point, the fourth snd_high at the last resend.
	struct node {
		uint32_t start, end, rxmit, rxmit_high;
		node *next;
		node **prev;
	};
	std::vector<Hole> v;
	for (auto *n = (node *)tp->sack_holes[0]; n != nullptr; n = n->next)
		v.push_back({n->start, n->end, n->rxmit});
	return v;
}

struct Model {
	bool hole[UNITS] = {};
	uint32_t una = BASE, fack = BASE;

	bool empty() const
	{
		for (bool h : hole)
			if (h)
				return false;
		return true;
	}
	void mark(uint32_t from, uint32_t to, bool v)
	{
		for (uint32_t s = from; SEQ_LT(s, to); s += UNIT)
			if (s >= BASE && s < BASE + UNITS * UNIT)
				hole[(s - BASE) / UNIT] = v;
	}
	std::vector<Hole> runs() const
	{
		std::vector<Hole> v;
		for (uint32_t i = 0; i < UNITS; i++) {
			if (!hole[i])
				continue;
			uint32_t j = i;
			while (j < UNITS && hole[j])
				j++;
			v.push_back({BASE + i * UNIT, BASE + j * UNIT, BASE + i * UNIT});
			i = j;
		}
		return v;
	}
};

// The holes' zone, as start-up makes it.
inline void zone()
{
	if (sack_hole_zone == nullptr)
		sack_hole_zone = uma_zcreate("sackhole", TCP_SACKHOLE_SIZE,
					     nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}

struct Run {
	struct tcpcb_mem mem {};
	struct tcpcb *tp = &mem.tcb;
	Model m;

	Run()
	{
		zone();
		tp->sack_on = 1;
		tp->snd_una = tp->snd_nxt = BASE;
		tp->snd_high = BASE + UNITS * UNIT;
		tp->max_seg = UNIT;
	}
	~Run() { tcp_free_sackholes(tp); }

	// One acknowledgement: ack advance in units, then the blocks as
	// (start unit, length units, reversed) triples.
	bool step(uint32_t ack_units, const std::vector<std::array<int, 3>> &blocks, std::string *why)
	{
		uint32_t ack = m.una + ack_units * UNIT;
		if (SEQ_GT(ack, tp->snd_high))
			ack = tp->snd_high;
		uint8_t raw[32];
		struct tcpopt to{};
		to.to_nsacks = (uint8_t)blocks.size();
		to.to_sacks = raw;
		std::vector<std::pair<uint32_t, uint32_t>> taken;
		if (SEQ_LT(m.una, ack) && !m.empty())
			taken.push_back({m.una, ack});
		for (size_t i = 0; i < blocks.size(); i++) {
			uint32_t s = BASE + (uint32_t)blocks[i][0] * UNIT;
			uint32_t e = blocks[i][2] ? s - (uint32_t)blocks[i][1] * UNIT
						  : s + (uint32_t)blocks[i][1] * UNIT;
			be32enc(raw + 8 * i, s);
			be32enc(raw + 8 * i + 4, e);
			if (SEQ_GT(e, s) && SEQ_GT(s, m.una) && SEQ_GT(s, ack) &&
			    SEQ_LT(s, tp->snd_high) && SEQ_GT(e, m.una) && SEQ_LEQ(e, tp->snd_high))
				taken.push_back({s, e});
		}
		tcp_sack_doack(tp, &to, ack);
		if (!taken.empty()) {
			if (m.empty())
				m.fack = SEQ_GT(ack, m.una) ? ack : m.una;
			uint32_t top = m.fack;
			for (auto &b : taken)
				if (SEQ_GT(b.second, top))
					top = b.second;
			m.mark(m.fack, top, true);
			m.fack = top;
			for (auto &b : taken)
				m.mark(b.first, b.second, false);
		}
		if (SEQ_GT(ack, m.una)) {
			m.una = ack;
			tp->snd_una = ack;
		}
		auto got = scoreboard(tp), want = m.runs();
		bool same = got.size() == want.size();
		for (size_t i = 0; same && i < got.size(); i++)
			same = got[i].start == want[i].start && got[i].end == want[i].end;
		if (!same || (!want.empty() && tp->sack_fack != m.fack) ||
		    tp->sack_hole_count != (int)got.size()) {
			*why = "holes:";
			for (auto &h : got)
				*why += " " + std::to_string(h.start) + "-" + std::to_string(h.end);
			*why += " want:";
			for (auto &h : want)
				*why += " " + std::to_string(h.start) + "-" + std::to_string(h.end);
			*why += " fack " + std::to_string(tp->sack_fack) + " want " + std::to_string(m.fack);
			return false;
		}
		return true;
	}
};

// Steps from bytes: [ack units | block count << 5] then 2 bytes a block.
inline bool run_bytes(const uint8_t *d, size_t n, std::string *why)
{
	Run r;
	size_t i = 0;
	while (i < n) {
		uint8_t head = d[i++];
		uint32_t ack = head & 7;
		size_t nb = (head >> 5) % 5;
		std::vector<std::array<int, 3>> blocks;
		for (size_t k = 0; k < nb && i + 1 < n; k++, i += 2)
			blocks.push_back({d[i] % (int)UNITS, 1 + (d[i + 1] & 15), (d[i + 1] >> 7) & 1});
		if (!r.step(ack, blocks, why))
			return false;
	}
	return true;
}

} // namespace sackmodel
