# Run by cpack once the packages are written (CPACK_POST_BUILD_SCRIPTS), after
# fix-dbgsym.cmake.
#
# CPack's DEB generator has no Multi-Arch field. The packages named in
# CPACK_TREL_MULTIARCH_SAME (and their dbgsym packages) get "Multi-Arch: same"
# in their control file, after Architecture as Debian's tools write it; the
# files are not touched, so md5sums stays right.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name "${package}" NAME)
  string(REGEX REPLACE "(-dbgsym)?_.*" "" name "${file_name}")
  list(FIND CPACK_TREL_MULTIARCH_SAME "${name}" listed)
  if(listed EQUAL -1)
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "\nMulti-Arch:")
    string(REGEX REPLACE "((^|\n)Architecture: [^\n]*\n)" "\\1Multi-Arch: same\n" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
