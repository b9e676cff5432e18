# TUF client benchmarks: refresh against 10,000 targets (Google Benchmark) and target
# downloads of 50 and 200 MB under /usr/bin/time -v (`cmake --build build --target
# bench_tuf_download`). Both use the test repository builder and serve.py.
add_executable(tuf_refresh_bench ${CMAKE_CURRENT_LIST_DIR}/tuf_refresh_bench.cpp)
target_link_libraries(tuf_refresh_bench PRIVATE
  quillhold_tuf_testing benchmark::benchmark quillhold_defaults)

add_executable(tuf_big_repo ${CMAKE_CURRENT_LIST_DIR}/tuf_big_repo.cpp)
target_link_libraries(tuf_big_repo PRIVATE quillhold_tuf_testing quillhold_defaults)

add_custom_target(bench_tuf_download
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tuf_download.py
    --cli $<TARGET_FILE:quillhold_tuf_cli> --make-repo $<TARGET_FILE:tuf_big_repo>
    --serve ${PROJECT_SOURCE_DIR}/tests/tuf/serve.py
  DEPENDS quillhold_tuf_cli tuf_big_repo
  USES_TERMINAL)

# The update download and refresh side by side with curl and tuf-js over loopback HTTPS
# (nginx): `cmake --build build --target bench_update`. Prints ratios.
if(TARGET quillhold_release_tool)
  add_custom_target(bench_update
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/update_bench.py
      --cli $<TARGET_FILE:quillhold_tuf_cli> --tool $<TARGET_FILE:quillhold_release_tool>
      --make-repo $<TARGET_FILE:tuf_big_repo>
      --ca-script ${PROJECT_SOURCE_DIR}/tests/smtp/make_test_ca.sh
      --tufjs ${PROJECT_BINARY_DIR}/tests/tuf/interop
    DEPENDS quillhold_tuf_cli quillhold_release_tool tuf_big_repo
    USES_TERMINAL)
endif()
