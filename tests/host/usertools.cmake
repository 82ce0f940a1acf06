# The user runtime's messages and option parser in the host tests: err.c
# and getopt.c under rt_ names (beside the host C library's own) with the
# kernel's errno numbers (tests/host/user_rt_test.cc).
set(USER_RT_DIR ${PROJECT_SOURCE_DIR}/tests/system/rt)
set(USER_RT_RENAMES)
foreach(n strerror perror warn warnx vwarn vwarnx err errx getprogname getopt
    optarg optind opterr optopt optreset)
  list(APPEND USER_RT_RENAMES ${n}=rt_${n})
endforeach()
target_sources(host_tests PRIVATE ${USER_RT_DIR}/err.c ${USER_RT_DIR}/getopt.c
  ${PROJECT_SOURCE_DIR}/tests/host/errno_host_names.c)
set_source_files_properties(${USER_RT_DIR}/err.c ${USER_RT_DIR}/getopt.c
  DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTIES SKIP_PRECOMPILE_HEADERS ON
  COMPILE_DEFINITIONS "RT_KERNEL_ERRNO;${USER_RT_RENAMES}")
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/host/errno_host_names.c
  DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/host/user_rt_test.cc
  DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTIES SKIP_PRECOMPILE_HEADERS ON
  COMPILE_DEFINITIONS KERNEL_ERRNO_H="${PROJECT_SOURCE_DIR}/sys/sys/errno.h")
