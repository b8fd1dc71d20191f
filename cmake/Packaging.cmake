# The Debian package of the agent: tindlewharf-dev-agent_{version}.deb, built with `cpack -G DEB` (see
# scripts/release.sh). The version is the project's, the same value the build records in the program and
# writes to the VERSION file, so the self-updater's comparison and the package name never disagree.
#
# Contents: the program, the `agents` prompt directory and VERSION (under the data directory), the update
# installer (dev-agent-install-update, run as root), a systemd unit running the agent as its own system
# user, an environment file for its settings, and a sudoers drop-in that lets that user start the update
# installer without arguments and nothing else. The maintainer scripts make the update spool (the service
# user's), the installer's private directory (root's) and the root-owned release key file, and never stop
# or restart the service on upgrade: the agent exits by itself after dpkg returns.

set(DEV_AGENT_PACKAGE_NAME tindlewharf-dev-agent)
set(DEV_AGENT_INSTALLED_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/dev-agent)

# VERSION beside the program in the build tree (where the updater looks first) and in the data directory
# of an installation.
file(WRITE ${PROJECT_BINARY_DIR}/VERSION.tmp "${PROJECT_VERSION}\n")
configure_file(${PROJECT_BINARY_DIR}/VERSION.tmp ${PROJECT_BINARY_DIR}/VERSION COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/VERSION DESTINATION ${CMAKE_INSTALL_DATADIR}/dev-agent)

configure_file(${PROJECT_SOURCE_DIR}/packaging/tindlewharf-dev-agent.service.in
               ${PROJECT_BINARY_DIR}/packaging/tindlewharf-dev-agent.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tindlewharf-dev-agent.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/agent.env DESTINATION /etc/tindlewharf-dev-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# The rule names the installer by the path this build installs it at (DEV_AGENT_UPDATE_INSTALLER).
configure_file(${PROJECT_SOURCE_DIR}/packaging/sudoers.in ${PROJECT_BINARY_DIR}/packaging/sudoers @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/sudoers DESTINATION /etc/sudoers.d
        RENAME ${DEV_AGENT_PACKAGE_NAME} PERMISSIONS OWNER_READ GROUP_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DEV_AGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tindlewharf Systems")
set(CPACK_PACKAGE_CONTACT "Tindlewharf Systems <dev-agent@tindlewharf.systems>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tindlewharf dev agent: autonomous development agent service")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_FILE_NAME ${DEV_AGENT_PACKAGE_NAME}_${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME ${DEV_AGENT_PACKAGE_NAME}_${PROJECT_VERSION}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# git and bubblewrap for the sessions' commands, slirp4netns for their isolated network, sudo for
# installing updates, ca-certificates for TLS.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, slirp4netns, git, sudo, ca-certificates, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what `install()` names above and in CMakeLists.txt goes into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_test(NAME packaging.deb COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/check_package.sh
           ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${DEV_AGENT_UPDATE_INSTALLER})
  set_tests_properties(packaging.deb PROPERTIES SKIP_RETURN_CODE 77)
endif()
