# Debian packages, one per install component:
#   libqel2022    qel_runtime      the shared library (its SONAME)
#   libqel-dev    qel_development  headers, libqel.a, the .so link, CMake config, qel.pc
#   qel-programs  programs         both windows, qeludp, .desktop files, icon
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

set(QEL_RUNTIME_PACKAGE libqel${PROJECT_VERSION_MAJOR})
set(QEL_PACKAGE_RELEASE 1)
set(QEL_PACKAGE_FULL_VERSION ${PROJECT_VERSION}-${QEL_PACKAGE_RELEASE})

# Debian keeps the license in each package's doc folder.
foreach(component_package IN ITEMS "qel_runtime:${QEL_RUNTIME_PACKAGE}"
                                   "qel_development:libqel-dev" "programs:qel-programs")
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${QEL_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qel developers <qel-dev@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL qel_runtime qel_development programs)
set(CPACK_COMPONENTS_QEL_STATIC qel_development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the runtime package, so packages built on it get the right dependency.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# No package-wide summary: CPack would put it above each description's own summary line.
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_NAME ${QEL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_QEL_RUNTIME_PACKAGE_SECTION libs)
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
