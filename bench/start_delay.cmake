# The spread start over a fleet: the first runs' offsets of 30 machines with 3 records each,
# beside uniformly random offsets (prints the figures).
add_executable(start_delay_bench ${CMAKE_CURRENT_LIST_DIR}/start_delay_bench.cpp)
target_link_libraries(start_delay_bench PRIVATE quillhold_app_start_delay quillhold_defaults)
