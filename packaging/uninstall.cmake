# SPDX-License-Identifier: MIT
# cmake -DMANIFEST=install_manifest.txt -P uninstall.cmake
# Removes each file the install wrote, under $DESTDIR when set; nothing else. Folders
# stay: others' files may share them.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (run the install first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(missing 0)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
    math(EXPR missing "${missing} + 1")
  endif()
endforeach()
list(LENGTH files count)
message(STATUS "Uninstalled ${count} files (${missing} were already gone)")
