# Run by CPack between staging the install and packing it (CPACK_PRE_BUILD_SCRIPTS): turns the
# staged install into what each package's host expects of it.
#  Debian: the licence is the package's copyright file (and the README's link says so); the
#  guides stay in docs/ beside the README, where its links find them; the manual pages and the
#  changelog are compressed with gzip -9n (the n leaves the time out, so that a rebuild is identical).
#  Windows zip: one directory with the programs and every text beside them (the guides of
#  docs/ too), as .txt with CR LF line ends, the manual pages made text, so that Notepad and
#  `type` read them.

function(tarnwick_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "packaging: failed (${status}): ${command}\n${error}")
  endif()
endfunction()

function(tarnwick_gzip file)
  tarnwick_run(${CPACK_TARNWICK_GZIP} -9nf ${file})
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  set(root ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(doc ${root}/${CPACK_TARNWICK_DOCDIR})
  file(RENAME ${doc}/LICENSE ${doc}/copyright)
  # The README's link to the licence names it by the package's name for it.
  file(READ ${doc}/README.md readme)
  string(REPLACE "](LICENSE)" "](copyright)" readme "${readme}")
  file(WRITE ${doc}/README.md "${readme}")
  file(COPY_FILE ${CPACK_TARNWICK_CHANGELOG} ${doc}/changelog)
  tarnwick_gzip(${doc}/changelog)
  file(GLOB pages ${root}/${CPACK_TARNWICK_MANDIR}/man*/*)
  foreach(page ${pages})
    tarnwick_gzip(${page})
  endforeach()
  # Each override says there why it is one.
  file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
  file(COPY_FILE ${CPACK_TARNWICK_LINTIAN_OVERRIDES} ${root}/share/lintian/overrides/tarnwick)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(top ${CPACK_TEMPORARY_DIRECTORY})
  # The zip is flat: a link to a guide in docs/ names its text beside the README instead.
  function(windows_text from to)
    file(READ ${from} text)
    string(REGEX REPLACE "docs/([A-Za-z0-9_-]+)\\.md" "\\1.txt" text "${text}")
    string(REPLACE "](LICENSE)" "](LICENSE.txt)" text "${text}")
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${top}/${to} "${text}")
  endfunction()
  file(GLOB programs ${top}/${CPACK_TARNWICK_BINDIR}/*.exe)
  foreach(program ${programs})
    get_filename_component(name ${program} NAME)
    file(RENAME ${program} ${top}/${name})
  endforeach()
  set(doc ${top}/${CPACK_TARNWICK_DOCDIR})
  file(GLOB texts LIST_DIRECTORIES false ${doc}/* ${doc}/docs/*)
  foreach(text ${texts})
    get_filename_component(name ${text} NAME_WE)
    windows_text(${text} ${name}.txt)
  endforeach()
  file(GLOB pages ${top}/${CPACK_TARNWICK_MANDIR}/man*/*)
  foreach(page ${pages})
    get_filename_component(name ${page} NAME_WE)
    if(CPACK_TARNWICK_GROFF)
      # Plain ASCII: no overstrikes for bold or underline, no escape sequences.
      execute_process(COMMAND ${CPACK_TARNWICK_GROFF} -t -man -Tascii -P-cbou ${page}
                      OUTPUT_FILE ${top}/${name}.tmp RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "packaging: groff could not format ${page}")
      endif()
      windows_text(${top}/${name}.tmp ${name}.txt)
      file(REMOVE ${top}/${name}.tmp)
    else()
      windows_text(${page} ${name}.1.txt)
    endif()
  endforeach()
  file(REMOVE_RECURSE ${top}/${CPACK_TARNWICK_BINDIR} ${top}/share)
endif()
