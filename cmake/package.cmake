# The Debian package (make deb, or cpack -G DEB in a build directory):
# what cmake --install installs, under /usr, with the shared libraries'
# packages found by dpkg-shlibdeps as its dependencies. Plan 9 from User
# Space has no Debian package, so it is only named in the description.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tavelo developers <tavelo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "personal note manager for the Acme editor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tavelo keeps notes as plain files, named after their identifier, title
and tags, and shows them in a window of the Acme editor of Plan 9 from
User Space, which it needs to run (with its plumber). It serves the notes
as a 9P2000 file service, follows edits saved in Acme and finds
backlinks.")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
