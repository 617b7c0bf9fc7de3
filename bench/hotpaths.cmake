# SPDX-License-Identifier: MPL-2.0
# The hot-path benchmark drives the client against the demo server through the test support
# library. Kept in its own file so that bench/run-hotpaths-bench can add it to an older tree.
if(TARGET bench_hotpaths AND TARGET varo_test_support)
  target_link_libraries(bench_hotpaths PRIVATE varo_ua_client varo_test_support)
elseif(TARGET bench_hotpaths)
  set_target_properties(bench_hotpaths PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
