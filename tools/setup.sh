#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (as root).
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# qemu-user runs the 32-bit host tests where the kernel cannot; clang
# builds the fuzz targets the fuzz_smoke test runs (lld links them); fdisk and gdisk write
# the partition tables the host tests read; xorriso and makefs the ISO
# 9660 images; mtools and dosfstools the FAT images and their checks; tshark decodes the pcap files of the wire tests; scapy
# writes the IPv4 test packets; tcpdump compiles and libpcap runs the filter
# programs the filter machine is compared with; iputils-ping floods the
# guest in the echo benchmark; nftables drops packets in the network
# benchmark's namespace; gdb-multiarch reads the guest's core files.
# What the README has a user run on the host: nc (netcat-openbsd) to talk
# to the guest's ports, socat for a console on a TCP port, ip (iproute2)
# for boot.sh's tap.
for pkg in g++-multilib cmake ninja-build ccache python3 qemu-system-x86 \
	qemu-user libgtest-dev lib32z1-dev clang libclang-rt-14-dev fdisk gdisk xorriso makefs gdb gdb-multiarch sleuthkit \
	tshark python3-scapy mtools dosfstools tcpdump libpcap-dev iputils-ping nftables \
	netcat-openbsd socat iproute2 lld; do
	have "$pkg" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
	echo "setup: installing ${need[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	apt-get install -y -qq "${need[@]}" >/dev/null
fi
