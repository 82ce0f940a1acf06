#pragma once
// The mbuf benchmark's way into the kernel code.

struct mbuf;

void bench_mbuf_start();
struct mbuf *bench_m_get();
struct mbuf *bench_m_gethdr();
struct mbuf *bench_m_getcl();
void bench_m_free(struct mbuf *m);
char *bench_m_data(struct mbuf *m);
struct mbuf *bench_two_mbuf_chain();
void bench_copydata(struct mbuf *m, int len, char *out);
