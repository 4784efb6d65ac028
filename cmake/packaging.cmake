# What a sysop installs: `cpack -G DEB` in a Linux build tree makes tarnwick_<version>_<arch>.deb,
# `cpack -G ZIP` in the Windows build tree (preset windows) tarnwick-<version>-win64.zip.  Both
# hold the install component "command" alone: the three programs, their man pages, the docs and
# the licence.  The library, its headers and its package files are for building on it, and
# stay with `cmake --install`.
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "the Tarnwick developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "menu-jump command for multi-node TriBBS systems")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};command;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
# Packaging moves and rewrites files of the staged install (the licence as Debian's copyright,
# the docs as Windows text); that script wants to know where they were put.
set(CPACK_TARNWICK_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_TARNWICK_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TARNWICK_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-files.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # Unzipped, the sysop finds one directory with the programs and the texts in it.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The man pages become text for a host without man: groff where it is, else the pages' source.
  find_program(TARNWICK_GROFF groff)
  set(CPACK_TARNWICK_GROFF "${TARNWICK_GROFF}")
else()
  set(CPACK_GENERATOR DEB)
  set(TARNWICK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@example.org>"
      CACHE STRING "The maintainer the Debian package names")
  set(CPACK_PACKAGE_CONTACT "${TARNWICK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The long description, after the summary; CPack indents it for the control file.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Run by a TriBBS node as `tarnwick MAIN` (or DOOR, FILE, LOGON, MESS, SYSOP)
from the node's directory, tarnwick reads the node's and the system's
settings, loads the BBS data files and stores the menu's code in the node's
DOORS.TMP, so that the node resumes the caller at that menu.  The BBS's DOS
drives are mapped to host directories by TARNWICK_DRIVE_C and the like.

Every data file is opened with DOS sharing modes and each record is moved
under a byte-range lock, so that nodes running at the same time, on this
machine or over a Samba share, keep each other out.

tarnwick-status shows who holds the BBS's files: each node's opens, sharing
modes and locked bytes, whether it is a copy of tarnwick, a Windows program
under Wine, a Samba client or a DOS program under dosemu2.

tarnwick-sample-bbs writes a sample BBS tree to try it on.")
  # A Debian package's manual pages and changelog are compressed, and the changelog of a
  # package that is its own upstream is changelog.gz.
  find_program(TARNWICK_GZIP gzip REQUIRED)
  set(CPACK_TARNWICK_GZIP "${TARNWICK_GZIP}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
                 ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  set(CPACK_TARNWICK_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
  set(CPACK_TARNWICK_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides)
endif()

include(CPack)
