# Message codecs: tools/idlgen turns the family files sys/idl/*.idl into
# idl/idl_gen.h and one codec unit per family in the build directory (plus
# the host tests' support unit). Included by sys/ (which owns the rule)
# and by tests/.
file(GLOB IDL_DEFS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sys/idl/*.idl)
list(SORT IDL_DEFS)
set(IDL_GEN_DIR ${CMAKE_BINARY_DIR}/idlgen)
set(IDL_GEN_SOURCES)
foreach(def ${IDL_DEFS})
  get_filename_component(family ${def} NAME_WE)
  list(APPEND IDL_GEN_SOURCES ${IDL_GEN_DIR}/idl/${family}.cc)
endforeach()
# Families that exist for the host tests only (tests/host/*_test.idl): in
# the shared header, compiled into host_tests alone.
file(GLOB IDL_TEST_DEFS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/host/*_test.idl)
list(SORT IDL_TEST_DEFS)
set(IDL_GEN_TEST_SOURCES ${IDL_GEN_DIR}/idl/idl_gen_test.cc)
foreach(def ${IDL_TEST_DEFS})
  get_filename_component(family ${def} NAME_WE)
  list(APPEND IDL_GEN_TEST_SOURCES ${IDL_GEN_DIR}/idl/${family}.cc)
endforeach()
set(IDL_GEN_OUTPUTS ${IDL_GEN_DIR}/idl/idl_gen.h ${IDL_GEN_SOURCES}
  ${IDL_GEN_DIR}/idl/idl_gen_test.h ${IDL_GEN_TEST_SOURCES})
include(${PROJECT_SOURCE_DIR}/sys/kern/vnode_if.cmake)
# Hand-written run-time support next to the definitions.
file(GLOB IDL_RUNTIME_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sys/idl/*.cc)

if(NOT TARGET idl_gen)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${IDL_GEN_OUTPUTS}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/idlgen/idlgen.py
            --out ${IDL_GEN_DIR} --test-support ${IDL_DEFS} ${IDL_TEST_DEFS}
    DEPENDS ${IDL_DEFS} ${IDL_TEST_DEFS} ${PROJECT_SOURCE_DIR}/tools/idlgen/idlgen.py
            ${PROJECT_SOURCE_DIR}/tools/idlgen/idlgen_test.py
    COMMENT "Generating message codecs"
    VERBATIM)
  add_custom_target(idl_gen DEPENDS ${IDL_GEN_OUTPUTS} vnode_if_gen)
else()
  set_source_files_properties(${IDL_GEN_OUTPUTS} PROPERTIES GENERATED TRUE)
endif()
