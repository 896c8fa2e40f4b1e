# Debian packages, one per install component:
#   libqel2022.1  qel_runtime      the shared library (its SONAME)
#   libqel-dev    qel_development  headers, libqel.a, the .so link, CMake config, qel.pc
#   qel-programs  programs         both windows, qeludp, .desktop files, icon
#   libqel-doc    qel_doc          the HTML reference (target qel_doc), registered with doc-base
# A static and a shared library are two builds of this tree. scripts/package configures both and
# runs cpack in the shared one with CPACK_INSTALL_CMAKE_PROJECTS naming the static build first,
# project component "qel_static" (only qel_development, see CPACK_COMPONENTS_QEL_STATIC), then
# this build with all components: files both builds install are taken from the shared build.
include(GNUInstallDirs)

set(QEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The windows; qeludp installs itself into the same component.
foreach(program IN ITEMS qelUDPClient qelUDPServer)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
    install(FILES ${QEL_PACKAGING_DIR}/${program}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT programs)
  endif()
endforeach()
install(FILES ${QEL_PACKAGING_DIR}/qel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT programs)

get_target_property(qel_soversion qel SOVERSION)
set(QEL_RUNTIME_PACKAGE libqel${qel_soversion})
set(QEL_PACKAGE_RELEASE 1)
set(QEL_PACKAGE_FULL_VERSION ${PROJECT_VERSION}-${QEL_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "qel developers <qel-dev@example.org>")

# Manual pages and the Debian changelog go in gzipped, as "gzip -9n" leaves them (no name, no
# time stamp: two builds give the same bytes). Made at configure time from SOURCE, with
# @PROJECT_VERSION@ and the like filled in.
find_program(QEL_GZIP gzip REQUIRED)
function(qel_install_gzipped source name destination component)  # installs NAME.gz
  set(plain ${PROJECT_BINARY_DIR}/packaging/${component}/${name})
  configure_file(${source} ${plain} @ONLY)
  execute_process(COMMAND ${QEL_GZIP} -9nkf ${plain} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9nkf ${plain} failed")
  endif()
  install(FILES ${plain}.gz DESTINATION ${destination} COMPONENT ${component})
endfunction()

# Section 1 pages of the programs, beside their sources.
foreach(program_page IN ITEMS "qelUDPClient:client" "qelUDPServer:server" "qeludp:tools/qeludp")
  string(REPLACE ":" ";" program_page "${program_page}")
  list(GET program_page 0 program)
  list(GET program_page 1 folder)
  if(TARGET ${program})
    # The page names its version in the tree too, so man -l shows the right one.
    file(STRINGS ${PROJECT_SOURCE_DIR}/${folder}/${program}.1 page_title REGEX "^[.]TH ")
    if(NOT page_title MATCHES "\"qel ${PROJECT_VERSION}\"")
      message(FATAL_ERROR "${folder}/${program}.1 does not name qel ${PROJECT_VERSION} in its .TH line")
    endif()
    qel_install_gzipped(${PROJECT_SOURCE_DIR}/${folder}/${program}.1 ${program}.1
                        ${CMAKE_INSTALL_MANDIR}/man1 programs)
  endif()
endforeach()

# Debian keeps the license and the packaging's changelog in each package's doc folder.
# The reference, when scripts/package built it (target qel_doc), with its doc-base entry.
install(DIRECTORY ${PROJECT_BINARY_DIR}/doc/html DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libqel-doc
        COMPONENT qel_doc OPTIONAL)
install(FILES ${QEL_PACKAGING_DIR}/libqel-doc.doc-base DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
        RENAME libqel-doc COMPONENT qel_doc)

foreach(component_package IN ITEMS "qel_runtime:${QEL_RUNTIME_PACKAGE}"
                                   "qel_development:libqel-dev" "programs:qel-programs"
                                   "qel_doc:libqel-doc")
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${QEL_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
  qel_install_gzipped(${QEL_PACKAGING_DIR}/changelog.Debian.in changelog.Debian
                      ${CMAKE_INSTALL_DATADIR}/doc/${package} ${component})
  # lintian's overrides, each with its reason: those of every package, then the component's own.
  file(READ ${QEL_PACKAGING_DIR}/lintian-overrides overrides)
  if(EXISTS ${QEL_PACKAGING_DIR}/lintian-overrides.${component})
    file(READ ${QEL_PACKAGING_DIR}/lintian-overrides.${component} own_overrides)
    string(APPEND overrides "${own_overrides}")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/${component}/${package} CONTENT "${overrides}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${component}/${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SOURCE qel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Stripped as Debian strips, by cmake/CPackStrip.cmake on the staged files: no debug information
# and none of the sections a program does not need at run time.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackStrip.cmake)
set(CPACK_QEL_STRIP ${CMAKE_STRIP})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENTS_ALL qel_runtime qel_development programs qel_doc)
set(CPACK_COMPONENTS_QEL_STATIC qel_development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the runtime package, so packages built on it get the right dependency: at
# least the version they were built against (a C++ library: no symbols file to keep by hand).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# No package-wide summary: CPack would put it above each description's own summary line.
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_NAME ${QEL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is refreshed by dpkg's ldconfig trigger. CPack writes postinst and postrm
# scripts that call ldconfig for any library under /usr/lib; cmake/CPackLdconfigTrigger.cmake
# takes them out again once the package is built.
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_CONTROL_EXTRA ${QEL_PACKAGING_DIR}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackLdconfigTrigger.cmake)
set(CPACK_COMPONENT_QEL_RUNTIME_DESCRIPTION
    "UDP datagrams with optional DTLS - shared library
A C++ library of UDP client and server components, with DTLS over OpenSSL,
retransmission, heartbeat, watchdog and a traffic log.")

set(CPACK_DEBIAN_QEL_DEVELOPMENT_PACKAGE_NAME libqel-dev)
set(CPACK_DEBIAN_QEL_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers include OpenSSL's; the .so link points into the runtime package.
set(CPACK_DEBIAN_QEL_DEVELOPMENT_PACKAGE_DEPENDS
    "${QEL_RUNTIME_PACKAGE} (= ${QEL_PACKAGE_FULL_VERSION}), libssl-dev (>= 3)")
set(CPACK_COMPONENT_QEL_DEVELOPMENT_DESCRIPTION
    "UDP datagrams with optional DTLS - development files
Headers under include/qel, the static library, the link to the shared one,
the CMake package (find_package(qel), target qel::qel) and qel.pc.")

set(CPACK_DEBIAN_QEL_DOC_PACKAGE_NAME libqel-doc)
set(CPACK_DEBIAN_QEL_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_QEL_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_QEL_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_QEL_DOC_DESCRIPTION
    "UDP datagrams with optional DTLS - reference manual
The HTML reference of the library's classes and functions, as its installed
headers declare them.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME qel-programs)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "UDP datagrams with optional DTLS - programs
A client window that sends a typed message as one datagram and logs every
reply, an echo-server window, and the qeludp command-line tool.")
# dpkg-shlibdeps finds no package for our own library, so the programs name it themselves when
# they link it, and dpkg-shlibdeps is told where it lies in this build.
if(TARGET qel)
  get_target_property(qel_type qel TYPE)
  if(qel_type STREQUAL "SHARED_LIBRARY")
    set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${QEL_RUNTIME_PACKAGE} (= ${QEL_PACKAGE_FULL_VERSION})")
    get_target_property(qel_dir qel LIBRARY_OUTPUT_DIRECTORY)
    if(NOT qel_dir)
      get_target_property(qel_dir qel BINARY_DIR)
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${qel_dir})
  endif()
endif()

include(CPack)
