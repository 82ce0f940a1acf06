# The system tests: one system_test(name sources...) line per program
# (functions in tests/system/programs.cmake); /sbin/init runs them in
# this order. root_program() and root_file() add helpers and data.

# The probe helper, plain and set-id (root's, 04555; group 7's, 02555).
root_program(probe /bin/probe 0555 0 0 probe.c)
root_file(/bin/suidprobe ${USERPROG_DIR}/prog/probe 04555 0 0)
root_file(/bin/sgidprobe ${USERPROG_DIR}/prog/probe 02555 0 7)
# Images exec refuses: no execute bit, no known format, a missing
# interpreter, a script as interpreter, an empty file, "#!" alone.
root_file(/bin/noexec ${USERPROG_DIR}/prog/probe 0444 0 0)
root_file(/bin/notaprog ${USERPROG_SRC}/data/notaprog 0555 0 0)
root_file(/bin/badinterp ${USERPROG_SRC}/data/badinterp 0555 0 0)
root_file(/bin/loop ${USERPROG_SRC}/data/loop 0555 0 0)
root_file(/bin/empty ${USERPROG_SRC}/data/empty 0555 0 0)
root_file(/bin/nointerp ${USERPROG_SRC}/data/nointerp 0555 0 0)
# Segments sharing a page.
root_program(sharedpage /bin/sharedpage 0555 0 0 sharedpage.c)
target_link_options(sysprog_sharedpage PRIVATE -Wl,-z,max-page-size=0x10
  -Wl,-z,common-page-size=0x10)

system_test(exec exec.c ufs_scratch.c rt/sysctl.c)
system_test(creds creds.c ufs_scratch.c)
system_test(descrip descrip.c rt/sysctl.c)
system_test(proc proc.c rt/sysctl.c)
system_test(vforkwait vforkwait.c)
system_test(signals signals.c rt/sysctl.c rt/thr.c)
system_test(fpustate fpustate.c)
system_test(cpulimit cpulimit.c)
system_test(jobctl jobctl.c)
# The process table, its layout checked against kinfo_layout.py's.
add_custom_command(OUTPUT ${USERPROG_DIR}/kinfo/kinfo_layout.h
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/kinfo_layout.py ${USERPROG_DIR}/kinfo/kinfo_layout.h
  DEPENDS ${USERPROG_SRC}/kinfo_layout.py
  COMMENT "Making the process record's expected offsets"
  VERBATIM)
system_test(kinfo kinfo.c rt/sysctl.c ${USERPROG_DIR}/kinfo/kinfo_layout.h)
target_include_directories(systest_kinfo PRIVATE ${USERPROG_DIR}/kinfo)
# The base sysctl entries by number, and the boot's secure level, before
# any program raises it.
system_test(basenodes basenodes.c rt/sysctl.c)

# Data the file-system tests read, with digests.h of their sizes and
# CRC-32s, made at build time; files and links of the image for lookups,
# cd9660 reads, memory disks and permissions.
set(SYSTEST_DATA ${USERPROG_DIR}/data)
set(SYSTEST_DATA_FILES big odd empty longname disk.img disk.cmp)
set(SYSTEST_DATA_OUT ${SYSTEST_DATA}/digests.h)
foreach(f ${SYSTEST_DATA_FILES})
  list(APPEND SYSTEST_DATA_OUT ${SYSTEST_DATA}/${f})
endforeach()
add_custom_command(OUTPUT ${SYSTEST_DATA_OUT}
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkfiles.py ${SYSTEST_DATA}
  DEPENDS ${USERPROG_SRC}/mkfiles.py
  COMMENT "Making the system tests' data files and digests"
  VERBATIM)
set(SYSTEST_LONGNAME abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrst)
root_file(/data/big ${SYSTEST_DATA}/big 0444 0 0)
root_file(/data/odd ${SYSTEST_DATA}/odd 0444 0 0)
root_file(/data/empty ${SYSTEST_DATA}/empty 0444 0 0)
root_file(/data/faulted ${SYSTEST_DATA}/odd 0444 0 0)
root_file(/data/${SYSTEST_LONGNAME} ${SYSTEST_DATA}/longname 0444 0 0)
root_file(/data/secret ${SYSTEST_DATA}/odd 0600 0 0)
root_file(/data/owned ${SYSTEST_DATA}/odd 0640 1001 20)
root_node(/data/private dir 0700 0 0)
root_file(/data/private/inside ${SYSTEST_DATA}/odd 0444 0 0)
root_file(/img/disk.img ${SYSTEST_DATA}/disk.img 0444 0 0)
root_file(/img/disk.cmp ${SYSTEST_DATA}/disk.cmp 0444 0 0)
root_symlink(/lnk/abs /sbin/init)
root_symlink(/lnk/rel ../bin)
root_symlink(/lnk/dangling /nonexistent)
root_symlink(/lnk/loop1 loop2)
root_symlink(/lnk/loop2 loop1)
root_symlink(/lnk/big /data/big)

system_test(lookup lookup.c)
system_test(dirs dirs.c ufs_scratch.c rt/sysctl.c)
system_test(pipe pipe.c rt/sysctl.c)
system_test(evloop evloop.c rt/sysctl.c rt/thr.c)
system_test(time time.c rt/sysctl.c)
# profil(2) over its own loop and the kernel profiler's nodes.
system_test(prof prof.c rt/sysctl.c)
system_test(devlist devlist.c)
# devfs rules on a devfs mount of its own.
root_node(/devrules dir 0755 0 0)
system_test(devrules devrules.c rt/sysctl.c)
# The root image's FIFO between processes.
system_test(fifo fifo.c)
system_test(cd9660 cd9660.c crc32.c ${SYSTEST_DATA}/digests.h)
target_include_directories(systest_cd9660 PRIVATE ${SYSTEST_DATA})
system_test(mdctl mdctl.c crc32.c ${SYSTEST_DATA}/digests.h)
target_include_directories(systest_mdctl PRIVATE ${SYSTEST_DATA})
system_test(rofs rofs.c)
# The root updated by /sbin/mount as a person types it.
root_tool(/sbin/mount)
system_test(rootrw rootrw.c)
add_dependencies(systest_rootrw user_mount)
system_test(geom geom.c rt/sysctl.c)
# Disks partitioned by sfdisk, sgdisk and mkparts.py's own encoders,
# loaded into memory disks and seen through their slice nodes.
set(PARTS_IMAGES parts-mbr.img parts-gpt.img parts-gptcrc.img parts-gptbad.img
  parts-extloop.img parts-badlabel.img)
set(PARTS_OUT ${USERPROG_DIR}/parts/parts.h)
foreach(f ${PARTS_IMAGES})
  list(APPEND PARTS_OUT ${USERPROG_DIR}/parts/${f})
endforeach()
add_custom_command(OUTPUT ${PARTS_OUT}
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkparts.py ${USERPROG_DIR}/parts
  DEPENDS ${USERPROG_SRC}/mkparts.py
  COMMENT "Partitioning the slice tests' disk images"
  VERBATIM)
foreach(f ${PARTS_IMAGES})
  root_file(/img/${f} ${USERPROG_DIR}/parts/${f} 0444 0 0)
endforeach()
system_test(geomparts geomparts.c rt/sysctl.c ${USERPROG_DIR}/parts/parts.h)
target_include_directories(systest_geomparts PRIVATE ${USERPROG_DIR}/parts
  ${PROJECT_SOURCE_DIR}/user/include)
system_test(rtsock rtsock.c rt/sysctl.c)
system_test(rtsock_opts rtsock_opts.c)
# Route requests in both envelope forms, encoded by a script of their own.
add_custom_command(OUTPUT ${USERPROG_DIR}/data/rtmsgs.bin
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/rtmsg_requests.py ${USERPROG_DIR}/data/rtmsgs.bin
  DEPENDS ${USERPROG_SRC}/rtmsg_requests.py
  COMMENT "Encoding the route-message requests"
  VERBATIM)
root_file(/data/rtmsgs.bin ${USERPROG_DIR}/data/rtmsgs.bin 0444 0 0)
system_test(rtroute rtroute.c rt/sysctl.c)
system_test(rtfwd rtfwd.c rt/sysctl.c)
# FIB localization records (sys/net/route/fib_loc.cc).
system_test(fibloc fibloc.c rt/sysctl.c)
# Name-table requests in both envelope forms, encoded by their own script.
add_custom_command(OUTPUT ${USERPROG_DIR}/data/ntblmsgs.bin
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/ntblmsg_requests.py ${USERPROG_DIR}/data/ntblmsgs.bin
  DEPENDS ${USERPROG_SRC}/ntblmsg_requests.py
  COMMENT "Encoding the name-table requests"
  VERBATIM)
root_file(/data/ntblmsgs.bin ${USERPROG_DIR}/data/ntblmsgs.bin 0444 0 0)
system_test(rtntbl rtntbl.c rt/reqfile.c)
add_custom_command(OUTPUT ${USERPROG_DIR}/data/rnhmsgs.bin
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/rnhmsg_requests.py ${USERPROG_DIR}/data/rnhmsgs.bin
  DEPENDS ${USERPROG_SRC}/rnhmsg_requests.py
  COMMENT "Encoding the next-hop requests"
  VERBATIM)
root_file(/data/rnhmsgs.bin ${USERPROG_DIR}/data/rnhmsgs.bin 0444 0 0)
system_test(rtnh rtnh.c rt/reqfile.c rt/sysctl.c)
# Firewall filter requests with images from the test tree's filter compiler.
add_custom_command(OUTPUT ${USERPROG_DIR}/data/dfwmsgs.bin
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/dfwmsg_requests.py ${USERPROG_DIR}/data/dfwmsgs.bin
  DEPENDS ${USERPROG_SRC}/dfwmsg_requests.py ${USERPROG_SRC}/../dfw_enc.py
  COMMENT "Encoding the filter requests"
  VERBATIM)
root_file(/data/dfwmsgs.bin ${USERPROG_DIR}/data/dfwmsgs.bin 0444 0 0)
system_test(dfwmsg dfwmsg.c rt/reqfile.c)
# Device requests in both envelope forms, encoded by a script of their own.
add_custom_command(OUTPUT ${USERPROG_DIR}/data/ifmsgs.bin
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/ifmsg_requests.py ${USERPROG_DIR}/data/ifmsgs.bin
  DEPENDS ${USERPROG_SRC}/ifmsg_requests.py
  COMMENT "Encoding the interface-message requests"
  VERBATIM)
root_file(/data/ifmsgs.bin ${USERPROG_DIR}/data/ifmsgs.bin 0444 0 0)
system_test(ifmsg ifmsg.c ifmsgs.c rt/sysctl.c)
system_test(cosmsg cosmsg.c ifmsgs.c rt/sysctl.c)
# Unnumbered families configured by family requests, and the dump sysctl.
system_test(unnum unnum.c ifmsgs.c rt/sysctl.c)
# L2TP global entries and tunnel groups from user space.
system_test(l2tpmsg l2tpmsg.c)
system_test(collector collector.c ifmsgs.c rt/sysctl.c)
system_test(ifstate ifstate.c rt/sysctl.c)
system_test(devnodes devnodes.c rt/sysctl.c)
system_test(kenv kenv.c)
# The ATA control node.
system_test(ata ata.c rt/sysctl.c)
system_test(atadisk atadisk.c rt/sysctl.c)
# The dump device named through ad0; panics into a dump when ad0 carries
# the order of tests/system/crashdump_check.py.
system_test(crashdump crashdump.c rt/sysctl.c)
system_test(entropy entropy.c)
system_test(pty pty.c)
# /dev/console under a capturing terminal, and the capture's settings.
system_test(console console.c rt/sysctl.c)
# The zone statistics stream and table as a reporting tool reads them.
system_test(zonestats zonestats.c rt/sysctl.c)
system_test(ttymodes ttymodes.c rt/sysctl.c)
system_test(sockcalls sockcalls.c tcpcfg.c)
system_test(sockfile sockfile.c tcpcfg.c)
# A copy of big that only sendfile's no-disk-I/O case reads, so its pages
# are cold when that case starts.
root_file(/data/sfcold ${SYSTEST_DATA}/big 0444 0 0)
system_test(sendfile sendfile.c crc32.c rt/sysctl.c ${SYSTEST_DATA}/digests.h)
target_include_directories(systest_sendfile PRIVATE ${SYSTEST_DATA})
# A socket node of the image that no socket is bound to.
root_node(/sock sock 0666 0 0)
system_test(local local.c rt/sysctl.c)
system_test(vmdaemon vmdaemon.c rt/sysctl.c)
# Broken executables and ISO 9660 images the hostile cases feed to exec
# and to mount (tests/system/mkhostile.py makes them from the probe).
find_program(XORRISO xorriso)
execute_process(COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkhostile.py --list
  OUTPUT_VARIABLE HOSTILE_FILES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(HOSTILE_DIR ${USERPROG_DIR}/hostile)
list(TRANSFORM HOSTILE_FILES PREPEND ${HOSTILE_DIR}/ OUTPUT_VARIABLE HOSTILE_OUT)
add_custom_command(OUTPUT ${HOSTILE_OUT}
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkhostile.py --elf ${USERPROG_DIR}/prog/probe
          --xorriso ${XORRISO} ${HOSTILE_DIR}
  DEPENDS ${USERPROG_SRC}/mkhostile.py sysprog_probe
  COMMENT "Making broken executables and images"
  VERBATIM)
root_node(/bin/bad dir 0755 0 0)
root_node(/img/bad dir 0755 0 0)
root_node(/mnt dir 0755 0 0)
root_node(/mnt/bad dir 0755 0 0)
foreach(f ${HOSTILE_FILES})
  string(REGEX REPLACE "^exec/" "/bin/bad/" to ${f})
  string(REGEX REPLACE "^iso/" "/img/bad/" to ${to})
  root_file(${to} ${HOSTILE_DIR}/${f} 0555 0 0)
endforeach()
system_test(hostile hostile.c rt/sysctl.c)
system_test(randcalls randcalls.c rt/sysctl.c)
set_source_files_properties(${USERPROG_SRC}/randcalls.c PROPERTIES
  COMPILE_OPTIONS -iquote${SYSCALL_GEN_DIR}
  OBJECT_DEPENDS ${SYSCALL_GEN_DIR}/syscalls.inc)
system_test(sioterm sioterm.c)
system_test(ttynodes ttynodes.c)
system_test(mmap mmap.c ufs_scratch.c rt/sysctl.c)
system_test(kushmem kushmem.c rt/sysctl.c)
system_test(netisr netisr.c rt/sysctl.c)
system_test(tnp tnp.c rt/sysctl.c)
system_test(busdma busdma.c rt/sysctl.c)
system_test(fxp fxp.c ifmsgs.c)
system_test(inet inet.c rt/sysctl.c)
system_test(arp arp.c tcpcfg.c rt/sysctl.c)
system_test(udp udp.c tcpcfg.c rt/sysctl.c)
system_test(syscons syscons.c rt/sysctl.c ${USERPROG_DIR}/kinfo/kinfo_layout.h)
target_include_directories(systest_syscons PRIVATE ${USERPROG_DIR}/kinfo)

# UFS1 and UFS2 volumes of makefs, preloaded as md1 on by the runner,
# with what the program must read from each (ufs_images.h); the runner
# checks the writable ones' bytes again after the run.
set(UFS_IMAGE_DIR ${USERPROG_DIR}/ufs)
add_custom_command(OUTPUT ${UFS_IMAGE_DIR}/ufs_images.h ${UFS_IMAGE_DIR}/ufs_images.json
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkufs.py ${UFS_IMAGE_DIR}
          ${USERPROG_DIR}/prog/probe
  DEPENDS ${USERPROG_SRC}/mkufs.py ${USERPROG_SRC}/ufsimg.py ${USERPROG_SRC}/ufsns_tree.py
    sysprog_probe
  COMMENT "Making the UFS images of the system tests"
  VERBATIM)
add_custom_target(ufs_images ALL DEPENDS ${UFS_IMAGE_DIR}/ufs_images.json)
root_node(/ufs dir 0755 0 0)
system_test(ufs ufs.c crc32.c rt/sysctl.c ${UFS_IMAGE_DIR}/ufs_images.h)
target_include_directories(systest_ufs PRIVATE ${UFS_IMAGE_DIR})
# The name-space workload on the two volumes after the others (md9, md10),
# read back on the host by ufsns_check.py.
system_test(ufsns ufsns.c ufs_scratch.c)
# FAT12, FAT16 and FAT32 volumes of mkfs.fat and mcopy, made by run.py at
# test time (mkfat.py images) and preloaded after the UFS ones; the
# program checks them against mkfat.py's tables and changes them, the
# host reads them again with fsck.fat and mtools.
set(FAT_IMAGE_DIR ${USERPROG_DIR}/fat)
add_custom_command(OUTPUT ${FAT_IMAGE_DIR}/fat_images.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FAT_IMAGE_DIR}
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkfat.py header ${FAT_IMAGE_DIR}/fat_images.h
  DEPENDS ${USERPROG_SRC}/mkfat.py
  COMMENT "Making the FAT volumes' tables of the system tests"
  VERBATIM)
root_node(/msdosfs dir 0755 0 0)
system_test(msdosfs msdosfs.c crc32.c ${FAT_IMAGE_DIR}/fat_images.h)
target_include_directories(systest_msdosfs PRIVATE ${FAT_IMAGE_DIR})
# The call families on scratch volumes (md1 UFS1, md4 UFS2), before pci
# raises the security level.
system_test(vfsstat vfsstat.c ufs_scratch.c)
system_test(vfsattr vfsattr.c ufs_scratch.c)
system_test(vnevents vnevents.c ufs_scratch.c)
system_test(vfslinks vfslinks.c ufs_scratch.c rt/sysctl.c)
# Open, create, name and list through ordinary calls on UFS and, in a
# directory of its own that it removes again, the FAT16 volume.
system_test(vfsopen vfsopen.c ufs_scratch.c fat_scratch.c rt/thr.c rt/sysctl.c ${FAT_IMAGE_DIR}/fat_images.h)
target_include_directories(systest_vfsopen PRIVATE ${FAT_IMAGE_DIR})
system_test(vfsfs vfsfs.c ufs_scratch.c)
system_test(mountcalls mountcalls.c ufs_scratch.c rt/sysctl.c)
system_test(localbind localbind.c ufs_scratch.c)
system_test(sockuse sockuse.c ufs_scratch.c)
# Pipes, FIFOs, local and loopback sockets and terminals between programs.
system_test(ipc ipc.c tcpcfg.c ufs_scratch.c rt/sysctl.c rt/thr.c)
# Extended attributes, ACLs (the UFS2 volume given the ACL flag) and file
# handles on the scratch volumes.
system_test(extattr extattr.c ufs_scratch.c)
system_test(acl acl.c ufs_scratch.c)
system_test(fhandle fhandle.c ufs_scratch.c)
# The default image's file tools (on this image as /bin/u/<tool>) on the
# UFS2 scratch volume.
foreach(t cat echo ls wc head tail grep cp mv rm mkdir rmdir ln chmod touch df)
  root_file(/bin/u/${t} ${CMAKE_BINARY_DIR}/user/bin/${t} 0555 0 0)
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS user_${t})
endforeach()
system_test(usertools usertools.c ufs_scratch.c fat_scratch.c ${FAT_IMAGE_DIR}/fat_images.h)
target_include_directories(systest_usertools PRIVATE ${FAT_IMAGE_DIR})
# The check-and-repair nodes of vfs.ffs, their refusals and small repairs.
system_test(ffsfsck ffsfsck.c ufs_scratch.c rt/sysctl.c)
# The VFS sysctl nodes: the type lists, the vnode counters, vfs.ctl.
system_test(vfsctl vfsctl.c ufs_scratch.c rt/sysctl.c)
system_test(cluster cluster.c ufs_scratch.c rt/sysctl.c)
# Snapshots of the scratch volumes taken, changed under, mounted through md;
# the slot cases on an empty makefs volume copied into a memory disk.
set(SNAP_IMG ${USERPROG_DIR}/snap/snap_u1.img)
add_custom_command(OUTPUT ${SNAP_IMG}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${USERPROG_DIR}/snap/empty ${SNAP_IMG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USERPROG_DIR}/snap/empty
  COMMAND makefs -t ffs -o version=1,bsize=4096,fsize=512 -s 4m ${SNAP_IMG} ${USERPROG_DIR}/snap/empty
  COMMENT "Making the snapshot test's empty UFS1 volume"
  VERBATIM)
root_file(/img/snap_u1.img ${SNAP_IMG} 0444 0 0)
system_test(snapshot snapshot.c ufs_scratch.c)
# Soft updates turned on for the scratch volumes through their superblock.
system_test(softupdates softupdates.c ufs_scratch.c)
# The same volumes cut off mid-work; tests/system/softdep_crash.py checks them.
system_test(sucrash sucrash.c ufs_scratch.c)
# Check and repair of those volumes (and of made-up damage) through vfs.ffs.
system_test(sufsck sufsck.c ufs_scan.c ufs_scratch.c rt/sysctl.c)
# The create+unlink rate of each mount mode, printed.
system_test(subench subench.c ufs_scratch.c rt/sysctl.c)
system_test(softdep softdep.c rt/sysctl.c)
# Soft updates with debug.max_softdeps lowered: the flush the limit asks for.
system_test(sulimit sulimit.c ufs_scratch.c rt/sysctl.c)
system_test(syncer syncer.c ufs_scratch.c rt/sysctl.c)
# sync(2) reaching the disk; rebooted without sync by tests/system/sync_reboot.py.
system_test(syncboot syncboot.c ufs_scratch.c rt/sysctl.c)
system_test(vnlru vnlru.c rt/sysctl.c)
# Process accounting to a file on the UFS1 scratch volume.
system_test(acct acct.c ufs_scratch.c rt/sysctl.c)
# The I/O node (sys/i386/i386/mem.cc), before pci raises the security
# level.
system_test(devio devio.c)
# The memory nodes read by a program, /dev/mem compared with QEMU's
# pmemsave by the runner (mem_check.py).
system_test(memdev memdev.c)
# Core files on the UFS1 scratch volume, read back by the program.
system_test(core core.c ufs_scratch.c rt/thr.c rt/sysctl.c)
# The host's gdb unwinds the kept core (core_check.py): the program keeps
# its symbols, line tables and frame pointers.
get_target_property(core_ldflags systest_core LINK_OPTIONS)
list(REMOVE_ITEM core_ldflags -s)
set_target_properties(systest_core PROPERTIES LINK_OPTIONS "${core_ldflags}")
target_compile_options(systest_core PRIVATE -g -fno-omit-frame-pointer)


# The routing daemons of /sbin (user/sbin): rtcfg, rtmirror, rtlisten,
# over the generated message codecs compiled for user programs.
include(${PROJECT_SOURCE_DIR}/sys/idl/idl.cmake)
# The codecs themselves are the kernel's objects (the same code; they call
# nothing but memset), so a build compiles them once.
add_library(user_idl OBJECT
  ${PROJECT_SOURCE_DIR}/user/sbin/rtcfg_codec.cc ${PROJECT_SOURCE_DIR}/user/sbin/rtblob.cc
  ${PROJECT_SOURCE_DIR}/user/sbin/rtmodfam.cc)
get_property(KERNEL_IDL_OBJECTS GLOBAL PROPERTY KERNEL_IDL_OBJECTS)
set(USER_IDL_OBJECTS $<TARGET_OBJECTS:user_idl> ${KERNEL_IDL_OBJECTS})
add_dependencies(user_idl idl_gen)
target_compile_options(user_idl PRIVATE ${USERPROG_CFLAGS} -std=gnu++20 -fno-exceptions
  -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing)
target_include_directories(user_idl PRIVATE ${IDL_GEN_DIR} ${PROJECT_SOURCE_DIR}/user/sbin)
# The default image's builds of them (user/CMakeLists.txt).
foreach(t rtcfg rtmirror rtlisten)
  root_tool(/sbin/${t})
endforeach()
# "rtcfg help" prints the grammar of RTCFG.md: made at configure time, so
# rtcfg's build (user/) sees it; a change of either file configures again.
set(RTCFG_HELP_DIR ${PROJECT_BINARY_DIR}/gen/rtcfg CACHE INTERNAL "")
file(MAKE_DIRECTORY ${RTCFG_HELP_DIR})
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/mdhelp.py
  ${PROJECT_SOURCE_DIR}/RTCFG.md rtcfg_help ${RTCFG_HELP_DIR}/rtcfg_help.h
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/RTCFG.md ${PROJECT_SOURCE_DIR}/tools/mdhelp.py)
add_custom_command(OUTPUT ${USERPROG_DIR}/data/rtengine.bin
  COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/rtengine_requests.py ${USERPROG_DIR}/data/rtengine.bin
  DEPENDS ${USERPROG_SRC}/rtengine_requests.py ${USERPROG_SRC}/rtmsg_requests.py
  COMMENT "Encoding the malformed routing-socket requests"
  VERBATIM)
root_file(/data/rtengine.bin ${USERPROG_DIR}/data/rtengine.bin 0444 0 0)
system_test(rtengine rtengine.c rt/sysctl.c)
# The tunnel case's services card (tests/system/modules/l2tpsvc.cc): a
# unit's services next hop, as a card's driver would give it.
include(${PROJECT_SOURCE_DIR}/user/kmod.cmake)
kernel_module(l2tpsvc ${USERPROG_SRC}/modules/l2tpsvc.cc)
root_file(/boot/modules/l2tpsvc.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/l2tpsvc.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_l2tpsvc)
# The flood cases' owner of family 50 (tests/system/modules/floodfam.cc):
# the family's route-table operations, as its outside module registers them.
kernel_module(floodfam ${USERPROG_SRC}/modules/floodfam.cc)
root_file(/boot/modules/floodfam.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/floodfam.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_floodfam)
add_dependencies(systest_rtengine user_rtcfg user_rtmirror user_rtlisten)
# The guest half of bench/rtsock_ubench.py: a daemon's route changes with
# replication clients following (run only when selected).
system_test_alone(rtbench rtbench.c)
add_dependencies(systest_rtbench user_rtcfg user_rtmirror)
# Flow aggregator and services-card objects, through rtcfg and rtmirror too.
system_test(aggr aggr.c rt/sysctl.c)
add_dependencies(systest_aggr user_rtcfg user_rtmirror)
# The resolve case gives its datagrams a source through rtcfg.
add_dependencies(systest_rtroute user_rtcfg)
# The reply-detail case codes its requests and reads its replies with the
# generated codecs (tests/system/rtreply.cc).
add_library(rtreply_idl OBJECT ${USERPROG_SRC}/rtreply.cc)
add_dependencies(rtreply_idl idl_gen)
target_compile_options(rtreply_idl PRIVATE ${USERPROG_CFLAGS} -std=gnu++20 -fno-exceptions
  -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing)
target_include_directories(rtreply_idl PRIVATE ${IDL_GEN_DIR})
target_sources(systest_rtroute PRIVATE $<TARGET_OBJECTS:rtreply_idl> ${USER_IDL_OBJECTS})
# Statistics requests (types 4 and 26) over routes rtcfg makes.
system_test(rtstats rtstats.c)
add_dependencies(systest_rtstats user_rtcfg)
# Group-route reports (type 13) of joins over fxp0.
system_test(rtgroup rtgroup.c tcpcfg.c)
add_dependencies(systest_rtgroup user_rtcfg)
# The replication stream in hex on the console, decoded on the host
# (ctest rtmirror_stream, tests/system/rtmirror_stream.py).
system_test(rtstream rtstream.c)
# Generic configuration blobs through the routing socket, coded by
# user/sbin/rtblob.cc.
system_test(gencfg gencfg.c rt/sysctl.c ${PROJECT_SOURCE_DIR}/user/sbin/rtcfg_util.c)
target_sources(systest_gencfg PRIVATE ${USER_IDL_OBJECTS})
target_include_directories(systest_gencfg PRIVATE ${PROJECT_SOURCE_DIR}/user/sbin)
# The module-owned families (sampling, PKCS, system configuration,
# commits, kernel sync, opaque messages) from user space and rtcfg.
system_test(modfam modfam.c rt/sysctl.c)
target_sources(systest_modfam PRIVATE ${USER_IDL_OBJECTS})
target_include_directories(systest_modfam PRIVATE ${PROJECT_SOURCE_DIR}/user/sbin)
add_dependencies(systest_modfam user_rtcfg)
# The packet case's helper module (tests/system/modules/udpsend.cc): one
# UDP datagram through ip_output (there are no UDP sockets yet).
include(${PROJECT_SOURCE_DIR}/user/kmod.cmake)
kernel_module(udpsend ${USERPROG_SRC}/modules/udpsend.cc)
root_file(/boot/modules/udpsend.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/udpsend.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_udpsend)
# The modfam cases' helper module (tests/system/modules/modowner.cc): it
# plays the outside owners (the kernel-sync state, PKCS and opaque notices).
kernel_module(modowner ${USERPROG_SRC}/modules/modowner.cc)
root_file(/boot/modules/modowner.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/modowner.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_modowner)
add_dependencies(systest_modfam user_rtmirror)
# An IPsec module's notices (tests/system/modules/ipsecnote.cc), heard by aggr.
kernel_module(ipsecnote ${USERPROG_SRC}/modules/ipsecnote.cc)
root_file(/boot/modules/ipsecnote.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/ipsecnote.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_ipsecnote)
system_test(rtwire rtwire.c rt/sysctl.c)
system_test(tcpwire tcpwire.c tcpcfg.c rt/sysctl.c)
system_test(tcp tcp.c tcpcfg.c rt/sysctl.c)
# IP-level options and control messages; after tcpwire, whose address
# (192.0.2.2 on fxp0) it shares.
system_test(ipsock ipsock.c tcpcfg.c rt/sysctl.c)
# The platform's view of a socket's tags (tests/system/modules/pkttap.cc),
# read by rawip.
kernel_module(pkttap ${USERPROG_SRC}/modules/pkttap.cc)
root_file(/boot/modules/pkttap.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/pkttap.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_pkttap)
system_test(rawip rawip.c tcpcfg.c rt/sysctl.c)
# Group memberships on fxp0 (192.0.2.2, shared with tcpwire).
system_test(mcast mcast.c tcpcfg.c rt/sysctl.c)
# Against Linux only under raw_sys_wire.py (/etc/rawwire.peer).
system_test(rawwire rawwire.c tcpcfg.c rt/sysctl.c)
# Capture devices on fxp0; the wire case only under bpf_sys_wire.py
# (/etc/bpfcap.peer). After mcast, whose bursts of reports once left the
# transmit ring stalled behind a deferred multicast setup.
system_test(bpfcap bpfcap.c tcpcfg.c rt/sysctl.c)
# The rawif domain: privilege, control data, a frame out of fxp0 (the
# unit bpfcap configured).
system_test(rawif rawif.c tcpcfg.c rt/sysctl.c)
# Interface ioctls on plain sockets: both list forms, flags, addresses.
system_test(ifioctl ifioctl.c tcpcfg.c)
# The operator's network tools of the default image (user/CMakeLists.txt)
# run as a person runs them, their fields checked against what the program
# configured; with /etc/udpwire.peer (udp_sys_wire.py) also ping to Linux.
# (The default image's builds, as above.)
set(NETTOOLS_DEPS)
foreach(p /sbin/ifconfig /bin/netstat /sbin/arp /sbin/ping /bin/nc /sbin/sysctl)
  root_tool(${p})
  get_filename_component(t ${p} NAME)
  list(APPEND NETTOOLS_DEPS user_${t})
endforeach()
system_test(nettools nettools.c tcpcfg.c rt/sysctl.c ${PROJECT_SOURCE_DIR}/user/lib/netfmt.c)
target_include_directories(systest_nettools PRIVATE ${PROJECT_SOURCE_DIR}/user/include)
add_dependencies(systest_nettools user_rtcfg ${NETTOOLS_DEPS})
# Against Linux only under udp_sys_wire.py (/etc/udpwire.peer).
system_test(udpwire udpwire.c tcpcfg.c rt/sysctl.c)
# Against Linux only under tcp_inject_wire.py (/etc/tcpinject.peer).
system_test(tcpinject tcpinject.c tcpcfg.c rt/sysctl.c)
# Against crafted segments only under tcp_listen_wire.py (/etc/tcplisten.peer).
system_test(tcplisten tcplisten.c tcpcfg.c rt/sysctl.c)
# Against Linux only under tcp_peer_wire.py (/etc/tcppeer.peer).
system_test(tcppeer tcppeer.c tcpcfg.c rt/sysctl.c)
# The guest half of bench/tcp_kbench.py (/etc/tcpbench.peer).
system_test(tcpbench tcpbench.c tcpcfg.c rt/sysctl.c)
# The guest half of bench/net_kbench.py and net_data_wire.py (/etc/netbench.peer).
system_test(netbench netbench.c tcpcfg.c rt/sysctl.c)
# A filter on fxp0's input against Linux only under dfw_sys_wire.py
# (/etc/dfwwire.peer).
system_test(dfwwire dfwwire.c tcpcfg.c rt/reqfile.c rt/sysctl.c)
# Aggregates of fxp0 and fxp1 and a shared uplink through rtcfg; LACP in
# user space against a partner only under lacp_sys_wire.py (/etc/aewire.peer).
system_test(aecfg aecfg.c rt/sysctl.c)
add_dependencies(systest_aecfg user_rtcfg)
system_test(platform platform.c rt/sysctl.c)
# One-to-one threads and user-space mutexes over the runtime's threading
# library (rt/thr.c).
system_test(threads threads.c rt/thr.c rt/sysctl.c)
# A debugger over ptrace (threads through rt/thr.c).
system_test(tracer tracer.c rt/thr.c)
# procfs on /proc: a debugger through ctl, regs and mem, the status files
# against the calls; the sleeper it looks at, plain and set-uid root.
root_node(/proc dir 0555 0 0)
root_node(/mnt/procfs dir 0555 0 0)
root_program(procsleep /bin/procsleep 0555 0 0 procsleep.c)
root_file(/bin/suidsleep ${USERPROG_DIR}/prog/procsleep 04555 0 0)
root_file("/bin/p s" ${USERPROG_DIR}/prog/procsleep 0555 0 0)
root_file("/bin/p\\s" ${USERPROG_DIR}/prog/procsleep 0555 0 0)
system_test(procfs procfs.c rt/sysctl.c)
# Many-to-many threads over the runtime's upcall scheduler (rt/kse.c).
system_test(kse kse.c rt/kse.c rt/thr.c rt/sysctl.c)
# Host identity calls (sys/kern/kern_xxx.cc).
system_test(hostid hostid.c rt/sysctl.c)
system_test(vrdn vrdn.c rt/sysctl.c)
# Jails: a CD directory and a UFS mount as jail roots, mount points for
# the statfs rules (tests/system/jails.c).
root_node(/jails dir 0755 0 0)
root_node(/jails/a dir 0755 0 0)
root_node(/jails/a/usr dir 0755 0 0)
root_node(/jails/ab dir 0755 0 0)
root_node(/jails/u dir 0755 0 0)
system_test(jails jails.c tcpcfg.c rt/sysctl.c)
# The control-board nodes over the FPGA model module (simulated PCI
# functions of every board member, tests/system/modules/cbfpga.cc).
kernel_module(cbfpga ${USERPROG_SRC}/modules/cbfpga.cc)
root_file(/boot/modules/cbfpga.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/cbfpga.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_cbfpga)
system_test(ctlboard ctlboard.c rt/sysctl.c)
# The boards' I2C and SPI ports through "iic" and "spi" on the same model.
system_test(cbports cbports.c rt/sysctl.c ${USERPROG_DIR}/kinfo/kinfo_layout.h)
target_include_directories(systest_cbports PRIVATE ${USERPROG_DIR}/kinfo)
# Each board's own commands on the same model.
system_test(cbboards cbboards.c rt/sysctl.c)
# Mastership through hw.re.mastership on ovb's registers, in the "model=21"
# boot of tests/system/mastership_boot.py (elsewhere it checks nothing);
# rtcfg gives the two internal links their TNP address.
system_test(mastership mastership.c tcpcfg.c rt/sysctl.c)
add_dependencies(systest_mastership user_rtcfg)
# The BCM5700 driver ("bcm", bcm0) on the chip model module
# (tests/system/modules/bcmmodel.cc) with a scripted station on its wire.
kernel_module(bcmmodel ${USERPROG_SRC}/modules/bcmmodel.cc ${USERPROG_SRC}/modules/bcm5700_model.cc)
root_file(/boot/modules/bcmmodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/bcmmodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_bcmmodel)
system_test(bcm bcm.c tcpcfg.c rt/sysctl.c)
# The BCM5615 switch's "bcm56xx" node and debug.esw_* sysctls over the chip
# model module (a simulated PCI function, tests/system/modules/eswmodel.cc).
kernel_module(eswmodel ${USERPROG_SRC}/modules/eswmodel.cc)
root_file(/boot/modules/eswmodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/eswmodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_eswmodel)
system_test(esw esw.c rt/sysctl.c)
# The newer switch chips ("besw") as simulated PCI functions
# (tests/system/modules/beswpci.cc) driven through the stand-in vendor kit
# (tests/system/modules/beswkit.cc), which records and answers its hooks.
kernel_module(beswpci ${USERPROG_SRC}/modules/beswpci.cc)
root_file(/boot/modules/beswpci.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/beswpci.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_beswpci)
kernel_module(beswkit ${USERPROG_SRC}/modules/beswkit.cc)
root_file(/boot/modules/beswkit.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/beswkit.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_beswkit)
system_test(besw besw.c tcpcfg.c rt/sysctl.c)
# The "smb" node over QEMU's own SMBus host and EEPROMs; the platform's
# hooks played by tests/system/modules/smbhooks.cc.
kernel_module(smbhooks ${USERPROG_SRC}/modules/smbhooks.cc)
root_file(/boot/modules/smbhooks.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/smbhooks.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_smbhooks)
system_test(smb smb.c rt/sysctl.c)
# The "ipmi0" node and the BMC watchdog; tests/system/ipmi_boots.py gives
# QEMU its simulated BMC (without one the node must be absent).
system_test(ipmi ipmi.c rt/sysctl.c)
# The Fusion-MPT controller's sysctls; tests/system/mpt_boots.py gives QEMU
# its mptsas1068.
system_test(mpt mpt.c rt/sysctl.c)
# SCSI disks on the Fusion-MPT SIM (tests/system/mpt_boots.py's modes):
# units and LUNs, raw I/O from buffers inside pages, the root on da0.
system_test(mptdisk mptdisk.c)
# The "usb" and "usb0" nodes; tests/system/usb_boots.py gives QEMU a UHCI
# controller with devices (without one both nodes are absent).
system_test(usb usb.c)
# The same nodes over QEMU's EHCI controllers and their UHCI companions;
# tests/system/ehci_boots.py gives QEMU the machines.
system_test(ehci ehci.c)
# A USB stick as a disk through umass, CAM and "da";
# tests/system/umass_boots.py gives QEMU the stick behind EHCI and UHCI.
system_test(umassdisk umassdisk.c crc32.c)
# The same stick's SCSI commands through its pass-through node.
system_test(umasspass umasspass.c crc32.c)
# The "gpio" node and the chipset and super-I/O GPIO drivers over their
# register models (tests/system/modules/gpiomodel.cc), in a boot of their
# own (ctest system_gpio) on guest time that follows the instruction count:
# the 1-wire models time the pulses the drivers bit-bang.
kernel_module(gpiomodel ${USERPROG_SRC}/modules/gpiomodel.cc)
root_file(/boot/modules/gpiomodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/gpiomodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_gpiomodel)
system_test_alone(gpio gpio.c rt/thr.c rt/sysctl.c)
# The board drivers behind it on the same model (after gpio, whose node
# case wants no board registered; its last case registers none again).
system_test_alone(gpioboard gpioboard.c rt/sysctl.c)

# The "da" disk of the memory SIM (the runner preloads mkda.py's image):
# raw I/O against the host's pattern, its makefs UFS1 volume mounted.
root_node(/da dir 0755 0 0)
system_test(dadisk dadisk.c rt/sysctl.c)
# The transport node and the pass-through nodes over the memory SIM's disk.
system_test(camxpt camxpt.c)
# The PC Card CIS node over the 16-bit card model module
# (tests/system/modules/pccmodel.cc); the program compares what it reads
# with the tuple encoder's image (tests/kernel/pccard_cis.py).
set(PCCIS_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/pccard_gen)
add_custom_command(OUTPUT ${PCCIS_GEN_DIR}/pccard_cis.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PCCIS_GEN_DIR}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/kernel/pccard_cis.py
          --header ${PCCIS_GEN_DIR}/pccard_cis.h
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/kernel/pccard_cis.py
  COMMENT "Writing the PC Card CIS images for the system test"
  VERBATIM)
add_custom_target(pccard_cis_gen DEPENDS ${PCCIS_GEN_DIR}/pccard_cis.h)
set(KMOD_EXTRA_FLAGS_pccmodel -iquote ${PCCIS_GEN_DIR})
set(KMOD_EXTRA_DEPENDS_pccmodel ${PCCIS_GEN_DIR}/pccard_cis.h)
kernel_module(pccmodel ${USERPROG_SRC}/modules/pccmodel.cc)
root_file(/boot/modules/pccmodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/pccmodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_pccmodel)
system_test(pccard pccard.c rt/sysctl.c)
target_include_directories(systest_pccard PRIVATE ${PCCIS_GEN_DIR})
add_dependencies(systest_pccard pccard_cis_gen)
# ATA chips QEMU lacks (CMD, Silicon Image, Promise, Marvell) as register
# models behind bus space and a PC Card disk behind the bridge model
# (tests/system/modules/atamodel.cc, PCI slots 31 and 16), each channel's
# disk attached as "ad" and read and written by DMA and PIO.
set(KMOD_EXTRA_FLAGS_atamodel -iquote ${PCCIS_GEN_DIR})
set(KMOD_EXTRA_DEPENDS_atamodel ${PCCIS_GEN_DIR}/pccard_cis.h ${USERPROG_SRC}/modules/ata_dev_model.h
  ${PROJECT_SOURCE_DIR}/tests/kernel/cbb_model.h ${PROJECT_SOURCE_DIR}/tests/kernel/pccard_model.h)
kernel_module(atamodel ${USERPROG_SRC}/modules/atamodel.cc)
root_file(/boot/modules/atamodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/atamodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_atamodel)
system_test_alone(atachips atachips.c rt/sysctl.c)
# A Fusion-MPT controller with integrated RAID (tests/system/modules/
# mptmodel.cc over tests/kernel/mpt_ioc_model.h, PCI slot 20): its RAID
# settings from user space and the member disks as pass devices.
set(KMOD_EXTRA_DEPENDS_mptmodel ${PROJECT_SOURCE_DIR}/tests/kernel/mpt_ioc_model.h)
kernel_module(mptmodel ${USERPROG_SRC}/modules/mptmodel.cc)
root_file(/boot/modules/mptmodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/mptmodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_mptmodel)
system_test_alone(mptraid mptraid.c rt/sysctl.c)
# The trusted-only flag at security levels 0 and 1 (ufstrust.c raises the
# level to 1, so it runs after every other program, just before pci): /bin/trustprobe is the probe
# that trustmark.ko marks trusted.
root_file(/bin/trustprobe ${USERPROG_DIR}/prog/probe 0555 0 0)
# (It reaches vnodes, so it sees the generated vnode-operation headers.)
set(TRUSTMARK_SAVED_FLAGS ${KMOD_COMMON_FLAGS})
list(APPEND KMOD_COMMON_FLAGS -iquote ${IDL_GEN_DIR})
kernel_module(trustmark ${USERPROG_SRC}/modules/trustmark.cc)
set(KMOD_COMMON_FLAGS ${TRUSTMARK_SAVED_FLAGS})
add_dependencies(kmod_trustmark vnode_if_gen)
root_file(/boot/modules/trustmark.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/trustmark.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_trustmark)
system_test_last(ufstrust ufstrust.c ufs_scratch.c rt/sysctl.c)
# The PCI node; its last case raises the security level, so it runs after
# every other program.
system_test_last(pci pci.c rt/sysctl.c)
# "gpio" at security level 2 (it raises the level itself), last in the
# boot of gpio and gpioboard, which loaded the model.
system_test_last(gpio_secure gpio_secure.c rt/sysctl.c)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ALONE_NAMES gpio_secure)
# The pass-through nodes at security level 2.
system_test_last(passsecure passsecure.c rt/sysctl.c)
# CardBus over the bridge model module (tests/system/modules/cbbmodel.cc,
# the kernel tests' register-level bridge with a card in its socket).
kernel_module(cbbmodel ${USERPROG_SRC}/modules/cbbmodel.cc)
root_file(/boot/modules/cbbmodel.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/cbbmodel.ko 0444 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS kmod_cbbmodel)
system_test(cardbus cardbus.c rt/sysctl.c)
system_test(rmanlist rmanlist.c rt/sysctl.c)
system_test(tcsysctl tcsysctl.c rt/sysctl.c)
system_test(intrcnt intrcnt.c rt/sysctl.c)
system_test(rtshare rtshare.c rt/sysctl.c)
