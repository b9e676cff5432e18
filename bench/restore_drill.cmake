# The restore drill beside the work an administrator would script by hand (restic restore of
# the same files into a temporary directory, then sha256sum), on snapshots of 10,000 and
# 200,000 listed files: wall times, bytes read, their ratio, and the drill's own peak memory.
# Run by hand (it makes its repositories under /tmp and takes a few minutes):
#   build/bench/restore_drill_bench [FILES...]
add_executable(restore_drill_bench ${CMAKE_CURRENT_LIST_DIR}/restore_drill_bench.cpp)
target_link_libraries(restore_drill_bench PRIVATE quillhold_app_care quillhold_defaults)
quillhold_build_settings(restore_drill_bench VERSION ${QUILLHOLD_VERSION} PACKAGED OFF UPDATE_HOST "")
