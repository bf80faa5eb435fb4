# What Debian asks of a package beyond its files: the maintainer, the changelog and copyright
# in /usr/share/doc/corvane, the maintainer scripts (stopping the servers on removal,
# restarting the service after an upgrade) and the list of configuration files. Included by
# install.cmake after the package's name and version are set.
set(CORVANE_PACKAGE_MAINTAINER "Corvane Server developers <corvane@example.org>" CACHE STRING
    "The Debian package's maintainer, as Name <address>")
set(CPACK_PACKAGE_CONTACT ${CORVANE_PACKAGE_MAINTAINER})

# The changelog's latest entry names the package's version; a release that forgets one of the
# two stops at configure time.
set(changelog ${CMAKE_CURRENT_LIST_DIR}/changelog)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^corvane \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "${changelog} begins with \"${changelog_head}\"; its latest entry must be "
                      "for version ${CPACK_PACKAGE_VERSION} of the package")
endif()
# Debian wants it compressed, without a name or a time in the gzip header.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
execute_process(COMMAND gzip -9 -n -c ${changelog} OUTPUT_FILE ${changelog_gz}
                RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of ${changelog} failed: ${gzip_status}")
endif()
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane)
install(FILES ${changelog_gz} ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${doc_dir})

# Configuration files (kept over upgrades, removed by purge) and the maintainer scripts; CPack
# gives the scripts mode 0755 (strict permissions, set in install.cmake).
set(CORVANE_LOGROTATE_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/corvane)
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles.in ${PROJECT_BINARY_DIR}/packaging/conffiles
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
