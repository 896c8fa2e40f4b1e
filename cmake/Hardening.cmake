# Hardening of our Release and RelWithDebInfo builds (the packages are Release): the programs
# parse datagrams from anyone, so they get what Debian builds such programs with. A stack
# protector on functions with arrays or address-taken locals, fortified libc calls, relocations
# read-only and bound at start-up (full RELRO), and position-independent executables.
# Directory scope: this tree's targets only; a project that adds the tree keeps its own flags,
# and is off by default there (it sets its own, or turns QEL_HARDEN on).
# The sanitizer and fuzz builds are left alone: FORTIFY_SOURCE and the sanitizers both wrap the
# same libc calls.
option(QEL_HARDEN "Harden Release and RelWithDebInfo builds (stack protector, FORTIFY_SOURCE, full RELRO, PIE)"
       ${PROJECT_IS_TOP_LEVEL})

if(QEL_HARDEN AND QEL_SANITIZE STREQUAL "" AND NOT QEL_FUZZ)
  set(qel_hardened_config "$<CONFIG:Release,RelWithDebInfo>")
  # -U first: a compiler that defines _FORTIFY_SOURCE itself would warn about the redefinition.
  add_compile_options("$<${qel_hardened_config}:-fstack-protector-strong>"
                      "$<${qel_hardened_config}:-U_FORTIFY_SOURCE>"
                      "$<${qel_hardened_config}:-D_FORTIFY_SOURCE=2>")
  add_link_options("$<${qel_hardened_config}:LINKER:-z,relro,-z,now>")
  # PIE in every configuration: it costs nothing on x86-64 and the compiler's default is PIE
  # here anyway. -pie reaches the link only where the toolchain supports it (policy CMP0083).
  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE qel_pie_message LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  else()
    message(WARNING "QEL_HARDEN: the linker makes no position-independent executables: ${qel_pie_message}")
  endif()
endif()
