# SPDX-License-Identifier: MIT
# Debian packages from one build (preset package: a release with Debian's
# hardening flags): `cpack -G DEB` in the build folder writes
#   velmora         the window, its desktop entry, AppStream metainfo, icon and manual page
#   velmora-cli     the terminal program and its manual page
#   velmora-server  the check service, its systemd units, configuration file and manual page
# one per install component (`window`, `cli` of the top-level install() rules,
# `server` of the rules below).
# The libraries a package depends on are read from its binaries by dpkg-shlibdeps,
# so each package names exactly what its program links and nothing is listed by hand
# but the window's font. tests/scripts/debian_packages_test.sh builds, checks and
# installs them.

set(VELMORA_DEB_COMPONENTS window cli server)
set(VELMORA_DEB_PACKAGE_window velmora)
set(VELMORA_DEB_PACKAGE_cli velmora-cli)
set(VELMORA_DEB_PACKAGE_server velmora-server)

# velmora-server is for the package only: its units and its file in /etc have
# no place in a plain `cmake --install`, so every rule of its component is
# EXCLUDE_FROM_ALL. The program goes to sbin beside its section-8 page; the
# units go where Debian 12's systemd and lintian look for a package's units.
install(TARGETS velmora-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmora-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmora-server.service ${CMAKE_CURRENT_LIST_DIR}/velmora-server.socket
        DESTINATION /lib/systemd/system COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmora-server.conf DESTINATION /etc/velmora-server
        COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/SERVER.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-server
        COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmora-server.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velmora-server COMPONENT server EXCLUDE_FROM_ALL)
# Its control files: the configuration file is a conffile (an operator's edits
# survive upgrades); the postinst makes the token key, the postrm removes it on purge.
set(VELMORA_SERVER_CONTROL ${CMAKE_CURRENT_BINARY_DIR}/packaging/velmora-server-control)
file(WRITE ${VELMORA_SERVER_CONTROL}/conffiles "/etc/velmora-server/velmora-server.conf\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmora-server.postinst ${VELMORA_SERVER_CONTROL}/postinst COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmora-server.postrm ${VELMORA_SERVER_CONTROL}/postrm COPYONLY)

# What Debian wants in every package's /usr/share/doc/<package>/: the licence in
# the machine-readable copyright format and a changelog. Only component installs
# (CPack's) take them; a plain `cmake --install` leaves them out.
string(TIMESTAMP VELMORA_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
foreach(component IN LISTS VELMORA_DEB_COMPONENTS)
    set(VELMORA_DEB_PACKAGE ${VELMORA_DEB_PACKAGE_${component}})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in
                   ${CMAKE_CURRENT_BINARY_DIR}/packaging/${VELMORA_DEB_PACKAGE}/changelog @ONLY)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
                  ${CMAKE_CURRENT_BINARY_DIR}/packaging/${VELMORA_DEB_PACKAGE}/changelog
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VELMORA_DEB_PACKAGE}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR Quintaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quintaro <support@quintaro.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL http://www.quintaro.com/)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
# Man pages and changelogs are installed as they are; Debian wants them gzipped,
# and programs stripped of .comment too.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish_staged_files.cmake)

set(CPACK_GENERATOR DEB)  # also what `cpack` alone and the `package` target make
set(CPACK_COMPONENTS_ALL ${VELMORA_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quintaro <support@quintaro.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE http://www.quintaro.com/)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${VELMORA_DEB_PACKAGE_window})
set(CPACK_DEBIAN_WINDOW_PACKAGE_SHLIBDEPS ON)
# The window's texts are Traditional Chinese: any of these fonts draws them.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-arphic-uming | fonts-wqy-zenhei")
# Qt's own texts (file dialog, message box buttons) in Chinese.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS qt6-translations-l10n)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS ${VELMORA_DEB_PACKAGE_cli})
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
"show local, public and gateway addresses and test port forwarding
Velmora is for someone behind a broadband router or firewall who wants to
offer a service from this computer. Its window shows the computer's local
IPv4 address, the public address that the Internet sees and the gateway, and
tests whether a TCP connection to the public address on a chosen port comes
back to this computer, that is, whether the router's port forwarding works.
It can also open the test port on the router (UPnP IGD or NAT-PMP).

The interface is in Traditional Chinese.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${VELMORA_DEB_PACKAGE_cli})
set(CPACK_DEBIAN_CLI_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLI_DESCRIPTION
"check addresses and port forwarding from a terminal
velmora-cli runs Velmora's checks without a desktop, for example over SSH:
it finds the computer's local IPv4 address, the public address that the
Internet sees and the gateway, and tests whether a TCP connection to the
public address on a chosen port comes back to this computer. It prints a log
as it goes, or JSON, and its exit status tells the outcome.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${VELMORA_DEB_PACKAGE_server})
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${VELMORA_SERVER_CONTROL}/conffiles;${VELMORA_SERVER_CONTROL}/postinst;${VELMORA_SERVER_CONTROL}/postrm")
# Control files with Debian's modes (0644, scripts 0755), whatever the checkout's.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
"check service that tells Velmora users whether their port forwarding works
velmora-server answers a small HTTP API: a client asks for a token for a
port, then for a check, and the service connects back to the client's own
address on that port and answers in JSON whether the connection was made and
whether the client's program answered it with the token. It never connects to
an address that a request names, nor to special-purpose ranges, and limits
requests per address, checks in flight and connections.

The package runs it under systemd on port 80 through socket activation, as a
dynamic user in a restricted sandbox, with a token key made at installation.")

include(CPack)
