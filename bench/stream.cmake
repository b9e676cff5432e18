# The stream path in-process: decoding restic lines into their echo.
add_executable(stream_bench ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cpp)
target_link_libraries(stream_bench PRIVATE quillhold_app benchmark::benchmark quillhold_defaults)
quillhold_build_settings(stream_bench VERSION ${QUILLHOLD_VERSION} PACKAGED OFF UPDATE_HOST "")
