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

system_test(exec exec.c)
system_test(creds creds.c)
system_test(descrip descrip.c)
system_test(proc proc.c)
system_test(signals signals.c)
system_test(jobctl jobctl.c)
