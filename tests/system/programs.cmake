# Freestanding user programs for the exec tests: static ELF32 executables
# with their own system-call stubs, carried in the test kernel and put on
# the root image.
set(USERPROG_DIR ${CMAKE_BINARY_DIR}/tests/system)
set(USERPROG_SRC ${PROJECT_SOURCE_DIR}/tests/system)
set(USERPROG_FLAGS -m32 -static -nostdlib -fno-pie -no-pie -ffreestanding
  -fno-stack-protector -fno-asynchronous-unwind-tables -mgeneral-regs-only -O2
  -Wl,--build-id=none -Wl,-z,noseparate-code -Wl,-z,noexecstack -s)
add_custom_command(OUTPUT ${USERPROG_DIR}/exectest ${USERPROG_DIR}/init
         ${USERPROG_DIR}/interp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USERPROG_DIR}
  COMMAND ${CMAKE_C_COMPILER} ${USERPROG_FLAGS} ${USERPROG_SRC}/exectest.c
          -o ${USERPROG_DIR}/exectest
  COMMAND ${CMAKE_C_COMPILER} ${USERPROG_FLAGS} ${USERPROG_SRC}/init.c
          -o ${USERPROG_DIR}/init
  COMMAND ${CMAKE_C_COMPILER} ${USERPROG_FLAGS} -Wl,-Ttext-segment=0x28000000
          ${USERPROG_SRC}/interp.c -o ${USERPROG_DIR}/interp
  DEPENDS ${USERPROG_SRC}/exectest.c ${USERPROG_SRC}/init.c ${USERPROG_SRC}/interp.c
          ${USERPROG_SRC}/ustub.h
  COMMENT "Building the exec test programs"
  VERBATIM)
add_custom_target(userprogs ALL DEPENDS ${USERPROG_DIR}/exectest ${USERPROG_DIR}/init
  ${USERPROG_DIR}/interp)

# The kernel's exec test carries the program and the stand-in linker.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/kernel/exec_test.cc PROPERTIES
  OBJECT_DEPENDS "${USERPROG_DIR}/exectest;${USERPROG_DIR}/interp"
  COMPILE_DEFINITIONS "EXECTEST_IMAGE=\"${USERPROG_DIR}/exectest\";INTERP_IMAGE=\"${USERPROG_DIR}/interp\"")

# The root image of the first-user-process boot: /sbin/init, the program
# it runs and a script naming it as interpreter (Rock Ridge keeps their
# modes).
find_program(XORRISO xorriso)
set(ROOT_IMAGE ${USERPROG_DIR}/root.iso)
if(XORRISO)
  add_custom_command(OUTPUT ${ROOT_IMAGE}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${ROOT_IMAGE}
    COMMAND ${XORRISO} -as mkisofs -quiet -R -V KESTOVA_ROOT -o ${ROOT_IMAGE}
            -graft-points /sbin/init=${USERPROG_DIR}/init
            /bin/exectest=${USERPROG_DIR}/exectest /bin/script=${USERPROG_SRC}/script
    DEPENDS ${USERPROG_DIR}/init ${USERPROG_DIR}/exectest ${USERPROG_SRC}/script
    COMMENT "Building the root image"
    VERBATIM)
  add_custom_target(root_image ALL DEPENDS ${ROOT_IMAGE})
endif()
