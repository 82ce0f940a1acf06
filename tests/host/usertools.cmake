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

# The file tools of the default image, built for the host over its C
# library with the runtime's err.c and getopt.c in the place of the
# library's own (the program's definitions come first), and run from
# the tables of tests/host/user_tools_test.cc in a fixture directory. dmesg,
# ps and uname read their sysctls from the case and df its mounts; the
# tools that ask the kernel for more run only on the guest.
set(USER_HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/tests/usertools)
set(USER_HOST_TOOLS cat echo ls sleep wc head tail grep rm mkdir rmdir chmod touch cp mv ln
  dmesg ps uname df)
# df's file-system list from the case (usertools_fs.c).
set(USER_HOST_TOOL_SRC_df ${PROJECT_SOURCE_DIR}/tests/host/usertools_fs.c)
# The sysctls a tool reads come from the case (usertools_sysctl.c).
foreach(t dmesg ps uname)
  set(USER_HOST_TOOL_SRC_${t} ${PROJECT_SOURCE_DIR}/tests/host/usertools_sysctl.c)
endforeach()
foreach(t cp mv ln)
  set(USER_HOST_TOOL_SRC_${t} ${USER_SRC}/lib/copyfile.c)
endforeach()
foreach(t head tail)
  set(USER_HOST_TOOL_SRC_${t} ${USER_SRC}/lib/countarg.c)
endforeach()
# The runtime's two files are compiled once, for all the tools.
add_library(host_tool_rt OBJECT ${USER_RT_DIR}/err.c ${USER_RT_DIR}/getopt.c)
set(USER_HOST_TOOL_TARGETS host_tool_rt)
foreach(t ${USER_HOST_TOOLS})
  if(EXISTS ${USER_SRC}/bin/${t}.c)
    set(src ${USER_SRC}/bin/${t}.c)
  else()
    set(src ${USER_SRC}/sbin/${t}.c)
  endif()
  add_executable(host_tool_${t} ${src} ${USER_HOST_TOOL_SRC_${t}}
    $<TARGET_OBJECTS:host_tool_rt>)
  set_target_properties(host_tool_${t} PROPERTIES OUTPUT_NAME ${t}
    RUNTIME_OUTPUT_DIRECTORY ${USER_HOST_TOOLS_DIR})
  target_link_options(host_tool_${t} PRIVATE -fsanitize=address,undefined)
  add_dependencies(host_tests host_tool_${t})
  list(APPEND USER_HOST_TOOL_TARGETS host_tool_${t})
endforeach()
foreach(target ${USER_HOST_TOOL_TARGETS})
  target_include_directories(${target} PRIVATE ${USER_SRC}/include
    ${PROJECT_SOURCE_DIR}/tests/host/usertools_include)
  # The shared records of the kernel's headers ("sys/user.h").
  target_compile_options(${target} PRIVATE -iquote ${PROJECT_SOURCE_DIR}/sys)
  target_compile_definitions(${target} PRIVATE USER_HOST_BUILD _FILE_OFFSET_BITS=64 _GNU_SOURCE)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -g1)
endforeach()
target_sources(host_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/host/user_tools_run.cc)
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/host/user_tools_run.cc
  DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTIES SKIP_PRECOMPILE_HEADERS ON
  COMPILE_DEFINITIONS USER_TOOLS_DIR="${USER_HOST_TOOLS_DIR}")
