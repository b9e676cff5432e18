# Precompiled headers: the large library headers (GoogleTest, nlohmann-json, spdlog and fmt,
# libcurl, OpenSSL) and the standard headers that most sources include are compiled once per
# target instead of once per source. Only the targets with many sources get them: for a
# target of a few sources the precompiled header costs more than it saves. The headers are
# in cmake/pch/, one for each kind of target, each naming only libraries its targets link.
#
# QUILLHOLD_PCH adds the service's libraries. No preset sets it: with the unity build each
# library reads its headers once per group of eight sources, and in the sanitizer trees,
# where the precompiled headers had paid before, the trees now build faster without them. In
# the optimised trees (build/, build-windows/) GCC 12 also reports, after a precompiled
# header, a -Warray-bounds inside the standard library's string code inlined into ours
# (std::operator+ on a temporary string) that it leaves out as a system header's without
# one, and the warnings stay errors. The tests' own code is built at -Og in every tree
# (tests/CMakeLists.txt), where that warning does not arise: the test programs, with many
# groups each, take their header in every tree.
option(QUILLHOLD_PCH "Precompile the large library headers of the bigger targets" OFF)

# quillhold_precompile_headers(TARGET NAME [EVERY_TREE]): TARGET, if this build has it,
# compiles cmake/pch/NAME.h once, before each of its sources; with EVERY_TREE also where
# QUILLHOLD_PCH is off.
function(quillhold_precompile_headers target name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "EVERY_TREE" "" "")
  if((QUILLHOLD_PCH OR arg_EVERY_TREE) AND TARGET ${target})
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${name}.h)
  endif()
endfunction()

# The targets of this build that gain from them.
function(quillhold_precompile_all)
  quillhold_precompile_headers(unit_tests tests EVERY_TREE)
  quillhold_precompile_headers(monitor_tests tests EVERY_TREE)
  quillhold_precompile_headers(backend_tests tests EVERY_TREE)
  quillhold_precompile_headers(quillhold_app service)
  quillhold_precompile_headers(quillhold_app_update service)
  quillhold_precompile_headers(quillhold_app_monitor service)
  quillhold_precompile_headers(quillhold_install service)
  quillhold_precompile_headers(quillhold_tuf tuf)
endfunction()
