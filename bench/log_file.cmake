# The log file that follows its path against spdlog's own file sink (prints the ratio).
if(NOT WIN32)
  add_executable(log_file_bench ${CMAKE_CURRENT_LIST_DIR}/log_file_bench.cpp)
  target_link_libraries(log_file_bench PRIVATE quillhold_logging benchmark::benchmark
    quillhold_defaults)
endif()
