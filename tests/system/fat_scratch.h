// The FAT volumes of mkfat.py (preloaded as memory disks, found by their
// volume serial numbers) mounted read-write with long names for the call
// and tool tests, which work in directories of their own and remove them
// again: the host reads the volumes back afterwards.
#pragma once

#define FAT_MP "/msdosfs"

// The memory disk holding the named volume ("fat12", "fat16", "fat32")
// in dev; 0 when found.
int fat_scratch_disk(const char *name, char *dev, unsigned n);
// Mounts it at FAT_MP with long names and modes 0777; 0 when done.
int fat_scratch_mount(const char *name);
