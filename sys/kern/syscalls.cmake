# The system-call list: sys/sys/syscall.h, the user runtime's int $0x80
# stubs and the table the kernel's syscall_list test reads are written
# from sys/kern/syscalls.list at configure time (a change to the list or
# the writer configures again). The header lives in the source tree, so
# every target finds it through its -iquote of sys/ (no C library
# <sys/syscall.h> can stand in); it is rewritten only when the list
# changes it, and goes into the commit with the list.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(SYSCALL_LIST ${PROJECT_SOURCE_DIR}/sys/kern/syscalls.list)
set(SYSCALL_GEN ${PROJECT_SOURCE_DIR}/tools/mksyscalls.py)
set(SYSCALL_GEN_DIR ${CMAKE_BINARY_DIR}/syscalls)
set(SYSCALL_STUBS ${SYSCALL_GEN_DIR}/syscalls.S)
file(MAKE_DIRECTORY ${SYSCALL_GEN_DIR})
execute_process(COMMAND ${Python3_EXECUTABLE} ${SYSCALL_GEN} ${SYSCALL_LIST}
    --header ${PROJECT_SOURCE_DIR}/sys/sys/syscall.h
    --table ${SYSCALL_GEN_DIR}/syscalls.inc --stubs ${SYSCALL_STUBS}
  RESULT_VARIABLE SYSCALL_GEN_RC)
if(NOT SYSCALL_GEN_RC EQUAL 0)
  message(FATAL_ERROR "tools/mksyscalls.py failed on sys/kern/syscalls.list")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SYSCALL_LIST} ${SYSCALL_GEN})
