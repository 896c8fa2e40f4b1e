# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before they are packed: strips them
# as Debian's dh_strip does. Programs and shared libraries lose their symbol tables and debug
# information, static libraries their debug information; all lose the .comment and .note
# sections, which only say which compiler built them.
if(NOT CPACK_QEL_STRIP)
  message(FATAL_ERROR "CPackStrip: no strip program (CMAKE_STRIP is empty)")
endif()
set(common --remove-section=.comment --remove-section=.note)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")  # ELF: a program or a shared library
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
      set(how ${common} --strip-unneeded)
    else()
      set(how ${common})
    endif()
  elseif(magic STREQUAL "213c617263683e0a")  # "!<arch>\n": a static library
    set(how --strip-debug ${common} --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND "${CPACK_QEL_STRIP}" ${how} "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "CPackStrip: ${CPACK_QEL_STRIP} ${how} ${file} failed")
  endif()
endforeach()
