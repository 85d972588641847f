# The rack bench's feeder: N pty lines fed side by side in paced chunks, and
# the byte-for-byte check of a capture against its line's stream.
# bench/rack_bench.py drives it.  With the tests it is built with everything
# else, as the bench's smoke test in ctest runs it.
add_executable(rack_feed ${CMAKE_CURRENT_LIST_DIR}/rack_feed.cpp)
target_link_libraries(rack_feed PRIVATE sorvel_bench_support sorvel_platform)
add_dependencies(benchmarks rack_feed)
if(SORVEL_TESTS)
  set_target_properties(rack_feed PROPERTIES EXCLUDE_FROM_ALL FALSE)
endif()
