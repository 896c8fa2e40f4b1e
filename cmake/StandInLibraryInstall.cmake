# stand-in for the library's own install rules, so the packages can be built and checked before
# those land: one libqel made of the layers' objects (static or shared by BUILD_SHARED_LIBS),
# the headers under include/qel, a relocatable CMake package and qel.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(standin_objects "")
set(standin_headers "")
foreach(layer IN ITEMS platform base socket dtls udp)
  list(APPEND standin_objects $<TARGET_OBJECTS:qel_${layer}>)
  if(BUILD_SHARED_LIBS)
    set_target_properties(qel_${layer} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  file(GLOB layer_headers ${PROJECT_SOURCE_DIR}/library/${layer}/*.h)
  list(APPEND standin_headers ${layer_headers})
endforeach()
add_library(qel_standin ${standin_objects})
set_target_properties(qel_standin PROPERTIES OUTPUT_NAME qel EXPORT_NAME qel
                      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_link_libraries(qel_standin PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_features(qel_standin INTERFACE cxx_std_20)
target_include_directories(qel_standin INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(BUILD_SHARED_LIBS)
  set(standin_kind shared)
else()
  set(standin_kind static)
endif()
set(standin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qel)
install(TARGETS qel_standin EXPORT qelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qel_development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qel_runtime
                NAMELINK_COMPONENT qel_development)
install(FILES ${standin_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel
        COMPONENT qel_development)
install(EXPORT qelTargets NAMESPACE qel:: FILE qel-${standin_kind}-targets.cmake
        DESTINATION ${standin_cmake_dir} COMPONENT qel_development)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/standin/qelConfig.cmake [=[
include(CMakeFindDependencyMacro)
find_dependency(OpenSSL 3)
find_dependency(Threads)
if(NOT QEL_STATIC AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/qel-shared-targets.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/qel-shared-targets.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/qel-static-targets.cmake)
endif()
]=])
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/standin/qelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
file(RELATIVE_PATH standin_pc_up /usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig /usr)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/standin/qel.pc "\
prefix=\${pcfiledir}/${standin_pc_up}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: qel
Description: UDP datagrams with optional DTLS
Version: ${PROJECT_VERSION}
Requires.private: openssl >= 3
Cflags: -I\${includedir}
Libs: -L\${libdir} -lqel
Libs.private: -pthread
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/standin/qelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/standin/qelConfigVersion.cmake
        DESTINATION ${standin_cmake_dir} COMPONENT qel_development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/standin/qel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT qel_development)
