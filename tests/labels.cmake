# Labels and time bounds of the discovered tests, read by CTest after the
# list of tests (the variable dtmfgen_tests_TESTS) is loaded.
#
#   arithmetic  computes in the test's own process on one thread: the
#               sine, the exact types, the phase, the kernels, the lengths,
#               the words and the plain renderings
#   threads     everything else: the crew in the test's own process, or
#               the program run (it starts its threads), stopped, raced,
#               starved or faulted; ThreadSanitizer runs these
#   slow        repeats a race or a loop many times for its chance: run
#               natively once, by the release suite, and left out of the
#               emulated and sanitized ones
#
# Every test has a TIMEOUT: 120 s, and 300 s for the slow ones. The slowest
# test took 15 s under qemu on two cores, and a slow one stops its repeats
# after a time budget of its own well inside its bound. A test that reaches
# its bound fails under its name.
set(arithmetic
  "^Arguments/Sine\\." "^Sine[A-Za-z]*\\." "^Extended[A-Za-z]*\\." "^BothSteps/PhaseAt\\." "^PhaseAt\\."
  "^Adversarial/SineExtremes\\." "^Wide/KernelBox\\." "^Long/KernelWords\\." "^Long/BurstKernel\\." "^KernelExtremes\\."
  "^Lengths/Envelope\\." "^Sixteen/Keypad\\." "^Keypad\\." "^Table/Vzorky\\." "^Table/VytocNs\\."
  "^VlnaNs\\." "^AiffFits\\." "^Recorded/Digest\\." "^Canonical/Samples\\." "^Names\\."
  "^Dvojton\\." "^Vlna\\." "^Vytoc\\." "^WriteAiff\\." "^Table/Scaling\\." "^Table/Runs\\."
  "^Keys/Spectrum\\.")
set(slow
  "^Races/" "^AsRoot\\.InPlaceWritersTakeTurns" "^Replace\\.AFileMovedOntoTheNameMeanwhile"
  "^Replace\\.ConcurrentRuns" "^Starved\\.AStopSentToAWorkerThread" "^Starved\\.EveryAllocationFailedInTurn")

foreach(test IN LISTS dtmfgen_tests_TESTS)
  set(labels threads)
  foreach(pattern IN LISTS arithmetic)
    if(test MATCHES "${pattern}")
      set(labels arithmetic)
    endif()
  endforeach()
  set(timeout 120)
  foreach(pattern IN LISTS slow)
    if(test MATCHES "${pattern}")
      list(APPEND labels slow)
      set(timeout 300)
    endif()
  endforeach()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endforeach()
