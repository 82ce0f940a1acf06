# kernel_module(name sources...): builds the loadable module <name>.ko
# into ${CMAKE_CURRENT_BINARY_DIR}/modules (target kmod_<name>) with the
# kernel's code generation: freestanding, non-PIC, i486, no FPU, the
# kernel's headers by "sys/...", linked as a shared object with a SysV
# hash table, one loadable segment and the linker sets the kernel linker
# reads (start-up steps, sysctls, module records). Sources are C (.c) or
# C++ (.cc). kldload /path/<name>.ko loads it at run time. A module's own
# extra compiler flags (include directories) go in KMOD_EXTRA_FLAGS_<name>.
set(KMOD_COMMON_FLAGS -m32 -march=i486 -ffreestanding -nostdlib -fno-pie -fno-pic
  -fno-stack-protector -fno-asynchronous-unwind-tables -mgeneral-regs-only
  -fno-omit-frame-pointer -O2 -D_KERNEL -iquote ${PROJECT_SOURCE_DIR}/sys
  -nostdinc -isystem ${KERNEL_CC_INCLUDE})
set(KMOD_COMMON_CXXFLAGS -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
set(KMOD_COMMON_LDFLAGS -m32 -nostdlib -shared -Wl,--hash-style=sysv
  -Wl,-z,noseparate-code -Wl,-z,norelro -Wl,--build-id=none
  -Wl,--no-define-common -Wl,--no-warn-rwx-segments -Wl,--no-warn-execstack
  -Wl,-z,notext -Wl,--export-dynamic
  -Wl,-u,__start_set_sysinit_set -Wl,-u,__stop_set_sysinit_set
  -Wl,-u,__start_set_sysuninit_set -Wl,-u,__stop_set_sysuninit_set
  -Wl,-u,__start_set_sysctl_set -Wl,-u,__stop_set_sysctl_set
  -Wl,-u,__start_set_modmetadata_set -Wl,-u,__stop_set_modmetadata_set)

function(kernel_module name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/modules)
  set(objs)
  foreach(src ${ARGN})
    get_filename_component(base ${src} NAME_WE)
    set(obj ${dir}/${name}_${base}.o)
    if(src MATCHES "\\.cc$")
      set(cc ${CMAKE_CXX_COMPILER} ${KMOD_COMMON_FLAGS} ${KMOD_COMMON_CXXFLAGS})
    else()
      set(cc ${CMAKE_C_COMPILER} ${KMOD_COMMON_FLAGS})
    endif()
    # One command per object with its own dependency file, so that a
    # changed kernel header rebuilds the module.
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${KESTOVA_LAUNCHER} ${cc} ${KMOD_EXTRA_FLAGS_${name}} -MD -MF ${obj}.d
              -c ${src} -o ${obj}
      DEPENDS ${src} ${KMOD_EXTRA_DEPENDS_${name}}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${base} of the kernel module ${name}.ko"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${dir}/${name}.ko
    COMMAND ${CMAKE_C_COMPILER} ${KMOD_COMMON_LDFLAGS} ${objs} -o ${dir}/${name}.ko
    DEPENDS ${objs}
    COMMENT "Building the kernel module ${name}.ko"
    VERBATIM)
  add_custom_target(kmod_${name} ALL DEPENDS ${dir}/${name}.ko)
endfunction()
