# Include roots: the headers of a library in src/ are found only by the targets that link it.
#
# Headers are included by folder, as "files/utf8.h". Each library has an include root of its
# own in the build tree, include/<folder>/, which holds nothing but <folder>, a link to
# src/<folder>. A target finds "files/utf8.h" only if it links quillhold_files, directly or
# through a library that links it PUBLIC; any other target fails to compile. src/ itself is
# never an include directory (quillhold_check_include_roots() fails the configuration if a
# target makes it one).
#
# A new library in src/<folder>/CMakeLists.txt:
#   add_library(quillhold_<folder> STATIC ...)
#   quillhold_include_root(quillhold_<folder>)
#   target_link_libraries(quillhold_<folder> PUBLIC <libraries its headers include>
#     PRIVATE <libraries only its sources include> quillhold_defaults)

# quillhold_include_root(TARGET): gives TARGET, the library of the current folder of src/,
# its include root.
function(quillhold_include_root target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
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
