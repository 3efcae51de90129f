include(CMakePackageConfigHelpers)

install(TARGETS KT7Platform KT7WinInet ZEPBwk ZEPSysMultiThreading QVNSysDlg KT7HOLDBAY
  EXPORT KT7HOLDBAYTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KT7HOLDBAY)

# Public headers: what a caller includes. Files ending in Impl.h, Internal.h
# or Private.h, and files that include one of them, are the library's own
# and stay out of the installed tree.
# (The l_ headers declare exported implementation classes that callers
# reach through QVNSysZipMakeZipFile and the multi-buffer factory.)
foreach(dir platform platform/wininet ZEPBwk ZEPSysMultiThreading QVNSysDlg)
  list(APPEND KT7_HEADER_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
endforeach()
list(APPEND KT7_HEADER_DIRS ${KT7_COMPONENT_DIRS})
list(REMOVE_DUPLICATES KT7_HEADER_DIRS)
foreach(dir IN LISTS KT7_HEADER_DIRS)
  file(GLOB _hdr ${dir}/*.h)
  foreach(h IN LISTS _hdr)
    get_filename_component(_n ${h} NAME)
    # A header that includes one of those is the library's own as well.
    file(STRINGS ${h} _private_include REGEX "^#include \"[^\"]*(Impl|Internal|Private)\\.h\"")
    if(NOT _n MATCHES "Impl\\.h$" AND NOT _n MATCHES "Internal\\.h$" AND NOT _n MATCHES "Private\\.h$"
       AND NOT _private_include)
      install(FILES ${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/KT7HOLDBAY)
    endif()
  endforeach()
endforeach()

install(EXPORT KT7HOLDBAYTargets NAMESPACE KT7HOLDBAY::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KT7HOLDBAY)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KT7HOLDBAYConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KT7HOLDBAYConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KT7HOLDBAY)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KT7HOLDBAYConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KT7HOLDBAYConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KT7HOLDBAYConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KT7HOLDBAY)
# The pkg-config file finds its prefix from where it lies, so that an
# installed tree can be moved.
file(RELATIVE_PATH KT7_PC_RELATIVE_PREFIX "/kt7root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kt7root")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KT7HOLDBAY.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/KT7HOLDBAY.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KT7HOLDBAY.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
