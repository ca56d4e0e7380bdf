# The Debian package of the desktop program: `make package` gives
# build/<preset>/package/quaylark_<version>_amd64.deb, holding what the
# "desktop" install component puts down (src/shell/gtk) and the documents
# Debian asks of every package (below). Its Depends come from the program's
# shared libraries (dpkg-shlibdeps); the install test in packaging/linux puts
# it into a fresh Debian 12.
if(WIN32 OR NOT TARGET quaylark)
  return()
endif()

include(GNUInstallDirs)
set(QK_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/linux)
set(QK_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
set(QK_MAINTAINER "The Quaylark developers <developers@quaylark.org>")

# The manual page and the changelog, dated with the release and compressed
# without a name or time stamp, so the same sources give the same bytes.
configure_file(${QK_PACKAGING}/quaylark.1.in ${QK_PACKAGE_FILES}/quaylark.1 @ONLY)
execute_process(COMMAND date -u -R -d "${QK_RELEASE_DATE}" OUTPUT_VARIABLE QK_RELEASE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${QK_PACKAGE_FILES}/changelog.tmp
     "quaylark (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}: the desktop window, its menu entry, and this package.\n\n"
     " -- ${QK_MAINTAINER}  ${QK_RELEASE_RFC2822}\n")
# Rewritten only when it changes, so the compressed copy is not remade on every configure.
file(COPY_FILE ${QK_PACKAGE_FILES}/changelog.tmp ${QK_PACKAGE_FILES}/changelog ONLY_IF_DIFFERENT)
foreach(doc quaylark.1 changelog)
  add_custom_command(
    OUTPUT ${QK_PACKAGE_FILES}/${doc}.gz
    COMMAND gzip -9 -n -c ${QK_PACKAGE_FILES}/${doc} > ${QK_PACKAGE_FILES}/${doc}.gz
    DEPENDS ${QK_PACKAGE_FILES}/${doc}
    VERBATIM)
endforeach()
add_custom_target(qk_package_files ALL DEPENDS ${QK_PACKAGE_FILES}/quaylark.1.gz ${QK_PACKAGE_FILES}/changelog.gz)

install(FILES ${QK_PACKAGE_FILES}/quaylark.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
install(FILES ${QK_PACKAGING}/copyright ${QK_PACKAGE_FILES}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quaylark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Only the desktop component: the tests, the web shell and the simulator stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};desktop;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# iPhones by cable go through usbmuxd; pairing tokens go to the Secret Service
# keyring when one answers (a key file otherwise). Showing a copy in its folder
# asks the file manager over D-Bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbmuxd, gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nautilus | nemo | caja | thunar | dolphin")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move photos and videos from a phone, verified")
# The summary is the synopsis; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quaylark finds a phone running the Quaylark app on the same Wi-Fi or over a
cable, pairs with it by the code the phone shows, and moves the photos and
videos you pick into a folder of your choice, one sub-folder per year and
month.
.
Every copy is checked against the phone's own SHA-256 hash and recorded in a
history before anything is deleted from the phone; only what the history
proves safe is ever freed.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package in a fresh Debian 12: installed by apt, started, removed
# (packaging/linux/install_test.sh; needs root, skipped without it).
add_test(NAME package_install
  COMMAND ${QK_PACKAGING}/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(package_install PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 1800)
