#!/usr/bin/env bash
# Builds the kernel and the default root image and boots them in QEMU,
# the console on this terminal. See --help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

usage() {
	cat <<EOF
usage: tools/boot.sh [options] [boot words ...] [-- QEMU options ...]

Builds the kernel and the default root image (build/user/root.iso) and
boots them in QEMU: the kernel mounts the image as its root and /sbin/init
starts /bin/sh on the serial console, this terminal. Quit QEMU with
Ctrl-A X (Ctrl-A H lists the other keys); "reboot" at the prompt ends it
too ("halt" stops the machine until a key is pressed, which ends it).

Boot words go to the kernel's command line: boot flags such as -v
(verbose) and -m (mute the console), and name=value settings (e.g.
kern.hz=1000). Everything after
"--" is passed to QEMU as it is (e.g. -- -m 256 -cpu pentium3).

Options:
  --gdb[=PORT]     QEMU's own gdb stub on 127.0.0.1:PORT (default 1234);
                   prints the gdb command that attaches to it.
  --wait           with --gdb: QEMU starts stopped until gdb continues.
  --image FILE     root image to boot instead of the default one (e.g.
                   build/tests/system/root.iso, the system tests': its
                   init runs every test program, and those that need the
                   disks tools/test.sh adds fail).
  --no-root        no root image: the kernel stops at "mountroot>".
  --kernel FILE    kernel to boot (default build/sys/kernel). A kernel or
                   image the build tree makes (build/sys/kernel.test, the
                   one above) is built first; another file is booted as
                   it is. The test kernel runs its cases (the boot word
                   ktest.select=PREFIX picks them by name) and QEMU ends
                   when they are done: boot.sh exits 0 when none failed.
  --console-port N the console sio0 on TCP port N of 127.0.0.1 instead of
                   this terminal; QEMU waits for the first connection
                   (e.g. socat -,rawer tcp:127.0.0.1:N). sio0 is also the
                   kernel's gdb debug port: see DEBUGGING.md.
  --sio1-port N    TCP port of the second serial port sio1 (default
                   \$SIO1_PORT or 4555; when the default is taken, a free
                   port is chosen and printed).
  --net user       fxp0 (an Intel 82559ER) on QEMU's user-mode network,
                   the default: no privilege needed; the guest is
                   10.0.2.15/24 (/etc/net.conf), QEMU's gateway 10.0.2.2
                   stands for the host, the guest reaches the host's
                   services through it; see --fwd for the other way.
  --net tap[=NAME] fxp0 on a host tap NAME (default kestova0), made by this
                   script (as root) with the host at 10.0.2.2/24 on it and
                   removed when QEMU ends: the host pings 10.0.2.15 and
                   talks to it directly.
  --net none       no NIC.
  --fwd [tcp|udp:]HOSTPORT:GUESTPORT
                   user-mode network: 127.0.0.1:HOSTPORT on the host is
                   forwarded to the guest's GUESTPORT (repeatable).
  --mac MAC        fxp0's Ethernet address (default 52:54:00:12:34:56).
  --disk FILE      the writable data disk, an ATA disk (ad0) that /etc/rc
                   checks and mounts at /data; made from the build's empty
                   UFS2 volume (build/user/data.ufs) only when FILE is
                   missing, so what is written there stays from boot to
                   boot (default \$DATA_DISK or build/data.img). A disk
                   another QEMU is writing is left out, and said so. A
                   test kernel gets a data disk only when one is named.
  --no-disk        no data disk.
  --no-build       boot what is built, build nothing.
  -h, --help       this text.

The build tree is configured only when it is new; later runs only build
(CMake itself re-configures when a CMake file changed).
EOF
}

gdb_port= wait_gdb= image=$build/user/root.iso kernel=$build/sys/kernel
sio1=${SIO1_PORT:-} console_port= do_build=1 words=() qemu_extra=()
net=user tap= fwds=() mac=52:54:00:12:34:56
disk=${DATA_DISK:-$build/data.img} template=$build/user/data.ufs disk_named=
while [ $# -gt 0 ]; do
	case $1 in
	-h | --help) usage; exit 0 ;;
	--net) net=$2; shift ;;
	--net=*) net=${1#--net=} ;;
	--fwd) fwds+=("$2"); shift ;;
	--fwd=*) fwds+=("${1#--fwd=}") ;;
	--mac) mac=$2; shift ;;
	--mac=*) mac=${1#--mac=} ;;
	--disk) disk=$2 disk_named=1; shift ;;
	--disk=*) disk=${1#--disk=} disk_named=1 ;;
	--no-disk) disk= ;;
	--gdb) gdb_port=1234 ;;
	--gdb=*) gdb_port=${1#--gdb=} ;;
	--wait) wait_gdb=1 ;;
	--image) image=$2; shift ;;
	--image=*) image=${1#--image=} ;;
	--no-root) image= ;;
	--kernel) kernel=$2; shift ;;
	--kernel=*) kernel=${1#--kernel=} ;;
	--console-port) console_port=$2; shift ;;
	--console-port=*) console_port=${1#--console-port=} ;;
	--sio1-port) sio1=$2; shift ;;
	--sio1-port=*) sio1=${1#--sio1-port=} ;;
	--no-build) do_build= ;;
	--) shift; qemu_extra=("$@"); break ;;
	--*) echo "boot.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
	*) words+=("$1") ;;
	esac
	shift
done

case $net in
user | none) ;;
tap) tap=kestova0 ;;
tap=*) tap=${net#tap=} net=tap ;;
*) echo "boot.sh: --net takes user, tap[=NAME] or none" >&2; exit 2 ;;
esac
if [ -n "$tap" ] && ! [[ $tap =~ ^[A-Za-z0-9_.-]{1,15}$ ]]; then
	echo "boot.sh: $tap: not a usable interface name" >&2; exit 2
fi
[[ $mac =~ ^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}$ ]] ||
	{ echo "boot.sh: $mac: not an Ethernet address" >&2; exit 2; }
hostfwd= fwdmsg=()
for f in "${fwds[@]}"; do
	[ "$net" = user ] || { echo "boot.sh: --fwd needs --net user" >&2; exit 2; }
	proto=tcp
	case $f in tcp:* | udp:*) proto=${f%%:*} f=${f#*:} ;; esac
	[[ $f =~ ^[0-9]+:[0-9]+$ ]] ||
		{ echo "boot.sh: --fwd takes [tcp|udp:]HOSTPORT:GUESTPORT" >&2; exit 2; }
	hostfwd+=",hostfwd=$proto:127.0.0.1:${f%%:*}-:${f#*:}"
	fwdmsg+=("boot.sh: $proto 127.0.0.1:${f%%:*} on the host goes to the guest's port ${f#*:}")
done

if [ -n "$do_build" ]; then
	if [ ! -f "$build/build.ninja" ]; then
		"$top/tools/setup.sh"
		cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	fi
	# The kernel and the image asked for, where the build tree makes them
	# (build/sys/kernel.test, build/tests/system/root.iso, ...); a file
	# from elsewhere is booted as it is.
	targets=()
	for f in "$kernel" ${image:+"$image"}; do
		rel=$(realpath -m "$f")
		rel=${rel#"$(realpath -m "$build")/"}
		case $rel in
		/*) ;;
		*) ninja -C "$build" -t query "$rel" >/dev/null 2>&1 && targets+=("$rel") ;;
		esac
	done
	[ -n "$disk" ] && [ ! -e "$disk" ] && targets+=(data_disk)
	[ ${#targets[@]} -eq 0 ] ||
		cmake --build "$build" -j"${BUILD_JOBS:-4}" --target "${targets[@]}"
fi
[ -f "$kernel" ] || { echo "boot.sh: no kernel $kernel" >&2; exit 1; }
# A test kernel writes its verdict to the debug exit port when its cases
# are done, which ends QEMU.
test_kernel=
grep -q -a "ktest: start" "$kernel" && test_kernel=1
# Its cases may write the disks they find: the data disk only when named.
[ -n "$test_kernel" ] && [ -z "$disk_named" ] && disk=

# A TCP port of 127.0.0.1 nobody listens on: the one asked for when it is
# free, else one the system hands out.
port_free() {
	python3 -c 'import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}
any_port() {
	python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Two boots started at once would both find the default port free before
# either QEMU binds it: the choice holds a lock until this QEMU listens on
# sio1 (or ends), which a watcher in the background sees.
lock=${TMPDIR:-/tmp}/kestova-boot-ports.$(id -u).lock
exec 8>>"$lock"
flock -w 120 8 || echo "boot.sh: $lock stays locked; choosing the ports anyway"
if [ -z "$sio1" ]; then
	sio1=4555
	if ! port_free "$sio1"; then
		sio1=$(any_port)
		echo "boot.sh: 127.0.0.1:4555 is taken; sio1 is on 127.0.0.1:$sio1"
	fi
fi
if [ -n "$gdb_port" ] && ! port_free "$gdb_port"; then
	old=$gdb_port gdb_port=$(any_port)
	echo "boot.sh: 127.0.0.1:$old is taken; the gdb stub goes to $gdb_port"
fi

sio0=mon:stdio
if [ -n "$console_port" ]; then
	[[ $console_port =~ ^[0-9]+$ ]] ||
		{ echo "boot.sh: --console-port takes a TCP port number" >&2; exit 2; }
	sio0="tcp:127.0.0.1:$console_port,server=on,wait=on"
	echo "boot.sh: the console sio0 is on 127.0.0.1:$console_port; QEMU starts once" \
		"a terminal connects (socat -,rawer tcp:127.0.0.1:$console_port)"
fi
qemu=(qemu-system-i386 -M pc -m 128 -display none -no-reboot
	-serial "$sio0" -serial "tcp:127.0.0.1:$sio1,server,nowait"
	-kernel "$kernel" -nic none)
[ -n "$test_kernel" ] && qemu+=(-device isa-debug-exit,iobase=0xf4,iosize=0x04)
case $net in
user)
	qemu+=(-netdev "user,id=net0,net=10.0.2.0/24,host=10.0.2.2$hostfwd")
	echo "boot.sh: fxp0 is on QEMU's user-mode network: the guest is 10.0.2.15," \
		"its gateway 10.0.2.2 (the host)"
	for m in "${fwdmsg[@]}"; do echo "$m"; done ;;
tap)
	[ "$(id -u)" = 0 ] || { echo "boot.sh: --net tap makes a tap: run it as root" >&2; exit 1; }
	if ip link show "$tap" >/dev/null 2>&1; then
		echo "boot.sh: $tap exists already; remove it or name another" >&2; exit 1
	fi
	ip tuntap add dev "$tap" mode tap
	trap 'ip link del "$tap" 2>/dev/null || true' EXIT
	trap 'exit 130' INT TERM HUP
	ip link set "$tap" up
	ip addr add 10.0.2.2/24 dev "$tap"
	echo "boot.sh: fxp0 is on tap $tap; the host is 10.0.2.2 there," \
		"the guest 10.0.2.15 (e.g. ping 10.0.2.15)"
	qemu+=(-netdev "tap,id=net0,ifname=$tap,script=no,downscript=no") ;;
esac
[ "$net" = none ] || qemu+=(-device "i82559er,netdev=net0,mac=$mac")
# Another QEMU writing the disk holds its write-permission lock (QEMU's
# lock bytes: 100 and up for the permissions held).
disk_in_use() {
	python3 -c 'import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 101)
except OSError:
    sys.exit(0)
sys.exit(1)' "$1"
}
if [ -n "$disk" ] && [ -e "$disk" ] && disk_in_use "$disk"; then
	echo "boot.sh: $disk is in use by another QEMU: booting without a data disk" \
		"(--disk FILE names another)"
	disk=
fi
if [ -n "$disk" ]; then
	if [ ! -e "$disk" ]; then
		[ -f "$template" ] ||
			{ echo "boot.sh: no $template to make $disk from (build target data_disk)" >&2; exit 1; }
		cp --sparse=always "$template" "$disk"
		echo "boot.sh: made the data disk $disk (empty UFS2)"
	fi
	# -nodefaults is not used (it would also drop the VGA card), so QEMU's
	# default CD drive sits on the second channel; the disk is ad0.
	qemu+=(-drive "file=$disk,format=raw,if=ide,index=0,media=disk")
	if [ -n "$image" ] && [ -z "$test_kernel" ]; then
		echo "boot.sh: data disk $disk is ad0, mounted at /data"
	else
		echo "boot.sh: data disk $disk is ad0"
	fi
fi
append=("${words[@]}")
if [ -n "$image" ]; then
	[ -f "$image" ] || { echo "boot.sh: no root image $image" >&2; exit 1; }
	# The image rides in as a Multiboot module, which the kernel turns
	# into the memory disk md0; it is the root from there.
	qemu+=(-initrd "$image type=md_image")
	append+=(vfs.root.mountfrom=cd9660:/dev/md0)
fi
if [ -n "$gdb_port" ]; then
	qemu+=(-gdb "tcp:127.0.0.1:$gdb_port")
	[ -n "$wait_gdb" ] && qemu+=(-S)
	echo "boot.sh: QEMU's gdb stub is on 127.0.0.1:$gdb_port; attach with"
	echo "  gdb -ex 'target remote 127.0.0.1:$gdb_port' $kernel"
	[ -n "$wait_gdb" ] && echo "boot.sh: QEMU waits for gdb's 'continue'"
fi
for w in "${words[@]}"; do
	case $w in
	-*m*)
		echo "boot.sh: -m mutes the console: the kernel's messages do not show," \
			"and the shell's prompt comes once init starts it on the console's" \
			"terminal (ttyd0)." ;;
	-*a*)
		echo "boot.sh: -a: the kernel asks for the root at a \"mountroot>\" prompt" \
			"(cd9660:/dev/md0 is the image)." ;;
	esac
done
[ -n "$console_port" ] || echo "boot.sh: Ctrl-A X quits QEMU."
# The lock goes with the open file, which QEMU inherits: the watcher
# drops it once the port is taken, or QEMU's end does. A console on a
# port makes QEMU wait for its terminal before it binds sio1: no wait then.
if [ -n "$console_port" ]; then
	flock -u 8
else
	(
		while kill -0 $$ 2>/dev/null && port_free "$sio1"; do sleep 0.2; done
		flock -u 8
	) </dev/null >/dev/null 2>&1 &
fi
if [ -n "$test_kernel" ]; then
	echo "boot.sh: a test kernel: QEMU ends when its cases are done"
	# QEMU exits with (verdict << 1) | 1: 1 when every case passed, 3 when
	# one failed.
	rc=0
	"${qemu[@]}" "${qemu_extra[@]}" -append "${append[*]}" || rc=$?
	case $rc in
	1) echo "boot.sh: the test kernel is done: no case failed"; exit 0 ;;
	3) echo "boot.sh: a test case failed" >&2; exit 1 ;;
	*) exit $rc ;;
	esac
fi
if [ -n "$tap" ]; then
	# Not exec: the tap goes when QEMU ends.
	"${qemu[@]}" "${qemu_extra[@]}" -append "${append[*]}"
	exit $?
fi
exec "${qemu[@]}" "${qemu_extra[@]}" -append "${append[*]}"
