# The system-call numbers and the user stubs, written from one list at
# configure time (a change to the list or the writer configures again):
# sys/syscall.h for the kernel and user programs, the table the kernel's
# syscall_list test checks, and the runtime's int $0x80 stubs.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(SYSCALL_LIST ${PROJECT_SOURCE_DIR}/sys/kern/syscalls.list)
set(SYSCALL_GEN ${PROJECT_SOURCE_DIR}/tools/mksyscalls.py)
set(SYSCALL_GEN_DIR ${CMAKE_BINARY_DIR}/syscalls)
set(SYSCALL_STUBS ${SYSCALL_GEN_DIR}/syscalls.S)
file(MAKE_DIRECTORY ${SYSCALL_GEN_DIR}/sys)
execute_process(COMMAND ${Python3_EXECUTABLE} ${SYSCALL_GEN} ${SYSCALL_LIST}
    --header ${SYSCALL_GEN_DIR}/sys/syscall.h --table ${SYSCALL_GEN_DIR}/syscalls.inc
    --stubs ${SYSCALL_STUBS}
  RESULT_VARIABLE SYSCALL_GEN_RC)
if(NOT SYSCALL_GEN_RC EQUAL 0)
  message(FATAL_ERROR "tools/mksyscalls.py failed on sys/kern/syscalls.list")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SYSCALL_LIST} ${SYSCALL_GEN})
# "sys/syscall.h" and "syscalls.inc" for every target below.
add_compile_options(-iquote${SYSCALL_GEN_DIR})
