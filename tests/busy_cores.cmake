# Read by CTest after the emulator test's discovered list. An AVR QEMU never
# sleeps (QEMU 7.2's AVR sleep never wakes), so each Arduino case keeps a
# core busy for the whole of its run: each takes one of the run's busy_core
# slots, of which tools/run-tests gives half the cores (at least 4), so
# that a suite of many jobs at once leaves the other tests their cores.
foreach(test IN LISTS emulator_test_TESTS)
  if(test MATCHES "arduino")
    set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS "busy_core:1")
  endif()
endforeach()
