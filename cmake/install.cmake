# The manual pages and the plumbing rules. Both name the installed rules'
# own path, so they are made when they are installed, from the prefix of
# that install: "cmake --install build --prefix DIR", "make install
# PREFIX=DIR" and the package all write the place they install to. The
# build tree keeps a copy made with the configured prefix, which make run
# loads into the plumber it starts. The programs install themselves.
include(GNUInstallDirs)

set(TAVELO_PAGES man/tavelo.1 man/Trn.1)
set(TAVELO_PLUMBING ${CMAKE_INSTALL_FULL_DATADIR}/tavelo/plumbing)
foreach(file ${TAVELO_PAGES} share/plumbing)
  configure_file(${file}.in ${file} @ONLY)
endforeach()

# tavelo_install_configured(SOURCE DIR): at install time, SOURCE.in made
# with the install's prefix and installed into DIR (relative to the
# prefix unless absolute).
function(tavelo_install_configured source dir)
  set(template ${PROJECT_SOURCE_DIR}/${source}.in)
  install(CODE "
    # One place per destination, so that installs may run at once.
    string(MD5 key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(made \"${PROJECT_BINARY_DIR}/installed/\${key}/${source}\")
    set(datadir \"${CMAKE_INSTALL_DATADIR}\")
    if(NOT IS_ABSOLUTE \"\${datadir}\")
      set(datadir \"\${CMAKE_INSTALL_PREFIX}/\${datadir}\")
    endif()
    set(TAVELO_PLUMBING \"\${datadir}/tavelo/plumbing\")
    set(dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    configure_file(\"${template}\" \"\${made}\" @ONLY)
    file(INSTALL DESTINATION \"\${dir}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"\${made}\")
  ")
endfunction()

foreach(page ${TAVELO_PAGES})
  tavelo_install_configured(${page} ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
tavelo_install_configured(share/plumbing ${CMAKE_INSTALL_DATADIR}/tavelo)

# The README, beside the package's other documents.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
