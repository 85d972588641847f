# --compress: ratio and CPU per MB of one archive's compression, text and random.
add_executable(compress_bench ${CMAKE_CURRENT_LIST_DIR}/compress_bench.cpp)
target_link_libraries(compress_bench PRIVATE sorvel_channels)
add_dependencies(benchmarks compress_bench)
