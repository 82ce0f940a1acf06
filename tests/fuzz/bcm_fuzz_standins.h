// What the BCM5700 fuzzer's stand-ins (bcm_fuzz_standins.cc) keep count of.
#pragma once

struct b5700_softc;

extern int bcm_fuzz_live_mbufs;
// The receive buffers posted on the standard ring; aborts on one that is
// not a live buffer of mb_alloc_packet.
int bcm_fuzz_posted(struct b5700_softc *sc);
void bcm_fuzz_clusters_clear();
