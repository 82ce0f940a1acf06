# Vnode operation dispatch: tools/vnodeopgen turns sys/kern/vnode_if.src
# into sys/vnode_if.h, sys/vnode_if_calls.h and vnode_if.cc in the
# generated-code directory. Included by idl.cmake, so every target that
# has the message codecs has these too.
set(VNODE_IF_SRC ${PROJECT_SOURCE_DIR}/sys/kern/vnode_if.src)
set(VNODE_IF_OUTPUTS ${IDL_GEN_DIR}/sys/vnode_if.h ${IDL_GEN_DIR}/sys/vnode_if_calls.h
  ${IDL_GEN_DIR}/vnode_if.cc)
set(VNODE_IF_SOURCES ${IDL_GEN_DIR}/vnode_if.cc)
if(NOT TARGET vnode_if_gen)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${VNODE_IF_OUTPUTS}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/vnodeopgen/vnodeopgen.py
            --out ${IDL_GEN_DIR} ${VNODE_IF_SRC}
    DEPENDS ${VNODE_IF_SRC} ${PROJECT_SOURCE_DIR}/tools/vnodeopgen/vnodeopgen.py
    COMMENT "Generating vnode operations"
    VERBATIM)
  add_custom_target(vnode_if_gen DEPENDS ${VNODE_IF_OUTPUTS})
else()
  set_source_files_properties(${VNODE_IF_OUTPUTS} PROPERTIES GENERATED TRUE)
endif()
