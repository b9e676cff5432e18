# Include roots: the headers of a library in src/ are found only by the targets that link it.
#
# Headers are included by their path below src/, as "files/utf8.h" or "app/update/probation.h".
# Each library has an include root of its own in the build tree, include/<target>/, which
# holds nothing but its folder's path below src/ and, in it, links to the folder's entries.
# A target finds "files/utf8.h" only if it links quillhold_files, directly or through a
# library that links it PUBLIC; any other target fails to compile. src/ itself is never an
# include directory (quillhold_check_include_roots() fails the configuration if a target
# makes it one).
#
# Folders nest: a folder below a library's folder that has a CMakeLists.txt of its own
# (app/update/, app/monitor/, ...) is a library of its own, and its parent's root leaves it
# out. So the core of app/ does not find "app/update/probation.h", a folder does not find
# its sibling's headers, and only the targets that link a folder's library see that folder.
# A folder's header that belongs to another library of the same folder (the service loop's
# beside the core) is given to that library with HEADERS and left out of the folder's own
# root with EXCLUDE. tests/build/ plants such includes and expects the build to refuse them.
#
# A new library in src/<folder>/CMakeLists.txt (or src/<folder>/<subfolder>/CMakeLists.txt):
#   add_library(quillhold_<folder> STATIC ...)
#   quillhold_include_root(quillhold_<folder>)
#   target_link_libraries(quillhold_<folder> PUBLIC <libraries its headers include>
#     PRIVATE <libraries only its sources include> quillhold_defaults)

# The folders below src/ that are libraries of their own, with the target of each:
# "<path below src/>=<target>" entries (global property QUILLHOLD_INCLUDE_ROOTS); and the
# headers given to a library of their folder with HEADERS: "<path of the header>=<target>"
# (QUILLHOLD_HEADER_ROOTS). tests/build/ reads both.
set_property(GLOBAL PROPERTY QUILLHOLD_INCLUDE_ROOTS "")
set_property(GLOBAL PROPERTY QUILLHOLD_HEADER_ROOTS "")

# Removes the links a former configuration put in `dir` (and `dir` itself when it is a link),
# so that a header moved elsewhere is not found under its old path any more. Never follows
# a link.
function(quillhold_clear_root dir)
  if(IS_SYMLINK ${dir})
    file(REMOVE ${dir})
    return()
  endif()
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry})
      file(REMOVE ${entry})
    endif()
  endforeach()
endfunction()

# quillhold_include_root(TARGET [HEADERS file...] [EXCLUDE file...]): gives TARGET, a library
# of the current folder of src/, its include root. Without HEADERS the root shows the whole
# folder but for its nested libraries and the EXCLUDE entries; with HEADERS only those files.
function(quillhold_include_root target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;EXCLUDE")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(dir ${root}/${folder})
  quillhold_clear_root(${dir})
  get_filename_component(parent ${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(arg_HEADERS)
    set(entries ${arg_HEADERS})
    foreach(header IN LISTS arg_HEADERS)
      set_property(GLOBAL APPEND PROPERTY QUILLHOLD_HEADER_ROOTS "${folder}/${header}=${target}")
    endforeach()
  else()
    set_property(GLOBAL APPEND PROPERTY QUILLHOLD_INCLUDE_ROOTS "${folder}=${target}")
    file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
      CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    set(nested FALSE)
    foreach(entry IN LISTS entries)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested AND NOT arg_EXCLUDE)
      # The common case: the folder as a whole. A directory of links that a former
      # configuration made holds none any more: it goes.
      if(IS_DIRECTORY ${dir})
        file(REMOVE_RECURSE ${dir})
      endif()
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${dir} SYMBOLIC)
      target_include_directories(${target} PUBLIC ${root})
      return()
    endif()
  endif()
  file(MAKE_DIRECTORY ${dir})
  foreach(entry IN LISTS entries)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${entry})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "quillhold_include_root(${target}): ${folder}/${entry} does not exist")
    endif()
    if(EXISTS ${source}/CMakeLists.txt OR entry IN_LIST arg_EXCLUDE OR entry STREQUAL
       "CMakeLists.txt")
      continue()
    endif()
    file(CREATE_LINK ${source} ${dir}/${entry} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# quillhold_check_include_roots(DIR): fails if a target of DIR or of a folder below it has
# src/ as an include directory.
function(quillhold_check_include_roots dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(include_dirs ${target} ${property})
      if(NOT include_dirs)
        continue()
      endif()
      foreach(include_dir IN LISTS include_dirs)
        cmake_path(SET include_dir NORMALIZE "${include_dir}")
        string(REGEX REPLACE "/+$" "" include_dir "${include_dir}")
        if(include_dir STREQUAL "${PROJECT_SOURCE_DIR}/src")
          message(FATAL_ERROR "${target} has all of src/ as an include directory: a library "
            "of src/ takes quillhold_include_root(), and a target links the libraries whose "
            "headers it includes (cmake/include_roots.cmake)")
        endif()
      endforeach()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quillhold_check_include_roots(${subdir})
  endforeach()
endfunction()
