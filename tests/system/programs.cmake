# User programs: static ELF32 executables over the project's own runtime
# (tests/system/rt: entry, the system-call stubs made from the kernel's
# list, a little C library, the test driver), the root image holding
# them, and /sbin/init, which runs every system test.
set(USERPROG_DIR ${CMAKE_BINARY_DIR}/tests/system)
set(USERPROG_SRC ${PROJECT_SOURCE_DIR}/tests/system)
set(SYSTEST_RT ${USERPROG_SRC}/rt)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE USERPROG_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
# The runtime's headers only (errno.h and signal.h take the kernel's
# numbers from sys/sys), and the compiler's own stddef/stdarg/stdint.
# (SHELL: keeps CMake from folding the repeated -isystem.) The image runs
# on every model from the 486 on: no CMOV or other P6 instructions.
# Handlers and test cases take arguments they need not read
# (-Wno-unused-parameter).
set(USERPROG_CFLAGS -march=i486 -mtune=i686 -ffreestanding -nostdinc "SHELL:-isystem ${SYSTEST_RT}/include"
  "SHELL:-isystem ${USERPROG_GCC_INCLUDE}" "SHELL:-iquote ${PROJECT_SOURCE_DIR}/sys"
  -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables -mgeneral-regs-only
  -ffunction-sections -fdata-sections -O2 -Wall -Wextra ${KESTOVA_WERROR_FLAGS} -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:C>:-std=gnu11>)
# ET_EXEC, OS/ABI 0, one loadable segment, no notes; unused stubs dropped.
set(USERPROG_LDFLAGS -static -nostdlib -no-pie -Wl,--gc-sections -Wl,--build-id=none
  -Wl,-z,noseparate-code -Wl,-z,noexecstack -s)

add_library(systest_rt OBJECT ${SYSTEST_RT}/crt0.S ${SYSTEST_RT}/libc.c
  ${SYSTEST_RT}/stdio.c ${SYSTEST_RT}/t.c ${SYSTEST_RT}/err.c ${SYSTEST_RT}/getopt.c
  ${SYSTEST_RT}/dirent.c ${SYSCALL_STUBS})
target_compile_options(systest_rt PUBLIC ${USERPROG_CFLAGS})
target_include_directories(systest_rt PUBLIC ${SYSTEST_RT})

# Helpers many programs carry are compiled once, each into an object
# library of its own (a program links only the helpers it names). They keep
# frame pointers and line tables: the core test's gdb unwinds through them.
# (Global, as user_program is called from user/ too, where this file's
# variables are not seen.)
set_property(GLOBAL PROPERTY USERPROG_SHARED rt/sysctl.c rt/thr.c rt/reqfile.c ufs_scratch.c
  tcpcfg.c crc32.c ifmsgs.c ufs_scan.c)
# So are the helpers of the default image's tools (under user/) that
# several programs take, with the include directories those tools see.
set_property(GLOBAL PROPERTY USERPROG_SHARED_USER sbin/rtcfg_util.c sbin/rtcos.c
  sbin/rtaggr.c sbin/fsck_opts.c lib/netfmt.c lib/netsrc.c lib/copyfile.c lib/countarg.c
  lib/signame.c)

# user_program(target output-dir sources...): one program over the runtime.
# Relative sources are under tests/system.
function(user_program target dir)
  set(srcs)
  set(shared)
  set(base ${PROJECT_SOURCE_DIR}/tests/system)
  get_property(sys_shared GLOBAL PROPERTY USERPROG_SHARED)
  get_property(user_shared GLOBAL PROPERTY USERPROG_SHARED_USER)
  foreach(s ${ARGN})
    if(s MATCHES "^\\$<")
      list(APPEND srcs ${s})
      continue()
    endif()
    # A helper is known by its place, however a caller names it.
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${base} OUTPUT_VARIABLE rel)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/user OUTPUT_VARIABLE urel)
    if(rel IN_LIST sys_shared)
      string(MAKE_C_IDENTIFIER ${rel} id)
      if(NOT TARGET sysobj_${id})
        add_library(sysobj_${id} OBJECT ${abs})
        target_link_libraries(sysobj_${id} PRIVATE systest_rt)
        target_compile_options(sysobj_${id} PRIVATE -g -fno-omit-frame-pointer)
      endif()
      list(APPEND shared sysobj_${id})
      continue()
    endif()
    if(urel IN_LIST user_shared)
      string(MAKE_C_IDENTIFIER ${urel} id)
      if(NOT TARGET userobj_${id})
        add_library(userobj_${id} OBJECT ${abs})
        target_link_libraries(userobj_${id} PRIVATE systest_rt)
        target_include_directories(userobj_${id} PRIVATE ${PROJECT_SOURCE_DIR}/user/include
          ${PROJECT_SOURCE_DIR}/user/sbin ${PROJECT_SOURCE_DIR}/user/lib)
      endif()
      list(APPEND shared userobj_${id})
      continue()
    endif()
    list(APPEND srcs ${abs})
  endforeach()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${shared} systest_rt gcc)
  target_link_options(${target} PRIVATE ${USERPROG_LDFLAGS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()

# The root image's contents, as lines "path kind source mode uid gid".
set_property(GLOBAL PROPERTY SYSTEST_ROOT_ENTRIES "")
set_property(GLOBAL PROPERTY SYSTEST_ROOT_DEPENDS "")
set_property(GLOBAL PROPERTY SYSTEST_NAMES "")
set_property(GLOBAL PROPERTY SYSTEST_LAST_NAMES "")

# root_file(path source mode uid gid): a file of the root image.
function(root_file path source mode uid gid)
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_ENTRIES
    "${path}\tfile\t${source}\t${mode}\t${uid}\t${gid}")
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS ${source})
endfunction()

# root_node(path dir|fifo|sock mode uid gid): a directory, FIFO or socket
# node of the image.
function(root_node path kind mode uid gid)
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_ENTRIES
    "${path}\t${kind}\t-\t${mode}\t${uid}\t${gid}")
endfunction()

# root_symlink(path target): a symbolic link of the image (root's).
function(root_symlink path target)
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_ENTRIES
    "${path}\tsymlink\t${target}\t0777\t0\t0")
endfunction()

# root_program(name path mode uid gid sources...): a helper program (not a
# test of its own) put on the image at path.
function(root_program name path mode uid gid)
  user_program(sysprog_${name} ${USERPROG_DIR}/prog ${ARGN})
  set_target_properties(sysprog_${name} PROPERTIES OUTPUT_NAME ${name})
  root_file(${path} ${USERPROG_DIR}/prog/${name} ${mode} ${uid} ${gid})
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS sysprog_${name})
endfunction()

# root_tool(path): the default image's build of one of its tools (user/,
# in the build tree's user/<dir>/<name>) at the same path on this image.
function(root_tool path)
  get_filename_component(name ${path} NAME)
  root_file(${path} ${CMAKE_BINARY_DIR}/user${path} 0555 0 0)
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS user_${name})
endfunction()

# system_test(name sources...): a test program, /bin/t/<name> on the
# image, run by /sbin/init in the order the calls come.
function(system_test name)
  user_program(systest_${name} ${USERPROG_DIR}/t ${ARGN})
  set_target_properties(systest_${name} PROPERTIES OUTPUT_NAME ${name})
  root_file(/bin/t/${name} ${USERPROG_DIR}/t/${name} 0555 0 0)
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS systest_${name})
  set_property(GLOBAL APPEND PROPERTY SYSTEST_NAMES ${name})
endfunction()

# system_test_last(name sources...): a program that changes what every
# later one would see (the security level): it runs after all the others,
# in the order these are declared, wherever the declaration stands.
function(system_test_last name)
  system_test(${name} ${ARGN})
  get_property(names GLOBAL PROPERTY SYSTEST_NAMES)
  list(REMOVE_ITEM names ${name})
  set_property(GLOBAL PROPERTY SYSTEST_NAMES "${names}")
  set_property(GLOBAL APPEND PROPERTY SYSTEST_LAST_NAMES ${name})
endfunction()

# system_test_alone(name sources...): a program that runs only in a boot
# whose /etc/systest.select names it (its own ctest entry): what it loads
# would change what every later program of a full run sees.
function(system_test_alone name)
  system_test(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SYSTEST_ALONE_NAMES ${name})
endfunction()

# The kernel's exec test carries exectest (it checks its own stack image)
# and interp (a stand-in run-time linker at 0x28000000, its own entry).
user_program(exectest ${USERPROG_DIR} ${USERPROG_SRC}/exectest.c)
user_program(interp ${USERPROG_DIR} ${USERPROG_SRC}/interp.c)
target_link_options(interp PRIVATE -Wl,-Ttext-segment=0x28000000 -Wl,-e,interp_start)
add_custom_target(userprogs DEPENDS exectest interp)
# The kernel's syscall_list test reads the table written from the list.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/kernel/syscall_list_test.cc PROPERTIES
  COMPILE_OPTIONS -iquote${SYSCALL_GEN_DIR}
  OBJECT_DEPENDS ${SYSCALL_GEN_DIR}/syscalls.inc)
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/kernel/exec_test.cc PROPERTIES
  OBJECT_DEPENDS "${USERPROG_DIR}/exectest;${USERPROG_DIR}/interp"
  COMPILE_DEFINITIONS "EXECTEST_IMAGE=\"${USERPROG_DIR}/exectest\";INTERP_IMAGE=\"${USERPROG_DIR}/interp\"")

# The fixed part of the image: an empty /dev (devfs goes there), a FIFO,
# the exec program and a "#!" script naming it with an argument.
root_node(/dev dir 0755 0 0)
root_node(/tmp dir 0755 0 0)
root_node(/fifo fifo 0666 0 0)
root_file(/bin/exectest ${USERPROG_DIR}/exectest 0555 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS exectest)
root_file(/bin/script ${USERPROG_SRC}/script 0555 0 0)

# The test programs, one line each.
include(${USERPROG_SRC}/tests.cmake)

# /sbin/init runs the programs in the list written here.
get_property(SYSTEST_NAMES GLOBAL PROPERTY SYSTEST_NAMES)
get_property(SYSTEST_LAST_NAMES GLOBAL PROPERTY SYSTEST_LAST_NAMES)
list(APPEND SYSTEST_NAMES ${SYSTEST_LAST_NAMES})
set(SYSTEST_LIST_H ${USERPROG_DIR}/systests.h)
set(SYSTEST_LIST_TEXT "// Written by tests/system/programs.cmake.\n")
get_property(SYSTEST_ALONE_NAMES GLOBAL PROPERTY SYSTEST_ALONE_NAMES)
foreach(n ${SYSTEST_NAMES})
  # A leading '!' marks a program run only when selected.
  if(n IN_LIST SYSTEST_ALONE_NAMES)
    string(APPEND SYSTEST_LIST_TEXT "\"!/bin/t/${n}\",\n")
  else()
    string(APPEND SYSTEST_LIST_TEXT "\"/bin/t/${n}\",\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${SYSTEST_LIST_H} CONTENT "${SYSTEST_LIST_TEXT}")
user_program(init ${USERPROG_DIR} ${USERPROG_SRC}/init.c ${USERPROG_SRC}/rt/sysctl.c)
target_include_directories(init PRIVATE ${USERPROG_DIR})
root_file(/sbin/init ${USERPROG_DIR}/init 0555 0 0)
set_property(GLOBAL APPEND PROPERTY SYSTEST_ROOT_DEPENDS init)

find_program(XORRISO xorriso)
set(ROOT_IMAGE ${USERPROG_DIR}/root.iso)
if(XORRISO)
  get_property(entries GLOBAL PROPERTY SYSTEST_ROOT_ENTRIES)
  get_property(depends GLOBAL PROPERTY SYSTEST_ROOT_DEPENDS)
  string(REPLACE ";" "\n" manifest "${entries}")
  file(CONFIGURE OUTPUT ${USERPROG_DIR}/root.manifest CONTENT "${manifest}\n")
  add_custom_command(OUTPUT ${ROOT_IMAGE}
    COMMAND ${Python3_EXECUTABLE} ${USERPROG_SRC}/mkroot.py --xorriso ${XORRISO}
            --stage ${USERPROG_DIR}/root.stage --out ${ROOT_IMAGE}
            ${USERPROG_DIR}/root.manifest
    DEPENDS ${depends} ${USERPROG_DIR}/root.manifest ${USERPROG_SRC}/mkroot.py
    COMMENT "Building the root image"
    VERBATIM)
  add_custom_target(root_image ALL DEPENDS ${ROOT_IMAGE})
endif()
