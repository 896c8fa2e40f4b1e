# The HTML reference of the installed headers, by Doxygen: cmake --build BUILD --target qel_doc
# writes BUILD/doc/html (and Doxygen's warnings to BUILD/doc/doxygen-warnings.txt). The package
# libqel-doc ships it (component qel_doc, cmake/Packaging.cmake).
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()
set(QEL_DOC_INPUT ${PROJECT_BINARY_DIR}/library/include/qel)
set(QEL_DOC_OUTPUT ${PROJECT_BINARY_DIR}/doc)
set(QEL_DOC_WARNINGS ${QEL_DOC_OUTPUT}/doxygen-warnings.txt)
configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${QEL_DOC_OUTPUT}/Doxyfile @ONLY)
add_custom_target(qel_doc
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QEL_DOC_OUTPUT}/html
  COMMAND ${DOXYGEN_EXECUTABLE} ${QEL_DOC_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${QEL_DOC_OUTPUT}
  COMMENT "Doxygen: the reference of the installed headers in ${QEL_DOC_OUTPUT}/html"
  VERBATIM)
