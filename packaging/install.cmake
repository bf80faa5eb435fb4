# Installation and the Debian package. Included at the end of the top-level CMakeLists.txt, once
# every target exists. Layout (GNUInstallDirs, prefix /usr for the package):
#   bin/corvane-server, bin/corvane, bin/corvane-farm
#   <libdir>/corvane/libcorvane_gridio.so   the raster library, private to the server, found
#                                            through the server's run path
#   the GDAL driver, in GDAL's plugin folder (its own rule, gdal_driver/)
#   the Python module, in Debian's dist-packages
#   lib/systemd/system/corvane.service and <sysconfdir>/default/corvane (its settings)
include(GNUInstallDirs)

set(CORVANE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/corvane)
if(TARGET corvane-server)
  # The server loads the raster library by name at run time; its run path names the private
  # folder relative to the program, so an installed tree works wherever it is put.
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CORVANE_PRIVATE_LIBDIR})
  set_target_properties(corvane-server PROPERTIES INSTALL_RPATH "\$ORIGIN/${bin_to_lib}")
  # The binding also tries that folder by absolute path, where dlopen ignores the run path.
  if(TARGET storage)
    target_compile_definitions(storage PRIVATE CORVANE_GRIDIO_FROM_PROGRAM="${bin_to_lib}/")
  endif()
  install(TARGETS corvane-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET gridio)
  install(TARGETS gridio LIBRARY DESTINATION ${CORVANE_PRIVATE_LIBDIR} NAMELINK_SKIP)
endif()
if(TARGET corvane)
  install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The farm runs the corvane-server beside it.
if(TARGET corvane-farm)
  install(TARGETS corvane-farm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Debian's python3 reads /usr/lib/python3/dist-packages for packaged modules and
# /usr/local/lib/python3.X/dist-packages for locally installed ones.
if(NOT CORVANE_PYTHON_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(python_dir lib/python3/dist-packages)
  else()
    find_package(Python3 COMPONENTS Interpreter QUIET)
    if(Python3_FOUND)
      set(python_dir lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)
    else()
      set(python_dir lib/python3/dist-packages)
    endif()
  endif()
  set(CORVANE_PYTHON_DIR ${python_dir} CACHE PATH "Folder the Python module is installed into")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client/python/corvane DESTINATION ${CORVANE_PYTHON_DIR}
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)

# The systemd unit and its settings file.
set(CORVANE_SETTINGS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/corvane)
set(CORVANE_SERVER_PATH ${CMAKE_INSTALL_FULL_BINDIR}/corvane-server)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.service.in
               ${PROJECT_BINARY_DIR}/packaging/corvane.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/corvane.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvane.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME corvane)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvane.logrotate
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME corvane)

# The Debian package: cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package.sh). Library dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raster grids served over TCP, with client, GDAL driver and Python module")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvane Server gives client programs access to raster grids stored under one\nroot folder, over a compact binary TCP protocol. The package holds the server\nwith its raster library and systemd unit, the corvane command-line client,\nthe GDAL driver and the Python client module.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, haproxy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Maintainer, changelog, copyright, maintainer scripts and configuration files.
include(${CMAKE_CURRENT_LIST_DIR}/debian/debian.cmake)
include(CPack)

# Everything the installation takes, built by one target (scripts/package.sh builds it, then
# runs cpack with the build of everything else skipped).
add_custom_target(corvane-installed)
foreach(installed IN ITEMS corvane-server gridio corvane corvane-farm gdal_driver)
  if(TARGET ${installed})
    add_dependencies(corvane-installed ${installed})
  endif()
endforeach()
