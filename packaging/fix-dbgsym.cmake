# Run by cpack once the packages are written (CPACK_POST_BUILD_SCRIPTS).
#
# CMake 3.25 writes the dbgsym package's DEBIAN/md5sums with the absolute
# paths of its staging directory (so `dpkg --verify` would call every file
# missing) and ships the .debug files executable. Rebuild that package with
# md5sums relative to its root, 0644 files, and the doc link Debian's own
# dbgsym packages have (usr/share/doc/<name>-dbgsym -> <name>), under which the
# copyright and changelog of the package it belongs to cover it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "-dbgsym_.*" "" name "${name}")
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${name}" "${tree}/usr/share/doc/${name}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(md5sums "")
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${tree}/${f}")
      continue()
    endif()
    file(CHMOD "${tree}/${f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${f}" sum)
    string(APPEND md5sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  # gzip as cpack itself uses: xz takes a minute on these 30 MB.
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
