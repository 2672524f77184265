# Installation layout, manual pages and the Debian package (cpack -G DEB).
#   PREFIX/sbin/korvud, PREFIX/sbin/kvsite, PREFIX/bin/kvstrings
#   PREFIX/share/korvud/site/          default site data (kvsite init finds it
#                                      as ../share/korvud/site beside itself)
#   PREFIX/share/doc/korvud/examples/  super-server files (contrib/)
#   PREFIX/share/man/man5, man8        korvud.conf(5), korvud(8), kvsite(8)
include(GNUInstallDirs)

# Run from the build folder, kvsite takes the source tree's site data.
target_compile_definitions(kvsite PRIVATE KV_BUILD_DIR_PATH="${CMAKE_BINARY_DIR}"
                                          KV_SOURCE_SITE_PATH="${CMAKE_SOURCE_DIR}/site")

install(TARGETS korvud kvsite RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS kvstrings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/site/ DESTINATION ${CMAKE_INSTALL_DATADIR}/korvud/site)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/contrib/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KV_MAN_PAGES korvud.8 korvud.conf.5 kvsite.8)
set(man_outputs "")
foreach(page IN LISTS KV_MAN_PAGES)
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/man/${page}.in -DOUT=${out} -DKVSITE=$<TARGET_FILE:kvsite>
            -DKV_VERSION=${PROJECT_VERSION} -DKV_DATE=${KV_BUILD_DATE} -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS kvsite ${CMAKE_SOURCE_DIR}/man/${page}.in ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Manual page ${page}")
  list(APPEND man_outputs ${out}.gz)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

set(CPACK_PACKAGE_NAME korvud)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KV_CONTACT_ADDRESS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTP and FTPS server for closed file-exchange sites")
set(CPACK_PACKAGE_DESCRIPTION "korvud serves one FTP or FTPS session per connection, started by a
super-server (inetd, xinetd or systemd socket activation): accounts, groups,
per-path permissions, credits, statistics and site administration over FTP.
kvsite creates and checks sites.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "korvud maintainers <${KV_CONTACT_ADDRESS}>")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openbsd-inetd | xinetd | systemd")
find_program(KV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # korvud loads libssl.so.3 at run time, which dpkg-shlibdeps cannot see
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libssl3, zlib1g, libcrypt1")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
